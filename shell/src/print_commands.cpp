// The printing and vibrancy commands as the dispatcher calls them.
#include <future>
#include <memory>

#include <webkit2/webkit2.h>

#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/native_log.hpp"
#include "src/print.hpp"

namespace vantor {
namespace print {
namespace {

// Held by the operation until it is finalised; answers once.
struct PrintJob {
  std::function<void(fw::Status)> done;
  // The operation went away without a word (its webview destroyed mid-job): the caller waits.
  ~PrintJob() { answer(fw::err("The print job ended without finishing.")); }
  void answer(fw::Status status) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(std::move(status));
  }
};

}  // namespace

void run_print_dialog(void* webview, void* parent, std::function<void(fw::Status)> done) {
  auto* view = static_cast<WebKitWebView*>(webview);
  if (view == nullptr) return done(fw::err("The main window has no webview to print."));
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  auto* job = new PrintJob{std::move(done)};
  g_object_set_data_full(G_OBJECT(operation), "vantor-print-job", job,
                         [](gpointer p) { delete static_cast<PrintJob*>(p); });
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer p) {
                     static_cast<PrintJob*>(p)->answer(fw::err(error && error->message ? error->message
                                                                                       : "Printing failed"));
                   }),
                   job);
  // The job runs on after the dialog closes; the operation is held until it ends.
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer p) {
                     static_cast<PrintJob*>(p)->answer({});
                     g_object_unref(op);
                   }),
                   job);
  if (webkit_print_operation_run_dialog(operation, static_cast<GtkWindow*>(parent)) ==
      WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    job->answer({});
    g_object_unref(operation);
  }
}

}  // namespace print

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
