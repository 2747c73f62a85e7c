/*
 * Checks the folder file commands against a fresh temporary tree, comparing both their answers and
 * what stays on disk afterwards. The fixture makes base/root the only allowed root, with siblings
 * that every command must refuse: an outside folder whose secret.txt must keep the text "keep",
 * and a HOME under base. all_commands wraps each command as a callable that returns its error
 * text, so containment tests can loop over all of them, and answer_of turns one call into one
 * comparable string. Tests that need a second user fork through as_nobody after open_up_tree
 * widens the permissions. The write tests also cover temporary sibling names, the sweep of stale
 * leftovers, keeping mode and owner, and links.
 */
#include "src/folders/folder_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "src/folders/file_io.hpp"
#include "src/temp_file.hpp"
#include "src/utf8_text.hpp"
#include "support/test_support.hpp"

namespace vantor::folder_files {
namespace {
using namespace test::files;

// Sets the process's umask for one scope.
struct ScopedUmask {
  // ::umask returns the mask it replaces, so old holds the value the destructor puts back when the
  // scope ends.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// Uses stat, so a link is followed. A failed call is recorded as a non-fatal failure that names
// the path, and the zeroed struct is returned so the caller's checks still run and fail visibly.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// A name of `count` CJK characters, three bytes each, no two neighbours alike.
std::string cjk_name(size_t count) {
  // The four sequences are cycled by index, so count characters always make 3 * count bytes. For
  // example, cjk_name(85) is 255 bytes and cjk_name(84) is 252.
  static const char* const kChars[] = {"\xE6\x96\x87", "\xE6\xBC\xA2", "\xE5\xAD\x97", "\xE6\x9B\xB8"};
  std::string out;
  for (size_t i = 0; i < count; ++i) out += kChars[i % 4];
  return out;
}

// An empty string stands for success, so a test can compare a single string whatever the command
// returns.
std::string error_of(const fw::Status& s) { return s.ok() ? "" : s.error(); }
template <class T>
std::string error_of(const fw::Result<T>& r) {
  return r.ok() ? "" : r.error();
}

class FileCommandsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp exists before base reads its path. canonical
  // removes any link in the temporary path, so paths built from base match what the commands
  // resolve.
  FileCommandsTest()
      : base(fs::canonical(tmp.path())), root(base / "root"), home_env("HOME", (base / "home").string()) {
    fs::create_directories(root);
    fs::create_directories(base / "home" / ".ssh");
    fs::create_directories(base / "outside");
    write_file(base / "outside" / "secret.txt", "keep");
    // Only root is allowed. The outside, home and later rootmore folders are its siblings under
    // base and must all be refused.
    state.roots = {root};
  }
  // directory_iterator never yields "." or "..", and sorting gives a fixed order that can be
  // compared with an expected vector.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets both access and modification time to now minus seconds, so a negative age puts the entry
  // in the future. With own set, AT_SYMLINK_NOFOLLOW ages the link itself rather than its target,
  // which keeps the outside file untouched.
  void set_age(const fs::path& p, int seconds, bool own = false) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // For example, 660 makes the entry eleven minutes old and -3600 makes it one hour ahead.
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, own ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
  }
  // Runs fn in a child process as an unprivileged user; answers fn's result.
  static std::string as_nobody(const std::function<std::string()>& fn) {
    // The child sends its answer back over the pipe because its memory is separate from the
    // parent's. An empty answer therefore means fn reported success.
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The group is dropped first, because after setuid the process would no longer be allowed to
      // change its group. If either call fails, the child answers "setuid failed" and fn never
      // runs.
      std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed";
      (void)!::write(pipefd[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The parent closed its write end above, so read sees end of file once the child exits.
    // Without that close the loop would wait forever.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    // waitpid reaps the child so no zombie is left. Its exit status is not checked, because the
    // answer travels through the pipe.
    return out;
  }
  // Makes the tree down to the root reachable for an unprivileged user.
  void open_up_tree() {
    // Others get read and search on base, so a second user can reach root. perms::all (0777) on
    // root lets that user also create and replace files in it.
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root, fs::perms::all);
  }

  TempDir tmp;
  fs::path base, root;
  ScopedEnv home_env;
  AllowedFolderRootsState state;
};

// A command adapted to one signature: it takes the roots and a path and returns its error text,
// which is empty on success.
struct Command {
  const char* name;
  std::function<std::string(AllowedFolderRootsState&, const std::string&)> run;
};

// write_file_bytes writes the single byte 'x', and remove_path runs recursively, so both do as
// much as possible if a path is wrongly admitted. The tests then check on disk that nothing
// outside changed.
std::vector<Command> all_commands() {
  return {
      {"path_kind", [](auto& s, auto& p) { return error_of(path_kind(s, p)); }},
      {"ensure_dir", [](auto& s, auto& p) { return error_of(ensure_dir(s, p)); }},
      {"read_file_bytes", [](auto& s, auto& p) { return error_of(read_file_bytes(s, p)); }},
      {"read_dir_entries", [](auto& s, auto& p) { return error_of(read_dir_entries(s, p)); }},
      {"write_file_bytes", [](auto& s, auto& p) { return error_of(write_file_bytes(s, p, {'x'})); }},
      {"remove_path", [](auto& s, auto& p) { return error_of(remove_path(s, p, true)); }},
      {"probe_directory_access", [](auto& s, auto& p) { return error_of(probe_directory_access(s, p)); }},
      {"physical_identity", [](auto& s, auto& p) { return error_of(physical_identity(s, p)); }},
  };
}

// rootmore starts with the same characters as root's path but is a different folder, so it is
// inside only by string prefix and not by path component. The list also covers dot segments, a
// link out of root, home, system paths, a relative path and an empty path.
TEST_F(FileCommandsTest, EveryCommandRefusesPathsOutsideTheRoots) {
  fs::create_directory_symlink(base / "outside", root / "escape");
  fs::create_directories(base / "rootmore");
  write_file(base / "rootmore" / "f", "keep");
  const std::string attacks[] = {
      (root / ".." / "outside").string(),
      (root / ".." / "outside" / "secret.txt").string(),
      (root / "escape").string(),
      (root / "escape" / "secret.txt").string(),
      (root / "escape" / "new" / "file.txt").string(),
      (base / "rootmore" / "f").string(),
      (base / "home").string(),
      (base / "home" / ".ssh").string(),
      "/",
      "/etc/passwd",
      "relative/path",
      "",
  };
  // Every command is tried with every path, and each one is expected to answer kOutsideRoots.
  for (const auto& command : all_commands()) {
    for (const auto& path : attacks) {
      EXPECT_EQ(command.run(state, path), kOutsideRoots) << command.name << " " << path;
    }
  }
  // These checks confirm that no refused call changed or created anything outside, including the
  // write through escape/new/file.txt.
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
  EXPECT_EQ(read_file(base / "rootmore" / "f"), "keep");
  EXPECT_EQ(names_in(base / "outside"), std::vector<std::string>{"secret.txt"});
}

// The kernel resolves "missing/.." only once "missing" exists, and a write or ensure_dir
// would create it on the way: each command gets a folder of its own that does not exist.
TEST_F(FileCommandsTest, DotSegmentsAfterAMissingFolderAreOutside) {
  for (const auto& command : all_commands()) {
    const fs::path gone = root / (std::string("gone-") + command.name);
    // From root, gone/../.. reaches base, so the first two paths leave root. The third resolves by
    // text to root/inside.txt, yet it still counts as outside because gone does not exist.
    for (const fs::path& path : {gone / ".." / ".." / "outside" / "secret.txt", gone / ".." / ".." / "outside" / "new",
                                 gone / ".." / "inside.txt"}) {
      EXPECT_EQ(command.run(state, path.string()), kOutsideRoots) << command.name << " " << path;
    }
  }
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
  EXPECT_EQ(names_in(base / "outside"), std::vector<std::string>{"secret.txt"});
  // An empty root shows that no command created its gone-* folder along the way.
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(FileCommandsTest, WithNoRootsEveryPathIsOutside) {
  // A default state has no roots, so even the root folder itself is refused.
  AllowedFolderRootsState empty;
  for (const auto& command : all_commands()) {
    EXPECT_EQ(command.run(empty, root.string()), kOutsideRoots) << command.name;
  }
}

// Links are followed, so dirlink is a directory and dangling is missing. A FIFO is reported as
// missing, because here only regular files and directories get a kind of their own.
TEST_F(FileCommandsTest, PathKind) {
  fs::create_directories(root / "dir");
  write_file(root / "file", "");
  fs::create_directory_symlink(root / "dir", root / "dirlink");
  fs::create_symlink(root / "gone", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"dir", "directory"}, {"file", "file"},       {"dirlink", "directory"},
               {"missing", "missing"}, {"dangling", "missing"}, {"pipe", "missing"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*path_kind(state, (root / c.name).string()), c.kind) << c.name;
  }
}

// locked is mode 0700 and owned by the test user, so the second user cannot search it. The lookup
// of f fails, and path_kind answers "missing" rather than an error.
TEST_F(FileCommandsTest, PathKindInsideAnUnreadableDirectoryIsMissing) {
  open_up_tree();
  fs::create_directories(root / "locked");
  write_file(root / "locked" / "f", "");
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(as_nobody([&] { return *path_kind(state, (root / "locked" / "f").string()); }), "missing");
}

// Making a directory that already exists succeeds. The errors are the system's message texts: a
// file at the path gives "File exists", and a file in the middle of the path gives "Not a
// directory".
TEST_F(FileCommandsTest, EnsureDir) {
  EXPECT_TRUE(ensure_dir(state, (root / "a" / "b" / "c").string()).ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(ensure_dir(state, (root / "a").string()).ok());
  write_file(root / "file", "");
  EXPECT_EQ(ensure_dir(state, (root / "file").string()).error(), "File exists");
  EXPECT_EQ(ensure_dir(state, (root / "file" / "sub").string()).error(), "Not a directory");
}

// The bytes come back exactly as written, including NUL and 0xFF. An empty file yields an empty
// vector, not an error.
TEST_F(FileCommandsTest, ReadFileBytes) {
  write_file(root / "bin", std::string("\x00\xFF\x7F", 3));
  EXPECT_EQ(*read_file_bytes(state, (root / "bin").string()), (std::vector<uint8_t>{0, 255, 127}));
  EXPECT_EQ(read_file_bytes(state, (root / "missing").string()).error(), "No such file or directory");
  EXPECT_EQ(read_file_bytes(state, root.string()).error(), "Is a directory");
  write_file(root / "empty", "");
  EXPECT_EQ(*read_file_bytes(state, (root / "empty").string()), std::vector<uint8_t>{});
}

TEST_F(FileCommandsTest, ReadFileBytesOfFilesThatTellNoSizeOrAreLarge) {
  // A file the kernel reports as empty while it has content (outside any root, so read directly).
  const auto shown = read_whole_file("/proc/self/mountinfo");
  ASSERT_TRUE(shown.ok());
  EXPECT_GT(shown->size(), 0u);
  EXPECT_EQ(std::string(shown->begin(), shown->end()).substr(0, 16), read_file("/proc/self/mountinfo").substr(0, 16));

  // 9 << 20 is 9,437,184 bytes. Each byte is derived from its index, so a chunk that is misplaced
  // or repeated would not compare equal.
  std::string big(9 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 2654435761u >> 13);
  write_file(root / "big", big);
  const auto read = read_file_bytes(state, (root / "big").string());
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), big.size());
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 9 MiB strings if they
  // differ.
  EXPECT_TRUE(std::string(read->begin(), read->end()) == big);
}

// The sort is by byte value: ".hidden" (0x2E) comes first and "B" (0x42) comes before "a" (0x61).
// sublink is followed and listed as a directory, while dangling is listed as "file" even though
// path_kind calls it missing.
TEST_F(FileCommandsTest, ReadDirEntriesListsHiddenEntriesFollowsLinksAndSortsByBytes) {
  fs::create_directories(root / "list" / "sub");
  for (const char* n : {"b", "B", "ab", "a", ".hidden"}) write_file(root / "list" / n, "");
  fs::create_directory_symlink(root / "list" / "sub", root / "list" / "sublink");
  fs::create_symlink(root / "nowhere", root / "list" / "dangling");
  write_file(root / "list" / "bad\xFFname", "");
  auto entries = read_dir_entries(state, (root / "list").string());
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The 0xFF byte in bad\xFFname comes out as the three bytes shown, so the JSON text stays valid
  // UTF-8. The entry keeps its place between "b" and "dangling".
  EXPECT_EQ(entries->dump(),
            R"([{"name":".hidden","kind":"file"},{"name":"B","kind":"file"},)"
            R"({"name":"a","kind":"file"},{"name":"ab","kind":"file"},{"name":"b","kind":"file"},)"
            "{\"name\":\"bad\xEF\xBF\xBDname\",\"kind\":\"file\"},"
            R"({"name":"dangling","kind":"file"},{"name":"sub","kind":"directory"},)"
            R"({"name":"sublink","kind":"directory"}])");
  EXPECT_EQ(read_dir_entries(state, (root / "nope").string()).error(), "No such file or directory");
  EXPECT_EQ(read_dir_entries(state, (root / "list" / "a").string()).error(), "Not a directory");
}

// Missing parent folders are made, NUL and 0xFF are written as they are, and an empty vector
// truncates the file. The final listing shows that no temporary sibling is left.
TEST_F(FileCommandsTest, WriteCreatesFoldersAndWritesExactlyTheBytes) {
  const fs::path target = root / "new" / "deeper" / "file.bin";
  ASSERT_TRUE(write_file_bytes(state, target.string(), {1, 2, 0, 255}).ok());
  EXPECT_EQ(read_file(target), std::string("\x01\x02\x00\xFF", 4));
  ASSERT_TRUE(write_file_bytes(state, target.string(), {}).ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.bin"});
}

// Writing through a link replaces the content of its target and keeps the link. A dangling link is
// refused with kDanglingLink and does not create its target, and a link out of root is refused
// without touching the outside file.
TEST_F(FileCommandsTest, WriteThroughALinkReplacesItsTarget) {
  write_file(root / "real.json", "old");
  fs::create_symlink(root / "real.json", root / "link.json");
  ASSERT_TRUE(write_file_bytes(state, (root / "link.json").string(), {'n', 'e', 'w'}).ok());
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_EQ(read_file(root / "real.json"), "new");

  fs::create_symlink(root / "gone.json", root / "dangling.json");
  EXPECT_EQ(write_file_bytes(state, (root / "dangling.json").string(), {'x'}).error(), kDanglingLink);
  EXPECT_FALSE(fs::exists(root / "gone.json"));

  fs::create_symlink(base / "outside" / "secret.txt", root / "out.txt");
  EXPECT_EQ(write_file_bytes(state, (root / "out.txt").string(), {'x'}).error(), kOutsideRoots);
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
}

// When the target is a non-empty directory, the write fails with "Is a directory" and leaves dir
// holding only target.
TEST_F(FileCommandsTest, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  fs::create_directories(root / "dir" / "target" / "occupied");
  EXPECT_EQ(write_file_bytes(state, (root / "dir" / "target").string(), {'x'}).error(),
            "Is a directory");
  EXPECT_EQ(names_in(root / "dir"), std::vector<std::string>{"target"});
  write_file(root / "plain", "");
  // plain is a file, so making the parent folder fails and the answer is "File exists", the same
  // answer ensure_dir gives for a file.
  EXPECT_EQ(write_file_bytes(state, (root / "plain" / "f").string(), {'x'}).error(), "File exists");
}

// Content that fails on the way (a body cut short, a full disk) leaves the folders as they were:
// the missing ones are not made, no sibling stays in the folder that held it meanwhile, and an
// old leftover beside the target is not swept.
TEST_F(FileCommandsTest, AWriteWhoseContentFailsMakesNoFolderAndSweepsNothing) {
  fs::create_directories(root / "old");
  write_file(root / "old" / "t.json", "whole");
  // The leftover is one hour old, which is older than the 660 seconds the sweep tests expect to be
  // removed. It is therefore a leftover the sweep would take, and it must survive the failed
  // writes.
  write_file(root / "old" / "t.json.1000.0.tmp", "left");
  set_age(root / "old" / "t.json.1000.0.tmp", 3600);
  // 100000 bytes are written first, so the temporary file really holds partial content when the
  // error is returned.
  const auto failing = [](int fd) -> fw::Status {
    // If write_all itself fails, its own status is returned. Otherwise the writer answers "cut
    // short", and write_file_with passes that text through unchanged.
    if (auto written = fw::write_all(fd, std::string(100000, 'x')); !written) return written;
    return fw::err("cut short");
  };
  // Two targets are tried: one whose folders m1/a do not exist yet, and one that replaces an
  // existing file beside the old leftover.
  for (const fs::path& target : {root / "m1" / "a" / "b.json", root / "old" / "t.json"}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(error_of(write_file_with(state, target.string(), failing)), "cut short");
    // root still holds only old, so neither m1 nor a was made, and old keeps both its file and its
    // leftover.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"old"}));
    EXPECT_EQ(names_in(root / "old"), (std::vector<std::string>{"t.json", "t.json.1000.0.tmp"}));
    EXPECT_EQ(read_file(root / "old" / "t.json"), "whole");
  }
  // The same write whole makes the folders and sweeps.
  const auto whole = [](int fd) { return fw::write_all(fd, "new"); };
  ASSERT_EQ(error_of(write_file_with(state, (root / "m1" / "a" / "b.json").string(), whole)), "");
  ASSERT_EQ(error_of(write_file_with(state, (root / "old" / "t.json").string(), whole)), "");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"m1", "old"}));
  EXPECT_EQ(names_in(root / "m1" / "a"), std::vector<std::string>{"b.json"});
  EXPECT_EQ(names_in(root / "old"), std::vector<std::string>{"t.json"});
  EXPECT_EQ(read_file(root / "m1" / "a" / "b.json"), "new");
}

