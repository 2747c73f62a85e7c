/*
 * Tests the desktop config: checking and normalising API URLs, and loading config.json into a
 * status whose problems are reported in parseError rather than thrown. It also tests writing the
 * JSON text, and set_desktop_api_url. That function validates the URL, calls a confirm callback
 * only when the endpoint would change, and replaces the file through a temporary sibling whose
 * name comes from an injected clock. The last tests cover create_unique_temp_file's naming, modes
 * and limits. Every test works in its own TempDir, and many check with names_in that no temporary
 * file is left behind.
 */
#include "src/desktop_config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "src/temp_file.hpp"
#include "src/utf8_text.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

// Sorted, so that comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed stat records a test failure and returns a zeroed struct.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// ---- URL validity (needs the URL module).

TEST(ApiUrl, ValidatesAndNormalises) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" https://host/api// ", "https://host/api"},
      {"HTTPS://Host", "HTTPS://Host"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://user:pw@host/p?q=1#f", "https://user:pw@host/p?q=1#f"},
      {"http://[::1]/", "http://[::1]"},
      {"\u00A0https://host\u3000", "https://host"},
      {"https://host/ /", "https://host/ "},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ftp://host", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"http:///", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@host", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(is_valid_api_url(input), expected) << input;
}

// ---- Reading.

struct LoadCase {
  std::string content;
  std::optional<std::string> api_url;
  bool debug_boot;
  // nullopt means that no parse error is expected.
  std::optional<std::string> parse_error;
};

TEST(DesktopConfigLoad, MissingFile) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  // A missing file is not an error: exists is false, everything else is null or false, and the
  // path is echoed back.
  EXPECT_EQ(to_json(load_desktop_config(path)).dump(),
            R"({"path":")" + path.string() +
                R"(","exists":false,"apiUrl":null,"debugBoot":false,"devMode":false,"parseError":null})");
}

