/*
 * Tests folder watching at two levels. The lower level, DebouncedWatcher, is driven directly
 * through callbacks and through WatcherHooks that hold its reads or replace inotify_add_watch.
 * Those tests cover settling, overflow recovery, refused watches, descriptor use, memory on deep
 * trees and a random property test checked against snapshots of the tree. The upper level is
 * start_folder_watcher together with classify_folder_path. WatcherTest drives it: its Recorder
 * collects emitted events, and changes_until_marker waits for a marker file written last instead
 * of sleeping a fixed time. Log output is checked by reading the diagnostics file under a
 * redirected XDG_DATA_HOME.
 */
#include "src/folders/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/fd.hpp"
#include "src/folders/folder_files.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A name with the 36-character layout that classify_folder_path takes as an object id. Tests
// compare against it exactly as given.
constexpr const char* kUuid = "0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2b3";

// What the watchers emitted, shared with their threads. Payloads are written out by
// whoever takes them, not on the watcher's thread, whose time the bursts measure.
struct Recorder {
  // Guards events, which watcher threads append to through add() while the test thread drains it
  // through take().
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  void add(const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(name, payload);
  }
  // Name and compact payload of each, oldest first.
  std::vector<std::pair<std::string, std::string>> take() {
    // Swaps the list out under the lock and dumps the JSON only after the lock is released, so a
    // watcher thread calling add() waits for the swap alone.
    std::vector<std::pair<std::string, Json>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(events);
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(taken.size());
    for (auto& [name, payload] : taken) out.emplace_back(std::move(name), payload.dump());
    return out;
  }
};

// Builds the exact compact payload expected for one change through the same to_json the code under
// test uses, so tests compare plain strings. A null object_id or relative_path leaves that member
// null.
std::string change(const std::string& kind, const std::string& action, const char* object_id,
                   const char* relative_path, const std::string& ws = "ws1") {
  FolderSyncChange c{ws, kind, action, std::nullopt, std::nullopt};
  if (object_id) c.object_id = object_id;
  if (relative_path) c.relative_path = relative_path;
  return to_json(c).dump();
}

class WatcherTest : public ::testing::Test {
 protected:
  // base is canonical because the watcher reports resolved paths, which the checks compare as text
  // with paths built here. HOME and XDG_DATA_HOME point into the temp dir, so the diagnostics log
  // lands where log_entries reads it. The workspace root is the only allowed root.
  WatcherTest()
      : base(fs::canonical(tmp.path())),
        root(base / "ws"),
        home_env("HOME", (base / "home").string()),
        data_env("XDG_DATA_HOME", (base / "data").string()),
        recorder(std::make_shared<Recorder>()) {
    fs::create_directories(root / "objects");
    fs::create_directories(root / "markdown");
    fs::create_directories(base / "home");
    roots.roots = {root};
  }
  // Destroys every running watcher while holding watchers.mutex, in the destructor body and
  // therefore before any member, the temp dir included, is torn down.
  ~WatcherTest() override {
    std::lock_guard lock(watchers.mutex);
    watchers.watchers.clear();
  }
  // Captures the recorder by shared_ptr, so a watcher thread that emits late still reaches a live
  // Recorder.
  FolderEventEmitter emitter() {
    return [r = recorder](const std::string& name, const Json& payload) { r->add(name, payload); };
  }
  // Remembers the folder so that later markers are written where this watcher looks. A failed
  // start records a fatal failure and returns from this helper only; the calling test goes on.
  void start(const std::string& ws = "ws1", std::optional<fs::path> folder = std::nullopt) {
    marker_root_ = folder ? *folder : root;
    auto started = start_folder_watcher(emitter(), ws, marker_root_.string(), watchers, roots);
    ASSERT_TRUE(started.ok()) << started.error();
  }
  // For when no watcher runs to report a marker: long enough for a
  // notification to settle and be delivered on an idle machine.
  std::vector<std::string> changes_after_the_settle_time() {
    // The longest a change can take: the settle timeout, three ticks for the check that finds it
    // due, and 200 ms for delivery.
    std::this_thread::sleep_for(kFolderWatchTimeout + 3 * kFolderWatchTick + 200ms);
    std::vector<std::string> out;
    for (auto& [name, payload] : recorder->take()) {
      EXPECT_EQ(name, "vantor-folder-sync-change");
      out.push_back(payload);
    }
    return out;
  }
  // What was reported before a marker file written after everything else:
  // nothing touched earlier settles later, so no fixed wait is needed.
  // With several workspaces watching the folder, each one's marker is awaited.
  std::vector<std::string> changes_until_marker(const std::vector<std::string>& workspaces = {"ws1"}) {
    // A fresh name on each call, so an earlier marker's report cannot satisfy a later wait. It is
    // written under objects with a .json name, so it is reported as an object upsert, the payload
    // awaited below.
    const std::string name = "~marker" + std::to_string(markers_++) + ".json";
    write_file(marker_root_ / "objects" / name, "");
    std::set<std::string> markers;
    // One awaited payload per workspace, because each watcher of this folder reports the same
    // file.
    for (const auto& ws : workspaces) markers.insert(change("object", "upsert", nullptr, name.c_str(), ws));
    std::vector<std::string> out;
    // 60 s is only a ceiling for slow machines; a healthy run returns as soon as every marker has
    // arrived.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& [event, payload] : recorder->take()) {
        EXPECT_EQ(event, "vantor-folder-sync-change") << payload;
        // A payload equal to a marker still awaited is consumed and not returned. Anything else,
        // including a second copy of a marker already seen, is passed on to the caller.
        if (markers.erase(payload) == 0) out.push_back(std::move(payload));
      }
      if (markers.empty()) return out;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the marker " << name << " was never reported";
    return out;
  }
  // Reads the whole log on each call and skips lines that are not JSON, since parsing with
  // exceptions off yields a discarded value. Entries are returned when their message matches
  // exactly.
  std::vector<Json> log_entries(const std::string& message) {
    std::vector<Json> out;
    std::ifstream in(base / "data" / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("message", "") == message) out.push_back(entry);
    }
    return out;
  }

  // Declared first because the constructor's initialisers read tmp.path() and members are built in
  // declaration order; moving it down would read a TempDir not yet built.
  TempDir tmp;
  fs::path base, root;
  ScopedEnv home_env, data_env;
  std::shared_ptr<Recorder> recorder;
  AllowedFolderRootsState roots;
  FolderWatcherState watchers;
  // Counter that makes each marker name unique within a test.
  int markers_ = 0;
  fs::path marker_root_;  // the folder last watched
};

using Strings = std::vector<std::string>;

// The ctx has no emitter because classify_folder_path only maps a path. Only object-types.json at
// the root and files under objects and markdown count, and names are case-sensitive. An object id
// is set only for a file directly in objects whose stem is 36 hex digits and dashes; a nested
// file, a 37-character stem or a "g" gives a null id. Hidden names, temporaries and paths merely
// sharing the "/w" prefix give nothing.
TEST(FolderSyncClassification, FollowsTheWorkspaceFolderLayout) {
  const FolderWatchContext ctx{"ws", "/w", nullptr};
  const std::string id = kUuid;
  struct Case {
    std::string path;
    std::string want;  // compact payload, empty for none
  } cases[] = {
      {"/w/object-types.json", change("objectTypes", "upsert", nullptr, nullptr, "ws")},
      {"/w/objects/" + id + ".json", change("object", "upsert", kUuid, (id + ".json").c_str(), "ws")},
      {"/w/objects/0F8E2A4C-1B3D-4E5F-9A7B-C6D8E0F1A2B3.json",
       change("object", "upsert", "0F8E2A4C-1B3D-4E5F-9A7B-C6D8E0F1A2B3",
              "0F8E2A4C-1B3D-4E5F-9A7B-C6D8E0F1A2B3.json", "ws")},
      {"/w/objects/------------------------------------.json",
       change("object", "upsert", "------------------------------------",
              "------------------------------------.json", "ws")},
      {"/w/objects/Notes/" + id + ".json",
       change("object", "upsert", nullptr, ("Notes/" + id + ".json").c_str(), "ws")},
      {"/w/objects/0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2bg.json",
       change("object", "upsert", nullptr, "0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2bg.json", "ws")},
      {"/w/objects/" + id + "0.json", change("object", "upsert", nullptr, (id + "0.json").c_str(), "ws")},
      {"/w/objects/Notes/Plan.json", change("object", "upsert", nullptr, "Notes/Plan.json", "ws")},
      {"/w/markdown/Daily/2024-01-01.md", change("markdown", "upsert", nullptr, "Daily/2024-01-01.md", "ws")},
      {"/w/objects/.manifest.json", ""},
      {"/w/objects/Notes/.manifest.json", ""},
      {"/w/objects/notes.txt", ""},
      {"/w/objects/Plan.json.1700000000000.0.tmp", ""},
      {"/w/Objects/Plan.json", ""},
      {"/w/markdown/Daily/Note.MD", ""},
      {"/w/markdown/Note.txt", ""},
      {"/w/objects", ""},
      {"/w/objects/empty", ""},
      {"/w/sub/object-types.json", ""},
      {"/w/other.json", ""},
      {"/w", ""},
      {"/elsewhere/objects/a.json", ""},
      {"/wx/objects/a.json", ""},
  };
  for (const auto& c : cases) {
    auto got = classify_folder_path(ctx, c.path, "upsert");
    EXPECT_EQ(got ? to_json(*got).dump() : "", c.want) << c.path;
  }
}