// Only names of the form target.<digits>.<digits>.tmp are swept, and only when they are regular
// files older than a limit between 540 and 660 seconds. The cases vary one part at a time: the
// age, the runs of digits, the suffix, the target's name, a future time, and the file type.
TEST_F(FileCommandsTest, WriteRemovesOnlyStaleLeftoversOfTheSameTarget) {
  const fs::path dir = root / "objects";
  fs::create_directories(dir);
  struct Case {
    std::string name;
    int age_seconds;
    enum { File, Directory, Link } type;
    bool removed;
  } cases[] = {
      {"a.json.1700000000000.0.tmp", 660, Case::File, true},
      {"a.json.1.22.tmp", 3600, Case::File, true},
      {"a.json.1700000000001.0.tmp", 540, Case::File, false},
      {"a.json.1700000000002.tmp", 3600, Case::File, false},
      {"a.json.1.2.3.tmp", 3600, Case::File, false},
      {"a.json.17x.0.tmp", 3600, Case::File, false},
      {"a.json..0.tmp", 3600, Case::File, false},
      {"a.json.1.0.tmpx", 3600, Case::File, false},
      {"b.json.1700000000000.0.tmp", 3600, Case::File, false},
      {"xa.json.1700000000000.0.tmp", 3600, Case::File, false},
      {"a.json.1700000000003.0.tmp", -3600, Case::File, false},
      {"a.json.1700000000004.0.tmp", 3600, Case::Directory, false},
      {"a.json.1700000000005.0.tmp", 3600, Case::Link, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    if (c.type == Case::File) write_file(p, "leftover");
    if (c.type == Case::Directory) fs::create_directories(p);
    // The link points at the outside file. If the sweep removed it, or followed it, the checks
    // below would show it.
    if (c.type == Case::Link) fs::create_symlink(base / "outside" / "secret.txt", p);
    // Links are aged with own set, so the outside file's times stay as they were.
    set_age(p, c.age_seconds, c.type == Case::Link);
  }
  ASSERT_TRUE(write_file_bytes(state, (dir / "a.json").string(), {'{', '}'}).ok());
  for (const auto& c : cases) {
    // symlink_status checks the entry itself, so a removed link counts as removed even though its
    // target still exists.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
  }
  EXPECT_EQ(read_file(dir / "a.json"), "{}");
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
}

// A file that is replaced keeps its old mode whatever the umask is. A new file gets 0666 narrowed
// by the umask, so 022 gives 0644 and 077 gives 0600.
TEST_F(FileCommandsTest, WriteKeepsTheModeOfTheFileItReplaces) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: a new file
    mode_t umask;
    mode_t after;
  } const cases[] = {
      {"private.json", 0600, 022, 0600},
      {"group.json", 0640, 022, 0640},
      {"script.sh", 0755, 022, 0755},
      {"shared.json", 0666, 077, 0666},  // the umask narrows only a new file
      {"new.json", std::nullopt, 022, 0644},
      {"new-private.json", std::nullopt, 077, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root / c.name;
    if (c.before) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    // The mask is set anew in each pass and restored when the pass ends, so the cases do not
    // affect one another.
    const ScopedUmask mask(c.umask);
    ASSERT_TRUE(write_file_bytes(state, target.string(), {'n', 'e', 'w'}).ok());
    EXPECT_EQ(stat_of(target).st_mode & 07777, c.after);
    EXPECT_EQ(read_file(target), "new");
  }
  // Through a link: its target keeps its mode, and the link stays.
  write_file(root / "real.json", "old");
  ASSERT_EQ(::chmod((root / "real.json").c_str(), 0600), 0);
  // The relative target "real.json" is resolved against the link's own folder, so it points at
  // root/real.json.
  fs::create_symlink("real.json", root / "link.json");
  ASSERT_TRUE(write_file_bytes(state, (root / "link.json").string(), {'x'}).ok());
  EXPECT_EQ(stat_of(root / "real.json").st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  // Six case files plus real.json and link.json make 8 entries. A temporary sibling left behind
  // would make 9.
  EXPECT_EQ(names_in(root).size(), std::size(cases) + 2);  // no sibling left over
}

// Only a process with effective uid 0 can chown a file to another user, so the test is skipped for
// anyone else.
TEST_F(FileCommandsTest, WriteKeepsOwnerAndGroupWhenTheProcessMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to be able to give files away";
  const fs::path theirs = root / "theirs.json";
  write_file(theirs, "old");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
  // The file is replaced while owned by uid and gid 65534 with mode 0640, and the checks below
  // expect all three unchanged.
  ASSERT_TRUE(write_file_bytes(state, theirs.string(), {'n', 'e', 'w'}).ok());
  const struct stat st = stat_of(theirs);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A writer that may not give the file to its owner still writes it, with the mode kept.
  open_up_tree();
  // This file is created by the test process and made 0666, inside the root that open_up_tree has
  // made world-writable.
  const fs::path roots_own = root / "roots-own.json";
  write_file(roots_own, "old");
  ASSERT_EQ(::chmod(roots_own.c_str(), 0666), 0);
  // The uid 65534 writer cannot give the new file back to its previous owner, yet the write is
  // expected to succeed.
  EXPECT_EQ(as_nobody([&] { return error_of(write_file_bytes(state, roots_own.string(), {'x'})); }), "");
  EXPECT_EQ(read_file(roots_own), "x");
  // The file now belongs to the uid 65534 writer while its mode stays 0666.
  EXPECT_EQ(stat_of(roots_own).st_uid, 65534u);
  EXPECT_EQ(stat_of(roots_own).st_mode & 07777, 0666u);
  // Only the two targets remain in root, so neither write left a temporary sibling.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"roots-own.json", "theirs.json"}));
}

// Names up to the folder's limit, where the sibling's usual name would be too long.
TEST_F(FileCommandsTest, EveryNameTheFolderTakesCanBeWrittenAndReadBack) {
  // _PC_NAME_MAX is the longest file name, in bytes, that this folder accepts.
  ASSERT_GE(::pathconf(root.c_str(), _PC_NAME_MAX), 255) << "these names need a folder that takes 255 bytes";
  // The lengths are 236, 250, 255, 240, 255 and 254 bytes. With a suffix like
  // ".1700000000000.0.tmp" (20 bytes), even the 236-byte name would reach 256.
  const std::string names[] = {
      std::string(231, 'n') + ".json", std::string(245, 'n') + ".json", std::string(250, 'n') + ".json",
      cjk_name(80), cjk_name(85), cjk_name(83) + "-x.md",
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    // Each name gets its own folder, so the listing below contains only that name.
    const fs::path dir = root / ("case" + std::to_string(i));
    const std::string path = (dir / name).string();
    // Made, then replaced: the second write finds the file there.
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{'a'}, std::vector<uint8_t>{'b', 'c'}}) {
      ASSERT_EQ(error_of(write_file_bytes(state, path, bytes)), "");
      auto read = read_file_bytes(state, path);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, bytes);
    }
    EXPECT_EQ(*path_kind(state, path), "file");
    // The names are valid UTF-8, so the listing must show them byte for byte, with no replacement.
    EXPECT_EQ(read_dir_entries(state, dir.string())->dump(), R"([{"name":")" + name + R"(","kind":"file"}])");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
  }
  // cjk_name(85) is exactly 255 bytes, which is the folder's limit.
  EXPECT_EQ(names[4].size(), 255u);
}

