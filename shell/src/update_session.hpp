#pragma once
// The update session: updates found by checks, by id.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantor {

struct FoundUpdate;

struct DesktopUpdateSessionState {
  std::mutex next_update_number_mutex;
  uint64_t next_update_number = 0;
  std::mutex updates_mutex;
  std::map<std::string, std::shared_ptr<FoundUpdate>> updates;
};

}  // namespace vantor
