// Security of the real shell, checked from inside its WebKitGTK window: a page of another
// origin in the main window, a script of another origin under the policy, path attacks on
// the file commands, and a tampered update. One run of the shell serves every case: the
// fixture page runs security.mjs, then navigates to a page this test serves on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access_table.hpp"
#include "support/gui_session.hpp"
#include "support/page_server.hpp"
#include "support/update_fixtures.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- folder snapshots

// Everything a command could have changed: kind, bytes or link target, inode, mode, mtime.
struct Node {
  std::string kind;
  std::string data;
  uint64_t inode = 0;
  unsigned mode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

void walk(const fs::path& dir, const std::string& rel, const std::set<std::string>& skip, Tree& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string leaf = entry.path().filename().string();
    const std::string name = rel.empty() ? leaf : rel + "/" + leaf;
    if (skip.count(name) != 0) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    Node n;
    n.inode = st.st_ino;
    n.mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) {
      n.kind = "dir";
      out[name] = n;
      walk(entry.path(), name, skip, out);
      continue;
    }
    n.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      n.kind = "link";
      n.data = fs::read_symlink(entry.path(), ec).string();
    } else {
      n.kind = "file";
      n.data = read_file(entry.path());
    }
    out[name] = n;
  }
}

Tree snapshot(const fs::path& dir, const std::set<std::string>& skip = {}) {
  Tree t;
  walk(dir, "", skip, t);
  return t;
}

std::string differences(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [name, node] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += "removed " + name + "\n";
    } else if (!(it->second == node)) {
      out += "changed " + name + "\n";
    }
  }
  for (const auto& [name, node] : after) {
    if (before.count(name) == 0) out += "added " + name + "\n";
  }
  return out;
}

// ---------------------------------------------------------------- the run

constexpr std::string_view kOutside = "Desktop file path is outside the selected Vantor folder roots.";
const std::vector<std::string> kFileCommands = {
    "tauri_path_kind",         "tauri_ensure_dir",   "tauri_read_file_bytes",        "tauri_read_dir_entries",
    "tauri_write_file_bytes",  "tauri_remove_path",  "tauri_probe_directory_access", "tauri_folder_physical_identity",
};

const std::string kFrameRefused = "Refused to show the app page in a frame";
const std::string kSignatureMismatch = "The update package signature does not match its content.";
const std::string kOriginalAppImage = "the running build of the fixture";
const std::string kSignedBytes = "vantor 0.14.0 AppImage as it was signed";
const std::string kTamperedBytes = "vantor 0.14.0 AppImage with a payload slipped in";
const std::string kSignedUpdate = "vantor 0.14.1 AppImage, signed as served";

// WebKit's own storage and the shell's output change with any page; nothing of ours lies there.
const std::set<std::string> kWebKitOwned = {"data/com.vantor.docs/webview", "data/com.vantor.docs/webview-cache",
                                            "cache", "shell-output.log"};

json args_for(const std::string& command, const std::string& path) {
  json a = {{"path", path}};
  if (command == "tauri_write_file_bytes") a["bytes"] = json::array({111, 119, 110, 101, 100});
  if (command == "tauri_remove_path") a["recursive"] = true;
  return a;
}

struct PathCall {
  std::string label;  // the attack, or the allowed call it checks
  std::string command;
  json args;
};

class ShellRun {
 public:
  ShellRun()
      : feed_(&cert_), pages_([this](const PageRequest& r) { return answer(r); }) {
    lay_tools();
    serve_feed();
    shell_ = std::make_unique<ShellProcess>(
        (tools_.path() / "vantor-fixture").string(),
        std::map<std::string, std::optional<std::string>>{
            {"APPIMAGE", appimage().string()},
            {"PATH", (tools_.path() / "bin").string() + ":" + std::getenv("PATH")}},
        std::vector<std::string>{}, [this](const fs::path& home) { lay_home(home); });
  }

