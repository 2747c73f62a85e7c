/*
 * Tests the process wrapper: Child::start launches a program with its streams inherited, captured,
 * or captured with an input pipe. communicate feeds the input and collects stdout, stderr and an
 * exit status, with -1 meaning the child was killed by a signal. wait_for gives the raw wait
 * status once the child ends. The tests cover large transfers on both streams, a child that stops
 * reading, what the child inherits, start errors, and reaping.
 */
#include "framework/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace vantor::fw::process {
namespace {

// Opens an input pipe only when input is given. A start failure is passed on as the error.
Result<Output> run_sh(const std::string& script, std::optional<std::string_view> input = std::nullopt) {
  auto child = Child::start({"/bin/sh", "-c", script}, input ? Streams::CapturedWithInput : Streams::Captured);
  if (!child) return std::move(child).take_error();
  return child->communicate(input);
}

TEST(ProcessCapture, ReadsBothOutputsAndTheExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    int exit_status;
  };
  const Case cases[] = {
      {"printf 'to out'; printf 'to err' >&2", "to out", "to err", 0},
      {"printf 'a\\nb\\n'; exit 3", "a\nb\n", "", 3},
      {"printf 'x' >&2; exit 255", "", "x", 255},
      {"printf 'before'; kill -KILL $$", "before", "", -1},
      {"kill -TERM $$", "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_sh(c.script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_status, c.exit_status);
  }
}

TEST(ProcessCapture, OutputsLargerThanAPipeDoNotStallEachOther) {
  // Both streams at once, each far beyond a pipe's buffer.
  auto r = run_sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string(4000000, '\0'));
  EXPECT_EQ(r->err, std::string(2000000, '\0'));
  EXPECT_EQ(r->exit_status, 0);
}

TEST(ProcessCapture, InputReachesTheChildThenEnds) {
  std::string big(3000000, 'p');
  // Puts a newline every 997 bytes through 3,000,000 bytes.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  const std::string cases[] = {"pass word\n", "no newline", big};
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    // cat echoes while it is still being fed: a writer that waited for the end would stall.
    auto r = run_sh("cat; printf 'done' >&2", input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, input);
    EXPECT_EQ(r->err, "done");
    EXPECT_EQ(r->exit_status, 0);
  }
}

TEST(ProcessCapture, WithoutInputTheStandardInputIsTheNullDevice) {
  // Without input, fd 0 is /dev/null, so cat sees end-of-file at once and adds nothing after
  // readlink's line.
  auto r = run_sh("readlink /proc/self/fd/0; cat");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "/dev/null\n");

  // Asked for input but given none: the pipe is closed at once.
  auto child = Child::start({"/bin/cat"}, Streams::CapturedWithInput);
  ASSERT_TRUE(child) << child.error();
  auto empty = child->communicate(std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->out, "");
  EXPECT_EQ(empty->exit_status, 0);
}

TEST(ProcessCapture, AChildThatStopsReadingFailsTheTransferWithoutEndingUs) {
  // SIGPIPE at its default disposition would end this test program.
  auto old = signal(SIGPIPE, SIG_DFL);
  // The child closes its stdin before 4,000,000 bytes are offered. With SIGPIPE at default, the
  // test passing means the failed write comes back as an error text instead of a signal.
  auto r = run_sh("exec 0<&-; printf 'gone'", std::string(4000000, 'x'));
  signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error writing to file descriptor: Broken pipe");
  // No SIGPIPE is left pending for someone else to receive.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ProcessStart, OnlyTheStandardStreamsAndDefaultSignalsReachTheChild) {
  int fds[2];
  // Probe: status 7 if the pipe's write end is open in the child; otherwise the child sends itself
  // SIGTERM.
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  // Status 7 when our descriptor is open in the child, else its own SIGTERM ends it.
  const std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fds[1]) + " ]; then exit 7; fi; kill -TERM $$";
  // A signal we ignore and block is the child's to receive again.
  auto old = signal(SIGTERM, SIG_IGN);
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The parent ignores and blocks SIGTERM; death by SIGTERM in every mode shows that the child
  // does not keep either.
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  for (const auto streams : {Streams::Captured, Streams::CapturedWithInput}) {
    auto child = Child::start({"/bin/sh", "-c", probe}, streams);
    ASSERT_TRUE(child) << child.error();
    auto r = child->communicate(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, -1);
  }
  // Inherited mode is checked through wait_for's raw status, not communicate.
  auto inherited = Child::start({"/bin/sh", "-c", probe}, Streams::Inherited);
  ASSERT_TRUE(inherited) << inherited.error();
  auto waited = inherited->wait_for(std::chrono::seconds(120));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGTERM, old);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(waited) << waited.error();
  ASSERT_TRUE(waited->has_value());
  EXPECT_TRUE(WIFSIGNALED(**waited));
  EXPECT_EQ(WTERMSIG(**waited), SIGTERM);
}

TEST(ProcessStart, AFailedStartGivesTheSystemError) {
  test::TempDir dir;
  const auto plain = dir.path() / "not-executable";
  test::write_file(plain, "#!/bin/sh\nexit 0\n");
  // PATH holds only the temp dir, so a bare name that is not there fails the search.
  test::ScopedEnv path("PATH", dir.path().string());
  struct Case {
    std::string program;
    const char* error;
  };
  // Each error is the system's text for the failed exec, and it is the same in all three stream
  // modes.
  const Case cases[] = {
      {(dir.path() / "missing").string(), "No such file or directory"},
      {"missing-on-path", "No such file or directory"},
      {plain.string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    for (const auto streams : {Streams::Inherited, Streams::Captured, Streams::CapturedWithInput}) {
      auto child = Child::start({c.program}, streams);
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error(), c.error);
    }
  }
}

TEST(ProcessWait, AChildLeftRunningIsReapedOnceItEnds) {
  pid_t pid = -1;
  {
    // It runs until its input closes, which happens when the handle goes.
    auto child = Child::start({"/bin/sh", "-c", "read line"}, Streams::CapturedWithInput);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_GT(pid, 0);
    // Waiting 200 ms on a child that is still running gives an empty optional and keeps the pid.
    auto waited = child->wait_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_FALSE(waited->has_value());
    EXPECT_EQ(child->pid(), pid);
  }
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A zombie keeps its /proc entry, so the entry vanishing within 120 s shows the child was reaped
  // after its handle went away.
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(proc)) << "left as a zombie";

  auto child = Child::start({"/bin/sh", "-c", "exit 5"}, Streams::Inherited);
  ASSERT_TRUE(child) << child.error();
  auto ends = child->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(ends) << ends.error();
  ASSERT_TRUE(ends->has_value());
  EXPECT_TRUE(WIFEXITED(**ends));
  EXPECT_EQ(WEXITSTATUS(**ends), 5);
  // Reaping clears the pid to -1.
  EXPECT_EQ(child->pid(), -1);
  // Once reaped, waiting again is refused rather than taking some other child.
  auto again = child->wait_for(std::chrono::milliseconds(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No child processes");
}

}  // namespace
}  // namespace vantor::fw::process
