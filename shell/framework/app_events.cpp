// The application's events: emit, listen, delivery to pages, menu events.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/app_impl.hpp"
#include "framework/bridge.hpp"
#include "framework/router.hpp"

namespace vantor::fw {

// Asks the listener table for page listener ids grouped by window label, limited to one label when
// only_label is set. It serializes the payload once and runs one delivery script per window that
// has listeners.
void App::Impl::deliver_to_pages(const std::string& event, const Json& payload,
                                 const std::optional<std::string>& only_label) {
  const auto ids_by_window = listeners.page_ids_for(event, only_label);
  if (ids_by_window.empty()) return;
  // Compact JSON without ASCII escaping; invalid UTF-8 in a string is replaced instead of making
  // dump throw.
  const std::string payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const auto& [label, ids] : ids_by_window) {
    // A window that closed since the listener was registered simply misses it.
    (void)app.eval(label, event_delivery_script(event, payload_json, ids.dump()));
  }
}

void App::emit(const std::string& event, const Json& payload) {
  // The native handlers are copied on the calling thread, so a handler added after this call
  // misses this event.
  std::vector<EventHandler> natives = impl_->listeners.native_for(event);
  run_on_main([this, natives = std::move(natives), event, payload] {
    // Native handlers run before any page gets the event.
    for (const auto& h : natives) h(payload);
    impl_->deliver_to_pages(event, payload, std::nullopt);
  });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // Only the page listeners of that one window get the event; native handlers are not called.
  run_on_main([this, label, event, payload] { impl_->deliver_to_pages(event, payload, label); });
}

uint64_t App::listen(const std::string& event, EventHandler handler) {
  return impl_->listeners.add_native(event, std::move(handler));
}

void App::unlisten(uint64_t id) { impl_->listeners.remove_native(id); }

uint64_t listen_from_page(App& app, const std::string& window, const std::string& event, const Json& target) {
  return app.impl().listeners.add_page(window, event, target);
}

bool unlisten_from_page(App& app, const std::string& window, uint64_t id, const std::optional<std::string>& event) {
  return app.impl().listeners.remove_page(window, id, event);
}

// On the loop with turns held, the handler is queued at once. Otherwise it is posted and takes its
// turn when the loop reaches it, running at once if nothing is held then.
void App::dispatch_menu_event(const std::string& id) {
  auto handle = [this, id] {
    if (menu_event_) menu_event_(*this, id);
  };
  // Behind the turns already waiting, from the moment of the click.
  if (on_main_thread() && turns_held()) {
    take_turn(std::move(handle));
    return;
  }
  run_on_main([this, handle = std::move(handle)] { take_turn(handle); });
}

}  // namespace vantor::fw