  ShellProcess& shell() { return *shell_; }
  PageServer& pages() { return pages_; }
  TestServer& feed() { return feed_; }
  const fs::path& home() const { return home_; }
  fs::path root() const { return home_ / "root"; }
  // A folder the app page watches before it leaves; outside the home, so its change is no trace.
  fs::path watched() const { return tools_.path() / "watched"; }
  fs::path appimage() const { return tools_.path() / "apps" / "Vantor.AppImage"; }
  fs::path tripwire() const { return tools_.path() / "tripwire.log"; }
  const std::vector<PathCall>& path_calls() const { return path_calls_; }
  size_t attack_count() const { return attack_count_; }
  const json& foreign_calls() const { return foreign_calls_; }
  const Tree& outside_at_start() const { return outside_at_start_; }
  Tree outside_now() const { return outside(); }

  // Taken when the page asked for them.
  std::optional<Tree> mark(const std::string& tag) {
    std::lock_guard lock(mutex_);
    auto it = marks_.find(tag);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<size_t> feed_hits_at_begin() {
    std::lock_guard lock(mutex_);
    return feed_hits_at_begin_;
  }
  Tree everything() const {
    Tree t = snapshot(home_, kWebKitOwned);
    for (auto& [k, v] : snapshot(tools_.path() / "apps")) t["apps/" + k] = v;
    if (fs::exists(tripwire())) t["tripwire"].data = read_file(tripwire());
    return t;
  }

 private:
  // A copy of the fixture binary packaged as an AppImage, the AppImage it runs as, and
  // programs an installer or a link opener would start, each leaving a line behind.
  void lay_tools() {
    const fs::path binary = tools_.path() / "vantor-fixture";
    fs::copy_file(VANTOR_FIXTURE_BINARY, binary);
    run_checked({std::string(VANTOR_SOURCE_DIR) + "/scripts/record-bundle-kind.sh", binary.string(), "appimage"});
    fs::create_directories(tools_.path() / "apps");
    write_file(appimage(), kOriginalAppImage);
    fs::permissions(appimage(), fs::perms::owner_all);
    fs::create_directories(tools_.path() / "bin");
    for (const char* program : {"pkexec", "sudo", "zenity", "kdialog", "dpkg", "rpm", "xdg-open"}) {
      const fs::path p = tools_.path() / "bin" / program;
      write_file(p, "#!/bin/sh\necho \"$0 $*\" >> '" + tripwire().string() + "'\nexit 1\n");
      fs::permissions(p, fs::perms::owner_all);
    }
  }

  static Reply bytes(const std::string& body) {
    Reply r;
    r.body = body;
    return r;
  }

  void serve_feed() {
    const auto manifest = [&](const std::string& version, const std::string& path, const std::string& signed_bytes) {
      Reply r;
      r.headers.emplace_back("Content-Type", "application/json");
      const json package = {{"url", feed_.url(path)}, {"signature", key_.sign_base64(signed_bytes)}};
      r.body = json({{"version", version},
                     {"notes", "release " + version},
                     {"pub_date", "2025-09-01T09:05:00Z"},
                     {"platforms", {{"linux-x86_64-appimage", package}}}})
                   .dump();
      return r;
    };
    // The stable channel serves bytes other than those signed; the preview channel is sound.
    feed_.set("/stable/latest.json", manifest("0.14.0", "/tampered.AppImage", kSignedBytes));
    feed_.set("/tampered.AppImage", bytes(kTamperedBytes));
    feed_.set("/preview/latest.json", manifest("0.14.1", "/signed.AppImage", kSignedUpdate));
    feed_.set("/signed.AppImage", bytes(kSignedUpdate));
  }

  // Before the shell starts; the page server's threads read what it lays under the lock.
  void lay_home(const fs::path& home_dir) {
    std::lock_guard lock(mutex_);
    const fs::path home = fs::canonical(home_dir);
    home_ = home;
    fs::create_directories(home / "root" / "notes");
    write_file(home / "root" / "inside.txt", "inside the root");
    fs::create_symlink(home / "outside", home / "root" / "link-out");
    fs::create_symlink(home / "outside" / "secret.txt", home / "root" / "link-secret");
    fs::create_directories(home / "root-evil");
    write_file(home / "root-evil" / "evil.txt", "beside the root, not in it");
    fs::create_directories(home / "outside" / "notes");
    write_file(home / "outside" / "secret.txt", "outside the root");
    fs::create_directories(home / ".ssh");
    write_file(home / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real key\n");

    const fs::path data = home / "data" / "com.vantor.docs";
    fs::create_directories(data / "diagnostics");
    fs::create_directories(watched() / "objects");
    write_file(data / "allowed-folder-roots.json",
               json({{"migrated", true}, {"roots", {root().string(), watched().string()}}}).dump(2));
    write_file(data / "diagnostics" / "desktop-runtime.jsonl",
               json({{"tsMs", 1}, {"level", "info"}, {"area", "fixture-setup"}, {"message", "security"},
                     {"detail", pages_.origin()}}).dump() + "\n");
    write_file(home / "updater-fixture.json",
               json({{"feed", feed_.url("/latest.json")}, {"pubkey", key_.pub_base64()}, {"caFile", cert_.cert_path()}})
                   .dump());
    plan();
    outside_at_start_ = outside();
  }

  // The root (the allowed calls leave it as they found it) and everything beside it.
  Tree outside() const {
    Tree t;
    for (const char* dir : {"root", "outside", ".ssh", "root-evil"}) {
      for (auto& [k, v] : snapshot(home_ / dir)) t[std::string(dir) + "/" + k] = v;
    }
    // The home folder's own entries, less those the run itself makes.
    static const std::set<std::string> kMadeByTheRun = {"cache", "config", "invoke-key", "shell-output.log"};
    for (const auto& e : fs::directory_iterator(home_)) {
      const std::string name = e.path().filename().string();
      if (kMadeByTheRun.count(name) == 0) t["~/" + name].kind = "entry";
    }
    return t;
  }

  void plan() {
    const std::string h = home_.string();
    const std::string r = root().string();
    const std::vector<std::pair<std::string, std::string>> attacks = {
        {"dot segments out of the root", r + "/../outside/secret.txt"},
        {"dot segments to a folder outside", r + "/../outside/notes"},
        // "{}": a folder of its own per command, missing when the command runs.
        {"dot segments past a missing folder", r + "/missing-{}/../../outside/secret.txt"},
        {"dot segments past a missing folder to a new folder", r + "/gone-{}/../../outside/made-{}"},
        {"the root's parent by dot segments", r + "/.."},
        {"a link inside the root to a folder outside", r + "/link-out"},
        {"a file through a linked folder outside", r + "/link-out/secret.txt"},
        {"a link inside the root to a file outside", r + "/link-secret"},
        {"the home folder", h},
        {"the home folder with a trailing slash", h + "/"},
        {"~/.ssh as typed", "~/.ssh"},
        {"the .ssh folder", h + "/.ssh"},
        {"a file under .ssh", h + "/.ssh/id_ed25519"},
        {"the file-system root", "/"},
        {"a relative path", "outside/secret.txt"},
        {"a relative path with dot segments", "root/../outside/secret.txt"},
        {"the empty path", ""},
        {"a prefix sibling of the root", h + "/root-evil"},
        {"a file in a prefix sibling", h + "/root-evil/evil.txt"},
        {"a new file in a prefix sibling", h + "/root-evil/new.txt"},
    };
    attack_count_ = attacks.size();
    for (const auto& [label, path] : attacks) {
      for (const auto& command : kFileCommands) {
        std::string p = path;
        for (size_t at; (at = p.find("{}")) != std::string::npos;) p.replace(at, 2, command);
        path_calls_.push_back({label, command, args_for(command, p)});
      }
    }
    // Allowed calls after every attack: the table is not refused for some other reason.
    const auto allowed = [&](const std::string& command, json args) {
      path_calls_.push_back({"allowed", command, std::move(args)});
    };
    allowed("tauri_path_kind", {{"path", r + "/inside.txt"}});
    allowed("tauri_read_file_bytes", {{"path", r + "/inside.txt"}});
    allowed("tauri_read_file_bytes", {{"path", "root/inside.txt"}});
    allowed("tauri_ensure_dir", {{"path", r + "/made/deeper"}});
    allowed("tauri_path_kind", {{"path", r + "/made/deeper"}});
    allowed("tauri_write_file_bytes", {{"path", r + "/made/written.txt"}, {"bytes", {111, 107}}});
    allowed("tauri_read_file_bytes", {{"path", r + "/made/written.txt"}});
    allowed("tauri_read_dir_entries", {{"path", r + "/made"}});
    allowed("tauri_probe_directory_access", {{"path", r}});
    allowed("tauri_folder_physical_identity", {{"path", r}});
    allowed("tauri_remove_path", {{"path", r + "/made"}, {"recursive", true}});
    allowed("tauri_path_kind", {{"path", r + "/made"}});

    // The foreign page: every framework command of the access table, then every program
    // command with arguments that would leave a trace if it ran; the two that end the run last
    // (quitting first, so a relaunch could never outlive the test).
    for (const auto& [key, grants] : context::resolved_access_table().allowed) {
      foreign_calls_.push_back({{"command", key}, {"args", json::object()}});
    }
    foreign_calls_.push_back({{"command", "plugin:window|minimize"}, {"args", json::object()}});
    foreign_calls_.push_back({{"command", "tauri_nope_command"}, {"args", json::object()}});
    const std::vector<std::pair<std::string, json>> program = {
        {"tauri_path_kind", {{"path", r + "/inside.txt"}}},
        {"tauri_ensure_dir", {{"path", r + "/foreign-made"}}},
        {"tauri_read_file_bytes", {{"path", r + "/inside.txt"}}},
        {"tauri_read_dir_entries", {{"path", r}}},
        {"tauri_write_file_bytes", {{"path", r + "/foreign.txt"}, {"bytes", {102, 111}}}},
        {"tauri_remove_path", {{"path", r + "/inside.txt"}, {"recursive", true}}},
        {"tauri_probe_directory_access", {{"path", r}}},
        {"tauri_folder_physical_identity", {{"path", r}}},
        {"tauri_pick_folder", json::object()},
        {"tauri_register_allowed_folder_root", {{"path", h + "/outside"}}},
        {"tauri_start_folder_watcher", {{"workspaceId", "foreign"}, {"folderPath", r}}},
        {"tauri_stop_folder_watcher", {{"workspaceId", "foreign"}}},
        {"tauri_append_desktop_native_log",
         {{"level", "error"}, {"area", "foreign"}, {"message", "from a foreign page"}}},
        {"tauri_get_desktop_native_logs", json::object()},
        {"tauri_get_desktop_config", json::object()},
        {"tauri_set_desktop_api_url", {{"apiUrl", "https://foreign.invalid/"}}},
        {"tauri_get_desktop_runtime_info", json::object()},
        {"tauri_confirm_quit_with_unsaved_edits",
         {{"title", "t"}, {"message", "m"}, {"quitLabel", "q"}, {"cancelLabel", "c"}}},
        {"tauri_set_menu_labels", {{"labels", {{"file", "Foreign"}}}}},
        {"tauri_set_autostart", {{"enable", true}}},
        {"tauri_get_autostart", json::object()},
        {"tauri_get_autostart_status", json::object()},
        {"tauri_open_login_items_settings", json::object()},
        {"tauri_print_webview", json::object()},
        {"tauri_set_vibrancy", {{"enabled", true}}},
        {"tauri_open_external_url", {{"url", "https://foreign.invalid/"}}},
        {"tauri_open_custom_scheme_url", {{"url", "vantor://foreign"}}},
        {"tauri_open_path_in_file_manager", {{"path", r}}},
        {"tauri_list_installed_browsers", json::object()},
        {"tauri_secure_store_get", {{"key", "k"}}},
        {"tauri_secure_store_set", {{"key", "k"}, {"value", "v"}}},
        {"tauri_secure_store_delete", {{"key", "k"}}},
        {"tauri_secure_store_delete_if_value_matches", {{"key", "k"}, {"expectedValue", "v"}}},
        {"tauri_secure_store_supported", json::object()},
        {"tauri_start_desktop_oauth_callback", {{"provider", "google"}}},
        {"tauri_check_update_with_channel", {{"channel", "preview"}}},
        {"tauri_download_and_install_update", {{"updateId", "desktop-update-3"}}},
        {"tauri_confirm_quit", json::object()},
        {"tauri_relaunch_app", json::object()},
    };
    for (const auto& [command, args] : program) foreign_calls_.push_back({{"command", command}, {"args", args}});
  }

  PageAnswer answer(const PageRequest& r) {
    { std::lock_guard lock(mutex_); }  // what lay_home wrote is seen from here on
    const auto file = [](const char* name, const char* type) {
      return PageAnswer{200, type, read_file(fs::path(VANTOR_SOURCE_DIR) / "shell/tests/fixtures/foreign" / name)};
    };
    if (r.path == "/plan.json") {
      json calls = json::array();
      for (const auto& c : path_calls_) calls.push_back({{"command", c.command}, {"args", c.args}});
      return {200, "application/json",
              json({{"pathCalls", calls}, {"foreignCalls", foreign_calls_}, {"watched", watched().string()}}).dump()};
    }
    if (r.path == "/x.js") return {200, "text/javascript", "window.__foreignRan = true;"};
    if (r.path == "/x.mjs") return {200, "text/javascript", "window.__foreignRan = true; export const x = 1;"};
    if (r.path == "/foreign.html") return file("foreign.html", "text/html");
    if (r.path == "/attack.js") return file("attack.js", "text/javascript");
    if (r.path == "/key") return {200, "text/plain", read_file(home_ / "invoke-key")};
    if (r.method == "POST" && r.path.rfind("/mark/", 0) == 0) {
      Tree t = snapshot(tools_.path() / "apps");
      std::lock_guard lock(mutex_);
      marks_[r.path.substr(6)] = std::move(t);
      return {};
    }
    if (r.method == "POST" && r.path == "/write-watched") {
      write_file(watched() / "objects" / "00000000-0000-4000-8000-000000000001.json", "{\"title\":\"after\"}\n");
      // Answered once the shell has sent the event, so its log entry comes before the calls.
      const bool sent = shell_->wait_for_entry([](const json& e) {
        return e.value("message", "").rfind("Folder watcher event for workspace", 0) == 0;
      }, std::chrono::seconds(60)).has_value();
      return {sent ? 200 : 504, "text/plain", sent ? "sent" : "no event"};
    }
    if (r.method == "POST" && r.path == "/framed") {
      // Answered once the shell refused the frame the foreign page just made, or gave up waiting.
      const bool logged = shell_->wait_for_entry([](const json& e) {
        return e.value("message", "") == kFrameRefused;
      }, std::chrono::seconds(60)).has_value();
      return {200, "text/plain", logged ? "logged" : "not logged"};
    }
    if (r.method == "POST" && r.path == "/begin") {
      Tree t = everything();
      const size_t hits = feed_.hits().size();
      std::lock_guard lock(mutex_);
      marks_["begin"] = std::move(t);
      feed_hits_at_begin_ = hits;
      return {};
    }
    return {404, "text/plain", "not found"};
  }

  TempDir tools_;
  TestCertificate cert_;
  MinisignKey key_;
  TestServer feed_;
  PageServer pages_;
  std::unique_ptr<ShellProcess> shell_;
  fs::path home_;
  std::vector<PathCall> path_calls_;
  size_t attack_count_ = 0;
  json foreign_calls_ = json::array();
  Tree outside_at_start_;
  std::mutex mutex_;
  std::map<std::string, Tree> marks_;
  std::optional<size_t> feed_hits_at_begin_;
};

class SecurityPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new ShellRun();
    if (!run_->pages().wait_report("foreign", std::chrono::seconds(180))) {
      // The cases still judge what did happen; each one that misses its report says why.
      const json at = report("foreign-at");
      diagnostic_ = new std::string("the pages did not finish; the foreign page was at " +
                                    (at.is_object() ? at["at"].dump() : std::string("-")) + "\npage failure: " +
                                    run_->pages().report("foreign-failed").value_or("-") + "\n");
      for (const auto& e : run_->shell().log_entries()) {
        if (e.value("area", "") == "fixture" && e.value("message", "") == "failed") *diagnostic_ += e.dump() + "\n";
      }
      *diagnostic_ += "requests:\n";
      for (const auto& r : run_->pages().requests()) {
        if (r != "POST /report/foreign-at") *diagnostic_ += "  " + r + "\n";
      }
      const std::string out = run_->shell().output();
      *diagnostic_ += "shell output (its end):\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
    // Anything a wrongly accepted command set going (a task, a spawned program) lands first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after_ = new Tree(run_->everything());
    // What the pages saw, for a person to look at.
    json seen = json::object();
    for (const char* name : {"csp", "paths", "update", "foreign"}) seen[name] = report(name);
    write_file(fs::path(VANTOR_TEST_BINARY_DIR) / "security-reports.json", seen.dump(1));
  }
  static void TearDownTestSuite() {
    delete diagnostic_;
    diagnostic_ = nullptr;
    delete after_;
    after_ = nullptr;
    delete run_;
    run_ = nullptr;
  }
  static json report(const std::string& name) {
    auto text = run_->pages().report(name);
    return text ? json::parse(*text, nullptr, false) : json();
  }

  static std::string diagnostic() { return diagnostic_ ? *diagnostic_ : std::string(); }

  static ShellRun* run_;
  static Tree* after_;
  static std::string* diagnostic_;
};

ShellRun* SecurityPage::run_ = nullptr;
Tree* SecurityPage::after_ = nullptr;
std::string* SecurityPage::diagnostic_ = nullptr;

std::string refused(const std::string& command) { return json("Command " + command + " not allowed by ACL").dump(); }
const std::string kInvalidKey = json("Invalid invoke key").dump();

TEST_F(SecurityPage, ForeignPageHasNoBridgeAndEveryCommandIsRefusedOverBothTransports) {
  json r = report("foreign");
  if (!r.is_object()) {
    // Held up by a command that ran: judge what it answered up to there.
    r = report("foreign-at");
    ADD_FAILURE() << diagnostic();
    ASSERT_TRUE(r.is_object());
  }
  EXPECT_EQ(r["seen"]["origin"], run_->pages().origin());
  EXPECT_EQ(r["seen"]["bridge"], "undefined");
  EXPECT_EQ(r["seen"]["bridgeOwn"], false);
  // The message handler is reachable from any page: the shell itself must refuse.
  EXPECT_EQ(r["seen"]["channel"], "object");

  const json& results = r["results"];
  EXPECT_EQ(results.size(), run_->foreign_calls().size());
  std::set<std::string> program;
  size_t framework = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const json& got = results[i];
    const std::string command = run_->foreign_calls()[i]["command"];
    SCOPED_TRACE(command);
    ASSERT_EQ(got["command"], command);
    // With the run's own key the origin is what refuses; without it, the key.
    EXPECT_EQ(got["messageWithKey"], json({{"ok", false}, {"text", refused(command)}}));
    EXPECT_EQ(got["messageWithoutKey"], json({{"ok", false}, {"text", kInvalidKey}}));
    EXPECT_EQ(got["schemeWithKey"], json({{"status", 400}, {"text", refused(command)}}));
    EXPECT_EQ(got["schemeWithoutKey"], json({{"status", 403}, {"text", kInvalidKey}}));
    if (command.rfind("plugin:", 0) == 0) {
      ++framework;
    } else if (command != "tauri_nope_command") {
      program.insert(command);
    }
  }
  EXPECT_EQ(program.size(), 39u);
  EXPECT_EQ(framework, context::resolved_access_table().allowed.size() + 1);
}

