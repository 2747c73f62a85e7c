// The real shell in a real WebKitGTK window: what the page is served and what it can reach.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/gui_session.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a policy hash source from a script's bytes: the SHA-256 digest in padded standard base64,
// prefixed with sha256- and wrapped in single quotes. sodium_base64_ENCODED_LEN counts the closing
// NUL, so the std::string built from the buffer stops before it.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The hash sources the policy must carry for a folder: one per script file.
std::set<std::string> expected_hashes(const fs::path& folder) {
  std::set<std::string> out;
  // Walks subfolders too and keeps only regular files ending in .js or .mjs; the result is a set,
  // so two scripts with identical bytes give one hash.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".js" || ext == ".mjs")) out.insert(hash_source(read_file(e.path())));
  }
  return out;
}

// Runs the fixture page once and keeps its reports by name.
class FixturePage : public ::testing::Test {
 protected:
  // Runs once for every test of this fixture: the shell starts, the wait ends when the page logs
  // done or failed, and each fixture entry is kept by its message. On timeout a failure is
  // recorded and reports_ stays empty, so every report() then gives null and the tests fail on
  // their own checks.
  static void SetUpTestSuite() {
    shell_ = new ShellProcess(VANTOR_FIXTURE_BINARY);
    auto done = shell_->wait_for_entry([](const json& e) {
      // A failed page also ends the wait, so a page that gives up does not hold the suite for the
      // whole minute.
      return e.value("area", "") == "fixture" && (e.value("message", "") == "done" || e.value("message", "") == "failed");
    }, std::chrono::seconds(60));
    if (!done) {
      ADD_FAILURE() << "the fixture page did not finish; shell output:\n" << shell_->output();
      return;
    }
    for (const auto& e : shell_->log_entries()) {
      if (e.value("area", "") != "fixture") continue;
      // detail is carried as a JSON string; parsing without exceptions turns bad text into a
      // discarded value, and a detail that is not a string becomes null. A later entry with the
      // same message replaces an earlier one.
      const json detail = e["detail"].is_string() ? json::parse(e["detail"].get<std::string>(), nullptr, false) : json();
      reports_[e.value("message", "")] = detail;
    }
    // A picture of the whole display is kept next to the test binaries; whether it was taken is
    // not checked.
    GuiSession::get().screenshot(fs::path(VANTOR_TEST_BINARY_DIR) / "fixture-page.png");
  }
  static void TearDownTestSuite() {
    // The destructor kills the shell with SIGKILL if it is still running.
    delete shell_;
    shell_ = nullptr;
  }
  // Returns a reference to a function-local null json for unknown names, so the reference stays
  // valid after the call.
  static const json& report(const std::string& name) {
    static const json missing;
    auto it = reports_.find(name);
    return it == reports_.end() ? missing : it->second;
  }

  static ShellProcess* shell_;
  static std::map<std::string, json> reports_;
};

ShellProcess* FixturePage::shell_ = nullptr;
std::map<std::string, json> FixturePage::reports_;

TEST_F(FixturePage, PageSeesItsWindowLabels) {
  EXPECT_EQ(report("labels"), json({{"window", "main"}, {"webview", "main"}}));
}

TEST_F(FixturePage, IndexAndRoutesAnswerThePageWithEveryScriptHash) {
  // The expected hashes come from the fixture's web folder on disk, so a script added there must
  // also appear in the policy.
  const auto expected = expected_hashes(fs::path(VANTOR_SOURCE_DIR) / "shell/tests/fixtures/web");
  ASSERT_FALSE(expected.empty());
  for (const char* name : {"index", "route"}) {
    const json& r = report(name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], "text/html");
    EXPECT_TRUE(r["isIndex"].get<bool>());
    ASSERT_TRUE(r["scriptSrc"].is_array());
    const auto sources = r["scriptSrc"].get<std::vector<std::string>>();
    ASSERT_FALSE(sources.empty());
    // 'self' must come first and the rest must be exactly the hashes; the size check catches a
    // hash listed twice, which the set comparison alone would hide.
    EXPECT_EQ(sources.front(), "'self'");
    EXPECT_EQ(std::set<std::string>(sources.begin() + 1, sources.end()), expected);
    EXPECT_EQ(sources.size(), expected.size() + 1);
  }
}

