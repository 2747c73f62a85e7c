#pragma once
// Fatal programming errors: a process-wide hook chain, then the process ends.
#include <functional>
#include <optional>
#include <string>

namespace vantor::fw {

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload is not a text
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Where a panic was raised (the compiler builtins work in every compiler we build with).
struct SourceLocation {
  const char* file;
  unsigned line;
  unsigned column;
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
  static SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                unsigned column = __builtin_COLUMN()) {
#else
  static SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                unsigned column = 0) {
#endif
    return {file, line, column};
  }
};

// The hook installed so far (by default: print to the error stream).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook, then ends the process with status 101.
[[noreturn]] void panic(const std::string& message,
                        SourceLocation where = SourceLocation::current());
[[noreturn]] void panic_with(const PanicInfo& info);

// Turns an uncaught exception on any thread into a panic.
void install_terminate_handler();

}  // namespace vantor::fw
