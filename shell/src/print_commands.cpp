// The printing and vibrancy commands as the dispatcher calls them.
#include <future>
#include <memory>

#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/native_log.hpp"
#include "src/print.hpp"

namespace vantor {
namespace {

// Runs the engine's print dialog for "main" on the event-loop thread and waits for the job.
fw::Status print_main_webview(App& app) {
  auto done = std::make_shared<std::promise<fw::Status>>();
  auto answer = done->get_future();
  App::run_on_main([&app, done] {
    print::run_print_dialog(app.native_webview("main"), app.native_window("main"),
                            [done](fw::Status s) { done->set_value(std::move(s)); });
  });
  return answer.get();
}

}  // namespace

Result<Json> tauri_print_webview(App& app, const std::string& window) {
  auto status = print::print_window(window, print::process_print_gate(), now_ms(),
                                    [&app] { return print_main_webview(app); });
  if (!status) return fw::err(status.error());
  return Json(nullptr);
}

// The page styles its own translucent sidebar; the window is left as it is.
Result<Json> tauri_set_vibrancy(App&, bool, const std::string&) { return Json(nullptr); }

}  // namespace vantor
