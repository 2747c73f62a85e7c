// ".window-state.json" as found on disk: any text reads without failing, and what
// we write for the states read reads back as the same states, byte for byte again.
#include "framework/window_state.hpp"
#include "fuzz_support.hpp"

using namespace vantor;

namespace {

bool same(const fw::WindowGeometry& a, const fw::WindowGeometry& b) {
  return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y &&
         a.has_position == b.has_position && a.maximized == b.maximized && a.visible == b.visible &&
         a.decorated == b.decorated && a.fullscreen == b.fullscreen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto states = fw::parse_window_state(std::string(fuzz::text(data, size)));
  const std::string written = fw::serialize_window_state(states);
  const auto again = fw::parse_window_state(written);
  FUZZ_CHECK(again.size() == states.size());
  for (const auto& [label, g] : states) {
    const auto it = again.find(label);
    FUZZ_CHECK(it != again.end());
    FUZZ_CHECK(same(it->second, g));
  }
  FUZZ_CHECK(fw::serialize_window_state(again) == written);
  return 0;
}