// For a 255-byte target the sibling name has to be shortened. Its form, ending in '~', a digest of
// kNameDigestLength characters and the digits, is taken from create_unique_temp_file, the same
// function the writer uses.
TEST_F(FileCommandsTest, StaleLeftoversOfAShortenedNameAreRemovedAndLookAlikesKept) {
  const fs::path dir = root / "long";
  fs::create_directories(dir);
  const std::string name = cjk_name(85);
  // What a write that died left behind: siblings made by the writer itself.
  const auto leftover_of = [&](const std::string& target, uint64_t ms) {
    // Creates a real file beside the target, named as a write started at ms would name its
    // sibling.
    auto made = create_unique_temp_file(dir / target, ms);
    EXPECT_TRUE(made.ok()) << made.error();
    return made ? made->path.filename().string() : std::string();
  };
  const std::string stale = leftover_of(name, 1700000000000), fresh = leftover_of(name, 1700000000001);
  // The shortened name must fit within the limit and be cut only at a character boundary.
  ASSERT_LE(stale.size(), 255u);
  ASSERT_TRUE(utf8::is_valid(stale));
  // Another long target that begins alike: its own siblings, never this target's.
  const std::string other = leftover_of(cjk_name(84) + "x", 1700000000002);
  // A user's files of the same look: the digest changed, cut one character sooner,
  // the digest in capitals, a third run of digits.
  const size_t tilde = stale.rfind('~');
  std::string changed_digest = stale;
  // Switches the first digest character between '0' and '1', so the digest always differs from the
  // real one.
  changed_digest[tilde + 1] = changed_digest[tilde + 1] == '0' ? '1' : '0';
  std::string capitals = stale;
  // If the digest has no letters, capitals equals stale, which is why that case expects removal
  // exactly when the two are equal.
  for (size_t i = tilde + 1; i < tilde + 1 + kNameDigestLength; ++i) {
    capitals[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitals[i])));
  }
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  } const cases[] = {
      {stale, 660, true},
      {fresh, 540, false},
      {other, 3600, false},
      {changed_digest, 3600, false},
      {stale.substr(0, tilde - 3) + stale.substr(tilde), 3600, false},
      {capitals, 3600, capitals == stale},
      {stale.substr(0, stale.size() - 4) + ".5.tmp", 3600, false},
  };
  for (const auto& c : cases) {
    // The leftovers already exist, and capitals may equal stale, so only the look-alike names are
    // written here.
    if (!fs::exists(dir / c.name)) write_file(dir / c.name, "user data");
    set_age(dir / c.name, c.age_seconds);
  }
  ASSERT_TRUE(write_file_bytes(state, (dir / name).string(), {'{', '}'}).ok());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_EQ(read_file(dir / name), "{}");
  std::vector<std::string> kept{name};
  for (const auto& c : cases) {
    // find skips names already in the list, so the expected listing holds each remaining name
    // once.
    if (!c.removed && std::find(kept.begin(), kept.end(), c.name) == kept.end()) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir), kept);  // nothing else removed, nothing left by the write
}

