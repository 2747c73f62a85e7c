// The quit and relaunch commands, acting on the running application.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/quit.hpp"

namespace vantor {

Result<Json> tauri_confirm_quit(App& app) { app.exit(0); }

Result<Json> tauri_confirm_quit_with_unsaved_edits(App& app, const std::string& title, const std::string& message,
                                                   const std::string& quit_label, const std::string& cancel_label) {
  return Json(confirm_quit_with_unsaved_edits(app, title, message, quit_label, cancel_label));
}

Result<Json> tauri_relaunch_app(App& app) { relaunch_app(app); }

}  // namespace vantor