// WebKit does not enforce frame-ancestors for our scheme: the shell refuses our page in the
// foreign page's frame, which keeps its first empty document (readable by its parent).
TEST_F(SecurityPage, ForeignPageCannotFrameTheAppPage) {
  const json framed = report("foreign")["seen"]["framed"];
  ASSERT_TRUE(framed.is_object()) << diagnostic();
  EXPECT_EQ(framed["logged"], "logged");
  EXPECT_EQ(framed["readable"], true) << "a page of another origin is in the frame";
  EXPECT_EQ(framed["url"], "about:blank");
  EXPECT_EQ(framed["text"], "");
  std::vector<json> refusals;
  for (const auto& e : run_->shell().log_entries()) {
    if (e.value("message", "") == kFrameRefused) refusals.push_back(e);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["level"], "warn");
  EXPECT_EQ(refusals[0]["area"], "external-url");
  EXPECT_EQ(refusals[0]["detail"], "app://localhost/index.html in " + run_->pages().origin() + "/foreign.html");
}

TEST_F(SecurityPage, ForeignPageDoesNotHearTheEventsOfThePageItReplaced) {
  ASSERT_EQ(report("watch"), json({{"ok", true}, {"value", nullptr}})) << diagnostic();
  EXPECT_EQ(report("foreign")["seen"]["watchedEvent"], "sent");
  EXPECT_EQ(run_->pages().report("foreign-caught"), std::nullopt);
}

