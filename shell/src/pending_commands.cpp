// Bodies whose service has not landed: each answers an explicit error.
// A service that lands removes its block here and defines the body itself.
#include "src/command_bodies.hpp"

namespace vantor {
namespace {
fw::Error not_available(const char* name) {
  return fw::err(std::string(name) + " is not available yet in this build");
}
}  // namespace

// --- tauri_confirm_quit
Result<Json> tauri_confirm_quit(App&) { return not_available("tauri_confirm_quit"); }

// --- tauri_confirm_quit_with_unsaved_edits
Result<Json> tauri_confirm_quit_with_unsaved_edits(App&, const std::string&, const std::string&, const std::string&, const std::string&) { return not_available("tauri_confirm_quit_with_unsaved_edits"); }

// --- tauri_relaunch_app
Result<Json> tauri_relaunch_app(App&) { return not_available("tauri_relaunch_app"); }

// --- tauri_set_menu_labels
Result<Json> tauri_set_menu_labels(App&, const LabelMap&) { return not_available("tauri_set_menu_labels"); }

// --- tauri_set_autostart
Result<Json> tauri_set_autostart(App&, bool) { return not_available("tauri_set_autostart"); }

// --- tauri_get_autostart
Result<Json> tauri_get_autostart(App&) { return not_available("tauri_get_autostart"); }

// --- tauri_get_autostart_status
Result<Json> tauri_get_autostart_status(App&) { return not_available("tauri_get_autostart_status"); }

// --- tauri_open_login_items_settings
Result<Json> tauri_open_login_items_settings(App&) { return not_available("tauri_open_login_items_settings"); }


}  // namespace vantor
