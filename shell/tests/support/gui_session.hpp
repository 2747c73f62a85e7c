#pragma once
// A private display and session bus for tests that run the real shell.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace vantor::test {

// What the tests that drive the real shell name unqualified.
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One Xvfb and one session bus per test program, started on first use.
class GuiSession {
 public:
  static GuiSession& get();
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }
  // What a shell command line run on this display prints (its errors dropped).
  std::string output_of(const std::string& command) const;
  // A PNG of the whole screen, for looking at what the window shows.
  bool screenshot(const std::filesystem::path& png) const;
  // Asks a window to close as a window manager does: a WM_DELETE_WINDOW client message.
  // False when the window does not take that message or cannot be reached.
  bool request_close(unsigned long xid) const;

 private:
  GuiSession();
  std::string display_;
  std::string bus_;
};

// The shell running in a temporary home, on the private display and bus.
class ShellProcess {
 public:
  // `prepare` runs before the shell starts, with the home folder, to lay files there.
  explicit ShellProcess(const std::string& binary,
                        std::map<std::string, std::optional<std::string>> env = {},
                        std::vector<std::string> args = {},
                        const std::function<void(const std::filesystem::path& home)>& prepare = {});
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_.path() / "data" / "com.vantor.docs"; }
  std::filesystem::path log_file() const { return data_dir() / "diagnostics" / "desktop-runtime.jsonl"; }
  pid_t pid() const { return pid_; }

  // Native log entries so far (lines that do not parse are skipped).
  std::vector<nlohmann::json> log_entries() const;
  // Waits until an entry satisfies pred; gives it. Nothing once the deadline passes or the
  // process has ended without such an entry.
  std::optional<nlohmann::json> wait_for_entry(const std::function<bool(const nlohmann::json&)>& pred,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string output() const;  // what it wrote to stdout and stderr

 private:
  TempDir home_;
  // Reaps the process when it has ended; its status then.
  std::optional<int> poll_exit() const;

  pid_t pid_ = -1;
  mutable std::mutex status_mutex_;  // a server thread may wait for entries meanwhile
  mutable std::optional<int> status_;
};

// Lays out a home for the fixture shell: its folder "root" as the one allowed root, and the
// fixture page told to run `checks` with `detail` (without one: that root) as their detail.
// Gives the root.
std::filesystem::path seed_fixture_root(const std::filesystem::path& home, const std::string& checks,
                                        const std::optional<std::string>& detail = std::nullopt);

}  // namespace vantor::test