TEST(DesktopConfigLoad, ReadsValuesAndReportsProblemsInsideTheStatus) {
  const std::string p = "Could not parse config.json: ";
  // An invalid or non-http URL is dropped without a parse error, while debugBoot is still read. An
  // array is read by position as [apiUrl, debugBoot]. A duplicate or a wrongly typed key that is
  // read gives a parse error, and then no value from the file is used.
  const std::vector<LoadCase> cases = {
      {" \n\t ", std::nullopt, false, std::nullopt},
      {R"({"apiUrl":"ftp://host"})", std::nullopt, false, std::nullopt},
      {R"({"apiUrl":"not a url","debugBoot":true})", std::nullopt, true, std::nullopt},
      {R"({"apiUrl":" https://host/api// ","debugBoot":true})", "https://host/api", true, std::nullopt},
      {R"({"apiUrl":"HTTPS://Host"})", "HTTPS://Host", false, std::nullopt},
      {R"({"apiUrl":null,"debugBoot":null,"theme":{"a":1}})", std::nullopt, false, std::nullopt},
      {R"(["https://a.example",true])", "https://a.example", true, std::nullopt},
      {"\n  {\"debugBoot\":false}  \n", std::nullopt, false, std::nullopt},
      {R"({"apiUrl":"https://a","apiUrl":"https://b"})", std::nullopt, false, p + "duplicate key \"apiUrl\""},
      {R"({"debugBoot":true,"theme":1,"debugBoot":false})", std::nullopt, false,
       p + "duplicate key \"debugBoot\""},
      // What is not read is skipped whole: repeats inside it, or of it, are no fault.
      {R"({"apiUrl": "https://a.example", "theme": {"x": 1, "x": 2}})", "https://a.example", false, std::nullopt},
      {R"({"theme":1,"theme":[{"y":1,"y":2}],"debugBoot":true})", std::nullopt, true, std::nullopt},
      {R"({"apiUrl":"https://a","x":{"apiUrl":1,"apiUrl":2}})", "https://a", false, std::nullopt},
      {R"(["https://a.example",{"x":1,"x":2}])", std::nullopt, false,
       p + "invalid type for debugBoot: expected a boolean or null, found an object"},
      {R"({"apiUrl":5})", std::nullopt, false,
       p + "invalid type for apiUrl: expected a string or null, found a number"},
      {R"({"apiUrl":"https://a","debugBoot":"yes"})", std::nullopt, false,
       p + "invalid type for debugBoot: expected a boolean or null, found a string"},
      {"5", std::nullopt, false, p + "invalid type: expected struct DesktopConfigFile, found a number"},
      {R"(["https://a"])", std::nullopt, false,
       p + "invalid length 1, expected struct DesktopConfigFile with 2 elements"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no file is left over from the previous case.
    TempDir dir;
    write_file(dir.path() / "config.json", c.content);
    const auto s = load_desktop_config(dir.path() / "config.json");
    EXPECT_TRUE(s.exists) << c.content;
    EXPECT_EQ(s.api_url, c.api_url) << c.content;
    EXPECT_EQ(s.debug_boot, c.debug_boot) << c.content;
    EXPECT_EQ(s.parse_error, c.parse_error) << c.content;
    EXPECT_FALSE(s.dev_mode);
  }
}

TEST(DesktopConfigLoad, SyntaxErrorsAndTrailingTextAreParseErrors) {
  // An unclosed object, trailing text, a single-quoted string and a leading byte order mark are
  // each rejected.
  for (const std::string content : {"{", R"({"apiUrl":"https://a"} x)", "{\"apiUrl\":'x'}", "\xEF\xBB\xBF{}"}) {
    TempDir dir;
    write_file(dir.path() / "config.json", content);
    const auto s = load_desktop_config(dir.path() / "config.json");
    ASSERT_TRUE(s.parse_error) << content;
    EXPECT_TRUE(s.parse_error->starts_with("Could not parse config.json: ")) << *s.parse_error;
    // The message must carry detail after its prefix.
    EXPECT_GT(s.parse_error->size(), std::strlen("Could not parse config.json: "));
    EXPECT_EQ(s.api_url, std::nullopt);
  }
}

TEST(DesktopConfigLoad, LoneSurrogatesReadAsTheReplacementCharacterWhereverTheyStand) {
  struct Case {
    std::string content;
    std::optional<std::string> api_url;
    bool debug_boot;
  };
  // Lone surrogate escapes become U+FFFD (EF BF BD), even in unread keys, and are not parse
  // errors; a valid pair decodes to one four-byte character.
  const Case cases[] = {
      {R"({"theme":"\ud800","debugBoot":true})", std::nullopt, true},
      {R"({"apiUrl":"https://a.example/x\udc00y","x":["\ud83d"]})", "https://a.example/x\xEF\xBF\xBDy", false},
      {R"({"apiUrl":"https://a.example/\ud83d\ude00"})", "https://a.example/\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "config.json", c.content);
    const auto s = load_desktop_config(dir.path() / "config.json");
    EXPECT_EQ(s.parse_error, std::nullopt) << c.content;
    EXPECT_EQ(s.api_url, c.api_url) << c.content;
    EXPECT_EQ(s.debug_boot, c.debug_boot) << c.content;
  }
}

TEST(DesktopConfigLoad, NestingPastTheLimitIsAParseErrorEvenWhereNothingIsRead) {
  // 513 brackets inside the outer object make 514 levels. The object is level 1, so the 512th '['
  // is level 513. It starts at column 9, after the 8 characters of "theme":, and the 512th sits at
  // column 9 + 511 = 520.
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  TempDir dir;
  write_file(dir.path() / "config.json", "{\"debugBoot\":true,\n\"theme\":" + deep + "}");
  const auto s = load_desktop_config(dir.path() / "config.json");
  EXPECT_EQ(s.parse_error, "Could not parse config.json: parse error at line 2, column 520: nesting deeper than 512 levels");
  // Once parsing fails, no value from the file is used, not even the debugBoot read before the
  // error.
  EXPECT_FALSE(s.debug_boot);
  // substr(2, size - 4) removes two brackets from each end, leaving 511 levels plus the object,
  // 512 in all, which is exactly the limit and accepted.
  write_file(dir.path() / "config.json", "{\"debugBoot\":true,\"theme\":" + deep.substr(2, deep.size() - 4) + "}");
  EXPECT_EQ(load_desktop_config(dir.path() / "config.json").parse_error, std::nullopt);
}

TEST(DesktopConfigLoad, UnreadableFileIsAReadError) {
  TempDir dir;
  fs::create_directory(dir.path() / "config.json");  // a directory of that name exists
  auto s = load_desktop_config(dir.path() / "config.json");
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.parse_error, std::string("Could not read config.json: ") + std::strerror(EISDIR));

  // Invalid UTF-8 in the file is reported as a read error, under the same prefix, not as a parse
  // error.
  write_file(dir.path() / "other.json", "{\"apiUrl\":\"https://h\xFF\"}");
  s = load_desktop_config(dir.path() / "other.json");
  ASSERT_TRUE(s.parse_error);
  EXPECT_TRUE(s.parse_error->starts_with("Could not read config.json: ")) << *s.parse_error;
}

// ---- Writing the file text.

TEST(DesktopConfigWrite, PrettyWithTwoSpacesAndAbsentKeysLeftOut) {
  // The text has no final newline here, while files written by set_desktop_api_url end with one.
  EXPECT_EQ(*write_desktop_config_json({}), "{}");
  EXPECT_EQ(*write_desktop_config_json({"https://a", true}), "{\n  \"apiUrl\": \"https://a\",\n  \"debugBoot\": true\n}");
  EXPECT_EQ(*write_desktop_config_json({std::nullopt, false}), "{\n  \"debugBoot\": false\n}");
}

// ---- Changing the endpoint.

struct Dialog {
  bool answer = true;
  int calls = 0;
  std::vector<std::string> last;
  ConfirmFn fn() {
    // Captures this, so the Dialog must outlive the returned function; as a fixture member it
    // does.
    return [this](const std::string& t, const std::string& m, const std::string& c, const std::string& k) {
      ++calls;
      last = {t, m, c, k};
      return answer;
    };
  }
};

// A fixed clock makes the temporary names predictable, as config.json.<ms>.<attempt>.tmp.
std::function<uint64_t()> fixed_clock(uint64_t ms) {
  return [ms] { return ms; };
}

class SetApiUrl : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  Dialog dialog;

  fw::Status set(std::optional<std::string> url) {
    // Every call in the fixture uses the same millisecond value, so the temporary names can be
    // predicted by the tests.
    return set_desktop_api_url(path, url, dialog.fn(), fixed_clock(1700000000123));
  }
};

TEST_F(SetApiUrl, NewEndpointAsksWithTheUrlOnALineOfItsOwn) {
  // The URL is trimmed and loses its trailing slash before it is shown and stored. The file ends
  // with a newline, and no temporary sibling remains.
  ASSERT_TRUE(set(" https://api.example.com/v1/ "));
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_EQ(dialog.last, (std::vector<std::string>{
                             "Change Vantor API endpoint?",
                             "Vantor will send your signed-in account credentials and workspace data to:\n\n"
                             "https://api.example.com/v1\n\n"
                             "Only continue if you configured this endpoint yourself.",
                             "Change endpoint", "Keep current"}));
  EXPECT_EQ(read_file(path), "{\n  \"apiUrl\": \"https://api.example.com/v1\"\n}\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

// The stored text is what the user consents to; the dialog hides nothing of it.
TEST_F(SetApiUrl, TheQuestionShowsTheStoredTextReadably) {
  // A URL that is shown one way in the dialog and stored another way. A line break is shown as
  // <U+000A> but stored as the JSON escape \n. A non-ASCII host gets a line giving its ASCII form,
  // while the stored text keeps the original characters.
  struct C {
    const char* url;
    const char* shown;
    const char* stored;
  } const cases[] = {
      {"https://\xD0\xB0pple.com/", "https://\xD0\xB0pple.com\n\nHost name in ASCII form: xn--pple-43d.com",
       "https://\xD0\xB0pple.com"},
      {"https://a.example/x\n\ny", "https://a.example/x<U+000A><U+000A>y", "https://a.example/x\\n\\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts without a file, so there is no current endpoint and the dialog is always
    // asked.
    std::filesystem::remove(path);
    ASSERT_TRUE(set(c.url));
    EXPECT_EQ(dialog.last.at(1), std::string("Vantor will send your signed-in account credentials and workspace "
                                             "data to:\n\n") +
                                     c.shown + "\n\nOnly continue if you configured this endpoint yourself.");
    EXPECT_EQ(read_file(path), std::string("{\n  \"apiUrl\": \"") + c.stored + "\"\n}\n");
  }
}

TEST_F(SetApiUrl, DecliningLeavesTheFileUntouched) {
  const std::string before = "{ \"apiUrl\": \"https://old.example\", \"debugBoot\": true }";
  write_file(path, before);
  dialog.answer = false;
  auto st = set("https://new.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "API endpoint change was not confirmed");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});

  dialog.answer = false;
  // A null ConfirmFn counts as a refusal, with the same error, and the file is left as it was.
  st = set_desktop_api_url(path, "https://new.example", nullptr, fixed_clock(1));  // no dialog at all
  EXPECT_EQ(st.error(), "API endpoint change was not confirmed");
  EXPECT_EQ(read_file(path), before);
}

TEST_F(SetApiUrl, SameEndpointIsRewrittenWithoutAskingKeepingOnlyDebugBoot) {
  write_file(path, R"({"theme":"dark","apiUrl":"https://same.example/","debugBoot":true})");
  ASSERT_TRUE(set("https://same.example//"));
  EXPECT_EQ(dialog.calls, 0);
  EXPECT_EQ(read_file(path), "{\n  \"apiUrl\": \"https://same.example\",\n  \"debugBoot\": true\n}\n");
}

TEST_F(SetApiUrl, RemovingNeedsNoDialogAndKeepsDebugBoot) {
  // Removing from a missing file creates "{}\n"; removal never asks.
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");

  write_file(path, R"({"apiUrl":"https://old.example","debugBoot":false})");
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(read_file(path), "{\n  \"debugBoot\": false\n}\n");

  // A file holding only whitespace counts as an empty config.
  write_file(path, "  \n");
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");
  EXPECT_EQ(dialog.calls, 0);
}

TEST_F(SetApiUrl, InvalidUrlFailsBeforeAnyDialog) {
  write_file(path, "{}");
  // Validation fails before any dialog and before any write; the file keeps its original text,
  // which has no final newline.
  for (const std::string url : {"", "  ", "ftp://host", "example.com"}) {
    auto st = set(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error(), "Invalid API URL: expected an http(s) URL with a host");
  }
  EXPECT_EQ(dialog.calls, 0);
  EXPECT_EQ(read_file(path), "{}");
}

TEST_F(SetApiUrl, UnparsableStoredFileFailsAfterTheConfirmation) {
  const std::string before = R"({"apiUrl":"https://a","apiUrl":"https://b"})";
  write_file(path, before);
  auto st = set("https://a");
  ASSERT_FALSE(st);
  EXPECT_EQ(dialog.calls, 1);  // the broken file has no current endpoint
  EXPECT_EQ(st.error(), "Could not parse config.json: duplicate key \"apiUrl\"");
  EXPECT_EQ(read_file(path), before);

  // Removal also refuses to overwrite a file it cannot parse.
  st = set(std::nullopt);
  EXPECT_EQ(st.error(), "Could not parse config.json: duplicate key \"apiUrl\"");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST_F(SetApiUrl, RepeatsInsideAKeyNobodyReadsDoNotStopTheChange) {
  // Repeats inside the unread theme do not block the change, and theme itself is dropped on
  // rewrite.
  write_file(path, R"({"apiUrl": "https://a.example", "debugBoot": true, "theme": {"x": 1, "x": 2}})");
  ASSERT_TRUE(set("https://b.example"));
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_EQ(read_file(path), "{\n  \"apiUrl\": \"https://b.example\",\n  \"debugBoot\": true\n}\n");
}

TEST_F(SetApiUrl, UnreadableStoredFileFailsWithTheSystemText) {
  fs::create_directory(path);
  auto st = set(std::nullopt);
  ASSERT_FALSE(st);
  // This error is the bare system text, without the "Could not read" prefix, and the directory is
  // left in place.
  EXPECT_EQ(st.error(), std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(SetApiUrl, CreatesMissingFoldersAndRefusesAPathWithoutParent) {
  // Missing parent folders are created.
  const fs::path nested = dir.path() / "a" / "b" / "config.json";
  ASSERT_TRUE(set_desktop_api_url(nested, std::nullopt, dialog.fn(), fixed_clock(1)));
  EXPECT_EQ(read_file(nested), "{}\n");

  // A bare relative name has no parent, so it is refused before any file work.
  auto st = set_desktop_api_url("config.json", std::nullopt, dialog.fn(), fixed_clock(1));
  EXPECT_EQ(st.error(), "Desktop config path must have a parent directory");

  write_file(dir.path() / "file", "x");
  // A regular file where a folder should be gives ENOTDIR.
  st = set_desktop_api_url(dir.path() / "file" / "sub" / "config.json", std::nullopt, dialog.fn(), fixed_clock(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::strerror(ENOTDIR));
}

TEST_F(SetApiUrl, TemporarySiblingIsNamedFromTheClockAndSkipsTakenNames) {
  // Attempt 0 is taken, so attempt 1 is used and renamed over config.json. The other file is
  // neither reopened nor removed.
  write_file(dir.path() / "config.json.1700000000123.0.tmp", "someone else's");
  ASSERT_TRUE(set("https://a.example"));
  EXPECT_EQ(read_file(path), "{\n  \"apiUrl\": \"https://a.example\"\n}\n");
  EXPECT_EQ(read_file(dir.path() / "config.json.1700000000123.0.tmp"), "someone else's");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "config.json.1700000000123.0.tmp"}));
}

TEST_F(SetApiUrl, NoFreeTemporaryNameLeavesEverythingAsItWas) {
  write_file(path, R"({"apiUrl":"https://a.example"})");
  // Attempts 0 to 31 are all taken, so all 32 fail; 33 names means config.json plus those 32, none
  // added and none removed.
  for (int i = 0; i < 32; ++i) write_file(dir.path() / ("config.json.1700000000123." + std::to_string(i) + ".tmp"), "");
  auto st = set("https://b.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Could not allocate a unique temporary desktop config file");
  EXPECT_EQ(read_file(path), R"({"apiUrl":"https://a.example"})");
  EXPECT_EQ(names_in(dir.path()).size(), 33u);
}

TEST_F(SetApiUrl, WriteFailureRemovesTheTemporaryFile) {
  const std::string before = R"({"apiUrl":"https://a.example"})";
  write_file(path, before);
  // Files may not grow past 4 bytes: the write into the temporary file fails.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = set("https://b.example");
  // The limit and the handler are restored before any ASSERT, which could otherwise return with
  // them still in place.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::strerror(EFBIG));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST_F(SetApiUrl, ReplacementKeepsTheFilesModeOwnerAndGroup) {
  write_file(path, R"({"debugBoot":true})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Only root may give a file away, so the owner and group checks run only as root.
  const bool may_give = ::geteuid() == 0;
  if (may_give) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // A umask of 022 would turn a fresh 0666 into 0644, so a result of 0600 shows that the mode was
  // copied from the old file.
  const mode_t old = ::umask(022);
  auto st = set(std::nullopt);
  ::umask(old);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(path), "{\n  \"debugBoot\": true\n}\n");
  const struct stat after = stat_of(path);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  if (may_give) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

// ---- The temporary sibling itself.

TEST(UniqueTempFile, NamesAttemptsBesideTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "config.json";
  auto first = create_unique_temp_file(target, 42);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, dir.path() / "config.json.42.0.tmp");
  EXPECT_TRUE(first->fd.valid());
  ASSERT_EQ(::write(first->fd.get(), "x", 1), 1);  // open for writing
  EXPECT_EQ(read_file(first->path), "x");

  // Same clock value again: attempt 1 is used, and the first file is not truncated.
  auto second = create_unique_temp_file(target, 42);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, dir.path() / "config.json.42.1.tmp");
  EXPECT_EQ(read_file(first->path), "x");  // never reopened or truncated
}

TEST(UniqueTempFile, ModeIsReadWriteForAllBeforeTheUmask) {
  TempDir dir;
  // No target exists, so the mode is 0666 masked by 027, which gives 0640.
  const mode_t old = ::umask(027);
  auto f = create_unique_temp_file(dir.path() / "t", 1);
  ::umask(old);
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Set before anything is written: a private file's new content never lies in a readable sibling.
TEST(UniqueTempFile, SiblingOfAFileHasItsModeFromTheStart) {
  TempDir dir;
  // With a umask of 0, the file gets exactly the target's mode. fstat on the new descriptor checks
  // the mode before anything is written, including the read-only 0444.
  const mode_t old = ::umask(0);
  for (const mode_t mode : {0600u, 0640u, 0755u, 0444u, 0660u}) {
    SCOPED_TRACE(mode);
    const fs::path target = dir.path() / ("f" + std::to_string(mode));
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto f = create_unique_temp_file(target, 5);
    ASSERT_TRUE(f) << f.error();
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(old);
}

TEST(UniqueTempFile, ANameTooLongForTheFolderIsShortenedAtACharacterBoundary) {
  TempDir dir;
  // The cases below assume a 255-byte name limit.
  ASSERT_EQ(::pathconf(dir.path().c_str(), _PC_NAME_MAX), 255);
  const auto sibling = [&](const std::string& name) {
    auto f = create_unique_temp_file(dir.path() / name, 1700000000000);
    EXPECT_TRUE(f) << f.error();
    return f ? f->path.filename().string() : std::string();
  };
  // 235 bytes and the usual ending are exactly 255: the usual form; one byte more is too long.
  EXPECT_EQ(sibling(std::string(235, 'n')), std::string(235, 'n') + ".1700000000000.0.tmp");
  const std::string cut = sibling(std::string(236, 'n'));
  EXPECT_EQ(cut.size(), 255u);
  // At 236 bytes the name is cut to 218 bytes and followed by "~", with the rest of the 255 bytes
  // holding the digest and the ending.
  EXPECT_EQ(cut.substr(0, 219), std::string(218, 'n') + "~");

  std::string wide;  // 85 characters of three bytes: 255 bytes
  // Two three-byte characters alternate, 85 × 3 = 255 bytes.
  for (int i = 0; i < 85; ++i) wide += i % 2 ? "\xE6\x96\x87" : "\xE5\xAD\x97";
  const std::string made = sibling(wide);
  EXPECT_TRUE(utf8::is_valid(made));
  // 218 bytes are left for the name: 72 whole characters fit, the 73rd would be cut.
  EXPECT_EQ(made.substr(0, 216), wide.substr(0, 216));
  EXPECT_EQ(made.substr(216, 1), "~");
  EXPECT_EQ(made.size(), 216 + 1 + kNameDigestLength + std::string(".1700000000000.0.tmp").size());
  EXPECT_TRUE(made.ends_with(".1700000000000.0.tmp"));
  // The next attempt, and a name that begins alike, each get a name of their own.
  EXPECT_TRUE(sibling(wide).ends_with(".1700000000000.1.tmp"));
  // A 253-byte name sharing the first 252 bytes keeps the same 216-byte prefix and "~", but it
  // gets a different digest and so a distinct name.
  const std::string alike = sibling(wide.substr(0, 252) + "x");
  EXPECT_EQ(alike.substr(0, 217), made.substr(0, 217));
  EXPECT_NE(alike, made);
}

TEST(UniqueTempFile, FailsAfterThirtyTwoTakenNames) {
  TempDir dir;
  const fs::path target = dir.path() / "data.bin";
  // Attempts 0 to 30 are taken, so attempt 31 is the 32nd and last one allowed; the following call
  // fails without trying 32.
  for (int i = 0; i < 31; ++i) write_file(dir.path() / ("data.bin.7." + std::to_string(i) + ".tmp"), "");
  auto last = create_unique_temp_file(target, 7);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path.filename(), "data.bin.7.31.tmp");
  auto none = create_unique_temp_file(target, 7);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not allocate a unique temporary desktop config file");
  EXPECT_FALSE(fs::exists(dir.path() / "data.bin.7.32.tmp"));
}

TEST(UniqueTempFile, OtherFailuresAnswerTheSystemText) {
  TempDir dir;
  // A missing folder is reported with its system text, not with the message about running out of
  // unique names.
  auto r = create_unique_temp_file(dir.path() / "missing" / "config.json", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
}

TEST(UniqueTempFile, NonUtf8NamesAreRepaired) {
  TempDir dir;
  // The invalid byte \xFF becomes U+FFFD (EF BF BD) in the temporary name.
  auto r = create_unique_temp_file(dir.path() / "conf\xFF.json", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, dir.path() / "conf\xEF\xBF\xBD.json.3.0.tmp");
}

}  // namespace
}  // namespace vantor
