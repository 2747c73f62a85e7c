#pragma once
// Printing the main window's page, guarded against repeated triggers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/result.hpp"

namespace vantor::print {

// The time of the last print let through (wall-clock ms since the epoch; 0 at start).
class PrintGate {
 public:
  static constexpr uint64_t kDebounceMs = 3000;
  // True when a print at now_ms may go ahead; exactly one of concurrent callers wins.
  bool try_accept(uint64_t now_ms);
  uint64_t last_ms() const { return last_ms_.load(); }

 private:
  std::atomic<uint64_t> last_ms_{0};
};

// The process-wide gate.
PrintGate& process_print_gate();

// Prints the window `label` through `print` unless it is not "main" (an error) or
// debounced (answered as success without printing).
fw::Status print_window(const std::string& label, PrintGate& gate, uint64_t now_ms,
                        const std::function<fw::Status()>& print);

// The engine's print operation with its dialog, on the event-loop thread: webview is a
// WebKitWebView*, parent a GtkWindow* or null. done runs once, on that thread: at once when the
// dialog is cancelled, else when the print job has ended, with its error when it failed.
void run_print_dialog(void* webview, void* parent, std::function<void(fw::Status)> done);

}  // namespace vantor::print
