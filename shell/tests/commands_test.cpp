// The dispatcher: names matched exactly, arguments read by key in order, the first refusal answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>

#include "framework/call_args.hpp"
#include "src/capture.hpp"
#include "src/commands.hpp"
#include "src/folders/roots.hpp"
#include "src/folders/watcher.hpp"
#include "src/menu_labels.hpp"
#include "src/quit.hpp"
#include "src/tray.hpp"
#include "src/update_session.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

// The outcome a responder reports; done stays false if no answer came within the wait.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;
};

class Dispatch : public ::testing::Test {
 protected:
  // The commands look up these shared states in the app, so each one is registered before any
  // call.
  Dispatch() {
    app.manage(std::make_shared<FolderWatcherState>());
    app.manage(std::make_shared<DesktopUpdateSessionState>());
    app.manage(std::make_shared<AllowedFolderRootsState>());
    app.manage(std::make_shared<QuitState>());
    app.manage(std::make_shared<MenuLabelsState>());
    app.manage(std::make_shared<TrayAutostartItem>());
    app.manage(std::make_shared<CaptureCloseState>());
  }

  // Calls and waits for the answer (asynchronous commands answer from a task).
  std::pair<bool, Answer> call(const std::string& name, const Json& args, bool unreadable = false) {
    // The answer, mutex and condition variable are shared pointers copied into the responder, so a
    // task that answers after the wait has ended still writes to live objects.
    auto answer = std::make_shared<Answer>();
    auto m = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    fw::Invocation inv;
    inv.name = name;
    inv.args = args;
    inv.window_label = "main";
    inv.args_unreadable = unreadable;
    inv.responder = fw::Responder([=](bool ok, std::string text) {
      std::lock_guard lock(*m);
      *answer = {true, ok, std::move(text)};
      cv->notify_all();
    });
    // An unhandled name gets no answer, so the wait is skipped and the returned answer has done
    // false.
    const bool handled = invoke_command(app, inv);
    if (handled) {
      std::unique_lock lock(*m);
      // The wait is bounded at 120 seconds; on a timeout the caller sees done false rather than
      // hanging.
      cv->wait_for(lock, std::chrono::seconds(120), [&] { return answer->done; });
    }
    return {handled, *answer};
  }

  fw::App app;
};

// Every command with page arguments: valid arguments in reading order, and a wrong value per key.
struct Row {
  // Command name as it is dispatched.
  const char* command;
  // Arguments that pass every reader of the command.
  Json valid;
  // One wrong value per key, each of the wrong type or out of range, such as 256 for a byte or an
  // array where the labels map belongs.
  std::vector<std::pair<std::string, Json>> wrong;  // in reading order
};