// A kept final link is judged by where it leads and by where it lies.
TEST_F(FileCommandsTest, RemovingALinkNeedsBothItsNameAndItsTargetInsideTheRoots) {
  write_file(root / "inside.txt", "in");
  fs::create_symlink(root / "inside.txt", base / "outside" / "into-root");
  fs::create_symlink(base / "outside" / "secret.txt", root / "to-secret");
  EXPECT_EQ(error_of(remove_path(state, (base / "outside" / "into-root").string(), false)), "");
  // The name lies inside root, but the link leads to the outside file, so removing it by name is
  // refused.
  EXPECT_EQ(error_of(remove_path(state, (root / "to-secret").string(), false)), kOutsideRoots);
  EXPECT_EQ(error_of(remove_path(state, (root / "to-secret/").string(), true)), "");
  // After these calls both links and both targets are still expected to be in place.
  EXPECT_TRUE(fs::is_symlink(base / "outside" / "into-root"));
  EXPECT_TRUE(fs::is_symlink(root / "to-secret"));
  EXPECT_EQ(read_file(root / "inside.txt"), "in");
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
}

TEST_F(FileCommandsTest, TemporarySiblingNames) {
  // The name must be the target, then two non-empty runs of digits, then ".tmp". With target "f.1"
  // only one run would remain, and a single run or an empty run is rejected.
  EXPECT_TRUE(is_temp_sibling_name("f.1.2.tmp", "f"));
  EXPECT_FALSE(is_temp_sibling_name("f.1.2.tmp", "f.1"));
  EXPECT_FALSE(is_temp_sibling_name("f..2.tmp", "f"));
  EXPECT_FALSE(is_temp_sibling_name("f.1..tmp", "f"));
  EXPECT_FALSE(is_temp_sibling_name("f.tmp", "f"));
}

