#include "src/links.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace vantor::links {
namespace {

using namespace test::files;

// A PATH of stub executables that record how they were started.
class Stubs {
 public:
  Stubs()
      : bin_(dir_.path() / "bin"),
        rec_(dir_.path() / "rec"),
        path_env_("PATH", (dir_.path() / "bin").string()),
        rec_env_("STUB_RECORD", (dir_.path() / "rec").string()) {
    fs::create_directories(bin_);
    fs::create_directories(rec_);
  }
  const fs::path& bin() const { return bin_; }

  // A stub that records its arguments, then runs `tail` (an exit, a kill, ...).
  void add(const std::string& name, const std::string& tail = "exit 0") {
    write_file(bin_ / name,
               "#!/bin/sh\n"
               "printf '%s' \"$#\" > \"$STUB_RECORD/" + name + ".argc\"\n"
               "printf '%s' \"$1\" > \"$STUB_RECORD/" + name + ".arg\"\n"
               "if [ -n \"$STUB_FD\" ] && [ -e /proc/$$/fd/$STUB_FD ]; then : > \"$STUB_RECORD/leak\"; fi\n" +
                   tail + "\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  // The one argument the stub got, or nothing when it was not started.
  std::optional<std::string> arg(const std::string& name) const {
    if (!fs::exists(rec_ / (name + ".argc"))) return std::nullopt;
    EXPECT_EQ(test::read_file(rec_ / (name + ".argc")), "1") << name;
    return test::read_file(rec_ / (name + ".arg"));
  }
  bool leaked() const { return fs::exists(rec_ / "leak"); }
  void clear() {
    fs::remove_all(rec_);
    fs::create_directories(rec_);
  }

 private:
  TempDir dir_;
  fs::path bin_, rec_;
  ScopedEnv path_env_, rec_env_;
};

struct LogEntry {
  std::string level, area, message, detail;
  bool operator==(const LogEntry&) const = default;
};
void PrintTo(const LogEntry& e, std::ostream* os) {
  *os << e.level << "/" << e.area << "/" << e.message << "/" << e.detail;
}

struct Recorder {
  std::vector<LogEntry> log;
  std::vector<std::vector<std::string>> dialogs;
  bool answer = false;

  Environment env() {
    Environment e;
    e.log = [this](std::string_view l, std::string_view a, std::string_view m, std::string_view d) {
      log.push_back({std::string(l), std::string(a), std::string(m), std::string(d)});
    };
    e.confirm = [this](const std::string& t, const std::string& m, const std::string& c,
                       const std::string& x) {
      dialogs.push_back({t, m, c, x});
      return answer;
    };
    // Every stub here ends at once: the bound only has to outlast a loaded machine.
    e.wait_bound = std::chrono::seconds(60);
    return with_defaults(std::move(e));
  }
};

// A custom-scheme link opened with the user's yes, a recording xdg-open standing in.
struct ConfirmedOpen {
  Stubs stubs;
  Recorder r;
  fw::Status st;

  explicit ConfirmedOpen(const std::string& url) : st(open(url)) {}

 private:
  fw::Status open(const std::string& url) {
    stubs.add("xdg-open");
    r.answer = true;
    return open_custom_scheme_url(url, r.env());
  }
};

std::vector<std::string> ids(const std::vector<InstalledBrowser>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.id);
  return out;
}

// ---- Detection.

TEST(BrowserDetection, FindsAnyEntryOnPathInTableOrderOnce) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_file(a / "vivaldi-not", "");
  write_file(b / "firefox", "");                      // not executable: still found
  write_file(a / "firefox", "");                      // in two directories: once
  fs::create_directories(b / "vivaldi");              // a directory counts
  fs::create_symlink(t.path() / "missing", a / "chromium");  // dangling: not found
  write_file(t.path() / "real", "");
  fs::create_symlink(t.path() / "real", b / "microsoft-edge");
  ScopedEnv path("PATH", (a.string() + ":" + t.path().string() + "/nowhere:" + b.string()));

