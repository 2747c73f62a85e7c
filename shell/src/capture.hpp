#pragma once
// The quick-capture window and the open-object relay.
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantor {

struct CaptureCloseState {
  std::mutex mutex;
  std::optional<uint64_t> pending_close;
  uint64_t close_generation = 0;
};

}  // namespace vantor