TEST_F(FileCommandsTest, RemovePath) {
  // Removing a path that does not exist counts as success.
  EXPECT_TRUE(remove_path(state, (root / "missing").string(), false).ok());

  fs::create_directories(root / "full" / "inner");
  write_file(root / "full" / "inner" / "f", "");
  // Without recursion a folder with content is refused with the system's text. With recursion it
  // is removed whole.
  EXPECT_EQ(remove_path(state, (root / "full").string(), false).error(), "Directory not empty");
  EXPECT_TRUE(remove_path(state, (root / "full").string(), true).ok());
  EXPECT_FALSE(fs::exists(root / "full"));

  fs::create_directories(root / "empty");
  EXPECT_TRUE(remove_path(state, (root / "empty").string(), false).ok());
  EXPECT_FALSE(fs::exists(root / "empty"));

  write_file(root / "real", "r");
  fs::create_symlink(root / "real", root / "filelink");
  // A link to a file is removed without recursion, and its target keeps its content.
  EXPECT_TRUE(remove_path(state, (root / "filelink").string(), false).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "filelink")));
  EXPECT_EQ(read_file(root / "real"), "r");

  fs::create_directories(root / "target");
  write_file(root / "target" / "kept", "");
  fs::create_directory_symlink(root / "target", root / "dirlink");
  // A link to a folder is refused without recursion. With recursion only the link is removed, and
  // target/kept remains.
  EXPECT_EQ(remove_path(state, (root / "dirlink").string(), false).error(), "Not a directory");
  EXPECT_TRUE(remove_path(state, (root / "dirlink").string(), true).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dirlink")));
  EXPECT_TRUE(fs::exists(root / "target" / "kept"));

  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // A FIFO is neither a file nor a directory, so it is refused even with recursion.
  EXPECT_EQ(remove_path(state, (root / "pipe").string(), true).error(), kNotFileOrDirectory);
}