// n is a number where text or a flag is expected, and s is text where a flag is expected.
std::vector<Row> rows() {
  const Json n = 5;
  const Json s = "x";
  return {
      {"tauri_path_kind", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_ensure_dir", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_read_file_bytes", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_read_dir_entries", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_write_file_bytes", {{"path", "/p"}, {"bytes", {1, 2}}}, {{"path", n}, {"bytes", {256}}}},
      {"tauri_remove_path", {{"path", "/p"}, {"recursive", true}}, {{"path", n}, {"recursive", s}}},
      {"tauri_probe_directory_access", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_folder_physical_identity", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_register_allowed_folder_root", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_start_folder_watcher", {{"workspaceId", "w"}, {"folderPath", "/p"}}, {{"workspaceId", n}, {"folderPath", n}}},
      {"tauri_stop_folder_watcher", {{"workspaceId", "w"}}, {{"workspaceId", n}}},
      {"tauri_append_desktop_native_log", {{"level", "info"}, {"area", "a"}, {"message", "m"}, {"detail", "d"}},
       {{"level", n}, {"area", n}, {"message", n}, {"detail", n}}},
      {"tauri_set_desktop_api_url", {{"apiUrl", "https://x"}}, {{"apiUrl", n}}},
      {"tauri_confirm_quit_with_unsaved_edits", {{"title", "t"}, {"message", "m"}, {"quitLabel", "q"}, {"cancelLabel", "c"}},
       {{"title", n}, {"message", n}, {"quitLabel", n}, {"cancelLabel", n}}},
      {"tauri_set_menu_labels", {{"labels", {{"quit", "Quit"}}}}, {{"labels", Json::array()}}},
      {"tauri_set_autostart", {{"enable", true}}, {{"enable", s}}},
      {"tauri_set_vibrancy", {{"enabled", true}}, {{"enabled", s}}},
      {"tauri_open_external_url", {{"url", "https://x"}, {"app", "firefox"}}, {{"url", n}, {"app", n}}},
      {"tauri_open_custom_scheme_url", {{"url", "x://y"}}, {{"url", n}}},
      {"tauri_open_path_in_file_manager", {{"path", "/p"}}, {{"path", n}}},
      {"tauri_secure_store_get", {{"key", "k"}}, {{"key", n}}},
      {"tauri_secure_store_set", {{"key", "k"}, {"value", "v"}}, {{"key", n}, {"value", n}}},
      {"tauri_secure_store_delete", {{"key", "k"}}, {{"key", n}}},
      {"tauri_secure_store_delete_if_value_matches", {{"key", "k"}, {"expectedValue", "v"}}, {{"key", n}, {"expectedValue", n}}},
      {"tauri_start_desktop_oauth_callback", {{"provider", "google"}, {"flow", "oauth"}, {"callbackToken", "t"}},
       {{"provider", n}, {"flow", n}, {"callbackToken", n}}},
      {"tauri_check_update_with_channel", {{"channel", "stable"}}, {{"channel", n}}},
      {"tauri_download_and_install_update", {{"updateId", "u"}}, {{"updateId", n}}},
  };
}

// The answer must quote the key in backticks and also name the command.
bool mentions(const std::string& text, const std::string& key, const std::string& command) {
  return text.find("`" + key + "`") != std::string::npos && text.find(command) != std::string::npos;
}

// For key i, the keys before i keep their valid values and key i and every key after it are made
// wrong. The answer must name key i only, which shows that reading is in order and stops at the
// first refusal. For example, for the set command of the store with i equal to 0, both key and
// value are wrong, and the answer must name key.
TEST_F(Dispatch, EachArgumentIsReadInOrderAndTheFirstRefusalAnswers) {
  for (const Row& row : rows()) {
    for (size_t i = 0; i < row.wrong.size(); ++i) {
      Json args = row.valid;
      args[row.wrong[i].first] = row.wrong[i].second;
      // Every later key is wrong too: only the first wrong one may be named.
      for (size_t k = i + 1; k < row.wrong.size(); ++k) args[row.wrong[k].first] = row.wrong[k].second;
      const auto [handled, answer] = call(row.command, args);
      ASSERT_TRUE(handled) << row.command;
      ASSERT_TRUE(answer.done) << row.command;
      EXPECT_FALSE(answer.ok) << row.command;
      EXPECT_TRUE(mentions(answer.text, row.wrong[i].first, row.command)) << row.command << ": " << answer.text;
    }
  }
}

// A required key that is missing and one that is null are refused alike, each naming path.
TEST_F(Dispatch, RequiredKeysAbsentOrNullAreRefusedOptionalOnesAreNot) {
  const auto [h1, missing] = call("tauri_path_kind", Json::object());
  EXPECT_TRUE(mentions(missing.text, "path", "tauri_path_kind")) << missing.text;
  const auto [h2, null_path] = call("tauri_path_kind", {{"path", nullptr}});
  EXPECT_TRUE(mentions(null_path.text, "path", "tauri_path_kind")) << null_path.text;
  // Optional keys: absent and null read as none, so the reading gets past them.
  for (const Json& args : {Json{{"url", "https://x"}}, Json{{"url", "https://x"}, {"app", nullptr}}}) {
    // The call may still fail for other reasons in the test environment, so only the absence of
    // the optional key from the answer is checked.
    const auto [h, a] = call("tauri_open_external_url", args);
    EXPECT_EQ(a.text.find("`app`"), std::string::npos) << a.text;
  }
}

TEST_F(Dispatch, AnUnreadableBodyNamesTheFirstKeyAndTheCommand) {
  for (const Row& row : rows()) {
    // The arguments are empty and flagged unreadable; the refusal must still name the row's first
    // key and the command, and say the body was not valid JSON.
    const auto [handled, answer] = call(row.command, Json::object(), true);
    ASSERT_TRUE(handled && answer.done) << row.command;
    EXPECT_FALSE(answer.ok) << row.command;
    EXPECT_TRUE(mentions(answer.text, row.wrong[0].first, row.command)) << answer.text;
    EXPECT_NE(answer.text.find("not valid JSON"), std::string::npos) << answer.text;
  }
}

using test::packed_frame;

// tauri_write_file_bytes with a packed body, as the IPC layer hands it over: read whole first,
// or with its bytes left in the body for the command to read as it writes.
Answer write_packed(fw::App& app, const std::string& body, bool streamed) {
  // The responder captures a local by reference, so this relies on the command answering before
  // invoke_command returns, which the EXPECT below checks.
  fw::Invocation inv;
  inv.name = "tauri_write_file_bytes";
  inv.window_label = "main";
  Answer answer;
  inv.responder = fw::Responder([&answer](bool ok, std::string text) { answer = {true, ok, std::move(text)}; });
  const auto read = fw::body_in_memory(body, 4096);
  if (streamed) {
    // The predicate picks bytes as the key whose value may stay in the body; the other keys are
    // parsed into args first.
    auto call = fw::read_packed_call(read, true, [](std::string_view key, uint32_t) { return key == "bytes"; });
    inv.args_unreadable = !call;
    if (call) {
      inv.args = call->args;
      if (call->streamed) {
        // The keys already parsed, followed by the streamed one, are passed to the reader so it
        // can go on through the rest of the frame.
        std::vector<std::string> keys;
        for (const auto& [key, value] : call->args.items()) keys.push_back(key);
        keys.push_back(call->streamed_key);
        inv.streamed_key = call->streamed_key;
        inv.streamed = std::make_shared<fw::StreamedBytes>(read, keys, call->streamed_size);
      }
    }
  } else {
    // Without a predicate the whole frame is parsed up front; a failed parse only sets the
    // unreadable flag, so the command produces the refusal itself.
    auto args = fw::read_packed_call(read, true);
    inv.args_unreadable = !args;
    if (args) inv.args = std::move(*args);
  }
  EXPECT_TRUE(invoke_command(app, inv));
  EXPECT_TRUE(answer.done);
  return answer;
}

// Byte i is (i times 131) mod 256, for example i equal to 2 gives 6; since 131 is odd the pattern
// repeats only every 256 bytes, so shifted or misplaced data shows up.
std::string file_pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) & 255);
  return bytes;
}

