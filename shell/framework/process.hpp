#pragma once
// Child programs, started one way for every caller: an argument vector and never a
// shell, only the standard streams (descriptors 0 to 2) open in the child, every
// signal at its default disposition and none blocked.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor::fw::process {

enum class Streams {
  Inherited,          // the child shares our standard streams
  Captured,           // standard input from /dev/null; output and error output read back
  CapturedWithInput,  // as Captured, with standard input a pipe that communicate() fills
};

struct Output {
  int exit_status = -1;  // -1 when it did not exit by itself (a signal ended it)
  std::string out;
  std::string err;
};

class Child {
 public:
  // argv[0] is looked up on PATH unless it holds a slash. Error: the system error's text.
  static Result<Child> start(const std::vector<std::string>& argv, Streams streams);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  // A child nobody waited for to the end is reaped in the background: it may run on.
  ~Child();

  // Its process id until it is reaped, -1 after.
  pid_t pid() const { return pid_; }

  // Waits at most `bound` for its end: the wait status, or nothing while it still runs.
  // Error: the system error's text.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds bound);

  // Captured streams only: writes `input` to its standard input and closes it, reads its
  // output and error output to their ends, then waits for it however long it takes.
  // Error: the text of the transfer that failed (a child that stops reading its input
  // early is one).
  Result<Output> communicate(std::optional<std::string_view> input);

 private:
  Child() = default;
  pid_t pid_ = -1;  // -1 once reaped
  Fd in_, out_, err_;
};

}  // namespace vantor::fw::process
