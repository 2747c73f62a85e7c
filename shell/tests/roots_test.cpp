/*
 * Tests the folder-root rules: lenient canonicalisation, whole-component checks of whether a path
 * lies within allowed roots, folder validation, registration of allowed roots, and the JSON file
 * that stores them. The RootsTest fixture builds a canonical temporary tree and points HOME at
 * base/home, so the home-relative refusals apply to that folder. Tests that rely on relative paths
 * move the working directory into base/root with ScopedCwd, which restores it afterwards. The file
 * tests check strict parsing, the exact pretty-printed text, replacement by rename that keeps mode
 * and owner, and start-up loading that migrates an existing file.
 */
#include "src/folders/roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/folders/path_text.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {
using namespace test::files;

// A temporary tree whose own path is already canonical.
class RootsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order (tmp, base, home_env), so the temporary directory
  // exists before fs::canonical is called on it. A canonical base lets expected paths built from
  // it compare equal to the resolved paths the functions return.
  RootsTest() : base(fs::canonical(tmp.path())), home_env("HOME", (base / "home").string()) {
    // home/.ssh/keys gives the registration tests a home folder, its .ssh folder and a folder
    // below that. root/sub and root/file.txt are an existing folder and file inside the root, and
    // outside is a sibling that lies outside it.
    fs::create_directories(base / "home" / ".ssh" / "keys");
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "outside");
    write_file(base / "root" / "file.txt", "x");
  }
  // Returns only file names, sorted, so a test can assert that a write left exactly the target
  // file in its folder and no temporary files.
  std::vector<fs::path> siblings(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp;
  fs::path base;
  ScopedEnv home_env;
};

