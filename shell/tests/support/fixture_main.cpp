#include "context/asset_data.hpp"
#include "src/lib.hpp"

extern const vantor::context::EmbeddedAssetData kFixtureAssets;

int main(int argc, char** argv) { vantor::run(argc, argv, kFixtureAssets); }
