// Whole writes through short writes and signals, and the system error's text.
#include "framework/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/fd.hpp"

namespace vantor::fw {
namespace {

// Reads until end of file or a read error, retrying reads cut short by a signal; on error it
// returns whatever arrived before it.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Reads until the writer is done and its end is closed.
std::string read_all_then_close(Fd& in, Fd& out, std::thread& writer) {
  std::string got;
  // The reader drains the pipe alongside the writer, so a write larger than the pipe's capacity
  // cannot block forever.
  std::thread reader([&] { got = read_all(in.get()); });
  // The writer is joined before its end is closed, so the reader sees end of file only after every
  // byte was written.
  writer.join();
  out.reset();
  reader.join();
  return got;
}

TEST(WriteAll, WritesEveryByteThroughAPipeOfLessCapacity) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd in(ends[0]), out(ends[1]);
  // Shrinking the pipe to 4096 bytes makes the 1 MiB write go through as many short writes.
  ASSERT_GT(::fcntl(out.get(), F_SETPIPE_SZ, 4096), 0);
  std::string data(1 << 20, '\0');
  // The bytes vary with position, so a lost, repeated or misplaced chunk makes the comparison
  // fail.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);

  // Starts as an error, so a writer that never stores its result fails the check.
  Status written = err("not run");
  std::thread writer([&] { written = write_all(out.get(), data); });
  const std::string got = read_all_then_close(in, out, writer);
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Atomic because the handler runs on the writer thread while the main thread reads the count.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(WriteAll, GoesOnWhenASignalInterruptsIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd in(ends[0]), out(ends[1]);
  ASSERT_GT(::fcntl(out.get(), F_SETPIPE_SZ, 4096), 0);
  struct sigaction count {}, old {};
  count.sa_handler = count_signal;  // no SA_RESTART: a blocked write returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &old), 0);
  const std::string data(256 * 1024, 'v');

  Status written = err("not run");
  std::thread writer([&] { written = write_all(out.get(), data); });
  // Nobody reads yet: the writer blocks on the full pipe and each signal interrupts it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round sends one signal and waits until the handler has counted it, stopping at five
  // signals or the deadline.
  for (int sent = 0; g_signals.load() < 5 && std::chrono::steady_clock::now() < deadline; ++sent) {
    const int before = g_signals.load();
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    while (g_signals.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  const std::string got = read_all_then_close(in, out, writer);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(g_signals.load(), 5);
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, NothingToWriteIsSuccessEvenOnAClosedDescriptor) {
  EXPECT_TRUE(write_all(-1, "").ok());
}

TEST(WriteAll, FailureAnswersTheSystemErrorText) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd in(ends[0]), out(ends[1]);
  // A descriptor open for reading only, and a pipe nobody reads any more.
  EXPECT_EQ(write_all(in.get(), "x").error(), "Bad file descriptor");
  // With the read end closed the next write fails with EPIPE; SIGPIPE is ignored first, or it
  // would end the test process.
  in.reset();
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const Status broken = write_all(out.get(), "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(broken.error(), "Broken pipe");
  EXPECT_EQ(write_all(-1, "x").error(), "Bad file descriptor");
}

TEST(ErrnoText, IsTheSystemText) {
  const struct {
    int error;
    const char* text;
  } cases[] = {{ENOENT, "No such file or directory"}, {EACCES, "Permission denied"}, {EEXIST, "File exists"}};
  // Compared against the C library's English texts for these error numbers.
  for (const auto& c : cases) EXPECT_EQ(errno_text(c.error), c.text);
}

}  // namespace
}  // namespace vantor::fw
