#pragma once
// Quit with the page's flush, the exit watchdog and relaunch.
#include <atomic>
#include <cstdint>

namespace vantor {

struct QuitState {
  std::atomic<uint64_t> requested_generation{0};
  std::atomic<uint64_t> handled_generation{0};
  std::atomic<bool> quit_requested{false};
};

}  // namespace vantor
