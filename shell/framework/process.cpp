/*
 * Starts child programs with posix_spawnp and talks to them through pipes. start keeps the
 * parent's pipe ends in the Child. wait_for and communicate reap the process, then set pid_ to -1;
 * the destructor hands any child not yet reaped to a detached waiter thread. communicate
 * multiplexes writing and reading with poll, so neither side can stall the other.
 */
#include "framework/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace vantor::fw::process {
namespace {

std::string system_error_text(int code) { return std::system_category().message(code); }

// Owners that initialise and destroy the spawn structures on every return path of start.
struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t value;
};

// Both ends close on exec: a child started meanwhile from another thread gets neither,
// and our reader sees the end of the output when this child's copy closes.
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(system_error_text(errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

pid_t wait_blocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A detached thread waits so the ended child does not linger as a zombie after its Child is gone.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status;
    wait_blocking(pid, status);
  }).detach();
}

// The write, with a reader that has gone reported as EPIPE rather than as the SIGPIPE
// that would end the whole process.
ssize_t write_without_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With SIGPIPE blocked, a write to a closed pipe leaves the signal pending on this thread
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  // Only a SIGPIPE raised by this write is consumed, with a zero timeout; one pending before
  // belongs to someone else and is left alone.
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Restored last, since the mask calls and sigtimedwait may have changed errno.
  errno = saved;
  return n;
}

std::string read_failure(int e) { return "Error reading from file descriptor: " + system_error_text(e); }
std::string write_failure(int e) { return "Error writing to file descriptor: " + system_error_text(e); }

}  // namespace

Result<Child> Child::start(const std::vector<std::string>& argv, Streams streams) {
  if (argv.empty()) return err(system_error_text(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  // The child's pipe ends close when these go out of scope at return; otherwise the parent itself
  // would hold the write ends open and never see end of output.
  Fd child_in, child_out, child_err;
  FileActions actions;
  if (streams != Streams::Inherited) {
    if (streams == Streams::CapturedWithInput) {
      auto in = make_pipe();
      if (!in) return std::move(in).take_error();
      child_in = std::move(in->first);
      child.in_ = std::move(in->second);
      // dup2 onto 0 gives the child a copy without close-on-exec, while the original close-on-exec
      // descriptor disappears at exec.
      posix_spawn_file_actions_adddup2(&actions.value, child_in.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    }
    auto out = make_pipe();
    if (!out) return std::move(out).take_error();
    auto errs = make_pipe();
    if (!errs) return std::move(errs).take_error();
    child.out_ = std::move(out->first);
    child_out = std::move(out->second);
    child.err_ = std::move(errs->first);
    child_err = std::move(errs->second);
    posix_spawn_file_actions_adddup2(&actions.value, child_out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions.value, child_err.get(), 2);
  }
  // After the standard streams are in place: nothing of ours beyond them reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  SpawnAttributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child gets an empty mask and default dispositions for every signal, whatever this process
  // blocks or ignores.
  posix_spawnattr_setsigmask(&attr.value, &none);
  posix_spawnattr_setsigdefault(&attr.value, &all);
  posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions.value, &attr.value, args.data(), environ);
  if (rc != 0) return err(system_error_text(rc));
  child.pid_ = pid;
  return child;
}

// The source gets -1 so its destructor does not reap the process again.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}

Child::~Child() {
  if (pid_ > 0) reap_in_background(pid_);
}

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds bound) {
  // Reaped already: a wait on -1 would take any other child of ours.
  if (pid_ < 0) return err(system_error_text(ECHILD));
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  // With WNOHANG, waitpid returns 0 while the child still runs; once it is reaped, pid_ becomes -1
  // so later waits report ECHILD.
  auto reap = [this]() -> Result<std::optional<int>> {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(system_error_text(errno));
    if (r == 0) return std::optional<int>();
    pid_ = -1;
    return std::optional<int>(status);
  };

  // A process descriptor becomes readable when the process ends; if pidfd_open fails, the Fd is
  // invalid and the loop sleeps instead.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    // Checked before every wait, so an ended child returns at once; the poll result is ignored
    // because the next reap decides. E.g. with bound 25 ms and no descriptor: sleeps of 10, 10 and
    // 5 ms, then nothing.
    auto done = reap();
    if (!done || done->has_value()) return done;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::optional<int>();
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels without process descriptors: poll the status.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<Output> Child::communicate(std::optional<std::string_view> input) {
  if (pid_ < 0) return err(system_error_text(ECHILD));
  Output r;
  std::string_view left = input.value_or(std::string_view());
  // With no input, our end closes now so the child reads end of file at once.
  if (in_.valid() && left.empty()) in_.reset();
  // Non-blocking, so a large input is written only as far as the pipe takes it while output is
  // still drained. A blocking write could wait forever on a child blocked on its own output.
  if (in_.valid() && ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return err(write_failure(errno));
  }
  char buf[1 << 16];
  Status failed;
  while (failed && (in_.valid() || out_.valid() || err_.valid())) {
    pollfd fds[3];
    nfds_t n = 0;
    if (in_.valid()) fds[n++] = {in_.get(), POLLOUT, 0};
    if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      failed = err(read_failure(errno));
      break;
    }
    for (nfds_t i = 0; i < n && failed; ++i) {
      // revents also carries hang-up and error, which the read below turns into end of file or a
      // failure.
      if (fds[i].revents == 0) continue;
      if (in_.valid() && fds[i].fd == in_.get()) {
        const ssize_t w = write_without_sigpipe(in_.get(), left.data(), left.size());
        if (w < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          failed = err(write_failure(errno));
          break;
        }
        left.remove_prefix(static_cast<size_t>(w));
        if (left.empty()) in_.reset();
        continue;
      }
      // This entry is not the input, so it is the output or the error output, whichever it polled.
      Fd& from = (out_.valid() && fds[i].fd == out_.get()) ? out_ : err_;
      std::string& into = &from == &out_ ? r.out : r.err;
      const ssize_t got = ::read(from.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failed = err(read_failure(errno));
        break;
      }
      if (got == 0) {
        from.reset();
        continue;
      }
      into.append(buf, static_cast<size_t>(got));
    }
  }
  // What passed through may be a password.
  explicit_bzero(buf, sizeof buf);
  if (!failed) return std::move(failed).take_error();

  int status = 0;
  // Waits only after both outputs reached end of file, so the child is never left blocked writing
  // to a pipe nobody reads.
  if (wait_blocking(pid_, status) < 0) return err(system_error_text(errno));
  pid_ = -1;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  return r;
}

}  // namespace vantor::fw::process