// What the page receives for a change, written out in full.
TEST(FolderSyncClassification, APayloadHoldsItsFiveMembersInOrder) {
  // Json is ordered_json, so members come out in the order they were set. The third row shows
  // quote and backslash escaped in the dump while non-ASCII text passes through.
  const struct {
    FolderSyncChange change;
    std::string payload;
  } cases[] = {
      {{"ws1", "object", "upsert", kUuid, std::string(kUuid) + ".json"},
       std::string(R"({"workspaceId":"ws1","kind":"object","action":"upsert","objectId":")") + kUuid +
           R"(","relativePath":")" + kUuid + R"(.json"})"},
      {{"ws1", "objectTypes", "remove", std::nullopt, std::nullopt},
       R"({"workspaceId":"ws1","kind":"objectTypes","action":"remove","objectId":null,"relativePath":null})"},
      {{"w\"s", "markdown", "upsert", std::nullopt, "D\u00EDa/a\\b \u00F1.md"},
       "{\"workspaceId\":\"w\\\"s\",\"kind\":\"markdown\",\"action\":\"upsert\",\"objectId\":null,"
       "\"relativePath\":\"D\u00EDa/a\\\\b \u00F1.md\"}"},
  };
  for (const auto& c : cases) {
    const Json payload = to_json(c.change);
    EXPECT_EQ(payload.dump(), c.payload);
    EXPECT_EQ(payload.size(), 5u);
    EXPECT_EQ(payload.at("kind"), c.change.kind);  // found by name as well
    EXPECT_EQ(payload.at("relativePath").is_null(), !c.change.relative_path);
  }
}

// Creation, modification, rename, removal and the access kinds that can follow a write map to an
// action. Opens, reads, executes and the catch-all kinds map to none, so they never produce a
// change.
TEST(FolderSyncClassification, MapsEventKindsToActions) {
  using K = FsEventKind;
  const std::pair<K, const char*> cases[] = {
      {K::Create, "upsert"},         {K::Modify, "upsert"},         {K::Rename, "upsert"},
      {K::AccessAny, "upsert"},      {K::AccessCloseAny, "upsert"}, {K::AccessCloseWrite, "upsert"},
      {K::Remove, "remove"},         {K::AccessOpen, nullptr},      {K::AccessRead, nullptr},
      {K::AccessCloseRead, nullptr}, {K::AccessCloseExecute, nullptr}, {K::AccessCloseOther, nullptr},
      {K::AccessOther, nullptr},     {K::Any, nullptr},             {K::Other, nullptr},
  };
  for (const auto& [kind, want] : cases) {
    auto got = folder_sync_action(kind);
    EXPECT_EQ(got.value_or("none"), want ? want : "none") << static_cast<int>(kind);
  }
}

// Splits on "/" and keeps ".." and a leading "/" as components of their own. A name with an
// invalid byte is repaired rather than rejected.
TEST(FolderSyncClassification, RelativePathComponents) {
  EXPECT_EQ(relative_path_components("objects/Notes/a.json"), (Strings{"objects", "Notes", "a.json"}));
  EXPECT_EQ(relative_path_components("a/../b"), (Strings{"a", "..", "b"}));
  EXPECT_EQ(relative_path_components("/x"), (Strings{"/", "x"}));
  EXPECT_EQ(relative_path_components("bad\xFF"), (Strings{"bad\xEF\xBF\xBD"}));
}

// Each distinct action and path is reported once, at the place of its first event. That gives a's
// upsert from its create, then b's remove, then a's remove. The read on b, the repeats and the
// rename from a temporary add nothing new. Each reported change writes one info log entry.
TEST_F(WatcherTest, ABatchReportsEachChangeOnceInTheOrderOfItsFirstEvent) {
  FolderWatchContext ctx{"ws1", root, emitter()};
  const fs::path a = root / "objects" / "a.json", b = root / "markdown" / "b.md";
  handle_folder_watch_events(
      ctx, {{{FsEventKind::Create, {a}},
             {FsEventKind::AccessRead, {b}},
             {FsEventKind::Modify, {a}},
             {FsEventKind::Remove, {b}},
             {FsEventKind::AccessCloseWrite, {a}},
             {FsEventKind::Remove, {a}},
             {FsEventKind::Rename, {root / "objects" / "x.json.1.0.tmp", a}},
             {FsEventKind::Remove, {b}}},
            {}});
  Strings got;
  for (auto& [name, payload] : recorder->take()) got.push_back(payload);
  EXPECT_EQ(got, (Strings{change("object", "upsert", nullptr, "a.json"),
                          change("markdown", "remove", nullptr, "b.md"),
                          change("object", "remove", nullptr, "a.json")}));
  auto logged = log_entries("Folder watcher event for workspace ws1");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["area"], "watcher");
  EXPECT_EQ(logged[0]["detail"], "action=upsert kind=object path=" + a.string() +
                                     " object_id=- relative_path=a.json");
}

// The batch holds no events, only two errors. Each error becomes one sync-error event carrying the
// workspace and the folder, in order, and one error-level log entry.
TEST_F(WatcherTest, ErrorsAreLoggedAndEmittedWithTheFolder) {
  FolderWatchContext ctx{"ws1", root, emitter()};
  handle_folder_watch_events(ctx, {{}, {"first failure", "second failure"}});
  auto got = recorder->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "vantor-folder-sync-error");
  EXPECT_EQ(got[0].second, Json({{"workspaceId", "ws1"}, {"error", "first failure"},
                                 {"folderPath", root.string()}}).dump());
  EXPECT_EQ(got[1].second, Json({{"workspaceId", "ws1"}, {"error", "second failure"},
                                 {"folderPath", root.string()}}).dump());
  auto logged = log_entries("Native watcher error for workspace ws1");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["level"], "error");
  EXPECT_EQ(logged[1]["detail"], "second failure");
}

// The final name is reported relative to objects, with a null id because it is nested. The write's
// temporary never shows up.
TEST_F(WatcherTest, AtomicWriteInASubfolderGivesOneChangeAndNoneForItsTemporaryFile) {
  fs::create_directories(root / "objects" / "Notes");
  write_file(root / "objects" / "Notes" / "Plan.json", "old");
  start();
  ASSERT_TRUE(folder_files::write_file_bytes(roots, (root / "objects" / "Notes" / "Plan.json").string(),
                                             {'{', '}'}).ok());
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "Notes/Plan.json")}));
  ASSERT_EQ(log_entries("Starting folder watcher for workspace ws1").size(), 1u);
  EXPECT_EQ(log_entries("Starting folder watcher for workspace ws1")[0]["detail"], root.string());
}

// Five rewrites collapse into one upsert. The file sits directly in objects under an id-shaped
// name, so the change carries the id.
TEST_F(WatcherTest, CreateModifyDeleteAndRenameAreReportedOnceEachAfterSettling) {
  write_file(root / "object-types.json", "[]");
  write_file(root / "objects" / "a.json", "a");
  fs::create_directories(root / "markdown" / "Daily");
  write_file(root / "markdown" / "Daily" / "today.md", "# x");
  start();

  const std::string id_file = std::string(kUuid) + ".json";
  for (int i = 0; i < 5; ++i) write_file(root / "objects" / id_file, std::to_string(i));
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", kUuid, id_file.c_str())}));

  write_file(root / "object-types.json", "[1]");
  EXPECT_EQ(changes_until_marker(), (Strings{change("objectTypes", "upsert", nullptr, nullptr)}));

  fs::remove(root / "markdown" / "Daily" / "today.md");
  EXPECT_EQ(changes_until_marker(), (Strings{change("markdown", "remove", nullptr, "Daily/today.md")}));

  // A plain rename within the folder reports both names as upsert.
  fs::rename(root / "objects" / "a.json", root / "objects" / "b.json");
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "a.json"),
                                        change("object", "upsert", nullptr, "b.json")}));
}

// Every write below falls outside the layout the classifier accepts, so only the marker arrives
// and the list is empty.
TEST_F(WatcherTest, FilesOutsideTheLayoutAreNotReported) {
  fs::create_directories(root / "sub");
  start();
  write_file(root / "objects" / ".manifest.json", "{}");
  write_file(root / "objects" / "notes.txt", "");
  fs::create_directories(root / "Objects");
  write_file(root / "Objects" / "a.json", "");
  write_file(root / "markdown" / "Note.MD", "");
  fs::create_directories(root / "objects" / "empty");
  write_file(root / "sub" / "object-types.json", "");
  write_file(root / "readme.json", "");
  EXPECT_EQ(changes_until_marker(), Strings{});
}

// New and Deep are made and the file written before a watch could be added on them, so the file
// must be found when the new folders are walked. The later writes then come through those folders'
// own watches.
TEST_F(WatcherTest, NewSubfoldersAreWatchedIncludingWhatWasWrittenAtOnce) {
  start();
  fs::create_directories(root / "objects" / "New" / "Deep");
  write_file(root / "objects" / "New" / "Deep" / "x.json", "1");
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "New/Deep/x.json")}));
  write_file(root / "objects" / "New" / "Deep" / "x.json", "2");
  write_file(root / "objects" / "New" / "y.json", "2");
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "New/Deep/x.json"),
                                        change("object", "upsert", nullptr, "New/y.json")}));
}

// Moving a folder in reports the files already inside it. Moving it out reports them removed and
// drops its watches, so the write made afterwards is not seen.
TEST_F(WatcherTest, FoldersMovedInAndOutReportTheirFiles) {
  fs::create_directories(base / "incoming" / "Sub");
  write_file(base / "incoming" / "Sub" / "m.md", "");
  start();
  fs::rename(base / "incoming", root / "markdown" / "Moved");
  EXPECT_EQ(changes_until_marker(), (Strings{change("markdown", "upsert", nullptr, "Moved/Sub/m.md")}));
  fs::rename(root / "markdown" / "Moved", base / "gone");
  EXPECT_EQ(changes_until_marker(), (Strings{change("markdown", "remove", nullptr, "Moved/Sub/m.md")}));
  write_file(base / "gone" / "Sub" / "after.md", "");
  EXPECT_EQ(changes_until_marker(), Strings{}) << "a folder moved out is no longer watched";
}

// The order in which the two removals are reported is not fixed, so the results are sorted before
// they are compared.
TEST_F(WatcherTest, RemovingAFolderReportsTheFilesInIt) {
  fs::create_directories(root / "objects" / "Notes");
  write_file(root / "objects" / "Notes" / "a.json", "");
  write_file(root / "objects" / "Notes" / "b.json", "");
  start();
  fs::remove_all(root / "objects" / "Notes");
  auto got = changes_until_marker();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{change("object", "remove", nullptr, "Notes/a.json"),
                          change("object", "remove", nullptr, "Notes/b.json")}));
}

