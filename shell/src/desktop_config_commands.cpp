// The configuration commands; the dialog is the only part that needs the running app.
#include "src/command_bodies.hpp"
#include "src/confirm_dialog.hpp"
#include "src/desktop_config.hpp"
#include "src/native_log.hpp"

namespace vantor {

Result<Json> tauri_get_desktop_config(App&) {
  auto path = desktop_config_path();
  if (!path) return fw::err("Could not resolve app data directory");
  return to_json(load_desktop_config(*path));
}

Result<Json> tauri_set_desktop_api_url(App&, const OptString& api_url) {
  auto path = desktop_config_path();
  if (!path) return fw::err("Could not resolve app data directory");
  if (auto st = set_desktop_api_url(*path, api_url, confirm_dialog, now_ms); !st) {
    return std::move(st).take_error();
  }
  return Json(nullptr);
}

}  // namespace vantor