TEST_F(FixturePage, ScriptIsServedAsJavascriptWithoutPolicy) {
  const json& r = report("script");
  // Scripts get a JavaScript type and no policy header of their own.
  EXPECT_EQ(r["type"], "text/javascript");
  EXPECT_FALSE(r["hasCsp"].get<bool>());
}

TEST_F(FixturePage, InlineScriptAndEvalAreBlockedByThePolicy) {
  // The page reports that its inline script did not run, that eval was refused, and at least one
  // policy violation event.
  const json& r = report("inline");
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r["ran"].get<bool>());
  EXPECT_TRUE(r["evalBlocked"].get<bool>());
  EXPECT_FALSE(r["violations"].empty());
}

TEST_F(FixturePage, PageIsASecureContextWithPersistentStorage) {
  EXPECT_EQ(report("platform"),
            json({{"secureContext", true}, {"subtle", true}, {"localStorage", true}, {"indexedDB", true}}));
}

TEST_F(FixturePage, CommandsAnswerAndRefusalsCarryTheirTexts) {
  // Each report is the ok/value or ok/error pair the page got back; refusals must match the
  // shell's text exactly, while bad-args only has to name the argument and the command.
  EXPECT_TRUE(report("program-command")["ok"].get<bool>());
  EXPECT_EQ(report("granted"), json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(report("refused"), json({{"ok", false}, {"error", "Command plugin:window|minimize not allowed by ACL"}}));
  EXPECT_EQ(report("unknown"), json({{"ok", false}, {"error", "Command tauri_nope_command not found"}}));
  const json& bad = report("bad-args");
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_NE(bad["error"].get<std::string>().find("`level`"), std::string::npos);
  EXPECT_NE(bad["error"].get<std::string>().find("tauri_append_desktop_native_log"), std::string::npos);
  EXPECT_FALSE(report("unprovided")["ok"].get<bool>());
}

TEST_F(FixturePage, WrongInvokeKeyIsRefused) {
  // The page sent a key other than the run's invoke key and must get 403.
  EXPECT_EQ(report("wrong-key")["status"], 403);
}

TEST_F(FixturePage, PageEventTravelsThroughTheShellToItsListener) {
  EXPECT_EQ(report("event-roundtrip"),
            json({{"event", "fixture-echo"}, {"payload", {{"n", 1}, {"text", "päyload"}}}}));
}

TEST_F(FixturePage, ClosingTheLastWindowEndsTheRunAndKeepsItsWindowState) {
  ASSERT_NE(shell_, nullptr);
  // The run must end by itself with status 0; this test shares the one run of the suite, so
  // afterwards the shell is gone for any test that follows.
  EXPECT_EQ(shell_->wait_exit(std::chrono::seconds(60)), 0) << shell_->output();
  // The window state lies under the XDG config home that ShellProcess gives the run.
  const fs::path state = shell_->home() / "config" / "com.vantor.docs" / ".window-state.json";
  ASSERT_TRUE(fs::exists(state));
  const json j = json::parse(read_file(state));
  EXPECT_EQ(j["main"]["width"], 1280);
  EXPECT_EQ(j["main"]["height"], 800);
}

bool is_initialized(const json& e) {
  // The lifecycle entry the shell writes once it has started.
  return e.value("area", "") == "lifecycle" && e.value("message", "") == "Desktop runtime initialized";
}

// Seeds m0 to m999; keeping the last 200 leaves m800 first and m999 at index 199, with the
// lifecycle entry appended at index 200.
TEST(Shell, CompactsTheLogToItsLast200EntriesAtStart) {
  TempDir home;
  const fs::path log = home.path() / "data" / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log);
    for (int i = 0; i < 1000; ++i) {
      out << json({{"tsMs", i}, {"level", "info"}, {"area", "old"}, {"message", "m" + std::to_string(i)},
                   {"detail", nullptr}}).dump()
          << "\n";
    }
  }
  // The env map overrides ShellProcess's default XDG_DATA_HOME, so the shell reads the log seeded
  // in this TempDir.
  ShellProcess shell(VANTOR_BINARY, {{"XDG_DATA_HOME", (home.path() / "data").string()}});
  std::vector<json> entries;
  // Read while the shell rewrites and appends: a line cut short is read again next time.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    entries.clear();
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      // Lines that do not parse are skipped instead of stopping the read.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) entries.push_back(std::move(j));
    }
    if (std::any_of(entries.begin(), entries.end(), is_initialized)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If the deadline passed first, entries holds the last read and these checks report what it
  // holds.
  ASSERT_GE(entries.size(), 201u);
  EXPECT_EQ(entries[0]["message"], "m800");
  EXPECT_EQ(entries[199]["message"], "m999");
  EXPECT_TRUE(is_initialized(entries[200]));
}