// brief.json comes and goes within one settle time and yields nothing. back.json ends present, so
// its three steps give one upsert.
TEST_F(WatcherTest, AFileCreatedAndRemovedWithinTheSettleTimeIsNotReported) {
  start();
  write_file(root / "objects" / "brief.json", "");
  fs::remove(root / "objects" / "brief.json");
  write_file(root / "objects" / "back.json", "");
  fs::remove(root / "objects" / "back.json");
  write_file(root / "objects" / "back.json", "again");
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "back.json")}));
}

// The 20,000 flushed writes give a long stream of modify notifications on one file, and all of
// them fold into one change.
TEST_F(WatcherTest, ABurstOnOneFileStaysOneChange) {
  write_file(root / "objects" / "big.json", "");
  start();
  {
    std::ofstream out(root / "objects" / "big.json", std::ios::binary);
    for (int i = 0; i < 20000; ++i) {
      out << "chunk " << i << '\n';
      out.flush();
    }
  }
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "big.json")}));
}

// Stopping must not wait out the settle time of the pending file. Afterwards nothing is reported
// and the map is empty. Stopping a workspace that was never started succeeds and is still logged.
TEST_F(WatcherTest, StoppingIsPromptAndEndsReporting) {
  start();
  write_file(root / "objects" / "pending.json", "");
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_folder_watcher("ws1", watchers).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, kFolderWatchTimeout) << "stopping waited for the settle";
  write_file(root / "objects" / "after.json", "");
  EXPECT_EQ(changes_after_the_settle_time(), Strings{});
  EXPECT_TRUE(watchers.watchers.empty());
  EXPECT_TRUE(stop_folder_watcher("never-started", watchers).ok());
  EXPECT_EQ(log_entries("Stopping folder watcher for workspace never-started").size(), 1u);
}

// Starting ws1 a second time must replace its watcher. A second live ws1 watcher would report the
// marker twice, and the extra copy would reach got and fail the comparison.
TEST_F(WatcherTest, StartingAgainReplacesTheWatcherAndWorkspacesAreIndependent) {
  start("ws1");
  start("ws1");
  start("ws2");
  write_file(root / "object-types.json", "");
  auto got = changes_until_marker({"ws1", "ws2"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{change("objectTypes", "upsert", nullptr, nullptr, "ws1"),
                          change("objectTypes", "upsert", nullptr, nullptr, "ws2")}));
}

// The refused start at a plain file must leave the first ws1 watcher in place, which the later
// change proves by being reported.
TEST_F(WatcherTest, AFailedStartLeavesTheEarlierWatcherRunning) {
  start();
  write_file(base / "file", "");
  auto refused = start_folder_watcher(emitter(), "ws1", (base / "file").string(), watchers, roots);
  EXPECT_EQ(refused.error(), kWatcherNotADirectory);
  auto failed = log_entries("Failed to start folder watcher for workspace ws1");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["detail"], kWatcherNotADirectory);

  write_file(root / "object-types.json", "");
  EXPECT_EQ(changes_until_marker(), (Strings{change("objectTypes", "upsert", nullptr, nullptr)}));
}

// After migration, only folders under the allowed roots may be watched. Home is refused as too
// broad rather than as outside the roots, so the breadth check comes first.
TEST_F(WatcherTest, StartingOutsideTheRootsAfterMigrationIsRefused) {
  fs::create_directories(base / "other");
  roots.migrated = true;
  auto refused = start_folder_watcher(emitter(), "ws9", (base / "other").string(), watchers, roots);
  EXPECT_EQ(refused.error(), kPickerOnly);
  auto logged = log_entries("Refused folder watcher for workspace ws9");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["detail"], kPickerOnly);
  EXPECT_TRUE(watchers.watchers.empty());

  EXPECT_EQ(start_folder_watcher(emitter(), "ws9", (base / "home").string(), watchers, roots).error(),
            kTooBroad);
}

// With no roots recorded, the first start adopts the folder resolved through the symlink as the
// only root and writes it to the roots file. Changes then arrive under the real path.
TEST_F(WatcherTest, AFirstRunStartAuthorisesTheCanonicalFolder) {
  fs::create_directories(base / "other" / "objects");
  fs::create_directory_symlink(base / "other", base / "other-link");
  roots.roots.clear();
  roots.roots_file = base / "data" / "allowed-folder-roots.json";
  start("ws1", base / "other-link");
  EXPECT_EQ(roots.roots, std::vector<fs::path>{base / "other"});
  EXPECT_TRUE(fs::exists(*roots.roots_file));
  auto resolved = log_entries("Resolved watcher path for workspace ws1");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["detail"],
            "raw=" + (base / "other-link").string() + " canonical=" + (base / "other").string());
  write_file(base / "other" / "objects" / "x.json", "");
  EXPECT_EQ(changes_until_marker(), (Strings{change("object", "upsert", nullptr, "x.json")}));
}

// Each change counted: none missing, none twice, none unexpected.
void expect_each_once(const Strings& got, const Strings& want) {
  // Every wanted payload starts at zero, so any payload not in the map is unexpected. A count
  // reaching 2 marks a duplicate once, however many more copies follow.
  std::map<std::string, int> count;
  for (const auto& w : want) count[w] = 0;
  Strings unexpected, twice, missing;
  for (const auto& g : got) {
    auto it = count.find(g);
    if (it == count.end()) {
      unexpected.push_back(g);
    } else if (++it->second == 2) {
      twice.push_back(g);
    }
  }
  for (const auto& [w, n] : count) {
    if (n == 0) missing.push_back(w);
  }
  // Only the first entry of each failing kind is shown, so a failure with thousands of entries
  // stays readable.
  const auto first = [](const Strings& v) { return v.empty() ? "" : " first: " + v[0]; };
  EXPECT_TRUE(missing.empty()) << missing.size() << " changes missing," << first(missing);
  EXPECT_TRUE(twice.empty()) << twice.size() << " changes reported more than once," << first(twice);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected changes," << first(unexpected);
}

// The inode of every inotify watch this process holds, as the kernel reports them.
std::set<ino_t> watched_inodes() {
  // Each fdinfo file of an inotify descriptor has one line per watch, with its wd and inode in
  // hex. Lines from other descriptors do not match the pattern and are skipped.
  std::set<ino_t> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      unsigned wd = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%x ino:%lx", &wd, &ino) == 2) out.insert(ino);
    }
  }
  return out;
}

ino_t inode_of(const fs::path& p) {
  // lstat, so a symlink yields its own inode and not its target's.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A folder made in A, then A renamed away and a link to outside put in its
// place, again and again faster than a tick: what is made in A is watched where
// A went, and nothing behind the link is watched or reported.
TEST_F(WatcherTest, AFolderSwappedForALinkToOutsideIsNeverFollowed) {
  // Each round puts the real folder back at A (for i > 0), makes Bi in it, renames it away to Mi
  // and puts a link to outside at A's name. All rounds run faster than one tick. At the end real
  // is M9, holding B0 to B9.
  constexpr int kSwaps = 10;
  const fs::path outside = base / "outside", a = root / "objects" / "A";
  for (int i = 0; i < kSwaps; ++i) {
    fs::create_directories(outside / ("B" + std::to_string(i)) / "Deep");
    write_file(outside / ("B" + std::to_string(i)) / "outside-secret.json", "");
    write_file(outside / ("B" + std::to_string(i)) / "Deep" / "outside-secret.json", "");
  }
  write_file(outside / "outside-secret.json", "");
  fs::create_directories(a);
  write_file(a / "kept.json", "");
  start();
  fs::path real = a;  // where the real folder is
  for (int i = 0; i < kSwaps; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) {
      fs::remove(a);
      fs::rename(real, a);
    }
    fs::create_directory(a / ("B" + n));
    real = root / "objects" / ("M" + n);
    fs::rename(a, real);
    fs::create_directory_symlink(outside, a);
  }
  for (const auto& payload : changes_until_marker()) {
    EXPECT_EQ(payload.find("outside-secret"), std::string::npos) << payload;
  }

  // No folder behind the link, at any depth, may hold a watch.
  const auto watched = watched_inodes();
  EXPECT_EQ(watched.count(inode_of(outside)), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    if (entry.is_directory()) {
      EXPECT_EQ(watched.count(inode_of(entry.path())), 0u) << entry.path();
    }
  }
  const std::string moved = real.filename().string();
  Strings want{change("object", "upsert", nullptr, (moved + "/later.json").c_str())};
  for (int i = 0; i < kSwaps; ++i) {
    const std::string sub = "B" + std::to_string(i);
    // Each Bi was made while its parent sat at A and then moved with it, so its watch must have
    // followed it to real.
    EXPECT_EQ(watched.count(inode_of(real / sub)), 1u) << sub << " is not watched where it went";
    write_file(real / sub / "later.json", "");
    want.push_back(change("object", "upsert", nullptr, (moved + "/" + sub + "/later.json").c_str()));
  }
  write_file(real / "later.json", "");
  // This write goes through the link into outside, and it must not appear among the reported
  // changes.
  write_file(a / "B0" / "outside-secret.json", "changed behind the link");
  expect_each_once(changes_until_marker(), want);
}