// A write whose bytes stay in the body until the command reads them answers and leaves the
// folder exactly as the same call read whole first does.
TEST_F(Dispatch, AStreamedWriteAnswersAndWritesAsTheCallReadWhole) {
  test::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  std::filesystem::create_directories(root);
  // The root is registered as allowed, so a path inside it passes the folder check and any refusal
  // comes from the frame.
  app.state<AllowedFolderRootsState>().roots = {root};
  const std::string bytes = file_pattern(200001);
  const std::string at = R"({"path":")" + root + R"(/f.bin"})";
  const std::string good = packed_frame(at, {{"bytes", bytes}});
  // A whole frame, one with extra keys around bytes, and broken or refused variants: cut short,
  // trailing junk, a duplicate key, a path outside the root, a path of the wrong type (whole and
  // cut), and no path.
  const std::string bodies[] = {
      good,
      packed_frame(at, {{"a", "\x01"}, {"bytes", bytes}, {"b", "\x02"}}),
      good.substr(0, good.size() - 1),                               // cut inside the bytes
      good + "\x07",                                                 // a stray byte after the frame
      packed_frame(at, {{"bytes", bytes}, {"bytes", "\x01"}}),       // a key twice
      packed_frame(R"({"path":"/elsewhere/f.bin"})", {{"bytes", bytes}}),
      packed_frame(R"({"path":5})", {{"bytes", bytes}}),
      packed_frame(R"({"path":5})", {{"bytes", bytes}}).substr(0, 100),
      packed_frame(R"({})", {{"bytes", bytes}}),
  };
  for (const auto& body : bodies) {
    std::map<bool, std::pair<Answer, std::optional<std::string>>> outcome;
    for (const bool streamed : {false, true}) {
      // Each mode starts without the file, so a written file can only come from this call.
      std::filesystem::remove(root + "/f.bin");
      const Answer answer = write_packed(app, body, streamed);
      std::optional<std::string> file;
      if (std::filesystem::exists(root + "/f.bin")) file = test::read_file(root + "/f.bin");
      outcome[streamed] = {answer, file};
    }
    // Both outcomes are copied out of the map; the streamed one must match the whole one in
    // success, answer text and file content, or in both having no file.
    const auto& [whole, streamed] = std::pair(outcome[false], outcome[true]);
    EXPECT_EQ(streamed.first.ok, whole.first.ok) << whole.first.text;
    EXPECT_EQ(streamed.first.text, whole.first.text);
    EXPECT_EQ(streamed.second, whole.second) << whole.first.text;
  }
  // Only the whole frames wrote the file, and no sibling is left behind.
  size_t names = 0;
  // Counts every entry other than the target, such as a temporary file left by an interrupted
  // write.
  for (const auto& e : std::filesystem::directory_iterator(root)) names += e.path().filename() != "f.bin";
  EXPECT_EQ(names, 0u);
}