// Restores the working directory a test changes.
struct ScopedCwd {
  // The old directory is saved before the change, and the destructor puts it back even when an
  // assertion ends the test early.
  explicit ScopedCwd(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
  fs::path old;
};

TEST_F(RootsTest, LenientCanonicalFormResolvesWhatExistsAndKeepsTheRest) {
  // An existing link inside root that points outside it shows that links in the existing part of a
  // path are followed even when the tail does not exist.
  fs::create_directory_symlink(base / "outside", base / "root" / "link");
  const ScopedCwd cwd(base / "root");
  // Cases: an existing path resolves fully, including "..". A missing tail is appended as written
  // to the resolved existing prefix, so root/link/new.txt becomes outside/new.txt. A relative path
  // whose first part exists resolves against the working directory (sub/missing). A relative path
  // whose first part is missing comes back unchanged (nothing/here). A ".." in a missing tail is
  // kept as written, not folded. Empty input gives empty output.
  struct Case {
    fs::path in, want;
  } cases[] = {
      {base / "root" / "sub", base / "root" / "sub"},
      {base / "root" / "sub" / ".." / "file.txt", base / "root" / "file.txt"},
      {base / "root" / "new" / "deeper" / "x.json", base / "root" / "new" / "deeper" / "x.json"},
      {base / "root" / "link" / "new.txt", base / "outside" / "new.txt"},
      {"sub/missing", base / "root" / "sub" / "missing"},
      {"nothing/here", "nothing/here"},
      {"/nonexistent-top/a/../b", "/nonexistent-top/a/../b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_lenient(c.in), c.want) << c.in;
  }
}

// Containment is decided by whole path components after lenient resolution. ".." inside a missing
// tail stays unresolved, so root/missing/.. and anything beyond it is refused, while
// root/sub/../new.txt is accepted because sub exists.
TEST_F(RootsTest, WithinRootsComparesWholeComponents) {
  fs::create_directory_symlink(base / "outside", base / "root" / "link");
  // rootx shares "root" as a leading string but not as a component, so it must not count as
  // inside.
  fs::create_directories(base / "rootx");
  const std::vector<fs::path> roots = {base / "root"};
  // The same root written with a trailing slash must give identical answers for every case.
  const std::vector<fs::path> slashed = {fs::path((base / "root").string() + "/")};
  struct Case {
    fs::path path;
    bool within;
  } cases[] = {
      {base / "root", true},
      {base / "root" / "file.txt", true},
      {base / "root" / "not" / "yet" / "there.json", true},
      {base / "rootx", false},
      {base / "rootx" / "a", false},
      {base / "root" / ".." / "outside", false},
      {base / "root" / "sub" / ".." / "new.txt", true},
      {base / "root" / "missing" / ".." / "new.txt", false},
      {base / "root" / "missing" / ".." / ".." / "outside" / "secret.txt", false},
      {base / "root" / "missing" / "..", false},
      {base / "root" / "link" / "x", false},
      {base / "outside", false},
      {"relative/missing", false},
      {"/", false},
      {fs::path((base / "root").string() + std::string(1, '\0') + "/../outside"), false},
      {fs::path((base / "root" / "a.txt").string() + std::string(1, '\0') + ".png"), false},
  };
  // Each case is checked against both spellings of the root. Paths with an embedded NUL byte are
  // refused whatever text follows the NUL.
  for (const auto& c : cases) {
    EXPECT_EQ(is_within_allowed_roots(c.path, roots), c.within) << c.path;
    EXPECT_EQ(is_within_allowed_roots(c.path, slashed), c.within) << "slashed root " << c.path;
  }
  // An empty root list admits nothing, not even the root path itself.
  EXPECT_FALSE(is_within_allowed_roots(base / "root", {}));
  // The checked form reports kOutsideRoots as its error text instead of returning false.
  EXPECT_EQ(ensure_path_within_roots(base / "outside", roots).error(), kOutsideRoots);
}

// This fixture does not otherwise change directory, so the ScopedCwd here makes relative inputs
// resolve from base/root. "../outside" then climbs out of the root.
TEST_F(RootsTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  const ScopedCwd cwd(base / "root");
  EXPECT_TRUE(is_within_allowed_roots("sub/new.txt", {base / "root"}));
  EXPECT_FALSE(is_within_allowed_roots("../outside", {base / "root"}));
}

// validate_folder returns the canonical folder: a link to a folder gives its target, and a
// trailing ".." is resolved. A missing path gives kFolderNotOpened and a regular file gives
// kFolderIsFile.
TEST_F(RootsTest, ValidateFolder) {
  fs::create_directory_symlink(base / "root" / "sub", base / "sublink");
  EXPECT_EQ(validate_folder(base / "missing").error(), kFolderNotOpened);
  EXPECT_EQ(validate_folder(base / "root" / "file.txt").error(), kFolderIsFile);
  EXPECT_EQ(*validate_folder(base / "sublink"), base / "root" / "sub");
  EXPECT_EQ(*validate_folder(base / "root" / "sub" / ".."), base / "root");
}

// Each case starts from a fresh default state, which is a first run, so an accepted folder adds
// exactly one root and a refused one adds none. The filesystem root, home, home/.ssh, any folder
// below home/.ssh, and any folder named .ssh are refused. A folder below a .ssh folder outside
// home is accepted. An embedded NUL makes the folder unopenable.
TEST_F(RootsTest, RegistrationRefusesBroadOrSensitiveFoldersEvenOnAFirstRun) {
  // elsewhere/.ssh/inner is the accepted counter-case: only a .ssh folder itself, or one inside
  // home, is too broad.
  fs::create_directories(base / "elsewhere" / ".ssh" / "inner");
  fs::create_directories(base / "proj" / ".ssh");
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/", std::string(kTooBroad)},
      {base / "home", std::string(kTooBroad)},
      {base / "home" / ".ssh", std::string(kTooBroad)},
      {base / "home" / ".ssh" / "keys", std::string(kTooBroad)},
      {base / "proj" / ".ssh", std::string(kTooBroad)},
      {base / "elsewhere" / ".ssh" / "inner", ""},
      {base / "missing", std::string(kFolderNotOpened)},
      {base / "root" / "file.txt", std::string(kFolderIsFile)},
      {(base / "root").string() + std::string(1, '\0') + "/..", std::string(kFolderNotOpened)},
      {base / "root", ""},
  };
  for (const auto& c : cases) {
    AllowedFolderRootsState state;
    auto result = register_allowed_folder_root(state, c.path.string());
    // A success is turned into the empty string so it can be compared with the empty error that
    // marks an accepted case.
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error) << c.path;
    EXPECT_EQ(state.roots.size(), c.error.empty() ? 1u : 0u) << c.path;
  }
}

