// The folder chooser command: an asynchronous task reaching the window through the event loop.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/folders/folder_picker.hpp"

namespace vantor {

Result<Json> tauri_pick_folder(App& app, const std::string& window, AllowedFolderRootsState& state) {
  FolderPickerHost host;
  host.run_on_main_sync = [](const std::function<void()>& fn) { App::run_on_main_sync(fn); };
  host.native_window = [&app, window] { return app.native_window(window); };
  auto chosen = pick_folder(host, state);
  return chosen ? Json(*chosen) : Json(nullptr);
}

}  // namespace vantor