// What a refused streamed write leaves on disk: exactly what the same call read whole leaves,
// that is nothing. The folders its path lacks are not made and an old leftover beside its
// target is not swept; a whole frame then does both.
TEST_F(Dispatch, ARefusedStreamedWriteMakesNoFolderAndSweepsNothing) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  // The old folder holds a target to be overwritten and a leftover with a temporary-looking name
  // beside it.
  fs::create_directories(root / "old");
  app.state<AllowedFolderRootsState>().roots = {root};
  const std::string bytes = file_pattern(300001);
  const fs::path leftover = root / "old" / "t.bin.1000.0.tmp";
  // Resets the tree before each call: m1 is removed, t.bin and the leftover are rewritten, and the
  // leftover is backdated an hour.
  const auto prepare = [&] {
    fs::remove_all(root / "m1");
    test::write_file(root / "old" / "t.bin", "whole");
    test::write_file(leftover, "left");
    timespec hour_ago[2];
    ::clock_gettime(CLOCK_REALTIME, &hour_ago[0]);
    hour_ago[0].tv_sec -= 3600;
    hour_ago[1] = hour_ago[0];
    // Both access and modification times are set an hour back, so the sweep the test expects from
    // a whole write treats the leftover as old.
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), hour_ago, 0), 0);
  };
  const auto names_below = [&] {
    std::vector<std::string> out;
    // Paths relative to the root, sorted, so the whole tree can be compared as a list.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> untouched = {"old", "old/t.bin", "old/t.bin.1000.0.tmp"};
  // As the responder carries it: a JSON string.
  const std::string not_json =
      Json("invalid args `path` for command `tauri_write_file_bytes`: the call's arguments are not valid JSON").dump();
  // The first target lies under folders that do not exist yet (b is the file name); the second
  // replaces old/t.bin, next to the leftover.
  for (const fs::path& target : {root / "m1" / "a" / "b", root / "old" / "t.bin"}) {
    const std::string at = R"({"path":")" + target.string() + R"("})";
    const std::string good = packed_frame(at, {{"bytes", bytes}});
    // Each body is broken only after the path, so the path is readable and both modes must still
    // refuse the call as unreadable.
    const std::pair<const char*, std::string> bodies[] = {
        {"cut in the bytes", good.substr(0, good.size() - 100000)},
        {"cut at the end", good.substr(0, good.size() - 1)},
        {"junk after it", good + "junk"},
        {"a key twice", packed_frame(at, {{"bytes", bytes}, {"bytes", "\x01"}})},
    };
    for (const auto& [what, body] : bodies) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(target.string() + ", " + what + (streamed ? ", streamed" : ", read whole"));
        prepare();
        const Answer answer = write_packed(app, body, streamed);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, not_json);
        // Nothing is added or removed, and the existing file keeps its old content.
        EXPECT_EQ(names_below(), untouched);
        EXPECT_EQ(test::read_file(root / "old" / "t.bin"), "whole");
      }
    }
    // The whole frame, streamed: the folders are made, the leftover goes, the file is written.
    prepare();
    const Answer answer = write_packed(app, good, true);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(test::read_file(target), bytes);
    // Only a target in the leftover's folder sweeps it; the other target creates m1 and m1/a, and
    // the leftover stays.
    const bool beside = target.parent_path() == leftover.parent_path();
    const std::vector<std::string> after_beside = {"old", "old/t.bin"};
    const std::vector<std::string> after_missing = {"m1", "m1/a", "m1/a/b", "old", "old/t.bin", "old/t.bin.1000.0.tmp"};
    EXPECT_EQ(names_below(), beside ? after_beside : after_missing);
  }
}

// The answer and the thread it came from, this thread serving as the event loop meanwhile.
struct Threaded {
  // Whether invoke_command took the call.
  bool handled = false;
  bool done = false;
  std::string text;
  // The thread the responder ran on, used to tell a task answer from an inline one.
  std::thread::id answered_on;
};