// With HOME unset for this scope, base/home is an ordinary folder and is accepted. A .ssh folder
// anywhere and "/" are still refused. A missing folder still fails with kFolderNotOpened.
TEST_F(RootsTest, WithoutHomeOnlyTheFileSystemRootAndSshFoldersAreTooBroad) {
  const ScopedEnv no_home("HOME", std::nullopt);
  AllowedFolderRootsState state;
  EXPECT_TRUE(register_allowed_folder_root(state, (base / "home").string()).ok());
  EXPECT_EQ(register_allowed_folder_root(state, (base / "proj-ssh-missing").string()).error(),
            kFolderNotOpened);
  fs::create_directories(base / "x" / ".ssh");
  EXPECT_EQ(register_allowed_folder_root(state, (base / "x" / ".ssh").string()).error(), kTooBroad);
  EXPECT_EQ(register_allowed_folder_root(state, "/").error(), kTooBroad);
}

// The link is registered first, so the stored root is its canonical target. Registering the same
// folder again, or a folder inside it, adds nothing, leaving one root. The roots file is written,
// creating the missing data folder, with migrated false and the exact pretty form.
TEST_F(RootsTest, FirstRunRegistrationAddsTheCanonicalFolderOnceAndWritesTheFile) {
  fs::create_directory_symlink(base / "root", base / "rootlink");
  AllowedFolderRootsState state;
  state.roots_file = base / "data" / "allowed-folder-roots.json";
  ASSERT_TRUE(register_allowed_folder_root(state, (base / "rootlink").string()).ok());
  ASSERT_TRUE(register_allowed_folder_root(state, (base / "root").string()).ok());
  ASSERT_TRUE(register_allowed_folder_root(state, (base / "root" / "sub").string()).ok());
  EXPECT_EQ(state.roots, std::vector<fs::path>{base / "root"});
  EXPECT_EQ(read_file(*state.roots_file),
            "{\n  \"migrated\": false,\n  \"roots\": [\n    \"" + (base / "root").string() +
                "\"\n  ]\n}");
}

// After migration, a folder inside an existing root is accepted without touching the roots file. A
// folder outside every root fails with kPickerOnly and leaves roots unchanged.
TEST_F(RootsTest, AfterMigrationOnlyFoldersWithinRootsAreAccepted) {
  AllowedFolderRootsState state;
  state.migrated = true;
  state.roots = {base / "root"};
  state.roots_file = base / "allowed-folder-roots.json";
  EXPECT_TRUE(register_allowed_folder_root(state, (base / "root" / "sub").string()).ok());
  EXPECT_FALSE(fs::exists(*state.roots_file)) << "a folder within a root writes nothing";
  EXPECT_EQ(register_allowed_folder_root(state, (base / "outside").string()).error(), kPickerOnly);
  EXPECT_EQ(state.roots.size(), 1u);
  // The broad-or-sensitive rules come before the picker-only one.
  EXPECT_EQ(register_allowed_folder_root(state, (base / "home").string()).error(), kTooBroad);
}