// The tree holds links to outside folders at several depths, plus a hidden file. The removal has
// to delete the links themselves and leave everything they point to.
TEST_F(FileCommandsTest, RecursiveRemoveNeverFollowsLinksInside) {
  fs::create_directories(base / "outside" / "dir" / "deep");
  write_file(base / "outside" / "dir" / "deep" / "f", "keep");
  fs::create_directories(root / "tree" / "a" / "b");
  write_file(root / "tree" / "a" / "b" / "f", "");
  write_file(root / "tree" / ".hidden", "");
  fs::create_directory_symlink(base / "outside", root / "tree" / "to-outside");
  fs::create_directory_symlink(base / "outside" / "dir", root / "tree" / "a" / "b" / "deep-link");
  fs::create_symlink(base / "outside" / "secret.txt", root / "tree" / "a" / "secret-link");
  ASSERT_TRUE(remove_path(state, (root / "tree").string(), true).ok());
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
  EXPECT_EQ(read_file(base / "outside" / "dir" / "deep" / "f"), "keep");
}

TEST_F(FileCommandsTest, ProbeDirectoryAccess) {
  // Success leaves root empty, so whatever the probe creates, it also removes.
  EXPECT_TRUE(probe_directory_access(state, root.string()).ok());
  EXPECT_TRUE(names_in(root).empty());
  write_file(root / "file", "");
  // A file and a missing path both get the same kNotAccessibleDirectory answer.
  EXPECT_EQ(probe_directory_access(state, (root / "file").string()).error(), kNotAccessibleDirectory);
  EXPECT_EQ(probe_directory_access(state, (root / "missing").string()).error(),
            kNotAccessibleDirectory);
}