TEST(Shell, AMissingLogIsCreatedWithTheLifecycleEntry) {
  // Nothing is seeded, so no log exists when the shell starts.
  ShellProcess shell(VANTOR_BINARY);
  ASSERT_TRUE(shell.wait_for_entry(is_initialized, std::chrono::seconds(30))) << shell.output();
  const auto entries = shell.log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(is_initialized(entries.front()));
}

TEST(Shell, StartsWhenTheLogDirectoryCannotBeCreated) {
  // A file where the data directory should be: nothing under it can be created.
  TempDir home;
  // XDG_DATA_HOME is a plain file, so no folder can be made beneath it.
  write_file(home.path() / "blocked", "not a directory");
  ShellProcess blocked(VANTOR_BINARY, {{"XDG_DATA_HOME", (home.path() / "blocked").string()}});
  // Past its setup once it shows its window; and it is still running then.
  bool shown = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !shown && std::chrono::steady_clock::now() < deadline;) {
    // xdotool exits 0 only when it finds a visible window of that pid; its output is discarded.
    const std::string cmd = "DISPLAY=" + GuiSession::get().display() + " xdotool search --onlyvisible --pid " +
                            std::to_string(blocked.pid()) + " >/dev/null 2>&1";
    shown = std::system(cmd.c_str()) == 0;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << blocked.output();
  // A zero timeout checks the status once; no value means the shell is still running.
  EXPECT_FALSE(blocked.wait_exit(std::chrono::milliseconds(0)).has_value()) << blocked.output();
}

// The line of the fixture program's source that holds `text`.
unsigned fixture_line(const std::string& text) {
  // Counts from 1 and returns the first line holding the text, so each site text must occur first
  // at the failing line.
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/shell/tests/support/fixture_main.cpp");
  unsigned n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find(text) != std::string::npos) return n;
  }
  ADD_FAILURE() << "no line holds " << text;
  return 0;
}

TEST(Shell, APanicOrAnUncaughtExceptionAfterStartIsReportedInTheLog) {
  const struct {
    const char* how;
    const char* message;
    const char* site;  // the text on the line that fails
    bool column;       // a panic knows its column, an exception does not
  } cases[] = {
      {"panic", "Desktop runtime panic: fixture panic with [redacted]", "fw::panic(\"fixture panic", true},
      {"throw", "Desktop runtime panic: fixture exception", "throw std::runtime_error(\"fixture exception", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // prepare writes fail-after-setup, holding "panic" or "throw", into the run's home before the
    // shell starts.
    ShellProcess shell(VANTOR_FIXTURE_BINARY, {}, {},
                       [&](const fs::path& home) { write_file(home / "fail-after-setup", c.how); });
    const auto status = shell.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << shell.output();
    // Both kinds of failure must end the run with status 101.
    EXPECT_EQ(*status, 101) << shell.output();
    std::optional<json> panic;
    for (const auto& e : shell.log_entries()) {
      // The last panic entry in the log is the one checked.
      if (e.value("area", "") == "panic") panic = e;
    }
    ASSERT_TRUE(panic) << shell.output();
    EXPECT_EQ((*panic)["level"], "error");
    // The expected message shows part of the panic text replaced, not the text as raised.
    EXPECT_EQ((*panic)["message"], c.message);
    const std::string detail = panic->value("detail", "");
    // detail must hold "fixture_main.cpp:<line>:" with the line of the site; what follows is the
    // column.
    const std::string where = "fixture_main.cpp:" + std::to_string(fixture_line(c.site)) + ":";
    ASSERT_NE(detail.find(where), std::string::npos) << detail;
    const std::string column = detail.substr(detail.find(where) + where.size());
    if (c.column) {
      // std::stoi reads the leading digits, so a panic's column may be followed by more text,
      // while an exception's rest must be exactly "0".
      EXPECT_GT(std::stoi(column), 0) << detail;
    } else {
      EXPECT_EQ(column, "0") << detail;
    }
    // The hook that was there before still ran.
    EXPECT_NE(shell.output().find("thread panicked at"), std::string::npos) << shell.output();
  }
}

}  // namespace
}  // namespace vantor::test
