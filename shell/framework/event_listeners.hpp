#pragma once
// Who listens to which framework event: the program's own handlers and the
// pages' listeners. Each page has its own ids, so a page can remove only what
// it registered itself, and never the program's handlers.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor::fw {

class EventListeners {
 public:
  using Json = nlohmann::ordered_json;
  using Handler = std::function<void(const Json& payload)>;

  uint64_t add_native(std::string event, Handler handler);
  void remove_native(uint64_t id);
  std::vector<Handler> native_for(const std::string& event) const;

  // Ids count from 1 in each window.
  uint64_t add_page(const std::string& window, std::string event, Json target);
  // Removes the window's own listener; with an event name, only when it is that event's.
  bool remove_page(const std::string& window, uint64_t id, const std::optional<std::string>& event);
  void drop_window(const std::string& window);
  // The ids each window's page hears an event by; only_label: sent to that label alone.
  std::map<std::string, Json> page_ids_for(const std::string& event,
                                           const std::optional<std::string>& only_label) const;

 private:
  struct PageListener {
    std::string event;
    Json target;
  };
  struct Page {
    uint64_t next_id = 1;
    std::map<uint64_t, PageListener> listeners;
  };
  mutable std::mutex mutex_;
  uint64_t next_native_id_ = 1;
  std::map<uint64_t, std::pair<std::string, Handler>> native_;
  std::map<std::string, Page> pages_;
};

}  // namespace vantor::fw
