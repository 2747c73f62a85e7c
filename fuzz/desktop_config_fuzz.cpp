// "config.json" as found on disk; what we write for it reads back the same.
#include "fuzz_support.hpp"
#include "src/desktop_config.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  (void)is_valid_api_url(in);
  auto config = parse_desktop_config(in);
  if (!config) return 0;
  auto written = write_desktop_config_json(*config);
  if (!written) return 0;
  auto again = parse_desktop_config(*written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->api_url == config->api_url);
  FUZZ_CHECK(again->debug_boot == config->debug_boot);
  return 0;
}
