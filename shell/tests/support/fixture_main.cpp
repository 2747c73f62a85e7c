// The real shell serving the fixture table. Test-only additions, through the setup seam:
// the run's invoke key is left in $HOME/invoke-key for tests that play a foreign page, and
// $HOME/updater-fixture.json, when a test lays it, points the updater at a local feed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "context/asset_data.hpp"
#include "framework/app.hpp"
#include "framework/updater_plugin.hpp"
#include "src/lib.hpp"

extern const vantor::context::EmbeddedAssetData kFixtureAssets;

namespace {

namespace fs = std::filesystem;

void hand_on_key(const vantor::fw::App& app, const fs::path& home) {
  const fs::path tmp = home / "invoke-key.tmp";
  std::ofstream(tmp) << app.invoke_key();
  fs::rename(tmp, home / "invoke-key");
}

// {"feed": "https://127.0.0.1:PORT/latest.json", "pubkey": "<base64>", "caFile": "/path/cert.pem"}
void point_updater_at_fixture(vantor::fw::App& app, const fs::path& file) {
  std::ifstream in(file);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str());
  auto* plugin = dynamic_cast<vantor::fw::updater::UpdaterPlugin*>(app.plugin("updater"));
  if (plugin == nullptr || !plugin->state()) std::abort();
  vantor::fw::updater::UpdaterState state = plugin->state().value();
  state.endpoints = {j.at("feed").get<std::string>()};
  state.pubkey = j.at("pubkey").get<std::string>();
  state.request.ca_file = j.at("caFile").get<std::string>();
  plugin->replace_state(std::move(state));
}

}  // namespace

int main(int argc, char** argv) {
  vantor::run(argc, argv, kFixtureAssets, [](vantor::fw::App& app) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    hand_on_key(app, home);
    point_updater_at_fixture(app, fs::path(home) / "updater-fixture.json");
  });
}
