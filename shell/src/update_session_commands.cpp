// The update session's command bodies: the application supplies the updater
// plugin's state and the global event emission.
#include "framework/app.hpp"
#include "framework/updater_plugin.hpp"
#include "src/command_bodies.hpp"
#include "src/update_session.hpp"

namespace vantor {

Result<Json> tauri_check_update_with_channel(App& app, const OptString& channel,
                                             DesktopUpdateSessionState& session) {
  auto* plugin = dynamic_cast<fw::updater::UpdaterPlugin*>(app.plugin("updater"));
  if (plugin == nullptr) return fw::err("The updater plugin is not registered.");
  return check_update_with_channel(channel, session, plugin->state());
}

Result<Json> tauri_download_and_install_update(App& app, const std::string& update_id,
                                               DesktopUpdateSessionState& session) {
  return download_and_install_update(update_id, session, [&app](const std::string& event, const Json& payload) {
    app.emit(event, payload);
  });
}

}  // namespace vantor