TEST_F(WatcherTest, SequencesWithinTheSettleTimeReportEveryPathTheyChanged) {
  // Each case acts in its own folder under objects. Its setup is drained by a marker wait first,
  // and its actions finish within one settle time.
  struct Case {
    const char* name;
    Strings before;  // files below the case's folder
    std::function<void(const fs::path& dir, const fs::path& outside)> act;
    // The net change each path should show once the case's actions have settled.
    std::vector<std::pair<const char*, const char*>> want;  // action, path below the case's folder
    // Set where a folder rename reports files under both names; the order within each group is not
    // fixed.
    bool removes_then_upserts = false;  // order only between the two groups
  };
  const auto put = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
  };
  const Case cases[] = {
      {"backup then rewrite", {"note.json"},
       [&](const fs::path& d, const fs::path&) {
         // The backup name does not end in .json and is never classified, so only note.json's net
         // upsert remains.
         fs::rename(d / "note.json", d / "note.json~");
         put(d / "note.json", "v2");
         fs::remove(d / "note.json~");
       },
       {{"upsert", "note.json"}}},
      {"rename chain", {"a.json"},
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "a.json", d / "b.json");
         fs::rename(d / "b.json", d / "c.json");
       },
       {{"remove", "a.json"}, {"upsert", "c.json"}}},
      {"new file renamed over an existing one, then removed", {"x.json"},
       [&](const fs::path& d, const fs::path&) {
         // The temporary's name is not classified. x.json existed before and is gone at the end,
         // so only its removal is reported.
         put(d / "x.json.1.0.tmp", "new");
         fs::rename(d / "x.json.1.0.tmp", d / "x.json");
         fs::remove(d / "x.json");
       },
       {{"remove", "x.json"}}},
      {"temporary renamed over", {"x.json"},
       [&](const fs::path& d, const fs::path&) {
         put(d / "x.json.1.0.tmp", "new");
         fs::rename(d / "x.json.1.0.tmp", d / "x.json");
       },
       {{"upsert", "x.json"}}},
      {"delete then recreate", {"x.json"},
       [&](const fs::path& d, const fs::path&) {
         fs::remove(d / "x.json");
         put(d / "x.json", "again");
       },
       {{"upsert", "x.json"}}},
      {"create then delete", {},
       [&](const fs::path& d, const fs::path&) {
         put(d / "brief.json", "");
         fs::remove(d / "brief.json");
       },
       {}},
      {"renamed away, then the old name written again", {"a.json"},
       [&](const fs::path& d, const fs::path&) {
         // The rename's two ends and the later write at the old name must still end as upserts of
         // both names.
         fs::rename(d / "a.json", d / "b.json");
         put(d / "a.json", "new");
       },
       {{"upsert", "a.json"}, {"upsert", "b.json"}}},
      {"folder renamed inside", {"A/x.json", "A/B/y.json"},
       [](const fs::path& d, const fs::path&) { fs::rename(d / "A", d / "C"); },
       {{"remove", "A/x.json"}, {"remove", "A/B/y.json"}, {"upsert", "C/x.json"}, {"upsert", "C/B/y.json"}},
       true},
      {"folder renamed twice", {"A/x.json"},
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "A", d / "B");
         fs::rename(d / "B", d / "C");
       },
       {{"remove", "A/x.json"}, {"upsert", "C/x.json"}}},
      {"folder moved out", {"A/x.json", "A/B/y.json"},
       [](const fs::path& d, const fs::path& out) { fs::rename(d / "A", out / "A"); },
       {{"remove", "A/x.json"}, {"remove", "A/B/y.json"}}, true},
      {"folder renamed, then a file in it written", {"A/x.json"},
       [&](const fs::path& d, const fs::path&) {
         fs::rename(d / "A", d / "C");
         put(d / "C" / "x.json", "changed");
       },
       {{"remove", "A/x.json"}, {"upsert", "C/x.json"}}},
      {"folder moved out and another moved in at its name", {"A/x.json"},
       [&](const fs::path& d, const fs::path& out) {
         // A different folder arrives at A's name, so A/x.json is reported removed and A/z.json
         // added.
         put(out / "P" / "z.json", "");
         fs::rename(d / "A", out / "A");
         fs::rename(out / "P", d / "A");
       },
       {{"remove", "A/x.json"}, {"upsert", "A/z.json"}}},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "case" + std::to_string(n++);
    const fs::path dir = root / "objects" / folder, outside = base / "outside" / folder;
    fs::create_directories(dir);
    fs::create_directories(outside);
    for (const auto& f : c.before) put(dir / f, "v1");
    // Drains what the setup caused, so it is not counted toward this case.
    changes_until_marker();
    c.act(dir, outside);
    Strings got = changes_until_marker(), want;
    for (const auto& [action, rel] : c.want) {
      want.push_back(change("object", action, nullptr, (folder + "/" + rel).c_str()));
    }
    if (c.removes_then_upserts) {
      const auto upsert = [](const std::string& p) { return p.find("\"upsert\"") != std::string::npos; };
      // All non-upserts must come before every upsert. After that check both lists are sorted,
      // because order within each group is free.
      EXPECT_TRUE(std::is_partitioned(got.begin(), got.end(), [&](const auto& p) { return !upsert(p); }))
          << c.name;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// A checkout switching branches: files rewritten in place, through a
// temporary, removed, moved, created, and folders removed and renamed.
TEST_F(WatcherTest, ABranchSwitchOfAThousandFilesReportsEachChangeOnce) {
  // Every file is reported with the "repo/" prefix, relative to objects, and without an id because
  // it is nested.
  const fs::path repo = root / "objects" / "repo";
  const auto rel = [](const std::string& p) { return "repo/" + p; };
  // Ten folders d0 to d9 hold the thousand files, one in ten each.
  const auto name = [](int i) { return "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".json"; };
  for (int i = 0; i < 1000; ++i) {
    fs::create_directories((repo / name(i)).parent_path());
    write_file(repo / name(i), "old " + std::to_string(i));
  }
  fs::create_directories(repo / "gone");
  fs::create_directories(repo / "old-name");
  // Watched already: a rename into a folder not yet watched is a move in.
  fs::create_directories(repo / "new");
  for (int i = 0; i < 50; ++i) {
    write_file(repo / "gone" / (std::to_string(i) + ".json"), "");
    write_file(repo / "old-name" / (std::to_string(i) + ".json"), "");
  }
  start();
  Strings want;
  const auto upsert = [&](const std::string& p) { want.push_back(change("object", "upsert", nullptr, rel(p).c_str())); };
  const auto remove = [&](const std::string& p) { want.push_back(change("object", "remove", nullptr, rel(p).c_str())); };
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = repo / name(i);
    // i % 5 picks each file's fate: unlinked and rewritten, removed, replaced by renaming a .lock
    // file over it, renamed into new/, or left alone. The .lock name is not classified, so only
    // the final name is reported.
    switch (i % 5) {
      case 0:  // unlinked and written anew
        fs::remove(p);
        write_file(p, "new " + std::to_string(i));
        upsert(name(i));
        break;
      case 1:
        fs::remove(p);
        remove(name(i));
        break;
      case 2:
        write_file(p.string() + ".lock", "new");
        fs::rename(p.string() + ".lock", p);
        upsert(name(i));
        break;
      case 3: {  // a plain rename reports both names
        const std::string to = "new/m" + std::to_string(i) + ".json";
        fs::rename(p, repo / to);
        upsert(name(i));
        upsert(to);
        break;
      }
      default: break;
    }
  }
  // 200 fresh files join the 200 renamed into new/, all inside one settle time.
  for (int i = 0; i < 200; ++i) {
    write_file(repo / "new" / (std::to_string(i) + ".json"), "");
    upsert("new/" + std::to_string(i) + ".json");
  }
  // Each file of gone is reported removed. Each file of old-name is reported removed under its old
  // path and upserted under the new one.
  fs::remove_all(repo / "gone");
  fs::rename(repo / "old-name", repo / "new-name");
  for (int i = 0; i < 50; ++i) {
    remove("gone/" + std::to_string(i) + ".json");
    remove("old-name/" + std::to_string(i) + ".json");
    upsert("new-name/" + std::to_string(i) + ".json");
  }
  expect_each_once(changes_until_marker(), want);
}

// A mirror tool's pass: extraneous files and folders deleted depth first,
// then updated files written to hidden temporaries and renamed into place.
TEST_F(WatcherTest, AMirrorsDeletePassReportsEachChangeOnce) {
  // Every file in c and c/deep and every third file elsewhere is deleted, then the emptied folders
  // depth first. Then the files at i % 3 == 1 outside c are rewritten through hidden temporaries,
  // whose names are not classified.
  const fs::path m = root / "markdown" / "mirror";
  std::vector<std::string> files;
  for (const char* sub : {"a", "b", "c", "c/deep"}) {
    fs::create_directories(m / sub);
    for (int i = 0; i < 60; ++i) files.push_back(std::string(sub) + "/" + std::to_string(i) + ".md");
  }
  for (const auto& f : files) write_file(m / f, "old");
  start();
  Strings want;
  for (size_t i = 0; i < files.size(); ++i) {
    const bool in_c = files[i].rfind("c/", 0) == 0;
    if (in_c || i % 3 == 0) {
      fs::remove(m / files[i]);
      want.push_back(change("markdown", "remove", nullptr, ("mirror/" + files[i]).c_str()));
    }
  }
  fs::remove(m / "c" / "deep");
  fs::remove(m / "c");
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].rfind("c/", 0) == 0 || i % 3 != 1) continue;
    const fs::path p = m / files[i];
    const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".Xy12Zq");
    write_file(tmp, "new");
    fs::rename(tmp, p);
    want.push_back(change("markdown", "upsert", nullptr, ("mirror/" + files[i]).c_str()));
  }
  expect_each_once(changes_until_marker(), want);
}

// ---- A burst of ten thousand changes in one watched folder.

enum class Burst { Create, Modify, Remove };

std::string burst_name(Burst b) {
  // Used both for printing the parameter and for naming the instantiated tests.
  return b == Burst::Create ? "Created" : b == Burst::Modify ? "Modified" : "Removed";
}
void PrintTo(Burst b, std::ostream* os) { *os << burst_name(b); }

using test::kAddressSanitizer;

