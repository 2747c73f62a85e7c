// The native log commands as the dispatcher calls them.
#include "src/command_bodies.hpp"
#include "src/native_log.hpp"

namespace vantor {

Result<Json> tauri_append_desktop_native_log(App&, const std::string& level, const std::string& area,
                                             const std::string& message, const OptString& detail) {
  append_frontend_native_log(level, area, message, detail);
  return Json(nullptr);
}

Result<Json> tauri_get_desktop_native_logs(App&) { return desktop_native_logs(native_log_path()); }

}  // namespace vantor