// Two layouts are accepted: an object with optional "migrated" and "roots" keys in any order,
// ignoring unknown keys however nested, or an array [migrated, roots] whose elements are
// positional and optional. The parse is rejected for duplicate keys, null or wrongly typed values,
// non-string roots, extra array elements, trailing text, a byte-order mark, invalid UTF-8, bare
// scalars, empty text and comments.
TEST_F(RootsTest, ParsingIsStrict) {
  struct Case {
    std::string text;
    bool ok;
    // The defaults stand in for cases that list only the text and the verdict, so accepted inputs
    // without fields must parse to migrated false and no roots.
    bool migrated = false;
    std::vector<std::string> roots = {};
  } cases[] = {
      {R"({"migrated": true, "roots": ["/a", "/b"]})", true, true, {"/a", "/b"}},
      {R"({"roots": ["/a"], "migrated": false})", true, false, {"/a"}},
      {" \t\r\n{}\n ", true},
      {R"({"other": {"roots": null, "x": [1, {"y": 2}]}, "other": 1})", true},
      {"[]", true},
      {"[true]", true, true},
      {R"([false, ["/a"]])", true, false, {"/a"}},
      {R"({"migrated": true, "migrated": false})", false},
      {R"({"roots": [], "roots": []})", false},
      {R"({"migrated": null})", false},
      {R"({"roots": null})", false},
      {R"({"roots": ["/a", 1]})", false},
      {R"({"migrated": "true"})", false},
      {R"([true, [], 3])", false},
      {R"([null])", false},
      {R"({} x)", false},
      {R"({}{})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"roots\": [\"/\xFF\"]}", false},
      {"\"text\"", false},
      {"null", false},
      {"", false},
      {"{\"roots\": [] // c\n}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_allowed_roots(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    // Field values are only meaningful for inputs that parsed.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->migrated, c.migrated) << c.text;
    EXPECT_EQ(parsed->roots, c.roots) << c.text;
  }
}

// Output uses a two-space indent, puts "migrated" before "roots", writes an empty roots list as
// [], and has no final newline. Quotes and backslashes are escaped, valid UTF-8 is copied byte for
// byte, and an invalid byte is replaced by the three bytes shown.
TEST_F(RootsTest, SerialisedFormIsPrettyWithMigratedFirstAndNoFinalNewline) {
  EXPECT_EQ(serialize_allowed_roots({}), "{\n  \"migrated\": false,\n  \"roots\": []\n}");
  EXPECT_EQ(serialize_allowed_roots({true, {"/a \"q\"\\", "/\xC3\xA9t\xC3\xA9", "/bad\xFFname"}}),
            "{\n  \"migrated\": true,\n  \"roots\": [\n    \"/a \\\"q\\\"\\\\\",\n"
            "    \"/\xC3\xA9t\xC3\xA9\",\n    \"/bad\xEF\xBF\xBDname\"\n  ]\n}");
}

TEST_F(RootsTest, WritingReplacesTheFileThroughARename) {
  // The nested folders do not exist yet, so the first write must create them.
  const fs::path file = base / "data" / "nested" / "allowed-folder-roots.json";
  ASSERT_TRUE(write_allowed_roots_file(file, {false, {"/a"}}).ok());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // A reader holding the old file keeps the old content: the file is replaced, not rewritten.
  std::ifstream reader(file);
  // This second write happens while reader still holds the file opened before it.
  ASSERT_TRUE(write_allowed_roots_file(file, {true, {"/b"}}).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A changed inode shows the path now names a new file rather than the old one rewritten in
  // place.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old_content((std::istreambuf_iterator<char>(reader)), {});
  EXPECT_NE(old_content.find("\"/a\""), std::string::npos);
  EXPECT_EQ(read_file(file), serialize_allowed_roots({true, {"/b"}}));
  // Only the target name remains, so no temporary file is left beside it.
  EXPECT_EQ(siblings(file.parent_path()), std::vector<fs::path>{"allowed-folder-roots.json"});
}

TEST_F(RootsTest, RewritingTheFileKeepsItsModeOwnerAndGroup) {
  const fs::path file = base / "data" / "allowed-folder-roots.json";
  ASSERT_TRUE(write_allowed_roots_file(file, {false, {"/a"}}).ok());
  // 0600 differs from what a new file would get under umask 022, so the check below shows the old
  // mode was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Only root may give a file to another owner, so the owner and group checks run only when
  // running as root.
  const bool may_give = ::geteuid() == 0;
  if (may_give) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // The umask is set only for the rewrite and restored right after, so later tests see the
  // original mask.
  const mode_t old = ::umask(022);
  const auto written = write_allowed_roots_file(file, {true, {"/b"}});
  ::umask(old);
  ASSERT_TRUE(written.ok()) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (may_give) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(read_file(file), serialize_allowed_roots({true, {"/b"}}));
  EXPECT_EQ(siblings(file.parent_path()), std::vector<fs::path>{"allowed-folder-roots.json"});
}

TEST_F(RootsTest, FailedWriteLeavesNoNewFileBehind) {
  const fs::path file = base / "data" / "allowed-folder-roots.json";
  // The target path is a non-empty directory, so replacing it fails. The error text is the
  // system's message for that failure.
  fs::create_directories(file / "occupied");  // a directory where the file should go
  auto written = write_allowed_roots_file(file, {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Is a directory");
  // The failed write must leave only the pre-existing directory in the folder, with no temporary
  // file.
  EXPECT_EQ(siblings(file.parent_path()), std::vector<fs::path>{"allowed-folder-roots.json"});

  // A regular file used as a parent folder makes creating the parent fail with the system's "File
  // exists" text.
  write_file(base / "blocker", "");
  EXPECT_EQ(write_allowed_roots_file(base / "blocker" / "f.json", {}).error(), "File exists");
}

// Without a roots file, loading leaves roots empty and migrated false, but still records where the
// file would go, and creates no folders.
TEST_F(RootsTest, StartUpWithoutAFileLoadsNothingAndWritesNothing) {
  AllowedFolderRootsState state;
  load_allowed_roots(state, base / "data");
  EXPECT_TRUE(state.roots.empty());
  EXPECT_FALSE(state.migrated);
  EXPECT_EQ(state.roots_file, base / "data" / "allowed-folder-roots.json");
  EXPECT_FALSE(fs::exists(base / "data"));

  AllowedFolderRootsState unresolved;
  // With no data folder, roots_file stays unset.
  load_allowed_roots(unresolved, std::nullopt);
  EXPECT_FALSE(unresolved.roots_file.has_value());
}

// Whenever a file exists, loading marks the state migrated and rewrites the file as migrated true,
// even if the file said false. Roots that parse are kept as written text, trailing slash included.
// Any content that fails to parse, or has no roots, gives an empty list.
TEST_F(RootsTest, StartUpMigratesAnExistingFile) {
  const std::string rewritten_empty = serialize_allowed_roots({true, {}});
  struct Case {
    std::string content;
    std::vector<fs::path> roots;
    std::string rewritten;
  } cases[] = {
      {R"({"migrated": false, "roots": ["/kept/as/text/"]})", {"/kept/as/text/"},
       serialize_allowed_roots({true, {"/kept/as/text/"}})},
      {"[false]", {}, rewritten_empty},
      {"[]", {}, rewritten_empty},
      {R"({"unrelated": 1})", {}, rewritten_empty},
      {R"({"roots": null})", {}, rewritten_empty},
      {R"({"roots": ["/a"]} trailing)", {}, rewritten_empty},
      {"\xFF\xFE", {}, rewritten_empty},
  };
  // The data folder is removed after each case so that every case loads only its own file.
  for (const auto& c : cases) {
    const fs::path data = base / "data";
    fs::create_directories(data);
    write_file(data / "allowed-folder-roots.json", c.content);
    AllowedFolderRootsState state;
    load_allowed_roots(state, data);
    EXPECT_TRUE(state.migrated) << c.content;
    EXPECT_EQ(state.roots, c.roots) << c.content;
    EXPECT_EQ(read_file(data / "allowed-folder-roots.json"), c.rewritten) << c.content;
    fs::remove_all(data);
  }
}

// Existence is judged through links, so a dangling link counts as no file: nothing is migrated and
// the link stays. A directory in the file's place does exist, so it still migrates, clears earlier
// roots, and drops the failed rewrite, leaving the directory in place.
TEST_F(RootsTest, ExistenceFollowsLinksAndAnUnreadableFileStillMigrates) {
  const fs::path data = base / "data";
  fs::create_directories(data);
  fs::create_symlink(base / "nowhere", data / "allowed-folder-roots.json");
  AllowedFolderRootsState dangling;
  load_allowed_roots(dangling, data);
  EXPECT_FALSE(dangling.migrated) << "a dangling link is no file";
  EXPECT_TRUE(fs::is_symlink(data / "allowed-folder-roots.json"));

  fs::remove(data / "allowed-folder-roots.json");
  fs::create_directories(data / "allowed-folder-roots.json");
  AllowedFolderRootsState unreadable;
  unreadable.roots = {"/left"};
  load_allowed_roots(unreadable, data);
  EXPECT_TRUE(unreadable.migrated);
  EXPECT_TRUE(unreadable.roots.empty());
  EXPECT_TRUE(fs::is_directory(data / "allowed-folder-roots.json")) << "the failed write is dropped";
}

}  // namespace
}  // namespace vantor
