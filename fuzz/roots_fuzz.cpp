// "allowed-folder-roots.json" as found on disk; what we write for it reads back the same.
#include "fuzz_support.hpp"
#include "src/folders/roots.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = parse_allowed_roots(fuzz::text(data, size));
  if (!record) return 0;
  const std::string written = serialize_allowed_roots(*record);
  auto again = parse_allowed_roots(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->migrated == record->migrated);
  FUZZ_CHECK(again->roots == record->roots);
  // Written twice, the same bytes: start-up rewrites the file it read.
  FUZZ_CHECK(serialize_allowed_roots(*again) == written);
  return 0;
}
