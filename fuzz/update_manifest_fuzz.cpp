// The update feed's body and its publication date.
#include "framework/updater.hpp"
#include "fuzz_support.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  // A manifest that parses and is marked flat must list exactly one platform; input the parser
  // refuses is skipped.
  if (auto m = fw::updater::parse_manifest(in)) {
    FUZZ_CHECK(!m->flat || m->platforms.size() == 1);
  }
  if (auto d = fw::updater::parse_rfc3339(in)) {
    FUZZ_CHECK(d->month >= 1 && d->month <= 12 && d->day >= 1 && d->day <= 31);
    // Second may reach 60, which leaves room for a leap second.
    FUZZ_CHECK(d->hour <= 23 && d->minute <= 59 && d->second <= 60);
    FUZZ_CHECK(d->nanosecond < 1000000000u);
  }
  return 0;
}
