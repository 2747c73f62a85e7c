// The tray, quit, relaunch and quick capture of the real shell, driven as a user
// would: tray clicks through a tray host on the session bus, keys typed into the
// page, dialogs answered on the X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gio/gio.h>

#include "framework/tray.hpp"
#include "src/menu_labels.hpp"
#include "src/tray.hpp"
#include "support/gui_session.hpp"
#include "support/tray_host.hpp"

namespace vantor::test {
namespace {

// ---------------------------------------------------------------- X windows

std::string x_command(const std::string& args) { return GuiSession::get().output_of("xdotool " + args); }

struct XWindow {
  std::string id;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<XWindow> x_windows(pid_t pid, bool visible_only) {
  std::vector<XWindow> out;
  std::istringstream ids(x_command(std::string("search ") + (visible_only ? "--onlyvisible " : "") + "--pid " +
                                   std::to_string(pid)));
  for (std::string id; std::getline(ids, id);) {
    XWindow w;
    w.id = id;
    w.name = x_command("getwindowname " + id);
    if (!w.name.empty() && w.name.back() == '\n') w.name.pop_back();
    std::istringstream geo(x_command("getwindowgeometry --shell " + id));
    for (std::string line; std::getline(geo, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") w.x = v;
      if (k == "Y") w.y = v;
      if (k == "WIDTH") w.width = v;
      if (k == "HEIGHT") w.height = v;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<XWindow> find_window(pid_t pid, const std::string& name, bool visible_only) {
  for (auto& w : x_windows(pid, visible_only)) {
    if (w.name == name) return w;
  }
  return std::nullopt;
}

std::optional<XWindow> wait_window(pid_t pid, const std::string& name, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (auto w = find_window(pid, name, true)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The main window: the large visible one that is not the capture window.
std::optional<XWindow> main_window(pid_t pid) {
  for (auto& w : x_windows(pid, true)) {
    if (w.name != "Quick Capture" && w.width >= 800 && w.height >= 600) return w;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- processes

std::vector<pid_t> processes_with(const std::string& home, const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry == "HOME=" + home) out.push_back(pid_t(std::stoi(name)));
    }
  }
  return out;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

bool has_indicator_library(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libayatana-appindicator3.so") != std::string::npos ||
        line.find("libappindicator3.so") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The page reads this before its last report and then stays open for the test.
void leave_page_open(const fs::path& home) {
  const fs::path log = home / "data" / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl";
  fs::create_directories(log.parent_path());
  write_file(log, R"({"tsMs":1,"level":"info","area":"fixture-setup","message":"stay-open","detail":null})" "\n");
}

TrayHost& host() {
  static auto* h = new TrayHost(GuiSession::get().bus_address());  // lives as long as the bus
  return *h;
}

struct DrivenOptions {
  std::map<std::string, std::optional<std::string>> env = {};
  std::vector<std::string> args = {};
  std::function<void(const fs::path&)> prepare = {};
  std::string binary = VANTOR_FIXTURE_BINARY;
  bool find_tray = true;
};

// The fixture shell, kept open, with its tray found on the host.
class Driven {
 public:
  explicit Driven(DrivenOptions o = DrivenOptions())
      : shell(o.binary, o.env, o.args, [&](const fs::path& home) {
          leave_page_open(home);
          if (o.prepare) o.prepare(home);
        }) {
    if (!wait_report("done", 1, 60s)) {
      ADD_FAILURE() << "the fixture page did not finish:\n" << shell.output();
      return;
    }
    if (o.find_tray) {
      auto found = host().wait_for_item(shell.pid());
      if (!found) ADD_FAILURE() << "the tray did not register:\n" << shell.output();
      item = found.value_or(TrayItemRef{});
    }
  }

  std::vector<json> reports(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : shell.log_entries()) {
      if (e.value("area", "") != "fixture" || e.value("message", "") != name) continue;
      out.push_back(e["detail"].is_string() ? json::parse(e["detail"].get<std::string>(), nullptr, false) : json());
    }
    return out;
  }

  // The n-th report of that name (from 1), once it is there.
  std::optional<json> wait_report(const std::string& name, size_t n = 1, std::chrono::milliseconds timeout = 60s) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto r = reports(name);
      if (r.size() >= n) return r[n - 1];
      std::this_thread::sleep_for(30ms);
    }
    return std::nullopt;
  }

  // Types a key into the main window's page and waits until the page has acted on it.
  void key(const std::string& k) {
    const size_t done = reports("key-done").size();
    auto w = main_window(shell.pid());
    ASSERT_TRUE(w) << "no main window";
    x_command("windowfocus --sync " + w->id + " key " + k);
    ASSERT_TRUE(wait_report("key-done", done + 1)) << "the page did not take the key " << k;
  }

  void click(const std::string& label) { ASSERT_TRUE(host().click(item, label)) << "no tray entry " << label; }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& e : host().menu(item)) out.push_back(e.type == "separator" ? "-" : e.label);
    return out;
  }

  std::optional<TrayMenuEntry> entry(const std::string& label) {
    for (const auto& e : host().menu(item)) {
      if (e.label == label) return e;
    }
    return std::nullopt;
  }

  fs::path state_file() const { return shell.home() / "config" / "com.vantor.docs" / ".window-state.json"; }
  fs::path autostart_entry() const { return shell.home() / "config" / "autostart" / "Vantor.desktop"; }

  ShellProcess shell;
  TrayItemRef item;
};

// ---------------------------------------------------------------- tray

// First in the program: no tray host exists on the bus yet.
TEST(TrayWithoutHost, ShellRunsAndTheTrayAppearsWhenAHostComes) {
  Driven d({.find_tray = false});
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(d.shell.wait_exit(10ms)) << d.shell.output();
  EXPECT_TRUE(has_indicator_library(d.shell.pid()));
  auto item = host().wait_for_item(d.shell.pid());
  ASSERT_TRUE(item) << "the tray did not register with a host that came later";
  EXPECT_EQ(host().menu(*item).size(), 10u);
}

const std::vector<std::string> kEnglish = {"New Inbox Note", "New Page", "New Note", "New Task", "-",
                                           "Open Vantor", "-", "Open at Login", "-", "Quit Vantor"};

TEST(Tray, MenuCarriesTheLabelsTheIconAndTheLaunchAtLoginState) {
  Driven d;
  EXPECT_EQ(d.labels(), kEnglish);
  for (const auto& e : host().menu(d.item)) EXPECT_TRUE(e.enabled) << e.label;
  EXPECT_EQ(d.entry("Open at Login").value().toggle_type, "checkmark");
  EXPECT_EQ(d.entry("Open at Login").value().toggle_state, 0);
  EXPECT_EQ(d.entry("New Task").value().toggle_type, "");

  const auto props = host().properties(d.item);
  EXPECT_EQ(props.at("Id"), "main");
  EXPECT_EQ(props.at("Status"), "Active");
  EXPECT_EQ(props.at("IconAccessibleDesc"), "Vantor");
  const fs::path icon = fs::path(props.at("IconThemePath")) / (props.at("IconName") + ".png");
  const std::string bytes = read_file(icon);
  auto shown = fw::decode_png({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  auto ours = fw::decode_png({kTrayIconPng, kTrayIconPngSize});
  ASSERT_TRUE(shown && ours);
  EXPECT_EQ(shown->width, 32u);
  EXPECT_EQ(shown->rgba, ours->rgba);

  // The check item turns launch at login on, and tells the page.
  d.click("Open at Login");
  EXPECT_EQ(d.wait_report("autostart-changed"), json({{"enabled", true}, {"failed", false}}));
  EXPECT_EQ(d.entry("Open at Login").value().toggle_state, 1);
  EXPECT_TRUE(fs::exists(d.autostart_entry()));

  // The page's labels rebuild the menu; the check mark keeps the state.
  d.key("l");
  EXPECT_EQ(d.wait_report("menu-labels"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"Nytt innboksnotat", "Ny side", "Nytt notat", "Ny oppgave", "-",
                                                   "Åpne Vantor", "-", "Åpne ved pålogging", "-", "Avslutt Vantor"}));
  EXPECT_EQ(d.entry("Åpne ved pålogging").value().toggle_state, 1);
  LabelMap saved = default_menu_labels();
  for (auto [k, v] : {std::pair{"newInboxNote", "Nytt innboksnotat"}, {"newPage", "Ny side"}, {"newNote", "Nytt notat"},
                      {"newTask", "Ny oppgave"}, {"openVantor", "Åpne Vantor"}, {"openAtLogin", "Åpne ved pålogging"},
                      {"quitVantor", "Avslutt Vantor"}, {"file", "Fil"}}) {
    saved[k] = v;
  }
  EXPECT_EQ(read_file(d.shell.data_dir() / "menu-labels.json"), serialize_menu_labels(saved));

  d.click("Åpne ved pålogging");
  EXPECT_EQ(d.wait_report("autostart-changed", 2), json({{"enabled", false}, {"failed", false}}));
  EXPECT_EQ(d.entry("Åpne ved pålogging").value().toggle_state, 0);
  EXPECT_FALSE(fs::exists(d.autostart_entry()));
  d.key("a");
  EXPECT_EQ(d.wait_report("autostart-status"), json({{"ok", true}, {"value", "notRegistered"}}));
}

TEST(Tray, LabelsFileAtStartIsMergedOrIgnoredWhole) {
  struct Case {
    const char* file;
    std::vector<std::string> labels;
  } cases[] = {
      // Plain text: the menu protocol doubles an underscore that is no mnemonic.
      {R"({"newTask":"Ny_oppgave","quitVantor":"  Avslutt <b>nå</b> ","help":"x"})",
       {"New Inbox Note", "New Page", "New Note", "Ny__oppgave", "-", "Open Vantor", "-", "Open at Login", "-",
        "Avslutt <b>nå</b>"}},
      {R"({"newTask":"Ny oppgave","openAtLogin":3})", kEnglish},
  };
  for (const auto& c : cases) {
    Driven d({.prepare = [&](const fs::path& home) {
      write_file(home / "data" / "com.vantor.docs" / "menu-labels.json", c.file);
    }});
    EXPECT_EQ(d.labels(), c.labels) << c.file;
  }
}

TEST(Tray, FailedToggleRestoresTheMarkAndTellsThePage) {
  Driven d({.prepare = [](const fs::path& home) {
    fs::create_directories(home / "config");
    write_file(home / "config" / "autostart", "a file where the folder should be");
  }});
  d.click("Open at Login");
  EXPECT_EQ(d.wait_report("autostart-changed"), json({{"enabled", false}, {"failed", true}}));
  EXPECT_EQ(d.entry("Open at Login").value().toggle_state, 0);
  EXPECT_NE(d.shell.output().find("[autostart] tray toggle failed: Not a directory\n"), std::string::npos)
      << d.shell.output();
}

// ---------------------------------------------------------------- quit

void expect_window_state_saved(const Driven& d) {
  ASSERT_TRUE(fs::exists(d.state_file()));
  const json state = json::parse(read_file(d.state_file()));
  EXPECT_EQ(state["main"]["width"], 1280);
}

TEST(Quit, TwoClicksAskThePageOnceAndTheWatchdogEndsTheRun) {
  Driven d;
  const auto start = Clock::now();
  d.click("Quit Vantor");
  d.click("Quit Vantor");
  EXPECT_EQ(d.wait_report("quit-requested"), json({{"count", 1}, {"detail", nullptr}}));
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LE(took, 60s) << "nothing but the watchdog ends this run";
  EXPECT_EQ(d.reports("quit-requested").size(), 1u);
  expect_window_state_saved(d);
}

// The state file is replaced whole: it keeps its mode, and a link planted where a writer with a
// fixed temporary name would write is never followed.
TEST(Quit, WindowStateReplacesItsFileWithoutFollowingAPlantedLink) {
  TempDir outside;
  const fs::path decoy = outside.path() / "decoy";
  write_file(decoy, "decoy");
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  Driven d({.prepare = [&](const fs::path& home) {
    const fs::path dir = home / "config" / "com.vantor.docs";
    fs::create_directories(dir);
    write_file(dir / ".window-state.json", "{}");
    fs::permissions(dir / ".window-state.json", owner_only);
    fs::create_symlink(decoy, dir / ".window-state.json.tmp");
  }});
  d.key("c");
  d.click("Quit Vantor");
  ASSERT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  ASSERT_FALSE(fs::is_symlink(d.state_file()));
  expect_window_state_saved(d);
  EXPECT_EQ(fs::status(d.state_file()).permissions() & fs::perms::mask, owner_only);
  EXPECT_EQ(read_file(decoy), "decoy");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d.state_file().parent_path())) {
    const std::string name = e.path().filename();
    if (name.rfind(".window-state", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".window-state.json", ".window-state.json.tmp"}));
}

// Its replacement keeps the file's permission bits but never a set-ID bit, as every replacement
// of the program's does (run as root, as CI does, the old file's set-ID bits really hold).
TEST(Quit, WindowStateReplacementKeepsThePermissionBitsAndNoSetIdBit) {
  Driven d({.prepare = [](const fs::path& home) {
    const fs::path dir = home / "config" / "com.vantor.docs";
    fs::create_directories(dir);
    write_file(dir / ".window-state.json", "{}");
    ASSERT_EQ(::chmod((dir / ".window-state.json").c_str(), 06750), 0);
  }});
  d.key("c");
  d.click("Quit Vantor");
  ASSERT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  expect_window_state_saved(d);
  struct stat st {};
  ASSERT_EQ(::stat(d.state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(Quit, PageConfirmationEndsTheRunAtOnce) {
  Driven d;
  d.key("c");
  const auto start = Clock::now();
  d.click("Quit Vantor");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  // The watchdog ends a run no sooner than 3 s after the request.
  EXPECT_LT(Clock::now() - start, 3s) << "ended by the watchdog, not by the page's answer";
  EXPECT_EQ(d.reports("quit-requested").size(), 1u);
  expect_window_state_saved(d);
}

TEST(Quit, ConfirmWithoutARequestStillEndsTheRun) {
  Driven d;
  EXPECT_EQ(d.reports("unsaved-without-request").at(0), json({{"ok", true}, {"value", false}}));
  auto w = main_window(d.shell.pid());
  ASSERT_TRUE(w);
  x_command("windowfocus --sync " + w->id + " key q");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  EXPECT_EQ(d.reports("key"), std::vector<json>{json({{"key", "q"}})});
  EXPECT_TRUE(d.reports("quit-requested").empty());
  expect_window_state_saved(d);
}

TEST(Quit, WithoutAMainWindowTheClickEndsTheRunAtOnce) {
  Driven d;
  d.click("New Page");
  ASSERT_TRUE(d.wait_report("capture-page"));
  d.key("x");  // the page closes its own window
  const auto deadline = Clock::now() + 60s;
  while (main_window(d.shell.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(main_window(d.shell.pid()));
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(d.shell.wait_exit(10ms)) << "the capture window keeps the run going";
  const auto start = Clock::now();
  d.click("Quit Vantor");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  EXPECT_LT(Clock::now() - start, 3s) << "ended by a watchdog, not at once";
  EXPECT_TRUE(d.reports("quit-requested").empty());
}

const std::string kUnsavedTitle = "Quit with unsaved changes?";

TEST(Quit, UnsavedEditsDialogCancelKeepsTheRunAndConfirmEndsIt) {
  Driven d;
  d.key("u");
  d.click("Quit Vantor");
  auto dialog = wait_window(d.shell.pid(), kUnsavedTitle);
  ASSERT_TRUE(dialog) << d.shell.output();
  // The question holds the request: the watchdog does not end the run meanwhile.
  std::this_thread::sleep_for(3500ms);
  ASSERT_FALSE(d.shell.wait_exit(10ms));
  x_command("windowfocus --sync " + dialog->id + " sleep 0.2 key Escape");
  EXPECT_EQ(d.wait_report("unsaved-answer"), json({{"ok", true}, {"value", false}}));
  std::this_thread::sleep_for(3500ms);  // the cancelled request's watchdog has no effect
  ASSERT_FALSE(d.shell.wait_exit(10ms));
  EXPECT_TRUE(main_window(d.shell.pid()));

  // A new request asks the page again and the question comes back; this time it is confirmed.
  d.click("Quit Vantor");
  EXPECT_EQ(d.wait_report("quit-requested", 2), json({{"count", 2}, {"detail", nullptr}}));
  dialog = wait_window(d.shell.pid(), kUnsavedTitle);
  ASSERT_TRUE(dialog);
  // The confirm button is the last one, at the bottom right of the dialog.
  x_command("mousemove --window " + dialog->id + " " + std::to_string(dialog->width - 40) + " " +
            std::to_string(dialog->height - 24) + " click 1");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  expect_window_state_saved(d);
}

// A session ending (or a terminal) asks the shell to end with a signal: it ends as closing does.
TEST(Quit, TerminationSignalsEndTheRunInOrder) {
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    Driven d;
    ASSERT_FALSE(fs::exists(d.state_file())) << "nothing saved the state before the signal";
    ASSERT_EQ(kill(d.shell.pid(), signum), 0);
    EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
    expect_window_state_saved(d);
    EXPECT_TRUE(d.reports("quit-requested").empty()) << "a signal does not ask the page";
  }
}

// ---------------------------------------------------------------- questions

const std::string kLinkTitle = "Open link with another app?";

// A visible window of that name other than `not_id`.
std::optional<XWindow> wait_other_window(pid_t pid, const std::string& name, const std::string& not_id,
                                         std::chrono::milliseconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    for (auto& w : x_windows(pid, true)) {
      if (w.name == name && w.id != not_id) return w;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void press_in(const XWindow& w, const std::string& key) {
  x_command("windowfocus --sync " + w.id + " sleep 0.2 key " + key);
}

// The page's key, without waiting for the page: its answer waits behind a question.
void key_nowait(const Driven& d, const std::string& k) {
  auto w = main_window(d.shell.pid());
  ASSERT_TRUE(w) << "no main window";
  x_command("windowfocus --sync " + w->id + " key " + k);
}

// The page's reports of these names, in the order the shell ran them.
std::vector<json> reports_in_order(const Driven& d, const std::set<std::string>& names) {
  std::vector<json> out;
  for (const auto& e : d.shell.log_entries()) {
    if (e.value("area", "") != "fixture" || names.count(e.value("message", "")) == 0) continue;
    out.push_back({{e["message"].get<std::string>(), json::parse(e["detail"].get<std::string>())}});
  }
  return out;
}

TEST(Questions, AnOpenQuestionHoldsCallsAndMenuEventsThenTheyRunInOrder) {
  Driven d;
  d.key("u");  // the page answers a quit request with the unsaved-edits question
  // The page asks, then without waiting logs n = 1, asks again, logs n = 2 and n = 3.
  key_nowait(d, "k");
  auto first = wait_window(d.shell.pid(), kLinkTitle);
  ASSERT_TRUE(first) << d.shell.output();
  // The tray's quit while the question is open; the click is answered once the shell has taken it.
  d.click("Quit Vantor");
  EXPECT_TRUE(d.reports("held").empty()) << "a call ran while the question was open";
  EXPECT_TRUE(d.reports("quit-requested").empty());

  press_in(*first, "Escape");
  // The second question waited for the first instead of answering at once, and took its turn
  // between the calls sent before and after it.
  auto second = wait_other_window(d.shell.pid(), kLinkTitle, first->id);
  ASSERT_TRUE(second) << "the second question did not come";
  EXPECT_EQ(d.reports("held"), std::vector<json>{json({{"n", 1}})});
  EXPECT_TRUE(d.reports("quit-requested").empty());
  press_in(*second, "Escape");

  ASSERT_TRUE(d.wait_report("quit-requested")) << d.shell.output();
  EXPECT_EQ(reports_in_order(d, {"held", "quit-requested"}),
            (std::vector<json>{{{"held", {{"n", 1}}}}, {{"held", {{"n", 2}}}}, {{"held", {{"n", 3}}}},
                               {{"quit-requested", {{"count", 1}, {"detail", nullptr}}}}}));
  const json refused = {{"ok", false}, {"error", "Custom-scheme link open was not confirmed"}};
  EXPECT_EQ(d.wait_report("held-links"), json::array({refused, refused}));

  // The quit then asks its own question.
  auto unsaved = wait_window(d.shell.pid(), kUnsavedTitle);
  ASSERT_TRUE(unsaved) << "the quit did not ask";
  press_in(*unsaved, "Escape");
  EXPECT_EQ(d.wait_report("unsaved-answer"), json({{"ok", true}, {"value", false}}));
  ASSERT_FALSE(d.shell.wait_exit(10ms));
  EXPECT_TRUE(main_window(d.shell.pid()));
}

fs::path capture_dir() {
  const fs::path dir = fs::path(VANTOR_TEST_BINARY_DIR) / "captures";
  fs::create_directories(dir);
  return dir;
}

TEST(Questions, ALongLinkIsWrappedAndTheDialogStaysOnScreen) {
  Driven d;
  for (const auto& [key, length] : {std::pair{"3", 300}, std::pair{"0", 10240}}) {
    SCOPED_TRACE(length);
    key_nowait(d, key);
    auto dialog = wait_window(d.shell.pid(), kLinkTitle);
    ASSERT_TRUE(dialog) << d.shell.output();
    // Geometry once it has settled: two readings alike.
    XWindow w = *dialog;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);
      auto again = find_window(d.shell.pid(), kLinkTitle, true);
      if (!again) break;
      const bool same = again->x == w.x && again->y == w.y && again->width == w.width && again->height == w.height;
      w = *again;
      if (same && i > 2) break;
    }
    const fs::path png = capture_dir() / ("link-dialog-" + std::to_string(length) + ".png");
    EXPECT_EQ(std::system(("DISPLAY=" + GuiSession::get().display() + " import -window " + w.id + " '" +
                           png.string() + "' 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_GE(w.x, 0);
    EXPECT_GE(w.y, 0);
    EXPECT_LE(w.x + w.width, 1400);
    EXPECT_LE(w.y + w.height, 1000);
    // Wrapped: far narrower than the link on one line (about 7 px a character).
    EXPECT_LE(w.width, 700);
    EXPECT_GE(w.width, 300);
    press_in(w, "Escape");
    const auto answer = d.wait_report("long-link", length == 300 ? 1 : 2);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["answer"], json({{"ok", false}, {"error", "Custom-scheme link open was not confirmed"}}));
    const auto deadline = Clock::now() + 60s;
    while (find_window(d.shell.pid(), kLinkTitle, true) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------- desktop services

// Owns the Secret Service's name on the test bus and never answers a call: a hung
// keyring daemon, or one waiting on a prompt nobody sees.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "no bus connection: " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    filter_ = g_dbus_connection_add_filter(connection_, swallow, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) ADD_FAILURE() << "did not get the name: " << (error ? error->message : std::to_string(result));
    g_clear_error(&error);
  }
  ~SilentSecretService() {
    if (connection_ == nullptr) return;
    // Closing the connection gives the name up.
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  int calls() const { return calls_; }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      ++static_cast<SilentSecretService*>(self)->calls_;
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> calls_{0};
};

TEST(DesktopServices, ASilentSecretServiceHoldsTheRuntimeInformationOnlyWithinTheBound) {
  Driven d;
  SilentSecretService silent(GuiSession::get().bus_address());
  d.key("i");  // fails after 15 s when the call is not bounded
  const auto info = d.wait_report("runtime-info");
  ASSERT_TRUE(info);
  EXPECT_GT(silent.calls(), 0) << "the shell never asked the silent service";
  const json answer = (*info)["answer"];
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["secureStoreSupported"], false);
  EXPECT_EQ(answer["value"]["updaterConfigured"], true);
  const int ms = (*info)["ms"];
  EXPECT_GE(ms, 4500);
  EXPECT_LE(ms, 9000);
  // The calls after it are answered, and the page keeps getting answers.
  EXPECT_EQ(d.wait_report("after-runtime-info").value()["ok"], true);
  d.key("a");
  EXPECT_EQ(d.wait_report("autostart-status"), json({{"ok", true}, {"value", "notRegistered"}}));
}

// ---------------------------------------------------------------- relaunch

TEST(Relaunch, StartsTheExecutableRecordedAtStartWithTheSameArguments) {
  TempDir bin;
  const fs::path exe = bin.path() / "vantor";
  fs::copy_file(VANTOR_FIXTURE_BINARY, exe);
  fs::permissions(exe, fs::perms::owner_all);
  // A descriptor the shell inherits from us: the relaunched shell must not have it.
  const fs::path marker = bin.path() / "inherited-marker";
  write_file(marker, "x");
  const int fd = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  Driven d({.args = {"--flag", "two words"}, .binary = exe.string()});
  ::close(fd);
  const auto first = open_files(d.shell.pid());
  ASSERT_NE(std::find(first.begin(), first.end(), marker.string()), first.end());

  // An upgrade replaces the file while the old one runs.
  fs::copy_file(VANTOR_FIXTURE_BINARY, bin.path() / "vantor.new");
  fs::rename(bin.path() / "vantor.new", exe);

  const auto w = main_window(d.shell.pid());
  ASSERT_TRUE(w);
  x_command("windowfocus --sync " + w->id + " key r");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  expect_window_state_saved(d);

  std::vector<pid_t> relaunched;
  const auto deadline = Clock::now() + 60s;
  while (relaunched.empty() && Clock::now() < deadline) {
    relaunched = processes_with(d.shell.home().string(), exe);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(relaunched.size(), 1u) << d.shell.output();
  const pid_t pid = relaunched[0];
  EXPECT_EQ(cmdline(pid), (std::vector<std::string>{exe.string(), "--flag", "two words"}));
  EXPECT_TRUE(d.wait_report("done", 2, 60s)) << "the relaunched shell did not run its page";
  const auto files = open_files(pid);
  EXPECT_EQ(std::find(files.begin(), files.end(), marker.string()), files.end());
  kill(pid, SIGKILL);
}

TEST(Relaunch, InsideAnAppImageStartsTheImage) {
  TempDir bin;
  const fs::path image = bin.path() / "Vantor 0.13.1.AppImage";
  write_file(image, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/relaunched.txt\"\n");
  fs::permissions(image, fs::perms::owner_all);
  Driven d({.env = {{"APPIMAGE", image.string()}}, .args = {"--flag", "two words"}});
  const auto w = main_window(d.shell.pid());
  ASSERT_TRUE(w);
  x_command("windowfocus --sync " + w->id + " key r");
  EXPECT_EQ(d.shell.wait_exit(60s), 0) << d.shell.output();
  // The stub creates the file before it writes: waited for until the whole text is there.
  const fs::path out = bin.path() / "relaunched.txt";
  const std::string expected = image.string() + "\n--flag\ntwo words\n";
  std::string written;
  for (const auto deadline = Clock::now() + 60s; written != expected && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    if (fs::exists(out)) written = read_file(out);
  }
  EXPECT_EQ(written, expected);
}

// ---------------------------------------------------------------- quick capture

// Watches the capture window until it is gone: "hidden, then closed" when it was
// seen hidden before it went.
std::string hidden_then_closed(pid_t pid) {
  const std::string visible_query = "search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^Quick Capture$'";
  const std::string any_query = "search --all --pid " + std::to_string(pid) + " --name '^Quick Capture$'";
  bool hidden = false;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    const bool visible = !x_command(visible_query).empty();
    const bool exists = visible || !x_command(any_query).empty();
    if (exists && !visible) hidden = true;
    if (!exists) return hidden ? "hidden, then closed" : "closed without being seen hidden";
    std::this_thread::sleep_for(10ms);
  }
  return hidden ? "hidden, never closed" : "never hidden";
}

TEST(Capture, OpensReusesRelaysAndCloses) {
  Driven d;
  const pid_t pid = d.shell.pid();
  d.click("New Page");
  EXPECT_EQ(d.wait_report("capture-page"), json({{"search", "?type=page"}, {"historyLength", 1}, {"loads", 1}}));
  auto w = wait_window(pid, "Quick Capture");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 420);
  EXPECT_EQ(w->height, 320);
  EXPECT_EQ(w->x, (1400 - 420) / 2);
  EXPECT_EQ(w->y, (1000 - 320) / 2);

  // Reused: the same page moves to the new kind in place; the note page then dismisses itself.
  d.click("New Note");
  EXPECT_EQ(d.wait_report("capture-page", 2), json({{"search", "?type=note"}, {"historyLength", 1}, {"loads", 2}}));
  EXPECT_EQ(hidden_then_closed(pid), "hidden, then closed");
  ASSERT_FALSE(d.shell.wait_exit(10ms));

  // A new window; the task page asks for its object to be opened in the main window.
  d.click("New Task");
  EXPECT_EQ(d.wait_report("capture-page", 3), json({{"search", "?type=task"}, {"historyLength", 1}, {"loads", 1}}));
  EXPECT_EQ(d.wait_report("open-object"), json({{"detail", {{"objectId", "x1"}, {"path", {"a", 1}}}}}));
  EXPECT_EQ(hidden_then_closed(pid), "hidden, then closed");
  EXPECT_TRUE(main_window(pid));
  ASSERT_FALSE(d.shell.wait_exit(10ms));
  const json state = json::parse(read_file(d.state_file()));
  EXPECT_EQ(state["capture"]["width"], 420);
}

TEST(Capture, OpenVantorRebuildsAClosedMainWindow) {
  Driven d;
  d.click("New Inbox Note");
  ASSERT_TRUE(d.wait_report("capture-page"));
  d.key("x");
  const auto deadline = Clock::now() + 60s;
  while (main_window(d.shell.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(main_window(d.shell.pid()));
  d.click("Open Vantor");
  EXPECT_TRUE(d.wait_report("done", 2, 60s)) << "no new main page";
  EXPECT_TRUE(main_window(d.shell.pid()));
}

}  // namespace
}  // namespace vantor::test
