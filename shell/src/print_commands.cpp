// The printing and vibrancy commands as the dispatcher calls them.
#include <future>
#include <memory>

#include <webkit2/webkit2.h>

#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/print.hpp"

namespace vantor {
namespace {

void release_operation(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

}  // namespace

namespace print {

fw::Status run_print_dialog(void* webview, void* parent) {
  auto* view = static_cast<WebKitWebView*>(webview);
  if (view == nullptr) return fw::err("The main window has no webview to print.");
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  // The job runs on after the dialog closes; the operation is held until it ends.
  g_signal_connect(operation, "finished", G_CALLBACK(release_operation), nullptr);
  if (webkit_print_operation_run_dialog(operation, static_cast<GtkWindow*>(parent)) ==
      WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    g_object_unref(operation);
  }
  return {};
}

}  // namespace print

namespace {

// Runs the engine's print dialog for "main" on the event-loop thread and waits for it.
fw::Status print_main_webview(App& app) {
  auto done = std::make_shared<std::promise<fw::Status>>();
  auto answer = done->get_future();
  App::run_on_main([&app, done] {
    done->set_value(print::run_print_dialog(app.native_webview("main"), app.native_window("main")));
  });
  return answer.get();
}

}  // namespace

Result<Json> tauri_print_webview(App& app, const std::string& window) {
  auto status = print::print_window(window, print::process_print_gate(), print::wall_clock_ms(),
                                    [&app] { return print_main_webview(app); });
  if (!status) return fw::err(status.error());
  return Json(nullptr);
}

// The page styles its own translucent sidebar; the window is left as it is.
Result<Json> tauri_set_vibrancy(App&, bool, const std::string&) { return Json(nullptr); }

}  // namespace vantor
