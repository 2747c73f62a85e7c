/*
 * Implements launch at login on the framework's autostart plugin, answering an error text when the
 * app has none. autostart_status maps the plugin's flag to a status word, and
 * set_autostart_enabled changes the registration and reads that word back. tauri_set_autostart and
 * tauri_get_autostart copy the result onto the tray check item, whose pointer sits behind
 * TrayAutostartItem's mutex. A tray click goes through toggle_autostart, logs any failure to
 * stderr, resyncs the mark and sends the main window a tauri-autostart-changed event.
 */
#include "src/autostart_commands.hpp"

#include <cstdio>

#include "framework/app.hpp"
#include "framework/autostart_entry.hpp"
#include "src/command_bodies.hpp"
#include "src/tray.hpp"

namespace vantor {

namespace {

fw::AutostartPlugin* plugin_of(fw::App& app) { return fw::autostart_plugin(app); }

}  // namespace

// Never answers kAutostartRequiresApproval: only enabled, not registered, or the plugin's error.
fw::Result<std::string> autostart_status(fw::App& app) {
  auto* plugin = plugin_of(app);
  if (plugin == nullptr) return fw::err("launch at login is not available");
  auto enabled = plugin->is_enabled(app);
  if (!enabled) return std::move(enabled).take_error();
  return std::string(*enabled ? kAutostartEnabled : kAutostartNotRegistered);
}

fw::Result<std::string> set_autostart_enabled(fw::App& app, bool enable) {
  auto* plugin = plugin_of(app);
  if (plugin == nullptr) return fw::err("launch at login is not available");
  // The status is read back only after a successful change; a failed enable or disable returns its
  // own error.
  if (fw::Status s = enable ? plugin->enable(app) : plugin->disable(app); !s) return std::move(s).take_error();
  return autostart_status(app);
}

void sync_tray_autostart_item(fw::App& app, bool checked) {
  std::shared_ptr<fw::CheckMenuItem> item;
  {
    auto& state = app.state<TrayAutostartItem>();
    std::lock_guard lock(state.mutex);
    // Copied under the lock, then used after it, so set_checked runs without the mutex held.
    item = state.item;
  }
  if (item) item->set_checked(checked);
}

AutostartToggle toggle_autostart(const std::function<fw::Result<std::string>()>& status,
                                 const std::function<fw::Result<std::string>(bool enable)>& set) {
  auto before_status = status();
  // A failed status read counts as disabled, so the toggle then asks to enable.
  const bool before = before_status && *before_status == kAutostartEnabled;
  auto after = set(!before);
  // On failure the reported state stays the one read before: e.g. enabled before and a failed
  // disable gives enabled=true, failed=true.
  if (!after) return {before, true, after.error()};
  return {*after == kAutostartEnabled, false, {}};
}

std::string autostart_changed_script(bool enabled, bool failed) {
  return std::string("window.dispatchEvent(new CustomEvent('tauri-autostart-changed', { detail: { enabled: ") +
         (enabled ? "true" : "false") + ", failed: " + (failed ? "true" : "false") + " } }))";
}

void toggle_autostart_from_tray(fw::App& app) {
  const AutostartToggle t = toggle_autostart([&] { return autostart_status(app); },
                                             [&](bool enable) { return set_autostart_enabled(app, enable); });
  if (t.failed) {
    std::fprintf(stderr, "[autostart] tray toggle failed: %s\n", t.error.c_str());
    std::fflush(stderr);
  }
  // The click has already flipped the mark; show the real state whatever happened.
  sync_tray_autostart_item(app, t.enabled);
  (void)app.eval("main", autostart_changed_script(t.enabled, t.failed));  // no main window: no event
}

// ---------------------------------------------------------------- commands

Result<Json> tauri_set_autostart(App& app, bool enable) {
  auto status = set_autostart_enabled(app, enable);
  if (!status) return std::move(status).take_error();
  sync_tray_autostart_item(app, *status == kAutostartEnabled);
  return Json(nullptr);
}

Result<Json> tauri_get_autostart(App& app) {
  auto status = autostart_status(app);
  if (!status) return std::move(status).take_error();
  const bool enabled = *status == kAutostartEnabled;
  sync_tray_autostart_item(app, enabled);
  return Json(enabled);
}

Result<Json> tauri_get_autostart_status(App& app) {
  auto status = autostart_status(app);
  if (!status) return std::move(status).take_error();
  return Json(*status);
}

Result<Json> tauri_open_login_items_settings(App&) { return Json(nullptr); }

}  // namespace vantor
