// Calls of the real shell's page while a question is open: how many may wait, what the wait
// costs in memory, and what becomes of them when their page reloads. The page (dispatch.mjs)
// takes its steps from this test's server; the question is answered on the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "support/gui_session.hpp"
#include "support/page_server.hpp"

namespace vantor::test {
namespace {

constexpr const char* kLinkTitle = "Open link with another app?";
const json kNotConfirmed = {{"ok", false}, {"error", "Custom-scheme link open was not confirmed"}};

// The fixture shell running dispatch.mjs, and the steps the test hands its page.
class DispatchPage {
 public:
  DispatchPage()
      : server_([this](const PageRequest& r) { return answer(r); }),
        shell_(VANTOR_FIXTURE_BINARY, {}, {}, [this](const fs::path& home) {
          root_ = seed_fixture_root(home, "dispatch", server_.origin());
        }) {}
  ~DispatchPage() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    step_ready_.notify_all();
  }

  void step(const std::string& s) {
    std::lock_guard lock(mutex_);
    steps_.push_back(s);
    step_ready_.notify_all();
  }

  std::optional<json> report(const std::string& name, std::chrono::milliseconds timeout = 120s) {
    auto r = server_.wait_report(name, timeout);
    if (!r) return std::nullopt;
    return json::parse(*r, nullptr, false);
  }

  // The page's own log entries of that message, oldest first.
  std::vector<std::string> logged(const std::string& message) const {
    std::vector<std::string> out;
    for (const auto& e : shell_.log_entries()) {
      if (e.value("area", "") == "fixture" && e.value("message", "") == message) out.push_back(e.value("detail", ""));
    }
    return out;
  }

  ShellProcess& shell() { return shell_; }
  // The one allowed folder root.
  const fs::path& root() const { return root_; }

 private:
  PageAnswer answer(const PageRequest& r) {
    if (r.path != "/next") return {404, "text/plain", "not found"};
    std::unique_lock lock(mutex_);
    step_ready_.wait_for(lock, 180s, [&] { return closing_ || !steps_.empty(); });
    if (steps_.empty()) return {200, "text/plain", "end"};
    std::string s = std::move(steps_.front());
    steps_.pop_front();
    return {200, "text/plain", s};
  }