// Resident set size of this process.
long rss_kib() {
  // The VmRSS line of /proc/self/status, in KiB; stol skips the leading blanks and stops at the
  // unit. Returns -1 when the line is absent.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void write_bytes(const fs::path& p, int flags, const std::string& bytes) {
  // The given flags are added to O_WRONLY, so O_CREAT|O_EXCL fails on an existing file and
  // O_APPEND writes at the end. An ASSERT here returns only from this helper.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class WatcherBurst : public WatcherTest, public ::testing::WithParamInterface<Burst> {
 protected:
  static constexpr int kFiles = 10'000;
  // kFiles / kGroups gives 2,500 files per group.
  static constexpr int kGroups = 4;  // each with three folders of its own

  struct File {
    fs::path path;
    std::string upsert, remove;  // the change each action reports
  };

  // Each group gets Nest, Nest/Deep and Day. i / 2500 picks a file's group, and i % 4 puts it
  // directly in objects under an id-shaped name, in Nest, in Nest/Deep, or in Day under markdown.
  // Every upsert and remove payload is therefore distinct.
  WatcherBurst() {
    for (int k = 0; k < kGroups; ++k) {
      const std::string n = std::to_string(k);
      folders.push_back({root / "objects" / ("Nest" + n), root / "objects" / ("Nest" + n) / "Deep",
                         root / "markdown" / ("Day" + n)});
    }
    for (int i = 0; i < kFiles; ++i) {
      const int k = i / (kFiles / kGroups);
      const std::string n = std::to_string(i), g = std::to_string(k);
      char id[37];
      // The formatted id fills all 36 characters; the 37 bytes leave room for the terminating
      // zero.
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i * 7919);
      std::string rel;
      const char* object_id = nullptr;
      std::string kind = "object";
      switch (i % 4) {
        case 0: rel = std::string(id) + ".json"; object_id = id; break;
        case 1: rel = "Nest" + g + "/" + n + ".json"; break;
        case 2: rel = "Nest" + g + "/Deep/" + n + ".json"; break;
        default: rel = "Day" + g + "/" + n + ".md"; kind = "markdown"; break;
      }
      files.push_back({root / (kind == "object" ? "objects" : "markdown") / rel,
                       change(kind, "upsert", object_id, rel.c_str()),
                       change(kind, "remove", object_id, rel.c_str())});
    }
  }

  void make_folders(int group) {
    // create_directories returns false for a folder that already exists, so a group's folders must
    // be new when this runs.
    for (const auto& f : folders[group]) ASSERT_TRUE(fs::create_directories(f)) << f;
  }

  // Each change in the burst, as fast as the file system takes them.
  void run_burst(Burst kind) {
    for (int i = 0; i < kFiles; ++i) {
      const File& f = files[i];
      switch (kind) {
        case Burst::Create:
          // A group's folders are made in the middle of the burst, just before their first file,
          // so the watcher has to add watches while files are arriving in them.
          if (i % (kFiles / kGroups) == 0) make_folders(i / (kFiles / kGroups));  // watched while in use
          write_bytes(f.path, O_CREAT | O_EXCL, "{\"n\":" + std::to_string(i) + "}");
          break;
        case Burst::Modify: write_bytes(f.path, O_APPEND, " "); break;
        case Burst::Remove: ASSERT_EQ(::unlink(f.path.c_str()), 0) << f.path; break;
      }
    }
    if (kind == Burst::Remove) {
      for (auto& group : folders) {
        // Reverse order removes Deep before Nest, since each group lists a parent before its
        // child.
        for (auto it = group.rbegin(); it != group.rend(); ++it) fs::remove(*it);
      }
    }
  }

  std::vector<std::vector<fs::path>> folders;
  std::vector<File> files;
};

TEST_P(WatcherBurst, EveryChangeIsReportedOnceAndTheBacklogStaysBounded) {
  const Burst kind = GetParam();
  // Modify and Remove need the files present before watching starts; Create makes them during the
  // burst.
  if (kind != Burst::Create) {
    for (int k = 0; k < kGroups; ++k) make_folders(k);
    for (const auto& f : files) write_file(f.path, "{}");
  }
  start();
  auto& watcher = *watchers.watchers.at("ws1");
  std::map<std::string, int> expected;
  for (const auto& f : files) expected[kind == Burst::Remove ? f.remove : f.upsert] = 0;
  // A size of kFiles proves that no two files share a payload, so the counts below can tell a
  // duplicate from a collision.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFiles));

  // The backlog and the process's memory, sampled while the burst arrives.
  const long rss_before = rss_kib();
  std::atomic<bool> sampling{true};
  DebouncedWatcher::Backlog peak;
  double most_events_per_path = 0;
  long rss_peak = rss_before;
  // peak, most_events_per_path and rss_peak are written only by this thread and read only after
  // join(), which orders those accesses.
  std::thread sampler([&] {
    while (sampling) {
      const auto b = watcher.backlog();
      peak.paths = std::max(peak.paths, b.paths);
      peak.events = std::max(peak.events, b.events);
      if (b.paths > 0) most_events_per_path = std::max(most_events_per_path, double(b.events) / b.paths);
      rss_peak = std::max(rss_peak, rss_kib());
      std::this_thread::sleep_for(5ms);
    }
  });

  const auto began = std::chrono::steady_clock::now();
  run_burst(kind);
  const auto burst_time = std::chrono::steady_clock::now() - began;

  // Every change, or nothing left to settle and nothing new for a while; then
  // one more settle time for anything reported twice.
  std::vector<std::pair<std::string, std::string>> got;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  auto last_news = std::chrono::steady_clock::now();
  // Stops when all have arrived, at 180 s, or after 10 s without news with an empty backlog,
  // whichever comes first. One more settle time then catches late duplicates.
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    auto news = recorder->take();
    const auto now = std::chrono::steady_clock::now();
    if (!news.empty()) last_news = now;
    for (auto& e : news) got.push_back(std::move(e));
    if (now - last_news > 10s && watcher.backlog().paths == 0) break;
  }
  const auto delivered_after = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(kFolderWatchTimeout + 3 * kFolderWatchTick + 500ms);
  for (auto& e : recorder->take()) got.push_back(std::move(e));
  sampling = false;
  sampler.join();

  std::vector<std::string> errors, unexpected, twice;
  for (const auto& [name, payload] : got) {
    if (name != "vantor-folder-sync-change") {
      errors.push_back(payload);
    } else if (auto it = expected.find(payload); it == expected.end()) {
      unexpected.push_back(payload);
    } else if (++it->second == 2) {
      twice.push_back(payload);
    }
  }
  std::vector<std::string> missing;
  for (const auto& [payload, n] : expected) {
    if (n == 0) missing.push_back(payload);
  }
  const auto first = [](const std::vector<std::string>& v) { return v.empty() ? "" : " first: " + v[0]; };
  EXPECT_TRUE(errors.empty()) << errors.size() << " errors," << first(errors);
  EXPECT_TRUE(missing.empty()) << missing.size() << " changes missing," << first(missing);
  EXPECT_TRUE(twice.empty()) << twice.size() << " changes reported more than once," << first(twice);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected changes," << first(unexpected);

  // One entry per path touched (the folders included); a creation absorbs what
  // follows it, a modification keeps at most the change and its close; nothing
  // is left once all is delivered.
  const size_t touched = kFiles + kGroups * folders[0].size();
  EXPECT_LE(peak.paths, touched);
  EXPECT_LE(most_events_per_path, 2.0);
  // Once everything is delivered the backlog must hold no paths and no events.
  const auto after = watcher.backlog();
  EXPECT_EQ(after.paths, 0u);
  EXPECT_EQ(after.events, 0u);
  // The backlog of ten thousand short paths and what the test itself keeps
  // take some 20 MiB; the address sanitizer's own bookkeeping is far larger.
  if (!kAddressSanitizer) {
    EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "KiB";
  }
  std::cout << "[ stats    ] burst " << std::chrono::duration_cast<std::chrono::milliseconds>(burst_time).count()
            << " ms, all delivered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(delivered_after).count() << " ms; "
            << got.size() << " events; backlog peak " << peak.paths << " paths / " << peak.events
            << " events; RSS +" << (rss_peak - rss_before) << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(TenThousandFiles, WatcherBurst,
                         ::testing::Values(Burst::Create, Burst::Modify, Burst::Remove),
                         [](const auto& info) { return burst_name(info.param); });

// ---- Random sequences of changes, all within one settle time.

// The tree as it is: relative path -> "/" for a folder, or "=" and the content.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  // A file's content is prefixed with "=" and a folder is "/". The caller maps an absent path to
  // "", so an empty file, a folder and a missing path all stay distinct.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    if (it->is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Random file-system changes over a few names, in a tree and beside it,
// logged one a line in a form that replay() takes back.
class ChangeMaker {
 public:
  // The rng is seeded from the argument, so a given seed always makes the same sequence of
  // changes.
  ChangeMaker(const fs::path& root, const fs::path& outside, uint32_t seed)
      : root_(root), outside_(outside), rng_(seed) {}

  void step() {
    // Both p and q are drawn before the action, so the rng is consumed the same way whichever
    // action follows. A seed depends on this to reproduce a run.
    const std::string p = pick(), q = pick();
    switch (rng_() % 9) {
      case 0:
      case 1: make("write", p); break;
      case 2: make("mkdir", p); break;
      case 3:
      case 4: make("rename", p, q); break;
      case 5: make("remove", p); break;
      case 6: make("rm -r", p); break;
      case 7: make(rng_() % 2 ? "move out" : "move in", p); break;
      default: make("replace", p); break;  // a new file renamed over
    }
  }
  // One line of log(), its outcome in brackets left out.
  void replay(const std::string& line) {
    // The prefixes are tried with their trailing space, so "rm -r" and the two "move" forms match
    // as whole words.
    for (const char* what : {"write", "mkdir", "rename", "remove", "rm -r", "move out", "move in", "replace"}) {
      const std::string prefix = std::string(what) + " ";
      if (line.rfind(prefix, 0) != 0) continue;
      std::istringstream rest(line.substr(prefix.size()));
      std::string p, q;
      rest >> p >> q;
      // Calling make() again also advances count_, so replayed lines rebuild the same tmp, in and
      // out names as the run that logged them.
      make(what, p, q);
      return;
    }
    FAIL() << "not a change: " << line;
  }
  std::string log() const { return log_.str(); }

