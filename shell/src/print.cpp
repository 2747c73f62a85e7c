#include "src/print.hpp"

#include <webkit2/webkit2.h>

namespace vantor::print {

bool PrintGate::try_accept(uint64_t now_ms) {
  uint64_t last = last_ms_.load();
  // A clock set back counts as no time passed.
  const uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  if (elapsed < kDebounceMs) return false;
  return last_ms_.compare_exchange_strong(last, now_ms);
}

PrintGate& process_print_gate() {
  static PrintGate gate;
  return gate;
}

fw::Status print_window(const std::string& label, PrintGate& gate, uint64_t now_ms,
                        const std::function<fw::Status()>& print) {
  if (label != "main") return fw::err("Printing is only available from the main window.");
  if (!gate.try_accept(now_ms)) return {};
  return print();
}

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

}  // namespace vantor::print
