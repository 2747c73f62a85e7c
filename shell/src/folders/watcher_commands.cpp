// The folder watcher commands, emitting through the application.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/folders/watcher.hpp"

namespace vantor {

void tauri_start_folder_watcher(App& app, const std::string& workspace_id, const std::string& folder_path,
                                FolderWatcherState& watchers, AllowedFolderRootsState& roots,
                                std::function<void(Result<Json>)> answer) {
  auto emit = [&app](const std::string& event, const Json& payload) { app.emit(event, payload); };
  auto prepared = prepare_folder_watcher(emit, workspace_id, folder_path, roots);
  if (!prepared) {
    answer(std::move(prepared).take_error());
    return;
  }
  // The first walk of a large folder takes seconds: it runs on the pool, so the
  // window keeps drawing, while the calls that come meanwhile wait their turn
  // behind this one and are answered after it, as if it had run here.
  auto hold = std::make_shared<App::TurnHold>(app.hold_turns("a folder watcher's first walk"));
  auto start = std::make_shared<PreparedFolderWatcher>(std::move(*prepared));
  app.spawn_task([&app, &watchers, start, hold, answer = std::move(answer)]() mutable {
    auto walked = walk_folder_watcher(*start);
    App::run_on_main([&watchers, start, hold = std::move(hold), answer = std::move(answer),
                      walked = std::move(walked)]() mutable {
      if (walked) walked = install_folder_watcher(std::move(*start), watchers);
      if (walked) {
        answer(Json(nullptr));
      } else {
        answer(std::move(walked).take_error());
      }
      hold.reset();  // on the event loop, where the waiting calls then run
    });
  });
}

Result<Json> tauri_stop_folder_watcher(App&, const std::string& workspace_id,
                                       FolderWatcherState& watchers) {
  auto stopped = stop_folder_watcher(workspace_id, watchers);
  if (!stopped) return std::move(stopped).take_error();
  return Json(nullptr);
}

}  // namespace vantor