 private:
  void make(const std::string& what, const std::string& p, const std::string& q = {}) {
    // Failures land in ec and go into the log rather than failing the test: random steps often
    // name a path that is missing or is a file.
    std::error_code ec;
    // A fresh number on every call makes each out, in and tmp name unique.
    const std::string n = std::to_string(count_++);
    log_ << what << " " << p;
    if (what == "write") {
      append(root_ / p);
    } else if (what == "mkdir") {
      fs::create_directory(root_ / p, ec);
    } else if (what == "rename") {
      fs::rename(root_ / p, root_ / q, ec);
      log_ << " " << q;
    } else if (what == "remove") {
      fs::remove(root_ / p, ec);
    } else if (what == "rm -r") {
      fs::remove_all(root_ / p, ec);
    } else if (what == "move out") {
      fs::rename(root_ / p, outside_ / ("out" + n), ec);
    } else if (what == "move in") {
      // The incoming folder is built outside and moved in whole, with a file at its top and one a
      // level down.
      const fs::path in = outside_ / ("in" + n);
      fs::create_directories(in / "b");
      append(in / "a");
      append(in / "b" / "c");
      fs::rename(in, root_ / p, ec);
    } else {
      // The temporary sits beside the target, so the rename replaces within one folder.
      const fs::path tmp = (root_ / p).parent_path() / ("tmp" + n);
      append(tmp);
      fs::rename(tmp, root_ / p, ec);
    }
    log_ << (ec ? " (" + ec.message() + ")\n" : "\n");
  }
  std::string pick() {
    static const char* const names[] = {"a", "b", "c"};
    // One to three components drawn from a, b and c, so steps keep colliding on the same few
    // paths.
    std::string p = names[rng_() % 3];
    for (int depth = rng_() % 3; depth > 0; --depth) p += std::string("/") + names[rng_() % 3];
    return p;
  }
  void append(const fs::path& p) {
    // O_CREAT with O_APPEND makes the file if it is missing and otherwise adds one byte, so each
    // write changes the content.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;  // its folder is missing or is a file
    (void)!::write(fd, "x", 1);
    ::close(fd);
  }

  fs::path root_, outside_;
  std::mt19937 rng_;
  std::ostringstream log_;
  int count_ = 0;
};

// Makes `before_changes` in a fresh tree, watches it, makes `changes`, and expects
// every path that changed reported, each with what it finally is.
void expect_reported_with_final_state(const std::function<void(ChangeMaker&)>& before_changes,
                                      const std::function<void(ChangeMaker&)>& changes, uint32_t seed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "tree", outside = fs::canonical(tmp.path()) / "beside";
  fs::create_directories(root);
  fs::create_directories(outside);
  // Different seeds, so the changes made while watching differ from those made before.
  ChangeMaker before_maker(root, outside, seed), maker(root, outside, seed + 1);
  before_changes(before_maker);
  const auto before = snapshot(root);

  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FsEvent> events;
    std::vector<std::string> errors;
  };
  auto seen = std::make_shared<Seen>();
  // The callback only gathers events and errors under the mutex and wakes the waiter.
  auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, [seen](const WatchBatch& b) {
    std::lock_guard lock(seen->mutex);
    seen->events.insert(seen->events.end(), b.events.begin(), b.events.end());
    seen->errors.insert(seen->errors.end(), b.errors.begin(), b.errors.end());
    seen->cv.notify_all();
  });
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
  changes(maker);
  const auto after = snapshot(root);
  // Written last, so it settles last.
  const fs::path marker = root / "marker";
  // Written after every change the maker made, so once it is reported the earlier ones have been
  // delivered too.
  write_file(marker, "");
  {
    std::unique_lock lock(seen->mutex);
    const bool arrived = seen->cv.wait_for(lock, 60s, [&] {
      return std::any_of(seen->events.begin(), seen->events.end(),
                         [&](const FsEvent& e) { return e.paths.back() == marker; });
    });
    ASSERT_TRUE(arrived) << "the marker was never reported";
  }
  // Ends the watcher, so no callback is running while the events are read below without the lock.
  watcher->reset();

  // What the events say each path is at the end; the last word wins.
  std::map<std::string, bool> told;
  // Replays events in order, so the last event touching a path decides whether it is reported
  // present. A rename marks its source gone and its target present.
  for (const auto& e : seen->events) {
    const auto rel = [&](const fs::path& p) { return fs::relative(p, root).string(); };
    switch (e.kind) {
      case FsEventKind::Remove: told[rel(e.paths.at(0))] = false; break;
      case FsEventKind::Rename:
        ASSERT_EQ(e.paths.size(), 2u);
        told[rel(e.paths[0])] = false;
        told[rel(e.paths[1])] = true;
        break;
      default: told[rel(e.paths.at(0))] = true; break;
    }
  }
  told.erase("marker");
  std::ostringstream reported;
  for (const auto& e : seen->events) {
    switch (e.kind) {
      case FsEventKind::Create: reported << "create"; break;
      case FsEventKind::Modify: reported << "modify"; break;
      case FsEventKind::Rename: reported << "rename"; break;
      case FsEventKind::Remove: reported << "remove"; break;
      default: reported << "kind " << static_cast<int>(e.kind); break;
    }
    for (const auto& p : e.paths) reported << " " << fs::relative(p, root).string();
    reported << "\n";
  }
  const std::string context = "round seed " + std::to_string(seed) + ", made before watching:\n" +
                              before_maker.log() + "changes:\n" + maker.log() + "reported:\n" + reported.str();
  EXPECT_TRUE(seen->errors.empty()) << seen->errors.front() << "; " << context;
  std::set<std::string> paths;
  for (const auto* m : {&before, &after}) {
    for (const auto& [p, state] : *m) paths.insert(p);
  }
  for (const auto& [p, exists] : told) paths.insert(p);
  // A path whose snapshot changed must have been reported. Whatever was reported last must match
  // whether the path exists afterwards. A reported path missing from both snapshots must therefore
  // be reported gone.
  for (const auto& p : paths) {
    const auto b = before.find(p), a = after.find(p);
    const std::string was = b == before.end() ? "" : b->second, is = a == after.end() ? "" : a->second;
    const auto t = told.find(p);
    if (was != is) {
      EXPECT_TRUE(t != told.end()) << p << " changed and was not reported; " << context;
    }
    if (t != told.end()) {
      EXPECT_EQ(t->second, a != after.end())
          << p << " reported as " << (t->second ? "there" : "gone") << "; " << context;
    }
  }
}

TEST(DebouncedWatcherProperty, RandomSequencesReportEveryPathWithItsFinalState) {
  // A fixed VANTOR_WATCHER_SEED replays a run; otherwise every run draws a new seed and prints it.
  uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("VANTOR_WATCHER_SEED")) seed = static_cast<uint32_t>(std::stoul(fixed));
  std::cout << "[ seed     ] VANTOR_WATCHER_SEED=" << seed << "\n";
  std::mt19937 seeds(seed);
  const auto forty = [](ChangeMaker& m) {
    for (int i = 0; i < 40; ++i) m.step();
  };
  for (int round = 0; round < 12; ++round) {
    // Every failure names what replays it: the seed, and which of its rounds.
    SCOPED_TRACE("VANTOR_WATCHER_SEED=" + std::to_string(seed) + ", round " + std::to_string(round));
    // Each round gets its own seed from the sequence, and the context printed on failure names
    // that seed.
    expect_reported_with_final_state(forty, forty, seeds());
    // Stops at the first failing round so its output is not buried under later ones.
    if (HasFailure()) break;
  }
}

// Sequences a random one found at fault, cut down to what still shows it.
struct MadeSequence {
  const char* name;
  std::vector<std::string> before, changes;
};

void PrintTo(const MadeSequence& s, std::ostream* os) { *os << s.name; }

class DebouncedWatcherSequence : public ::testing::TestWithParam<MadeSequence> {};

TEST_P(DebouncedWatcherSequence, ReportsEveryPathWithItsFinalState) {
  const auto replay = [](const std::vector<std::string>& lines) {
    // lines is bound to a vector inside GetParam(), which lives for the whole test, so the
    // reference captured here stays valid while the maker runs.
    return [&lines](ChangeMaker& m) {
      for (const auto& line : lines) m.replay(line);
    };
  };
  // The seed is irrelevant here, since every change comes from replayed lines rather than from the
  // rng.
  expect_reported_with_final_state(replay(GetParam().before), replay(GetParam().changes), 0);
}

INSTANTIATE_TEST_SUITE_P(
    FoundAtFault, DebouncedWatcherSequence,
    ::testing::Values(
        // The walk that watches the new c finds b's folder there and takes its
        // watch; b's record, landing at c, must not keep the file moved out
        // since through that watch.
        MadeSequence{"AFolderRenamedOverOneJustMadeLosesWhatLeftItAfter",
                     {"mkdir b"},
                     {"replace b/b", "mkdir c", "rename b c", "move out c/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever comes after a rename within the settle time, its two ends are
// delivered together: a later write at the old name must not split them.
TEST(DebouncedWatcher, BothEndsOfARenameSettleInOneDeliveryWhenTheOldNameIsWrittenAgainLater) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "a.json", "v1");
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<FsEvent>> batches;
  };
  auto seen = std::make_shared<Seen>();
  // A 3 s settle and 50 ms tick leave room for the 1 s gap below to fall well inside one settle
  // time.
  auto watcher = DebouncedWatcher::create(3s, 50ms, [seen](const WatchBatch& b) {
    std::lock_guard lock(seen->mutex);
    if (!b.events.empty()) seen->batches.push_back(b.events);
    seen->cv.notify_all();
  });
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
  fs::rename(root / "a.json", root / "b.json");
  // Well inside the settle time, and far enough after the rename for its ends
  // to fall due one by one if nothing held them together.
  std::this_thread::sleep_for(1s);
  write_file(root / "a.json", "v2");
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return !seen->batches.empty(); }));
  // Exactly two events: the rename's ends come out as a Modify at a.json, which exists again, and
  // a Create at b.json. The later write at a.json adds no third event.
  ASSERT_EQ(seen->batches.front().size(), 2u);
  EXPECT_EQ(seen->batches.front()[0].kind, FsEventKind::Modify);
  EXPECT_EQ(seen->batches.front()[0].paths, std::vector<std::string>{(root / "a.json").string()});
  EXPECT_EQ(seen->batches.front()[1].kind, FsEventKind::Create);
  EXPECT_EQ(seen->batches.front()[1].paths, std::vector<std::string>{(root / "b.json").string()});
}

