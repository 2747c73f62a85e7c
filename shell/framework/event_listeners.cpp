/*
 * Keeps two registries behind one mutex: the program's handlers, each under an id from one shared
 * counter, and each window's page listeners, each under an id from that window's own counter.
 * Handlers are found by exact event name. Page listeners are found per window, where a target
 * label can also let a listener hear events sent to another window. Dropping a window empties its
 * listeners but keeps its counter.
 */
#include "framework/event_listeners.hpp"

namespace vantor::fw {

// Ids come from one counter starting at 1 and are never reused, even after removal.
uint64_t EventListeners::add_native(std::string event, Handler handler) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_native_id_++;
  native_[id] = {std::move(event), std::move(handler)};
  return id;
}

// An unknown id is a no-op.
void EventListeners::remove_native(uint64_t id) {
  std::lock_guard lock(mutex_);
  native_.erase(id);
}

// Copies are returned, so the caller runs the handlers after the lock is released.
std::vector<EventListeners::Handler> EventListeners::native_for(const std::string& event) const {
  std::vector<Handler> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, l] : native_) {
    if (l.first == event) out.push_back(l.second);
  }
  return out;
}

// pages_[window] creates the window's entry on first use. Ids are per window: windows "a" and "b"
// both hand out 1 first.
uint64_t EventListeners::add_page(const std::string& window, std::string event, Json target) {
  std::lock_guard lock(mutex_);
  Page& page = pages_[window];
  const uint64_t id = page.next_id++;
  page.listeners[id] = PageListener{std::move(event), std::move(target)};
  return id;
}

// False leaves everything in place: listener 3 registered for "a" stays when asked to remove it as
// "b".
bool EventListeners::remove_page(const std::string& window, uint64_t id, const std::optional<std::string>& event) {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(window);
  if (page == pages_.end()) return false;
  auto it = page->second.listeners.find(id);
  if (it == page->second.listeners.end()) return false;
  if (event && it->second.event != *event) return false;
  page->second.listeners.erase(it);
  return true;
}

void EventListeners::drop_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  // The counter stays: a page built again under the label never meets an old id.
  if (auto page = pages_.find(window); page != pages_.end()) page->second.listeners.clear();
}

// Without only_label every window's listeners for the event are collected; with it, that window's
// own plus listeners elsewhere whose target object names it. Sending to "main" reaches a listener
// in "side" with target {"label":"main"}. Windows with no match are absent from the map, and
// push_back turns each window's null Json into an array of ids.
std::map<std::string, EventListeners::Json> EventListeners::page_ids_for(
    const std::string& event, const std::optional<std::string>& only_label) const {
  std::map<std::string, Json> ids_by_window;
  std::lock_guard lock(mutex_);
  for (const auto& [window, page] : pages_) {
    for (const auto& [id, l] : page.listeners) {
      if (l.event != event) continue;
      if (only_label && window != *only_label) {
        // A listener that names a target label hears events sent to that label.
        const bool targets = l.target.is_object() && l.target.value("label", "") == *only_label;
        if (!targets) continue;
      }
      ids_by_window[window].push_back(id);
    }
  }
  return ids_by_window;
}

}  // namespace vantor::fw
