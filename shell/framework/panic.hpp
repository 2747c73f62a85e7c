#pragma once
// Fatal programming errors: a process-wide hook chain, then the process ends.
#include <functional>
#include <optional>
#include <source_location>
#include <string>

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

// Runs the hook, then ends the process with status 101.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());
[[noreturn]] void panic_with(const PanicInfo& info);

// Turns an uncaught exception on any thread into a panic, located where the stack says it
// left the program's code: the throw, or the function it could not leave. The stack knows no
// column (0), and no file or line where that code has no debug information.
void install_terminate_handler();

}  // namespace vantor::fw