// What a watcher delivered, to wait on.
struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<FsEvent> events;
  std::vector<std::vector<std::string>> error_batches;

  // Collects events across batches and keeps each error list as its own batch, so tests can count
  // how many batches carried errors.
  static DebouncedWatcher::Callback into(const std::shared_ptr<Delivered>& d) {
    return [d](const WatchBatch& b) {
      std::lock_guard lock(d->mutex);
      d->events.insert(d->events.end(), b.events.begin(), b.events.end());
      if (!b.errors.empty()) d->error_batches.push_back(b.errors);
      d->cv.notify_all();
    };
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    // 120 s ceiling; returns false if done() never becomes true in that time.
    return cv.wait_for(lock, 120s, done);
  }
  // Under the lock.
  bool told(const fs::path& p) const {
    // Matches on the last path of each event, which for a rename is the target.
    return std::any_of(events.begin(), events.end(), [&](const FsEvent& e) { return e.paths.back() == p; });
  }
};

// Holds the watcher's reading of the kernel's queue while closed.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  void set(bool to) {
    {
      std::lock_guard lock(mutex);
      open = to;
    }
    cv.notify_all();
  }
  // Called by the watcher before each read of the kernel queue; blocks it while the gate is
  // closed.
  void pass() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  // Closed for a scope: the watcher cannot end while its reading is held.
  struct Closed {
    explicit Closed(ReadGate& g) : gate(g) { gate.set(false); }
    ~Closed() { gate.set(true); }
    ReadGate& gate;
  };
};

WatcherHooks gated(const std::shared_ptr<ReadGate>& gate) {
  // Only before_read is set; add_watch and the other hooks keep their defaults.
  WatcherHooks hooks;
  hooks.before_read = [gate] { gate->pass(); };
  return hooks;
}

void make_empty_file(const fs::path& p) {
  // O_EXCL, so a name that already exists fails the test instead of being reused.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// With the reading held, far more changes than the kernel queues: the ones it
// dropped are found by walking the tree again, each file told once, and the
// folder made meanwhile is watched from then on.
TEST(DebouncedWatcher, AfterTheQueueOverflowsTheTreeIsReadAgainAndNothingIsLost) {
  long queued = 16384;
  // Falls back to 16384 when the limit cannot be read. A kernel queueing over 500,000 would make
  // the flood too large to run.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 500'000) GTEST_SKIP() << "the kernel queues " << queued << " notifications";
  // Each file gives at least two notifications, so the default 16384 gives 20,000 files and some
  // 40,000 notifications, well past the queue.
  const long files = std::max(20'000L, queued + 1000);  // two notifications each

  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "tree";
  fs::create_directories(root / "kept");
  write_file(root / "kept" / "a.json", "v1");
  write_file(root / "old.json", "");
  write_file(root / "gone.json", "");
  auto delivered = std::make_shared<Delivered>();
  auto gate = std::make_shared<ReadGate>();
  auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, Delivered::into(delivered),
                                          gated(gate));
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
  fs::create_directory(root / "flood");
  write_file(root / "flood" / "ready", "");
  // Waits until flood is watched and its files are reported, and only then holds the reads.
  ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(root / "flood" / "ready"); }));
  {
    // While held, the watcher reads nothing and the kernel queue overflows. The changes after the
    // flood happen long after notifications began to be dropped.
    ReadGate::Closed held(*gate);
    for (long i = 0; i < files; ++i) make_empty_file(root / "flood" / ("f" + std::to_string(i) + ".json"));
    // Long after the queue filled.
    fs::create_directory(root / "flood" / "late");
    fs::remove(root / "gone.json");
    std::ofstream(root / "kept" / "a.json", std::ios::app) << "v2";
  }
  // The overflow is reported as a batch of errors.
  ASSERT_TRUE(delivered->wait_for([&] { return !delivered->error_batches.empty(); }))
      << "the queue never overflowed";
  // Written after recovery, this file is reported only if the rescan also added a watch on late.
  write_file(root / "flood" / "late" / "after.json", "");
  ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(root / "flood" / "late" / "after.json"); }))
      << "the folder made while notifications were dropped is not watched";

  std::lock_guard lock(delivered->mutex);
  std::map<std::string, std::vector<FsEventKind>> told;
  for (const auto& e : delivered->events) {
    for (const auto& p : e.paths) told[fs::relative(p, root).string()].push_back(e.kind);
  }
  using K = FsEventKind;
  const std::map<std::string, std::vector<K>> want_outside_flood = {
      {"flood", {K::Create}},     {"flood/ready", {K::Create}}, {"flood/late", {K::Create}},
      {"flood/late/after.json", {K::Create}},
      {"gone.json", {K::Remove}}, {"kept/a.json", {K::Modify}},
  };
  long wrong = 0;
  std::string first_wrong;
  for (long i = 0; i < files; ++i) {
    const std::string rel = "flood/f" + std::to_string(i) + ".json";
    auto it = told.find(rel);
    // Each flood file must be told exactly once, as a Create: the rescan must neither miss nor
    // repeat the ones the kernel queued before it overflowed.
    if (it == told.end() || it->second != std::vector<K>{K::Create}) {
      if (wrong++ == 0) {
        first_wrong = rel + (it == told.end() ? " missing" : " told " + std::to_string(it->second.size()) + " times");
      }
    }
    if (it != told.end()) told.erase(it);
  }
  EXPECT_EQ(wrong, 0) << "files not told exactly once as created, first: " << first_wrong;
  std::map<std::string, std::vector<K>> rest(told.begin(), told.end());
  EXPECT_EQ(rest, want_outside_flood);
  std::vector<std::string> errors;
  for (const auto& batch : delivered->error_batches) errors.insert(errors.end(), batch.begin(), batch.end());
  // Exactly one error for the whole overflow.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Too many file-system notifications"), std::string::npos) << errors[0];
}

// The kernel refusing further watches (its limit reached, or another reason):
// one error for the batch that names how many folders went unwatched.
TEST(DebouncedWatcher, FoldersLeftUnwatchedAreToldOnceForTheBatchWithTheirCount) {
  const struct {
    int error;
    std::string text;  // before the first folder's path
  } cases[] = {
      {ENOSPC, "The limit of inotify watches (fs.inotify.max_user_watches) is reached: 202 folders are not "
               "watched, the first "},
      {EACCES, "Permission denied: 202 folders are not watched, the first "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    auto delivered = std::make_shared<Delivered>();
    auto gate = std::make_shared<ReadGate>();
    WatcherHooks hooks = gated(gate);
    auto calls = std::make_shared<std::atomic<int>>(0);
    hooks.add_watch = [calls, error = c.error](int fd, const char* path, uint32_t mask) {
      // The root's and 98 more watches succeed; with 300 new folders, 202 are refused.
      if (++*calls > 99) {  // the root and 98 more
        errno = error;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    };
    auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, Delivered::into(delivered),
                                            std::move(hooks));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
    {
      // All 300 folders are made while reads are held, so one batch meets every refusal and must
      // tell them in one error.
      ReadGate::Closed held(*gate);  // all of them read at once
      for (int i = 0; i < 300; ++i) fs::create_directory(root / ("d" + std::to_string(i)));
    }
    ASSERT_TRUE(delivered->wait_for([&] { return !delivered->error_batches.empty(); }));
    // The marker proves that later batches bring no second error.
    write_file(root / "marker", "");
    ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(root / "marker"); }));
    std::lock_guard lock(delivered->mutex);
    ASSERT_EQ(delivered->error_batches.size(), 1u);
    ASSERT_EQ(delivered->error_batches[0].size(), 1u);
    const std::string& error = delivered->error_batches[0][0];
    ASSERT_EQ(error.substr(0, c.text.size()), c.text);
    const fs::path first = error.substr(c.text.size());
    // The error ends with the path of the first refused folder, one of the new d folders under
    // root.
    EXPECT_EQ(first.parent_path(), root);
    EXPECT_EQ(first.filename().string().substr(0, 1), "d");
  }
}

// A watch the kernel put on another folder than the one opened for it is
// taken off again and told, and the start fails when it is the root's.
TEST(DebouncedWatcher, AWatchOnAnotherFolderThanTheOneOpenedIsRefused) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path()), root = base / "tree", elsewhere = base / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  const struct {
    // honest 0 sends even the root's watch elsewhere, so the start fails. honest 1 watches the
    // root as asked and misdirects the watch for sub.
    int honest;  // calls watched as asked before the rest go elsewhere
    std::string start_error;
  } cases[] = {{0, "The watch is not on the folder opened for it: " + root.string()}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.honest);
    auto delivered = std::make_shared<Delivered>();
    WatcherHooks hooks;
    auto calls = std::make_shared<std::atomic<int>>(0);
    hooks.add_watch = [calls, c, elsewhere](int fd, const char* path, uint32_t mask) {
      return ::inotify_add_watch(fd, ++*calls > c.honest ? elsewhere.c_str() : path, mask);
    };
    auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, Delivered::into(delivered),
                                            std::move(hooks));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    auto started = (*watcher)->watch_recursive(root);
    EXPECT_EQ(started.ok() ? "" : started.error(), c.start_error);
    if (!started.ok()) continue;
    fs::create_directory(root / "sub");
    ASSERT_TRUE(delivered->wait_for([&] { return !delivered->error_batches.empty(); }));
    {
      std::lock_guard lock(delivered->mutex);
      const std::string want = "The watch is not on the folder opened for it: " + (root / "sub").string();
      EXPECT_EQ(delivered->error_batches[0], std::vector<std::string>{want});
    }
    // The misdirected watch must have been taken off again, so elsewhere's inode holds no watch.
    EXPECT_EQ(watched_inodes().count(inode_of(elsewhere)), 0u);
    write_file(elsewhere / "x", "");
    write_file(root / "marker", "");
    ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(root / "marker"); }));
    std::lock_guard lock(delivered->mutex);
    // The write in elsewhere must not be reported, although its watch existed for a moment.
    for (const auto& e : delivered->events) EXPECT_NE(fs::path(e.paths.back()).filename(), "x");
  }
}

TEST(DebouncedWatcher, ARootThatCannotBeWatchedFails) {
  auto watcher = DebouncedWatcher::create(500ms, 125ms, [](const WatchBatch&) {});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // The error is the text for the system's "not found" error.
  EXPECT_EQ((*watcher)->watch_recursive("/nonexistent/folder").error(), "No such file or directory");
}


// ---- Deep and large trees, made and removed through descriptors: their paths
// outgrow what one path may be.