  std::mutex mutex_;
  std::condition_variable step_ready_;
  std::deque<std::string> steps_;
  bool closing_ = false;
  fs::path root_;
  PageServer server_;
  ShellProcess shell_;
};

// ---------------------------------------------------------------- the X server

std::string x_command(const std::string& args) { return GuiSession::get().output_of("xdotool " + args); }

// A visible window of the process with that name.
std::optional<std::string> wait_window(pid_t pid, const std::string& name, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::istringstream ids(x_command("search --onlyvisible --pid " + std::to_string(pid)));
    for (std::string id; std::getline(ids, id);) {
      std::string title = x_command("getwindowname " + id);
      if (!title.empty() && title.back() == '\n') title.pop_back();
      if (title == name) return id;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Hands the page a step that asks a question and, once the question shows, "go": what the page
// sends then comes behind it. Gives the question's window.
std::optional<std::string> ask(DispatchPage& page, const std::string& step) {
  page.step(step);
  auto dialog = wait_window(page.shell().pid(), kLinkTitle);
  if (dialog) page.step("go");
  return dialog;
}

void press_in(const std::string& window, const std::string& key) {
  x_command("windowfocus --sync " + window + " sleep 0.2 key " + key);
}

// ---------------------------------------------------------------- memory

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
  }
  return 0;
}

// From here on VmHWM is the peak since now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

constexpr size_t kMiB = 1 << 20;

// The UI process's memory, read until it is at most `bound` (or the time is up).
size_t rss_down_to(pid_t pid, size_t bound, std::chrono::seconds patience) {
  size_t rss = status_bytes(pid, "VmRSS");
  for (const auto until = Clock::now() + patience; rss > bound && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    rss = status_bytes(pid, "VmRSS");
  }
  return rss;
}

TEST(Dispatch, AFloodBehindAQuestionIsBoundedAndTheMemoryComesBackOnceItDrains) {
  DispatchPage page;
  const pid_t pid = page.shell().pid();
  ASSERT_TRUE(page.shell().wait_for_entry([](const json& e) { return e.value("message", "") == "done"; }, 60s))
      << page.shell().output();
  const size_t idle = status_bytes(pid, "VmRSS");
  reset_peak(pid);
  constexpr int kCalls = 400;
  auto dialog = ask(page, "flood " + json({{"calls", kCalls},
                                          {"size", kMiB},
                                          {"maxCalls", fw::App::kMaxWaitingCalls},
                                          {"maxBytes", fw::App::kMaxWaitingCallBytes}})
                                        .dump());
  ASSERT_TRUE(dialog) << page.shell().output();

  // Every call beyond the bound was refused while the question was still open.
  auto flooded = page.report("flooded");
  ASSERT_TRUE(flooded) << "the calls beyond the bound were not refused at once\n" << page.shell().output();
  // What stays while they wait: the bodies being read meanwhile go within moments.
  const size_t peak = status_bytes(pid, "VmHWM");
  const size_t held_bound = idle + 3 * fw::App::kMaxWaitingCallBytes;
  const size_t held = rss_down_to(pid, held_bound, 30s);
  ASSERT_FALSE(page.report("flood", 0ms)) << "the question was answered already";
  press_in(*dialog, "Escape");

  auto flood = page.report("flood");
  ASSERT_TRUE(flood) << page.shell().output();
  EXPECT_EQ((*flood)["question"], kNotConfirmed);
  const auto accepted = (*flood)["accepted"].get<std::vector<int>>();
  const int refused = kCalls - int(accepted.size());
  EXPECT_EQ(refused, (*flood)["expectRefused"].get<int>());
  EXPECT_GT(refused, 0);
  EXPECT_EQ((*flood)["refusedWhileOpen"].get<int>(), refused);
  // 400 calls: the bytes, not their count, are what is full.
  EXPECT_EQ((*flood)["errors"], json::array({"Command tauri_append_desktop_native_log was not run: too many bytes are "
                                             "waiting behind an open question"}));
  // Those within the bound ran, each once, in the order they came.
  std::vector<std::string> expected;
  for (int i = 0; i < int(accepted.size()); ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(page.logged("flood"), expected);

  // The memory the wait took goes back once the calls have run.
  const size_t after_bound = idle + 48 * kMiB;
  const size_t after = rss_down_to(pid, after_bound, 60s);
  std::printf("RSS idle %zu MiB, peak while the calls came %zu MiB, held %zu MiB, after %zu MiB; %zu calls of %d "
              "bytes waited\n",
              idle / kMiB, peak / kMiB, held / kMiB, after / kMiB, accepted.size(), (*flood)["bytes"].get<int>());
  EXPECT_LE(held, held_bound);
  EXPECT_LE(after, after_bound);
}

// A body counts as the shell holds it, whatever its kind: raw bytes no command reads, and packed
// writes with a large array after their `bytes` that the write never reads.
TEST(Dispatch, LargeBodiesBehindAQuestionCountWholeWhateverTheirKind) {
  constexpr size_t kSize = 16 * kMiB;
  constexpr int kCalls = 64;
  const struct {
    const char* kind;
    const char* command;
  } cases[] = {{"raw", "tauri_get_desktop_config"}, {"packed", "tauri_write_file_bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    DispatchPage page;
    const pid_t pid = page.shell().pid();
    ASSERT_TRUE(page.shell().wait_for_entry([](const json& e) { return e.value("message", "") == "done"; }, 60s))
        << page.shell().output();
    const size_t idle = status_bytes(pid, "VmRSS");
    auto dialog = ask(page, "bodies " + json({{"kind", c.kind},
                                               {"calls", kCalls},
                                               {"size", kSize},
                                               {"root", page.root().string()},
                                               {"maxCalls", fw::App::kMaxWaitingCalls},
                                               {"maxBytes", fw::App::kMaxWaitingCallBytes}})
                                             .dump());
    ASSERT_TRUE(dialog) << page.shell().output();
    ASSERT_TRUE(page.report("flooded")) << "the calls beyond the bound were not refused at once\n" << page.shell().output();
    // What waits is the bound's worth of bodies; WebKit's copies of the refused ones go within moments.
    const size_t held_bound = idle + 2 * fw::App::kMaxWaitingCallBytes;
    const size_t held = rss_down_to(pid, held_bound, 30s);
    ASSERT_FALSE(page.report("bodies", 0ms)) << "the question was answered already";
    press_in(*dialog, "Escape");

    auto got = page.report("bodies");
    ASSERT_TRUE(got) << page.shell().output();
    std::printf("%s: RSS idle %zu MiB, held %zu MiB while %zu calls of %zu bytes waited\n", c.kind, idle / kMiB,
                held / kMiB, (*got)["accepted"].size(), (*got)["bytes"].get<size_t>());
    EXPECT_LE(held, held_bound);
    EXPECT_EQ((*got)["question"], kNotConfirmed);
    const size_t body = (*got)["bytes"].get<size_t>();
    ASSERT_GE(body, kSize);
    const auto accepted = (*got)["accepted"].get<std::vector<int>>();
    std::vector<int> within;
    for (size_t i = 0; i < fw::App::kMaxWaitingCallBytes / body; ++i) within.push_back(int(i));
    EXPECT_EQ(accepted, within);
    EXPECT_EQ((*got)["refusedWhileOpen"].get<int>(), kCalls - int(accepted.size()));
    EXPECT_EQ((*got)["ranWhileOpen"], 0);
    EXPECT_EQ((*got)["errors"], json::array({std::string("Command ") + c.command +
                                             " was not run: too many bytes are waiting behind an open question"}));
    if (std::string(c.kind) == "packed") {
      // The writes that waited ran once the question was answered, each with its own bytes.
      for (int i = 0; i < kCalls; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d.bin", i);
        const fs::path file = page.root() / name;
        if (i < int(accepted.size())) {
          EXPECT_EQ(read_file(file), std::string(16, char(i))) << name;
        } else {
          EXPECT_FALSE(fs::exists(file)) << name;
        }
      }
    }
  }
}

// The page's pattern (dispatch.mjs).
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(((i * 131) + (i >> 9)) & 255);
  return out;
}

// The first call to wait waits, however large: its body has arrived whole. What comes behind it
// is refused with a text that says why.
TEST(Dispatch, OneWriteLargerThanTheBoundWaitsAloneBehindAQuestionAndThenRuns) {
  constexpr size_t kSize = 64 * kMiB;
  DispatchPage page;
  const pid_t pid = page.shell().pid();
  ASSERT_TRUE(page.shell().wait_for_entry([](const json& e) { return e.value("message", "") == "done"; }, 60s))
      << page.shell().output();
  const size_t idle = status_bytes(pid, "VmRSS");
  auto dialog = ask(page, "alone " + json({{"size", kSize}, {"root", page.root().string()}}).dump());
  ASSERT_TRUE(dialog) << page.shell().output();
  auto sent = page.report("alone-sent");
  ASSERT_TRUE(sent) << page.shell().output();
  ASSERT_GT((*sent)["bytes"].get<size_t>(), fw::App::kMaxWaitingCallBytes);
  // Its body has reached the shell once the UI process holds it; a call sent after that comes behind it.
  size_t rss = status_bytes(pid, "VmRSS");
  for (const auto until = Clock::now() + 120s; rss < idle + kSize && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    rss = status_bytes(pid, "VmRSS");
  }
  ASSERT_GE(rss, idle + kSize) << "the write's body did not reach the shell";
  page.step("behind");
  auto behind = page.report("alone-behind");
  ASSERT_TRUE(behind) << page.shell().output();
  EXPECT_EQ(*behind, json({{"ok", false},
                           {"error", "Command tauri_get_desktop_config was not run: too many bytes are waiting "
                                     "behind an open question"},
                           {"open", true}}));
  press_in(*dialog, "Escape");

  auto got = page.report("alone");
  ASSERT_TRUE(got) << page.shell().output();
  EXPECT_EQ((*got)["question"], kNotConfirmed);
  EXPECT_EQ((*got)["write"], json({{"ok", true}, {"value", nullptr}, {"open", false}}));
  EXPECT_TRUE(read_file(page.root() / "alone.bin") == pattern(kSize));
}

TEST(Dispatch, APageThatReloadsBehindAQuestionStartsCleanAndItsWaitingCallsNeverRun) {
  DispatchPage page;
  const pid_t pid = page.shell().pid();
  page.step("reload");
  // The bridge's own reading of the ids shows them: the page's listener hears its own id.
  auto before = page.report("before-reload");
  ASSERT_TRUE(before) << page.shell().output();
  ASSERT_EQ((*before)["heard"].size(), 1u);
  const int old_id = (*before)["heard"][0].get<int>();
  EXPECT_EQ((*before)["delivered"], json::array({json::array({old_id})}));

  auto dialog = wait_window(pid, kLinkTitle);
  ASSERT_TRUE(dialog) << page.shell().output();
  page.step("go");
  // The new page is there while the question is still open, the old page's calls waiting.
  ASSERT_TRUE(page.report("reloaded")) << page.shell().output();
  press_in(*dialog, "Escape");

  auto after = page.report("after-reload");
  ASSERT_TRUE(after) << page.shell().output();
  EXPECT_EQ((*after)["oldId"], old_id);
  ASSERT_EQ((*after)["heard"].size(), 1u);
  const int new_id = (*after)["heard"][0].get<int>();
  EXPECT_GT(new_id, old_id);
  // Only the new page's own listener is told of the event: neither the old page's listener nor
  // the one it asked for while waiting.
  EXPECT_EQ((*after)["delivered"], json::array({json::array({new_id})}));
  EXPECT_TRUE(page.logged("old-call").empty()) << "a call of the page before the reload ran";
}

}  // namespace
}  // namespace vantor::test
