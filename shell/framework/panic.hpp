#pragma once
// Fatal programming errors: a process-wide hook chain, then the process ends.
#include <functional>
#include <optional>
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vantor::fw {

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload is not a text
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook installed so far (by default: print to the error stream).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Where a panic was raised. The library's type where the compiler supports it (GCC has no
// column builtin); else the builtins, which then include the column.
#if defined(__cpp_lib_source_location)
using PanicLocation = std::source_location;
#else
struct PanicLocation {
  static PanicLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                               unsigned column = __builtin_COLUMN()) {
    return {file, line, column};
  }
  const char* file_name() const { return file_; }
  unsigned line() const { return line_; }
  unsigned column() const { return column_; }
  const char* file_;
  unsigned line_;
  unsigned column_;
};
#endif

// Runs the hook, then ends the process with status 101.
[[noreturn]] void panic(const std::string& message, PanicLocation where = PanicLocation::current());
[[noreturn]] void panic_with(const PanicInfo& info);

// Turns an uncaught exception on any thread into a panic, located where the stack says it
// left the program's code: the throw, or the function it could not leave. The stack knows no
// column (0), and no file or line where that code has no debug information.
void install_terminate_handler();

}  // namespace vantor::fw
