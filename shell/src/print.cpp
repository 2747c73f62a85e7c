#include "src/print.hpp"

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

}  // namespace vantor::print
