// The folder watcher commands, emitting through the application.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/folders/watcher.hpp"

namespace vantor {

Result<Json> tauri_start_folder_watcher(App& app, const std::string& workspace_id,
                                        const std::string& folder_path, FolderWatcherState& watchers,
                                        AllowedFolderRootsState& roots) {
  auto emit = [&app](const std::string& event, const Json& payload) { app.emit(event, payload); };
  auto started = start_folder_watcher(emit, workspace_id, folder_path, watchers, roots);
  if (!started) return std::move(started).take_error();
  return Json(nullptr);
}

Result<Json> tauri_stop_folder_watcher(App&, const std::string& workspace_id,
                                       FolderWatcherState& watchers) {
  auto stopped = stop_folder_watcher(workspace_id, watchers);
  if (!stopped) return std::move(stopped).take_error();
  return Json(nullptr);
}

}  // namespace vantor
