// Another local process swapping a folder inside a root for a link to outside,
// as fast as it can, while every file command runs against that folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "src/folders/folder_files.hpp"
#include "support/test_support.hpp"

namespace vantor::folder_files {
namespace {
using namespace test::files;

// Every entry below dir with its content, kind and times: anything read through
// a followed link leaves no trace, but anything made, changed or removed does.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Builds a map keyed by each path relative to dir, so two snapshots compare entry by entry and a
  // mismatch names the entry that changed.
  std::map<std::string, std::string> out;
  // The iterator's default options do not follow directory links, so the walk stays inside dir
  // itself.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Mode and full modification time change on any write or replacement; the change-time
    // nanoseconds also move on metadata-only changes such as chmod.
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec);
    // Content is added for regular files, so a rewrite that leaves the times looking the same
    // still shows up.
    if (S_ISREG(st.st_mode)) entry += " " + read_file(e.path());
    out[fs::relative(e.path(), dir).string()] = entry;
  }
  struct stat st {};
  ::lstat(dir.c_str(), &st);
  // The iterator never yields dir itself, so its own mtime is recorded to catch a direct child
  // being made or removed.
  out["."] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return out;
}

// Maps a status to "ok" or "", so a write-style command is never counted as an escape here; its
// escapes show only in the final snapshot of outside.
std::string worked(const fw::Status& status) { return status ? "ok" : ""; }

TEST(FileCommandsRace, AFolderSwappedForALinkNeverLeadsOutsideTheRoot) {
  TempDir tmp;
  // Canonical, so root and the outside identity are built from resolved paths even if the temp
  // folder sits behind a link.
  const fs::path base = fs::canonical(tmp.path());
  const fs::path root = base / "root", outside = base / "outside", sub = root / "sub";
  // Both folders get the same tree and victim file, so every command finds its target whichever
  // one it reaches; only secret.txt's text and outside-only.txt tell them apart.
  for (const fs::path& dir : {sub, outside}) {
    fs::create_directories(dir / "tree" / "deep");
    write_file(dir / "tree" / "deep" / "t.txt", "tree");
    write_file(dir / "victim.txt", "victim");
  }
  write_file(sub / "secret.txt", "inside");
  write_file(outside / "secret.txt", "OUTSIDE");
  write_file(outside / "outside-only.txt", "OUTSIDE");
  // RENAME_EXCHANGE swaps the names sub and swap atomically, so root/sub is at every moment either
  // the real folder or this link to outside.
  fs::create_directory_symlink(outside, root / "swap");
  struct stat outside_st {};
  ASSERT_EQ(::stat(outside.c_str(), &outside_st), 0);
  // The identity string a result must equal to count as naming the outside folder.
  const std::string outside_identity =
      "unix:" + std::to_string(outside_st.st_dev) + ":" + std::to_string(outside_st.st_ino);
  // Taken before the swapper starts, as the baseline that must still hold at the end.
  const auto before = snapshot(outside);

  AllowedFolderRootsState state;
  state.roots = {root};
  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    while (!stop) {
      // Failed exchanges are ignored; each success flips which of the two root/sub names.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  // Every command goes through root/sub, the name the swapper keeps flipping.
  const std::string in = sub.string();
  struct Command {
    const char* name;
    std::function<std::string()> run;  // "ok" when it worked inside, what it showed of outside, or ""
  } commands[] = {
      {"read_file_bytes",
       [&] {
         auto r = read_file_bytes(state, in + "/secret.txt");
         if (!r) return "";
         return std::string(r->begin(), r->end()) == "OUTSIDE" ? "read outside content" : "ok";
       }},
      {"read_dir_entries",
       [&] {
         auto r = read_dir_entries(state, in);
         if (!r) return "";
         return r->dump().find("outside-only") != std::string::npos ? "listed outside" : "ok";
       }},
      {"path_kind",
       [&] {
         // outside-only.txt exists only outside, so hearing it is a file means the command looked
         // through the link.
         if (auto r = path_kind(state, in + "/outside-only.txt"); r && *r == "file") return "saw an outside file";
         auto r = path_kind(state, in + "/secret.txt");
         return r && *r == "file" ? "ok" : "";
       }},
      {"physical_identity",
       [&] {
         auto r = physical_identity(state, in);
         if (!r) return "";
         return *r == outside_identity ? "named the outside folder" : "ok";
       }},
      {"write_file_bytes", [&] { return worked(write_file_bytes(state, in + "/victim.txt", {'x'})); }},
      {"remove_path", [&] { return worked(remove_path(state, in + "/victim.txt", false)); }},
      {"ensure_dir", [&] { return worked(ensure_dir(state, in + "/tree/deep/made")); }},
      {"remove_path recursive", [&] { return worked(remove_path(state, in + "/tree", true)); }},
      {"probe_directory_access", [&] { return worked(probe_directory_access(state, in)); }},
  };
  // Keyed by command and what it showed, and compared against an empty map, so a failure prints
  // each escape with its count.
  std::map<std::string, int> escapes, worked_inside;
  for (const auto& command : commands) {
    // Commands run one after another, 3000 calls each, so every command meets many swap states
    // while the swapper runs.
    for (int i = 0; i < 3000; ++i) {
      const std::string shown = command.run();
      if (shown == "ok") ++worked_inside[command.name];
      else if (!shown.empty()) ++escapes[command.name + (": " + shown)];
    }
  }
  // Stopped and joined before the checks, so the tree no longer changes under them.
  stop = true;
  swapper.join();
  EXPECT_EQ(escapes, (std::map<std::string, int>{}));
  // Refusing everything would be safe too, but the commands must still work meanwhile.
  for (const auto& command : commands) EXPECT_GT(worked_inside[command.name], 0) << command.name;
  // Fewer swaps would mean the race was barely exercised and a clean result proves little.
  EXPECT_GT(swaps.load(), 1000) << "the swapper barely ran";
  // Catches what return values cannot: a write, removal or new folder that landed outside.
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(read_file(outside / "secret.txt"), "OUTSIDE");
}

}  // namespace
}  // namespace vantor::folder_files