// ro is mode 0755 and owned by the test user, so the second user can list and search it but not
// create in it.
TEST_F(FileCommandsTest, ProbeOfAReadOnlyDirectoryFailsAtTheCreateStep) {
  open_up_tree();
  fs::create_directories(root / "ro");
  fs::permissions(root / "ro", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(as_nobody([&] { return error_of(probe_directory_access(state, (root / "ro").string())); }),
            "Permission denied");
  // The failed probe leaves nothing behind in ro.
  EXPECT_TRUE(names_in(root / "ro").empty());
}

TEST_F(FileCommandsTest, PhysicalIdentityFollowsTheFolderNotItsName) {
  fs::create_directories(root / "ws");
  fs::create_directory_symlink(root / "ws", root / "wslink");
  auto first = physical_identity(state, (root / "ws").string());
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((root / "ws").c_str(), &st), 0);
  // The identity is "unix:" followed by the device and inode numbers of the followed path, so it
  // depends on the folder rather than its name.
  EXPECT_EQ(*first, "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  // Reaching the folder through a link, or after a rename, gives the same device and inode, and
  // therefore the same identity.
  EXPECT_EQ(*physical_identity(state, (root / "wslink").string()), *first);
  fs::rename(root / "ws", root / "moved");
  EXPECT_EQ(*physical_identity(state, (root / "moved").string()), *first);

  write_file(root / "file", "");
  // A file is refused with kFolderIsFile, and a missing path with kFolderNotOpened.
  EXPECT_EQ(physical_identity(state, (root / "file").string()).error(), kFolderIsFile);
  EXPECT_EQ(physical_identity(state, (root / "missing").string()).error(), kFolderNotOpened);
}

// What a command answered: its error text, or "ok" (path_kind: the kind).
std::string answer_of(const std::string& command, AllowedFolderRootsState& s, const std::string& p) {
  if (command == "path_kind") {
    auto r = path_kind(s, p);
    return r ? *r : r.error();
  }
  for (const auto& c : all_commands()) {
    if (c.name == command) {
      const std::string error = c.run(s, p);
      return error.empty() ? "ok" : error;
    }
  }
  return "no such command";
}

// A NUL anywhere in a path is refused with kNulInPath, even in paths that would also leave root,
// and so is every command given a path with a NUL inside it. A trailing slash only resolves to a
// folder. Pipes, sockets and devices are refused as non-regular, and at the end every entry is
// unchanged.
TEST_F(FileCommandsTest, NulCharactersTrailingSlashesAndSpecialFiles) {
  write_file(root / "a.txt", "a");
  write_file(root / "real.json", "real");
  fs::create_symlink(root / "real.json", root / "link.json");
  fs::create_directories(root / "dir" / "kept");
  fs::create_directory_symlink(root / "dir", root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "pipe", root / "pipelink");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is bound to a path inside root, which creates a socket entry named sock. snprintf
  // cuts off a path too long for sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root / "sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // mknod needs privilege, so the cases that use the device are added only when it could be made.
  const bool device = ::mknod((root / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  const std::string r = root.string(), nul(1, '\0');
  struct Case {
    std::string command, path, answer;
  } cases[] = {
      {"remove_path", r + nul + "/../outside/secret.txt", std::string(kNulInPath)},
      {"read_file_bytes", r + "/a.txt" + nul + ".png", std::string(kNulInPath)},
      {"write_file_bytes", r + "/a.txt" + nul + ".png", std::string(kNulInPath)},
      {"path_kind", r + "/a.txt" + nul, std::string(kNulInPath)},
      {"physical_identity", r + nul + "/dir", std::string(kNulInPath)},
      {"write_file_bytes", r + "/a.txt/", "Not a directory"},
      {"write_file_bytes", r + "/link.json/", "Not a directory"},
      {"write_file_bytes", r + "/dir/", "Is a directory"},
      {"write_file_bytes", r + "/new/name/", "Is a directory"},
      {"read_file_bytes", r + "/a.txt/", "Not a directory"},
      {"read_dir_entries", r + "/a.txt/", "Not a directory"},
      {"ensure_dir", r + "/a.txt/", "File exists"},
      {"probe_directory_access", r + "/a.txt/", std::string(kNotAccessibleDirectory)},
      {"path_kind", r + "/a.txt/", "missing"},
      {"path_kind", r + "/dirlink/", "directory"},
      {"remove_path", r + "/a.txt/", "ok"},
      {"remove_path", r + "/dirlink/", "Not a directory"},
      {"read_file_bytes", r + "/pipe", std::string(kNotRegularFile)},
      {"read_file_bytes", r + "/pipelink", std::string(kNotRegularFile)},
      {"read_file_bytes", r + "/sock", std::string(kNotRegularFile)},
      {"write_file_bytes", r + "/pipe", std::string(kNotRegularFile)},
      {"write_file_bytes", r + "/sock", std::string(kNotRegularFile)},
      {"path_kind", r + "/pipe", "missing"},
      {"remove_path", r + "/pipe", std::string(kNotFileOrDirectory)},
      {"read_dir_entries", r + "/pipe", "Not a directory"},
      {"ensure_dir", r + "/pipe", "File exists"},
      {"probe_directory_access", r + "/pipe", std::string(kNotAccessibleDirectory)},
      {"physical_identity", r + "/pipe", std::string(kFolderIsFile)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& command : all_commands()) {
    // Every command gets one more case, with a NUL in the middle of an otherwise valid path.
    all.push_back({command.name, r + "/dir" + nul + "x", std::string(kNulInPath)});
  }
  if (device) {
    all.push_back({"read_file_bytes", r + "/null", std::string(kNotRegularFile)});
    all.push_back({"write_file_bytes", r + "/null", std::string(kNotRegularFile)});
  }
  // On a thread of its own: a call that blocks on a pipe fails here instead of hanging.
  std::atomic<bool> done = false;
  std::vector<std::string> got;
  std::thread caller([&] {
    for (const auto& c : all) got.push_back(answer_of(c.command, state, c.path));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!done) {
    ADD_FAILURE() << "a call blocked after " << got.size() << " cases";
    // A blocked thread cannot be joined, so the process ends at once with failure rather than
    // hang.
    std::_Exit(1);
  }
  caller.join();
  for (size_t i = 0; i < all.size(); ++i) {
    std::string shown = all[i].path;
    // Each NUL is shown as '@' so the failure message stays printable.
    std::replace(shown.begin(), shown.end(), '\0', '@');
    EXPECT_EQ(got[i], all[i].answer) << all[i].command << " " << shown;
  }
  ::close(sock);
  EXPECT_EQ(read_file(root / "a.txt"), "a");
  EXPECT_EQ(read_file(root / "real.json"), "real");
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_TRUE(fs::is_symlink(root / "dirlink"));
  EXPECT_TRUE(fs::exists(root / "dir" / "kept"));
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
  EXPECT_TRUE(fs::is_socket(root / "sock"));
  // new must not exist, so the write to new/name/ did not make its folder before failing.
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_EQ(read_file(base / "outside" / "secret.txt"), "keep");
  std::vector<std::string> expected{"a.txt", "dir", "dirlink", "link.json", "pipe", "pipelink", "real.json", "sock"};
  // "null" sorts after "link.json" and before "pipe", which is index 4 in the expected list.
  if (device) expected.insert(expected.begin() + 4, "null");
  EXPECT_EQ(names_in(root), expected);
}

// A temporary sibling is named from the target's name as UTF-8.
TEST_F(FileCommandsTest, StaleLeftoversOfANameThatIsNotUtf8AreRemoved) {
  const fs::path target = root / "bad\xFF.json";
  // The leftover carries the same three bytes that read_dir_entries shows in place of 0xFF. It is
  // eleven minutes old, so the sweep takes it.
  const fs::path leftover = root / "bad\xEF\xBF\xBD.json.1700000000000.0.tmp";
  write_file(leftover, "leftover");
  set_age(leftover, 660);
  ASSERT_TRUE(write_file_bytes(state, target.string(), {'{', '}'}).ok());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(target), "{}");
  // Only the target remains: the leftover was swept and no new sibling was left behind.
  EXPECT_EQ(names_in(root), std::vector<std::string>{target.filename().string()});
}

}  // namespace
}  // namespace vantor::folder_files