// A chain of `depth` folders named `name` made in `top` (not owned), each but
// the last holding `siblings` empty folders beside the next, made before and
// after it; gives the deepest.
fw::Fd make_chain(int top, int depth, const std::string& name, int siblings = 0) {
  // A dup of top, so resetting at does not close the caller's descriptor.
  fw::Fd at(::dup(top));
  for (int i = 0; i < depth; ++i) {
    for (int k = 0; k < siblings; ++k) {
      // With siblings 2, each level gets s0, then the chain folder, then s1: the walk meets
      // waiting folders both before and after the one it goes down.
      if (k == siblings / 2) {
        EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0) << i;
      }
      EXPECT_EQ(::mkdirat(at.get(), ("s" + std::to_string(k)).c_str(), 0755), 0) << i;
    }
    if (siblings == 0) {
      EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0) << i;
    }
    // Each level is opened relative to the last, so no call ever passes the chain's full path,
    // which outgrows what one path may be.
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
      ADD_FAILURE() << "level " << i << ": " << std::strerror(errno);
      break;
    }
  }
  return at;
}

// Empties the folder, whose folders must be empty.
void empty_folder(int fd) {
  // fdopendir takes over the dup and closedir closes it, leaving fd open. Names are collected
  // first and removed only after the listing ends.
  DIR* dir = ::fdopendir(::dup(fd));
  ASSERT_NE(dir, nullptr);
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n, e->d_type == DT_DIR);
  }
  ::closedir(dir);
  for (const auto& [n, directory] : names) {
    EXPECT_EQ(::unlinkat(fd, n.c_str(), directory ? AT_REMOVEDIR : 0), 0) << n << ": " << std::strerror(errno);
  }
}

// Removes the chain `top`/`name` `depth` deep as rm -rf does: from the bottom up.
void remove_chain(const fs::path& top, const std::string& name, int depth) {
  // Opens the top of the chain, then goes depth - 1 levels down by openat, reaching the deepest
  // folder without a long path.
  fw::Fd at(::open((top / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.valid());
  for (int i = 1; i < depth; ++i) at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.valid());
  // Climbs through "..", emptying each level on the way, so every unlinkat removes an empty
  // folder.
  for (int i = 1; i < depth; ++i) {
    empty_folder(at.get());
    at.reset(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());
  }
  empty_folder(at.get());
  // The top folder is then empty and short enough to remove by path.
  ASSERT_EQ(::rmdir((top / name).c_str()), 0);
}

size_t open_descriptors() {
  size_t n = 0;
  // The count includes the descriptor the iterator itself holds open.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers this process's limit of open files for the scope.
struct FileLimit {
  explicit FileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit lowered = was;
    // Lowers only the soft limit and never raises it above what it was.
    lowered.rlim_cur = std::min(soft, was.rlim_cur);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Puts the old limit back when the scope ends.
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &was); }
  rlimit was{};
};

// Every level of the tree holds a folder waiting beside the one the walk goes
// down: the descriptors held on the way must not grow with the depth.
TEST(DebouncedWatcher, AWalkHoldsFewDescriptorsWhateverTheDepth) {
  constexpr int kDepth = 2000;
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fw::Fd bottom;
  {
    const fw::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Gives 2,000 chain folders, each with two empty siblings; bottom is the deepest.
    bottom = make_chain(top.get(), kDepth, "d", 2);
  }
  ASSERT_TRUE(bottom.valid());
  const size_t before = open_descriptors();
  auto peak = std::make_shared<std::atomic<size_t>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  WatcherHooks hooks;
  hooks.add_watch = [peak, calls](int fd, const char* path, uint32_t mask) {
    // Samples the open descriptors every 20th watch, during the walk itself.
    if (++*calls % 20 == 0) *peak = std::max(peak->load(), open_descriptors());
    return ::inotify_add_watch(fd, path, mask);
  };
  auto delivered = std::make_shared<Delivered>();
  {
    // 256 open files: a walk holding one descriptor per level would run out long before the
    // 2,000th.
    const FileLimit limit(256);
    auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, Delivered::into(delivered),
                                            std::move(hooks));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    const auto watching = (*watcher)->watch_recursive(root);
    ASSERT_TRUE(watching.ok()) << watching.error();
    // The root plus, for each level, the chain folder and its two siblings: 1 + 3 × 2000 = 6001
    // watches.
    EXPECT_EQ(calls->load(), 1 + 3 * kDepth);
    // The watcher's own two, and the few the walk keeps.
    EXPECT_LE(peak->load(), before + 2 + 24) << "with " << before << " open before the walk";

    // Made through the deepest descriptor, because its full path is too long for open().
    const fw::Fd leaf(::openat(bottom.get(), "leaf.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(leaf.valid());
    std::string want = root.string() + "/";
    for (int i = 0; i < kDepth; ++i) want += "d/";
    want += "leaf.json";
    ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(want); })) << "the write at the bottom";
  }
  // Closed before removal so no descriptor of this test stays on the chain.
  bottom.reset();
  remove_chain(root, "d", kDepth);
}

// Bytes this process has read through read(2) and its kin.
long long bytes_read() {
  // The rchar line counts every byte read through read(2) and its kin, including reads from /proc.
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The same trickle of new folders in a small and a large watched tree: what
// the watcher reads for each (the kernel's list of all watches, were it read
// again) must not grow with the tree.
TEST(DebouncedWatcher, AFolderAddedCostsTheSameInASmallAndALargeTree) {
  constexpr int kAdded = 4;
  std::map<int, long long> per_folder;
  for (const int folders : {200, 10'000}) {
    SCOPED_TRACE(folders);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // Folders are spread 100 to a parent, so both trees have the same shape at different sizes.
    for (int i = 0; i < folders; ++i) fs::create_directories(root / std::to_string(i / 100) / std::to_string(i));
    auto delivered = std::make_shared<Delivered>();
    auto watcher = DebouncedWatcher::create(kFolderWatchTimeout, kFolderWatchTick, Delivered::into(delivered));
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
    // Counting starts after the initial walk, so only the cost of each added folder is measured.
    const long long start = bytes_read();
    for (int i = 0; i < kAdded; ++i) {
      const fs::path added = root / "1" / ("new" + std::to_string(i));
      fs::create_directory(added);
      write_file(added / "x.json", "");
      ASSERT_TRUE(delivered->wait_for([&] { return delivered->told(added / "x.json"); })) << added;
    }
    per_folder[folders] = (bytes_read() - start) / kAdded;
  }
  std::printf("[ stats    ] read per added folder: %lld bytes in 200 folders, %lld in 10,000\n", per_folder[200],
              per_folder[10'000]);
  // A read that grew with the tree, such as the kernel's list of all watches, would cost about
  // fifty times more in the large tree and exceed this bound.
  EXPECT_LE(per_folder[10'000], 2 * per_folder[200] + 16 * 1024);
}

// Resets this process's peak resident size; false where the kernel cannot.
bool reset_peak_rss() {
  // Writing 5 to clear_refs resets the process's peak resident size. The stream goes bad where the
  // kernel refuses the write.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

long peak_rss_kib() {
  // The VmHWM line: peak resident size in KiB, or -1 when absent.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// rm -rf of a watched chain 5,000 deep, its names long enough for the text of
// all its paths to be hundreds of megabytes: every folder's removal is told,
// once, a write elsewhere in the root comes through, and the memory the
// watcher took stays far below that text.
TEST(DebouncedWatcher, ADeepChainRemovedWhileWatchedIsToldInBoundedMemory) {
  // At depth 5,000 with 24-character names, the paths' text sums to about 25 × 5000² / 2 bytes.
  constexpr int kDepth = 5000;
  const std::string name(24, 'n');
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directory(root / "other");
  {
    const fw::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(make_chain(top.get(), kDepth, name).valid());
  }
  // Counted as they come, not kept: kept, they would be the memory measured.
  struct Told {
    std::mutex mutex;
    std::condition_variable cv;
    // One counter per depth, filled by the callback from each removal's path length.
    std::vector<int> removed = std::vector<int>(kDepth, 0);  // by depth
    long other_events = 0;
    bool written = false;
  };
  auto told = std::make_shared<Told>();
  const std::string chain = (root / name).string();
  auto watcher = DebouncedWatcher::create(
      kFolderWatchTimeout, kFolderWatchTick, [told, chain, root, step = name.size() + 1](const WatchBatch& b) {
        std::lock_guard lock(told->mutex);
        for (const auto& e : b.events) {
          const std::string& p = e.paths.back();
          if (e.kind == FsEventKind::Remove && p.compare(0, chain.size(), chain) == 0) {
            // The chain's top gives 0 and each level adds one step; for example chain + "/" + name
            // is 25 characters longer and gives 1.
            const size_t depth = (p.size() - chain.size()) / step;
            if (depth < told->removed.size()) ++told->removed[depth];
          } else if (e.paths.back() == root / "other" / "after.json") {
            told->written = true;
          } else {
            ++told->other_events;
          }
        }
        told->cv.notify_all();
      });
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
  const bool reset = reset_peak_rss();
  // Where the peak cannot be reset, the current resident size is the baseline instead.
  const long peak_before = reset ? peak_rss_kib() : rss_kib();

  remove_chain(root, name, kDepth);
  write_file(root / "other" / "after.json", "");
  std::unique_lock lock(told->mutex);
  const bool all = told->cv.wait_for(lock, 120s, [&] {
    return told->written && std::all_of(told->removed.begin(), told->removed.end(), [](int n) { return n > 0; });
  });
  const long grew = peak_rss_kib() - peak_before;
  std::printf("[ stats    ] peak RSS grew by %ld KiB\n", grew);
  ASSERT_TRUE(all) << "the write elsewhere told: " << told->written << ", removals told: "
                   << std::count_if(told->removed.begin(), told->removed.end(), [](int n) { return n > 0; });
  // Every depth must be told exactly once, and nothing else may be told apart from the write in
  // other.
  EXPECT_EQ(std::count(told->removed.begin(), told->removed.end(), 1), kDepth) << "each removal told once";
  EXPECT_EQ(told->other_events, 0);
  // The paths' text is some 300 MB.
  if (!kAddressSanitizer) {
    EXPECT_LT(grew, 64 * 1024);
  }
}

}  // namespace
}  // namespace vantor