  auto found = detect_installed_browsers();
  EXPECT_EQ(ids(found), (std::vector<std::string>{"firefox", "edge", "vivaldi"}));
  EXPECT_EQ(browsers_json(found).dump(),
            R"([{"id":"firefox","label":"Firefox","open_with":"firefox"},)"
            R"({"id":"edge","label":"Microsoft Edge","open_with":"microsoft-edge"},)"
            R"({"id":"vivaldi","label":"Vivaldi","open_with":"vivaldi"}])");
  EXPECT_EQ(into_browser_list(found),
            (std::vector<std::string>{"firefox", "microsoft-edge", "vivaldi"}));

  // Fresh on every call.
  fs::remove(a / "firefox");
  fs::remove(b / "firefox");
  write_file(a / "google-chrome", "");
  write_file(a / "brave-browser", "");
  EXPECT_EQ(ids(detect_installed_browsers()),
            (std::vector<std::string>{"chrome", "brave", "edge", "vivaldi"}));
}

TEST(BrowserDetection, UnsetPathFindsNothingAndRefusesEveryBrowser) {
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_TRUE(detect_installed_browsers().empty());
  EXPECT_EQ(browsers_json({}).dump(), "[]");
  Recorder r;
  auto st = open_external_url("https://example.com", "firefox", r.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Vantor will only open links with a detected browser. \"firefox\" is not a recognised "
            "installed browser.");
}

// ---- External URLs.

struct ExternalCase {
  const char* url;
  std::optional<std::string> app;
  const char* opener;    // the stub that must receive the argument, or nullptr
  const char* expected;  // the argument, or the error text
  const char* logged = nullptr;  // the URL as the log shows it, when redaction changes it
};

TEST(OpenExternalUrl, OpensTheSerialisationOrRefuses) {
  const ExternalCase cases[] = {
      {"HTTPS://EXAMPLE.COM", std::nullopt, "xdg-open", "https://example.com/"},
      {"  http://h/a b?q=1#f  ", std::nullopt, "xdg-open", "http://h/a%20b?q=1#f", "http://h/a b?[redacted]"},
      {"https://example.com/x", std::string("   "), "xdg-open", "https://example.com/x"},
      {"https://example.com/x", std::string(""), "xdg-open", "https://example.com/x"},
      {"mailto:someone@example.com?subject=Hi there", std::nullopt, "xdg-open",
       "mailto:someone@example.com?subject=Hi%20there", "mailto:someone@example.com?[redacted]"},
      {"TEL:+1 555 0100", std::nullopt, "xdg-open", "tel:+1 555 0100"},
      {"https://example.com", std::string(" firefox\t"), "firefox", "https://example.com/"},
      {"https://ex.com/../a", std::string("microsoft-edge"), "microsoft-edge", "https://ex.com/a"},
      {"-flag", std::nullopt, nullptr, "Desktop URL is invalid: relative URL without a base"},
      {"http://", std::nullopt, nullptr, "Desktop URL is invalid: empty host"},
      {"ftp://example.com/f", std::nullopt, nullptr,
       "Vantor only opens http, https, mailto, and tel URLs externally. Received unsupported "
       "scheme: ftp"},
      {"JavaScript:alert(1)", std::nullopt, nullptr,
       "Vantor only opens http, https, mailto, and tel URLs externally. Received unsupported "
       "scheme: javascript"},
      {"https://example.com", std::string("Firefox"), nullptr,
       "Vantor will only open links with a detected browser. \"Firefox\" is not a recognised "
       "installed browser."},
      {"https://example.com", std::string("chromium"), nullptr,
       "Vantor will only open links with a detected browser. \"chromium\" is not a recognised "
       "installed browser."},
      {"https://example.com", std::string("/usr/bin/firefox"), nullptr,
       "Vantor will only open links with a detected browser. \"/usr/bin/firefox\" is not a "
       "recognised installed browser."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Stubs stubs;
    stubs.add("xdg-open");
    stubs.add("firefox");
    stubs.add("microsoft-edge");
    Recorder r;
    auto st = open_external_url(c.url, c.app, r.env());
    const std::string browser = c.app ? trim(*c.app) : "";
    if (c.opener) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(stubs.arg(c.opener), c.expected);
      for (const char* other : {"xdg-open", "firefox", "microsoft-edge"}) {
        if (std::string(other) != c.opener) {
          EXPECT_FALSE(stubs.arg(other)) << other;
        }
      }
      const std::string shown = c.logged ? c.logged : c.url;
      const std::string detail = browser.empty() ? shown : shown + " via " + browser;
      EXPECT_EQ(r.log, (std::vector<LogEntry>{{"info", "external-url", "Opened external URL", detail}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.expected);
      for (const char* other : {"xdg-open", "firefox", "microsoft-edge"}) EXPECT_FALSE(stubs.arg(other));
      EXPECT_EQ(r.log, (std::vector<LogEntry>{{"error", "external-url", "Failed to open external URL",
                                               std::string(c.url) + " — " + c.expected}}));
    }
  }
}

TEST(OpenExternalUrl, ReportsHowTheOpenerEnded) {
  struct C {
    const char* tail;
    std::optional<std::string> app;
    const char* error;
  } const cases[] = {
      {"exit 4", std::nullopt, "xdg-open exited with status code 4."},
      {"exit 255", std::nullopt, "xdg-open exited with status code 255."},
      {"kill -KILL $$", std::nullopt, "xdg-open terminated before it finished."},
      {"kill -TERM $$", std::nullopt, "xdg-open terminated before it finished."},
      {"exit 1", std::string("firefox"), "custom browser exited with status code 1."},
      {"kill -SEGV $$", std::string("firefox"), "custom browser terminated before it finished."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Stubs stubs;
    stubs.add(c.app ? *c.app : "xdg-open", c.tail);
    Recorder r;
    auto st = open_external_url("https://example.com/?token=1", c.app, r.env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0].detail, std::string("https://example.com/?[redacted] — ") + c.error);
  }
}

TEST(OpenExternalUrl, PassesOnTheSystemErrorOfAFailedStart) {
  Stubs stubs;  // no xdg-open at all
  Recorder r;
  auto st = open_external_url("https://example.com", std::nullopt, r.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory");

  write_file(stubs.bin() / "firefox", "#!/bin/sh\nexit 0\n");  // found, but not executable
  fs::permissions(stubs.bin() / "firefox", fs::perms::owner_read | fs::perms::owner_write);
  st = open_external_url("https://example.com", "firefox", r.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Permission denied");
}

// ---- Processes.

TEST(RunProcess, StartsWithoutOurDescriptorsAndDefaultSignals) {
  Stubs stubs;
  stubs.add("xdg-open");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  ScopedEnv fd_env("STUB_FD", std::to_string(fds[1]));
  ASSERT_TRUE(run_process("xdg-open", "x", "xdg-open", std::chrono::seconds(60)));
  EXPECT_EQ(stubs.arg("xdg-open"), "x");
  EXPECT_FALSE(stubs.leaked());
  close(fds[0]);
  close(fds[1]);

  // A signal we ignore or block is the child's to receive again.
  stubs.add("xdg-open", "kill -TERM $$; exit 0");
  auto old = signal(SIGTERM, SIG_IGN);
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto st = run_process("xdg-open", "x", "xdg-open", std::chrono::seconds(60));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGTERM, old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "xdg-open terminated before it finished.");
}

TEST(RunProcess, DoesNotWaitForAHandlerThatStaysInTheForeground) {
  Stubs stubs;
  stubs.add("xdg-open", "exec /bin/sleep 30 </dev/null >/dev/null 2>&1");  // holds no stream of the test
  const auto start = std::chrono::steady_clock::now();
  auto st = run_process("xdg-open", "https://example.com/", "xdg-open", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(st) << st.error();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the handler to end";
}

TEST(RunProcess, WaitsForAnOpenerThatEndsWithinTheBound) {
  Stubs stubs;
  stubs.add("xdg-open", "/bin/sleep 0.3; exit 3");
  auto st = run_process("xdg-open", "a", "xdg-open", std::chrono::seconds(60));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "xdg-open exited with status code 3.");
}

TEST(DescribeExitStatus, NamesCodeOrSignal) {
  EXPECT_EQ(describe_exit_status("xdg-open", 4 << 8), "xdg-open exited with status code 4.");
  EXPECT_EQ(describe_exit_status("custom browser", 9), "custom browser terminated before it finished.");
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n firefox \r"), "firefox");
  EXPECT_EQ(trim("\xC2\xA0\xE2\x80\x83vivaldi\xE3\x80\x80"), "vivaldi");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("   "), "");
}

// ---- Custom schemes.

TEST(OpenCustomSchemeUrl, RefusesWithoutADialogOrAsksFirst) {
  struct C {
    const char* url;
    bool asks;
    const char* result;  // the opened argument when asked and confirmed, else the error
    const char* logged = nullptr;  // the URL as the log shows it, when redaction changes it
  } const cases[] = {
      {"obsidian://open?vault=My Vault", true, "obsidian://open?vault=My%20Vault", "obsidian://open?[redacted]"},
      {"ZoomMtg://zoom.us/join?confno=1", true, "zoommtg://zoom.us/join?confno=1", "ZoomMtg://zoom.us/join?[redacted]"},
      {"slack:open", true, "slack:open"},
      {"ftp://files.example.com/a", true, "ftp://files.example.com/a"},
      {"https://example.com", false,
       "Vantor opens https links with tauri_open_external_url, not the custom-scheme command."},
      {"MAILTO:a@b", false, "Vantor opens mailto links with tauri_open_external_url, not the custom-scheme command."},
      {"javascript:alert(1)", false, "Vantor does not open javascript: links externally."},
      {"data:text/html,<b>", false, "Vantor does not open data: links externally."},
      {"file:///etc/passwd", false, "Vantor does not open file: links externally."},
      {"VBScript:x", false, "Vantor does not open vbscript: links externally."},
      {"about:blank", false, "Vantor does not open about: links externally."},
      {"ms-msdt:x", false, "Vantor does not open ms-msdt: links externally."},
      {"search-ms:query=x", false, "Vantor does not open search-ms: links externally."},
      {"ms-officecmd:x", false, "Vantor does not open ms-officecmd: links externally."},
      {"shell:startup", false, "Vantor does not open shell: links externally."},
      {"no scheme", false, "URL is invalid: relative URL without a base"},
      {"foo://a b/", false, "URL is invalid: invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ConfirmedOpen o(c.url);
    auto& [stubs, r, st] = o;
    EXPECT_EQ(r.dialogs.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(stubs.arg("xdg-open"), c.result);
      EXPECT_EQ(r.log, (std::vector<LogEntry>{{"info", "external-url", "Opened custom-scheme URL",
                                               c.logged ? c.logged : c.url}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.result);
      EXPECT_FALSE(stubs.arg("xdg-open"));
      EXPECT_TRUE(r.log.empty());
    }
  }
}

TEST(OpenCustomSchemeUrl, DialogTextsAndDecline) {
  Stubs stubs;
  stubs.add("xdg-open");
  Recorder r;
  r.answer = false;
  auto st = open_custom_scheme_url(" Zoommtg://x?a=1 ", r.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Custom-scheme link open was not confirmed");
  ASSERT_EQ(r.dialogs.size(), 1u);
  EXPECT_EQ(r.dialogs[0], (std::vector<std::string>{
                              "Open link with another app?",
                              "Vantor will hand this link to whatever app is registered for "
                              "\xE2\x80\x9Czoommtg:\xE2\x80\x9D links on this device:\n\n"
                              "zoommtg://x?a=1\n\n"
                              "Only continue if you trust where this link came from.",
                              "Open link", "Don\xE2\x80\x99t open"}));
  EXPECT_FALSE(stubs.arg("xdg-open"));
  EXPECT_TRUE(r.log.empty());

  // No dialog available: not confirmed.
  Environment no_dialog = r.env();
  no_dialog.confirm = nullptr;
  st = open_custom_scheme_url("zoommtg://x", no_dialog);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Custom-scheme link open was not confirmed");
}

// Through the real native log: no part of a secret in a link reaches the file, whatever
// white space or line breaks the raw URL holds.
TEST(LinkLogging, SecretsInUrlsNeverReachTheLogFile) {
  TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  Stubs stubs;
  stubs.add("xdg-open");
  Environment env;
  env.confirm = [](const std::string&, const std::string&, const std::string&, const std::string&) { return true; };
  env.wait_bound = std::chrono::seconds(60);
  env = with_defaults(std::move(env));
  ASSERT_TRUE(open_external_url("  https://ann:q7pass@app.example.com/cb?code=q7 code&state=q7state#x ", std::nullopt, env));
  ASSERT_TRUE(open_external_url("https://app.example.com/done#access_token=q7frag", std::nullopt, env));
  ASSERT_TRUE(open_custom_scheme_url("zoommtg://zoom.us/join?confno=1&pwd=q7 zoom", env));
  ASSERT_TRUE(open_external_url("mailto:ann@example.com?body=q7 mail", std::nullopt, env));
  ASSERT_FALSE(open_external_url("ftp://ann:q7ftp@files.example.com/f?sig=q7sig", std::nullopt, env));
  stubs.add("xdg-open", "exit 4");
  ASSERT_FALSE(open_custom_scheme_url("zoommtg://zoom.us/join?pwd=q7\tfail", env));

  const fs::path log = data.path() / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl";
  const std::string text = test::read_file(log);
  EXPECT_EQ(text.find("q7"), std::string::npos) << text;
  std::vector<std::string> details;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) details.push_back(nlohmann::json::parse(line)["detail"]);
  EXPECT_EQ(details, (std::vector<std::string>{
                         "https://ann:[redacted]@app.example.com/cb?[redacted]",
                         "https://app.example.com/done#[redacted]",
                         "zoommtg://zoom.us/join?[redacted]",
                         "mailto:ann@example.com?[redacted]",
                         "ftp://ann:[redacted]@files.example.com/f?[redacted] — Vantor only opens http, https, "
                         "mailto, and tel URLs externally. Received unsupported scheme: ftp",
                         "zoommtg://zoom.us/join?[redacted] — xdg-open exited with status code 4.",
                     }));
}

// The dialog names exactly the text the opener then receives, not the page's spelling of it.
TEST(OpenCustomSchemeUrl, TheQuestionShowsWhatIsOpened) {
  const std::string lead =
      "Vantor will hand this link to whatever app is registered for \xE2\x80\x9C";
  const std::string tail = "\n\nOnly continue if you trust where this link came from.";
  struct C {
    const char* url;
    const char* scheme;
    const char* shown;  // between the lead and the tail; also what xdg-open receives unless noted
    const char* opened;
  } const cases[] = {
      // A line break in the page's text would draw a paragraph the opener never sees.
      {"vantor-x:open\n\nOnly continue if you trust it.", "vantor-x", "vantor-x:openOnly continue if you trust it.",
       "vantor-x:openOnly continue if you trust it."},
      {"  Slack:open?team=T1\t ", "slack", "slack:open?team=T1", "slack:open?team=T1"},
      {"zoommtg://\xD0\xB0pple.com/j", "zoommtg", "zoommtg://%D0%B0pple.com/j", "zoommtg://%D0%B0pple.com/j"},
      {"ftp://\xD0\xB0pple.com/a", "ftp", "ftp://xn--pple-43d.com/a", "ftp://xn--pple-43d.com/a"},
      {"obsidian://open?vault=\xE2\x80\xAEMy", "obsidian", "obsidian://open?vault=%E2%80%AEMy",
       "obsidian://open?vault=%E2%80%AEMy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ConfirmedOpen o(c.url);
    auto& [stubs, r, st] = o;
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0][1], lead + c.scheme + ":\xE2\x80\x9D links on this device:\n\n" + c.shown + tail);
    EXPECT_EQ(stubs.arg("xdg-open"), c.opened);
  }
}

TEST(OpenCustomSchemeUrl, LogsAFailedOpener) {
  Stubs stubs;
  stubs.add("xdg-open", "exit 4");
  Recorder r;
  r.answer = true;
  auto st = open_custom_scheme_url("zoommtg://x", r.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "xdg-open exited with status code 4.");
  EXPECT_EQ(r.log, (std::vector<LogEntry>{{"error", "external-url", "Failed to open custom-scheme URL",
                                           "zoommtg://x — xdg-open exited with status code 4."}}));
}

// ---- Paths.

class OpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(space_.path()) / "root";
    fs::create_directories(root_ / "notes");
    write_file(root_ / "notes" / "a.md", "a");
    write_file(space_.path() / "outside.md", "o");
    fs::create_symlink(root_ / "notes" / "a.md", root_ / "link-in");
    fs::create_symlink(space_.path() / "outside.md", root_ / "link-out");
    stubs_.add("xdg-open");
  }
  Environment env() {
    Environment e = rec_.env();
    // Stands in for the allowed-roots check: canonical forms within the one root.
    e.check_path_allowed = [this](const std::string& p) -> fw::Status {
      calls_.push_back(p);
      std::error_code ec;
      auto c = fs::weakly_canonical(p, ec).string();
      if (c == root_.string() || c.rfind(root_.string() + "/", 0) == 0) return {};
      return fw::err("Desktop file path is outside the selected Vantor folder roots.");
    };
    return e;
  }
  TempDir space_;
  fs::path root_;
  Stubs stubs_;
  Recorder rec_;
  std::vector<std::string> calls_;
};

TEST_F(OpenPath, OpensTheResolvedTargetInsideTheRoots) {
  const std::string link = (root_ / "link-in").string();
  ASSERT_TRUE(open_path_in_file_manager(link, env()));
  EXPECT_EQ(stubs_.arg("xdg-open"), (root_ / "notes" / "a.md").string());
  EXPECT_EQ(rec_.log, (std::vector<LogEntry>{{"info", "paths", "Opened path in file manager", link}}));

  stubs_.clear();
  ASSERT_TRUE(open_path_in_file_manager((root_ / "notes" / ".." / "notes").string(), env()));
  EXPECT_EQ(stubs_.arg("xdg-open"), (root_ / "notes").string());
}

TEST_F(OpenPath, RefusesOutsideTheRootsBeforeLookingAtThePath) {
  for (const fs::path& p : {space_.path() / "outside.md", root_ / "link-out", space_.path() / "gone"}) {
    auto st = open_path_in_file_manager(p.string(), env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Desktop file path is outside the selected Vantor folder roots.");
  }
  EXPECT_FALSE(stubs_.arg("xdg-open"));
  EXPECT_TRUE(rec_.log.empty());

  Environment unchecked = env();
  unchecked.check_path_allowed = nullptr;
  EXPECT_FALSE(open_path_in_file_manager((root_ / "notes").string(), unchecked));
  EXPECT_FALSE(stubs_.arg("xdg-open"));
}

TEST_F(OpenPath, MissingPathAndFailedOpenerAreLogged) {
  const std::string missing = (root_ / "missing.md").string();
  auto st = open_path_in_file_manager(missing, env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Desktop path does not exist.");
  EXPECT_EQ(calls_, std::vector<std::string>{missing});
  EXPECT_FALSE(stubs_.arg("xdg-open"));

  stubs_.add("xdg-open", "exit 4");
  const std::string notes = (root_ / "notes").string();
  st = open_path_in_file_manager(notes, env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "xdg-open exited with status code 4.");
  EXPECT_EQ(rec_.log,
            (std::vector<LogEntry>{
                {"error", "paths", "Failed to open path in file manager", missing + " — Desktop path does not exist."},
                {"error", "paths", "Failed to open path in file manager",
                 notes + " — xdg-open exited with status code 4."}}));
}

}  // namespace
}  // namespace vantor::links