Threaded call_serving_the_loop(fw::App& app, const std::string& name, const Json& args, const std::string& window) {
  // The responder may run on a worker thread, so what it writes is guarded and kept alive by a
  // shared pointer.
  struct Shared {
    std::mutex m;
    Threaded out;
  };
  auto shared = std::make_shared<Shared>();
  fw::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.window_label = window;
  // The webview label is set to the same value as the window for commands that act on the webview.
  inv.webview_label = window;
  inv.responder = fw::Responder([shared](bool, std::string text) {
    std::lock_guard lock(shared->m);
    shared->out.done = true;
    shared->out.text = std::move(text);
    shared->out.answered_on = std::this_thread::get_id();
  });
  const bool handled = invoke_command(app, inv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every iteration for up to 60 seconds; the lock is held only to check done, so the
  // responder is never blocked while the loop runs.
  while (handled && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(shared->m);
      if (shared->out.done) break;
    }
    // One non-blocking turn of the default GLib context, so work that a command posts to the event
    // loop can run on this thread.
    g_main_context_iteration(nullptr, FALSE);  // work a body hands to the event loop
    std::this_thread::yield();
  }
  std::lock_guard lock(shared->m);
  Threaded out = shared->out;
  out.handled = handled;
  return out;
}

TEST_F(Dispatch, TheEightAsynchronousCommandsRunOffTheCallingThread) {
  // No portal, no launch-at-login plugin, no display: each body ends quickly with its answer.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  // Eight commands expected to answer from a task; a wrong channel type is refused inside the
  // task, so even the refusal is answered from another thread.
  const struct {
    const char* name;
    Json args;
    const char* window;
  } async_calls[] = {
      {"tauri_pick_folder", Json::object(), "main"},
      {"tauri_set_autostart", {{"enable", true}}, "main"},
      {"tauri_get_autostart", Json::object(), "main"},
      {"tauri_get_autostart_status", Json::object(), "main"},
      {"tauri_open_login_items_settings", Json::object(), "main"},
      {"tauri_print_webview", Json::object(), "main"},
      {"tauri_check_update_with_channel", {{"channel", 5}}, "main"},  // refused inside its task
      {"tauri_download_and_install_update", {{"updateId", "no-such-update"}}, "main"},
  };
  const auto here = std::this_thread::get_id();
  for (const auto& c : async_calls) {
    const Threaded t = call_serving_the_loop(app, c.name, c.args, c.window);
    ASSERT_TRUE(t.handled) << c.name;
    ASSERT_TRUE(t.done) << c.name << ": no answer";
    EXPECT_NE(t.answered_on, here) << c.name << " answered on the calling thread: " << t.text;
  }
  // What runs at once answers on the calling thread.
  const Threaded sync = call_serving_the_loop(app, "tauri_get_desktop_config", Json::object(), "main");
  ASSERT_TRUE(sync.done);
  EXPECT_EQ(sync.answered_on, here);
}

