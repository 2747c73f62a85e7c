// Short sessions of the real shell, as the sanitizer build runs it, with and without a tray
// host on the bus: a file written and read, a watcher change and a log entry from the page,
// then the window closed as a window manager closes it. The shell ends cleanly and its output
// holds no report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "support/gui_session.hpp"
#include "support/tray_host.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>

namespace vantor::test {
namespace {


// The visible windows of the process, by X id.
std::vector<unsigned long> visible_windows(pid_t pid) {
  std::istringstream ids(GuiSession::get().output_of("xdotool search --onlyvisible --pid " + std::to_string(pid)));
  std::vector<unsigned long> out;
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) out.push_back(std::stoul(id));
  }
  return out;
}

// The texts every sanitizer report carries.
const char* const kReportMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                    "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"};

// A tray of the older kind on the display: it owns the system-tray selection and records
// the dock requests of status icons, without embedding them.
class XEmbedTray {
 public:
  XEmbedTray() {
    display_ = XOpenDisplay(GuiSession::get().display().c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    owned_ = XGetSelectionOwner(display_, selection) == window_;
    XSync(display_, False);
  }
  ~XEmbedTray() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  bool owned() const { return owned_; }
  // Waits for a status icon's dock request.
  bool wait_for_dock_request(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == opcode_ && ev.xclient.data.l[1] == 0) return true;
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom opcode_ = 0;
  bool owned_ = false;
};

std::unique_ptr<ShellProcess> start_shell() {
  const std::string suppressions = std::string(VANTOR_SOURCE_DIR) + "/shell/tests/support/lsan-shell.supp";
  // Whole allocation stacks through the system's libraries, which the suppressions name.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0";
  return std::make_unique<ShellProcess>(
      VANTOR_FIXTURE_BINARY,
      std::map<std::string, std::optional<std::string>>{{"LSAN_OPTIONS", "suppressions=" + suppressions},
                                                        {"ASAN_OPTIONS", asan_options}},
      std::vector<std::string>{}, [](const fs::path& home) { seed_fixture_root(home, "smoke"); });
}

// The page's session: a file, a watcher change, a log entry.
void expect_session(ShellProcess& shell) {
  // Generous: the instrumented shell on a loaded machine is many times slower.
  const auto done = shell.wait_for_entry([](const json& e) {
    return e.value("area", "") == "fixture" && (e.value("message", "") == "smoke-done" || e.value("message", "") == "failed");
  }, 300s);
  ASSERT_TRUE(done) << "the page did not finish; shell output:\n" << shell.output();
  ASSERT_EQ(done->value("message", ""), "smoke-done") << done->dump();
  std::map<std::string, json> reports;
  for (const auto& e : shell.log_entries()) {
    if (e.value("area", "") == "fixture" && e["detail"].is_string()) {
      reports[e.value("message", "")] = json::parse(e["detail"].get<std::string>(), nullptr, false);
    }
  }
  EXPECT_EQ(reports["smoke-file"], json({{"written", true}, {"read", "smoke run ✓"}}));
  EXPECT_EQ(reports["smoke-watcher"]["started"], true) << reports["smoke-watcher"].dump();
  EXPECT_EQ(reports["smoke-watcher"]["change"]["kind"], "markdown") << reports["smoke-watcher"].dump();
  EXPECT_EQ(reports["smoke-log"], json({{"found", true}}));
}

// Closes the main window as a window manager does; the shell ends cleanly and reports nothing.
void expect_clean_end(ShellProcess& shell) {
  std::vector<unsigned long> windows;
  for (const auto deadline = Clock::now() + 60s; windows.empty() && Clock::now() < deadline;) {
    windows = visible_windows(shell.pid());
    if (windows.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(windows.size(), 1u) << "the main window alone is shown";
  ASSERT_TRUE(GuiSession::get().request_close(windows[0]));

  // Leaks are looked for before the shell ends, which takes a while under the sanitizers.
  const auto status = shell.wait_exit(300s);
  ASSERT_TRUE(status.has_value()) << "the shell did not end; output:\n" << shell.output();
  const std::string output = shell.output();
  EXPECT_EQ(*status, 0) << output;
  for (const char* mark : kReportMarks) EXPECT_EQ(output.find(mark), std::string::npos) << mark << "\n" << output;
}

// First in the program: no tray host is on the bus, so the indicator falls back to a status
// icon, which docks in the older tray.
TEST(SanitizedShell, WithoutATrayHostTheStatusIconFallbackRuns) {
  XEmbedTray tray;
  ASSERT_TRUE(tray.owned());
  auto shell = start_shell();
  EXPECT_TRUE(tray.wait_for_dock_request(300s)) << "no status icon docked; output:\n" << shell->output();
  expect_session(*shell);
  expect_clean_end(*shell);
}

TEST(SanitizedShell, ShortSessionWithATrayHostEndsCleanly) {
  TrayHost host(GuiSession::get().bus_address());
  auto shell = start_shell();
  ASSERT_TRUE(host.wait_for_item(shell->pid(), 300s)) << "no tray item registered; output:\n" << shell->output();
  expect_session(*shell);
  expect_clean_end(*shell);
}

}  // namespace
}  // namespace vantor::test