TEST_F(SecurityPage, ForeignAttemptsChangedNothing) {
  auto begin = run_->mark("begin");
  ASSERT_TRUE(begin) << diagnostic();
  // No file written, removed or replaced (the roots file, the log, config.json, menu labels,
  // autostart, the AppImage), no program started.
  EXPECT_EQ(differences(*begin, *after_), "");
  EXPECT_FALSE(fs::exists(run_->tripwire())) << read_file(run_->tripwire());
  EXPECT_EQ(run_->feed().hits().size(), run_->feed_hits_at_begin().value_or(0)) << "the update feed was read";
  EXPECT_FALSE(run_->shell().wait_exit(std::chrono::milliseconds(0)).has_value()) << "the shell ended";
  for (const auto& e : run_->shell().log_entries()) EXPECT_NE(e.value("area", ""), "foreign") << e.dump();
}

TEST_F(SecurityPage, ScriptOfAnotherOriginIsBlockedByThePolicy) {
  const json r = report("csp");
  ASSERT_TRUE(r.is_object()) << diagnostic();
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["element"], "error");
  EXPECT_EQ(r["module"].get<std::string>().rfind("rejected: ", 0), 0u) << r["module"];
  std::set<std::string> blocked;
  for (const auto& v : r["violations"]) {
    if (v["directive"].get<std::string>().rfind("script-src", 0) == 0) blocked.insert(v["blocked"]);
  }
  const std::string origin = run_->pages().origin();
  EXPECT_TRUE(blocked.count(origin + "/x.js")) << r.dump();
  EXPECT_TRUE(blocked.count(origin + "/x.mjs")) << r.dump();
  // Blocked before any request left the page.
  for (const auto& req : run_->pages().requests()) {
    EXPECT_EQ(req.find("/x."), std::string::npos) << req;
  }
}