// A folder's first walk takes seconds in a large one: the start hands it to
// the pool and returns at once, holding the calls that come after it, and
// answers on the event loop once the walk is done, before those calls run.
TEST_F(Dispatch, AFolderWatcherWalksOffTheEventLoopAndTheCallsAfterItWaitTheirTurn) {
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  // The path is canonical, so the folder check is compared against the same resolved path that the
  // watcher uses.
  const std::filesystem::path root = std::filesystem::canonical(home.path()) / "ws";
  // 2000 folders in 40 groups of 50 (i / 50 runs from 0 to 39), enough for the first walk to take
  // noticeable time.
  for (int i = 0; i < 2000; ++i) std::filesystem::create_directories(root / std::to_string(i / 50) / std::to_string(i));
  app.state<AllowedFolderRootsState>().roots = {root};

  // Only responders write to this, and each one asserts that it runs on the test thread.
  std::vector<std::string> answers;  // event loop only
  const auto here = std::this_thread::get_id();
  const auto invocation = [&](const std::string& name, Json args) {
    fw::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.responder = fw::Responder([&answers, here, name](bool ok, std::string text) {
      EXPECT_EQ(std::this_thread::get_id(), here) << name;
      answers.push_back(name + (ok ? " " : " failed: ") + text);
    });
    return inv;
  };
  fw::Invocation start = invocation("tauri_start_folder_watcher", {{"workspaceId", "w"}, {"folderPath", root.string()}});
  ASSERT_TRUE(invoke_command(app, start));
  // No answer yet means invoke_command returned before the walk ended, so the walk did not run
  // inline.
  EXPECT_TRUE(answers.empty()) << "the walk ran on the event loop";
  // The start holds the turns until its walk answers, so later calls are queued.
  EXPECT_TRUE(app.turns_held());
  // As the transport does with a call that arrives while the turns are held.
  app.take_turn([&] {
    fw::Invocation stop = invocation("tauri_stop_folder_watcher", {{"workspaceId", "w"}});
    invoke_command(app, stop);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Runs the loop until both answers arrive, sleeping 1 ms when no event was pending.
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The start answers first and the stop second, each with a null result.
  EXPECT_EQ(answers, (std::vector<std::string>{"tauri_start_folder_watcher null", "tauri_stop_folder_watcher null"}));
  EXPECT_FALSE(app.turns_held());
  // The watcher map is read under its mutex; it is empty only if the stop removed the watcher that
  // the start had registered.
  std::lock_guard lock(app.state<FolderWatcherState>().mutex);
  EXPECT_TRUE(app.state<FolderWatcherState>().watchers.empty()) << "the stop ran before the start had ended";
}

TEST_F(Dispatch, UnknownKeysAreIgnored) {
  // This command takes no arguments, so keys it does not know are ignored rather than refused.
  const auto [handled, a] = call("tauri_get_desktop_native_logs", {{"state", "forged"}, {"extra", 1}});
  ASSERT_TRUE(handled);
  EXPECT_TRUE(a.ok) << a.text;
}

TEST_F(Dispatch, NamesMustMatchExactly) {
  // Case, a truncated name, a trailing space, an empty name, a bare prefix and a plugin-style name
  // all go unhandled, so first is false and no answer is awaited.
  for (const char* name : {"Tauri_path_kind", "tauri_path_kin", "tauri_path_kind ", "", "tauri_", "plugin:x|y"}) {
    EXPECT_FALSE(call(name, {{"path", "/p"}}).first) << name;
  }
}

// A reader used directly: the empty array gives no bytes, and each value outside whole numbers
// from 0 to 255, or not a number at all, is refused.
TEST(ByteArrayReader, AcceptsOnlyIntegersFrom0To255) {
  const auto read = [](const Json& bytes) {
    fw::Invocation inv;
    inv.name = "tauri_write_file_bytes";
    inv.args = {{"bytes", bytes}};
    return args::bytes(inv, "bytes");
  };
  EXPECT_EQ(read(Json::array()).value(), Bytes{});
  EXPECT_EQ(read({0, 255, 7}).value(), (Bytes{0, 255, 7}));
  for (const Json& bad : {Json{256}, Json{-1}, Json{1.5}, Json{"1"}, Json{nullptr}, Json::object()}) {
    EXPECT_FALSE(read(bad).ok()) << bad.dump();
  }
}

// One value that is not text refuses the whole map rather than dropping that entry.
TEST(LabelReader, RefusesAMapWithANonTextValueAsAWhole) {
  fw::Invocation inv;
  inv.name = "tauri_set_menu_labels";
  inv.args = {{"labels", {{"quit", "Quit"}, {"open", 3}}}};
  EXPECT_FALSE(args::labels(inv, "labels").ok());
  inv.args = {{"labels", {{"quit", "Quit"}}}};
  EXPECT_EQ(args::labels(inv, "labels").value(), (LabelMap{{"quit", "Quit"}}));
}

// No spaces, and the full range of byte values round-trips through the JSON library's parser.
TEST(ByteArrayJson, WritesCompactArrays) {
  EXPECT_EQ(fw::bytes_to_json({}), "[]");
  EXPECT_EQ(fw::bytes_to_json({0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  EXPECT_EQ(Json::parse(fw::bytes_to_json(all)).get<Bytes>(), all);
}

TEST(ByteArrayJson, LargeArraysGiveThePlainSerialisersText) {
  // Big enough for huge pages; every length of digits next to every other.
  std::mt19937 random(7);
  // A fixed seed keeps the data the same each run; lengths 1, 2 and 3 and 5 MiB (5242880) must
  // equal the library's own dump.
  for (const size_t n : {size_t(1), size_t(2), size_t(3), size_t(5) << 20}) {
    Bytes bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    EXPECT_EQ(fw::bytes_to_json(bytes), Json(bytes).dump()) << n;
  }
}

}  // namespace
}  // namespace vantor