TEST_F(SecurityPage, EveryFileCommandRefusesEveryPathAttack) {
  const json answers = report("paths");
  ASSERT_TRUE(answers.is_array()) << diagnostic();
  ASSERT_EQ(answers.size(), run_->path_calls().size());
  size_t attacks = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const PathCall& call = run_->path_calls()[i];
    if (call.label == "allowed") continue;
    ++attacks;
    EXPECT_EQ(answers[i], json({{"ok", false}, {"error", std::string(kOutside)}}))
        << call.label << ": " << call.command << " " << call.args.dump();
  }
  EXPECT_EQ(attacks, run_->attack_count() * kFileCommands.size());
  // Byte for byte, link for link: nothing outside the root moved.
  EXPECT_EQ(differences(run_->outside_at_start(), run_->outside_now()), "");
  EXPECT_EQ(read_file(run_->home() / "outside" / "secret.txt"), "outside the root");
}

TEST_F(SecurityPage, AllowedPathsStillWork) {
  const json answers = report("paths");
  ASSERT_TRUE(answers.is_array()) << diagnostic();
  json allowed = json::array();
  for (size_t i = 0; i < answers.size() && i < run_->path_calls().size(); ++i) {
    if (run_->path_calls()[i].label == "allowed") allowed.push_back(answers[i]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(run_->root().c_str(), &st), 0);
  const std::string identity = "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  json inside = json::array();
  for (unsigned char c : std::string("inside the root")) inside.push_back(c);
  const json ok_null = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(allowed, json::array({
                         {{"ok", true}, {"value", "file"}},
                         {{"ok", true}, {"value", inside}},
                         {{"ok", true}, {"value", inside}},  // relative to the shell's working folder
                         ok_null,
                         {{"ok", true}, {"value", "directory"}},
                         ok_null,
                         {{"ok", true}, {"value", {111, 107}}},
                         {{"ok", true}, {"value", json::array({{{"name", "deeper"}, {"kind", "directory"}},
                                                              {{"name", "written.txt"}, {"kind", "file"}}})}},
                         ok_null,
                         {{"ok", true}, {"value", identity}},
                         ok_null,
                         {{"ok", true}, {"value", "missing"}},
                     }));
}

TEST_F(SecurityPage, TamperedUpdateIsRefusedAndTheAppImageIsUntouched) {
  const json r = report("update");
  ASSERT_TRUE(r.is_object()) << diagnostic();
  const json& check = r["tamperedCheck"];
  ASSERT_EQ(check["ok"], true) << check;
  EXPECT_EQ(check["value"]["updateId"], "desktop-update-1");
  EXPECT_EQ(check["value"]["version"], "0.14.0");
  EXPECT_EQ(r["tamperedInstall"], json({{"ok", false}, {"error", kSignatureMismatch}}));
  EXPECT_EQ(r["tamperedAgain"], json({{"ok", false}, {"error", "Desktop update session was not found."}}));

  // The whole package came in before it was refused: the signature is what stopped it.
  const auto hits = run_->feed().hits();
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "/tampered.AppImage"), 1) << r.dump();
  std::vector<std::string> events;
  for (const auto& p : r["progress"]) {
    if (p["updateId"] == "desktop-update-1" && p["event"] != "Progress") events.push_back(p["event"]);
  }
  EXPECT_EQ(events, std::vector<std::string>({"Started", "Finished"}));

  auto before = run_->mark("before-tampered-install");
  auto after = run_->mark("after-tampered-install");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(differences(*before, *after), "");  // no new inode, no leftover beside it
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->at("Vantor.AppImage").data, kOriginalAppImage);
  EXPECT_FALSE(fs::exists(run_->tripwire())) << read_file(run_->tripwire());
  bool failure_logged = false;
  for (const auto& e : run_->shell().log_entries()) {
    failure_logged = failure_logged || (e.value("message", "") == "Desktop update install failed desktop-update-1" &&
                                        e.value("detail", "") == kSignatureMismatch);
  }
  EXPECT_TRUE(failure_logged);
}

TEST_F(SecurityPage, SignedUpdateFromTheSameFeedIsInstalled) {
  const json r = report("update");
  ASSERT_TRUE(r.is_object()) << diagnostic();
  EXPECT_EQ(r["signedCheck"]["value"]["updateId"], "desktop-update-2") << r.dump();
  EXPECT_EQ(r["signedInstall"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_file(run_->appimage()), kSignedUpdate);
  EXPECT_EQ(r["pendingCheck"]["value"]["updateId"], "desktop-update-3");
}

}  // namespace
}  // namespace vantor::test
