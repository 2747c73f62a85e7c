/*
 * Covers the native diagnostics log from the bottom up: UTF-8 repair, clean-up of entries sent by
 * the web frontend, the exact JSON line each entry is written as, and parsing such lines back. A
 * JSON-lines file is checked that is trimmed to its last 200 entries once an append brings it past
 * 400 lines, read back as the last 200 non-blank lines, compacted, rewritten and used for panic
 * reports. Lines that are not entries come back as "legacy" entries. Last come the path under the
 * app data directory and appends racing with trims and compactions across threads and processes.
 */
#include "src/native_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/utf8_text.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

using test::repeat;

// An input text and the output expected from it, shared by several tables below.
struct Case {
  std::string input;
  std::string expected;
};

// A truncated but otherwise well-formed sequence gives one U+FFFD. Bytes that cannot begin a valid
// sequence at that point, such as overlong, surrogate or out-of-range leads, give one U+FFFD each.
// is_valid must be true exactly when repair changed nothing.
TEST(Utf8Repair, ReplacesEachMaximalSubpart) {
  const std::vector<Case> cases = {
      {"ok \u00E9\u20AC\U0001F600", "ok \u00E9\u20AC\U0001F600"},
      {"a\xE2\x82" "b", "a\uFFFD" "b"},                 // truncated sequence: one replacement
      {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},          // overlong lead: each byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},          // surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xFF", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_valid(c.input), c.expected) << c.input;
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
  }
}

// The level is trimmed and lowercased, "warning" becomes "warn", and anything not recognised, such
// as "fatal", an empty level or "errors", falls back to "info" instead of being refused.
TEST(FrontendLogEntry, NormalisesLevel) {
  const std::vector<Case> cases = {{" WARNING ", "warn"}, {"warn", "warn"}, {"Error", "error"},
                                   {"fatal", "info"},     {"", "info"},     {"errors", "info"}};
  for (const auto& c : cases) {
    auto e = normalize_frontend_log_entry(c.input, "a", "m", std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, c.expected) << c.input;
  }
}

// The area is trimmed and lowercased, and each space becomes '-' on its own ("a  b" gives "a--b").
// Characters other than ASCII letters, digits, ':', '_' and '-' are dropped, dashes are stripped
// from the ends, the result is cut to 48, and empty becomes "web-runtime". For 47 "q" plus "
// -tail": "qq…q--tail" is cut to 47 "q" plus "-", and the dash is stripped.
TEST(FrontendLogEntry, NormalisesAreaToSlug) {
  const std::vector<Case> cases = {
      {"  Sync Engine  ", "sync-engine"},
      {"a  b", "a--b"},
      {"--x--", "x"},
      {"\u00C4rger", "rger"},
      {"\u00C4\u00D6\u00DC", "web-runtime"},
      {"", "web-runtime"},
      {"Store:Sync_2", "store:sync_2"},
      {"a.b/c", "abc"},
      {repeat("q", 60), repeat("q", 48)},
      {repeat("q", 47) + " -tail", repeat("q", 47)},  // cut at 48, then trailing "-" stripped
  };
  for (const auto& c : cases) {
    auto e = normalize_frontend_log_entry("info", c.input, "m", std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->area, c.expected) << c.input;
  }
}

// Message and detail are cut so the result, "..." included, is at most 240 and 2000 characters:
// 241 becomes 237 plus "...", while exactly 240 stays. Control characters become spaces, "token=x"
// is redacted, and a detail empty after cleaning becomes nullopt. A message empty after cleaning
// makes the whole entry refused.
TEST(FrontendLogEntry, LimitsAndRedactsMessageAndDetail) {
  auto e = normalize_frontend_log_entry("info", "ui", repeat("m", 241), repeat("d", 2001));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, repeat("m", 237) + "...");
  EXPECT_EQ(e->detail, repeat("d", 1997) + "...");

  e = normalize_frontend_log_entry("info", "ui", repeat("m", 240), repeat("d", 2000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, repeat("m", 240));
  EXPECT_EQ(e->detail, repeat("d", 2000));

  e = normalize_frontend_log_entry("info", "ui", "a\x07" "b token=x", " \n ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "a b [redacted]");
  EXPECT_EQ(e->detail, std::nullopt);  // empty once cleaned

  EXPECT_FALSE(normalize_frontend_log_entry("error", "ui", " \t\n", "detail"));
  EXPECT_FALSE(normalize_frontend_log_entry("error", "ui", "\x01\x02", std::nullopt));
}

// The bounds only check the unit: a value in seconds or microseconds would fall outside them.
TEST(WallClock, IsMillisecondsSinceTheEpoch) {
  const uint64_t now = now_ms();
  EXPECT_GT(now, 1'600'000'000'000u);
  EXPECT_LT(now, 4'000'000'000'000u);
}

// Compact JSON with the keys in the order tsMs, level, area, message, detail; a missing detail is
// written as null. Non-ASCII text is raw, while quotes, backslashes and tabs are escaped.
TEST(NativeLogEntry, SerialisesCompactlyInKeyOrder) {
  DesktopNativeLogEntry e{42, "info", "lifecycle", "quote \" slash \\ \u00E9", std::nullopt};
  EXPECT_EQ(serialize_native_log_entry(e),
            R"({"tsMs":42,"level":"info","area":"lifecycle","message":"quote \" slash \\ )"
            "\u00E9"
            R"(","detail":null})");
  e.detail = "tab\there";
  EXPECT_EQ(serialize_native_log_entry(e).substr(serialize_native_log_entry(e).find("\"detail\"")),
            R"("detail":"tab\there"})");
}

// The log writes its lines itself; they must be what the JSON library would write.
TEST(NativeLogEntry, WritesWhatTheJsonLibraryWrites) {
  // The texts are invalid UTF-8 pieces plus every ASCII character alone and all together. Each
  // text is tried in every string field, with and without detail, at three timestamps including
  // UINT64_MAX. The reference is an unindented ordered_json dump with raw non-ASCII output and
  // invalid bytes replaced.
  std::vector<std::string> texts = {"", "plain", "\u00E9\u65E5\U0001F600", "\xFF", "a\xC3\x28z", "\xE2\x82",
                                    "\xED\xA0\x80", "tail\xF0\x9F\x98"};
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) {
    every_ascii += static_cast<char>(c);
    texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  }
  texts.push_back(every_ascii);
  for (const auto& text : texts) {
    for (const std::optional<std::string>& detail : {std::optional<std::string>(), std::optional<std::string>(text)}) {
      for (const uint64_t ts : {uint64_t{0}, uint64_t{1718000000123}, UINT64_MAX}) {
        const DesktopNativeLogEntry entries[] = {{ts, text, "area", "m", detail}, {ts, "info", text, text, detail}};
        for (const auto& e : entries) {
          EXPECT_EQ(serialize_native_log_entry(e),
                    to_json(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
              << testing::PrintToString(text);
        }
      }
    }
  }
}

// An object may have its keys in any order and extra keys, or the entry may be an array of exactly
// five elements. detail may be missing or null, but otherwise must be a string. tsMs must be a
// non-negative integer that fits uint64. A repeated key that is read is refused. Trailing white
// space is allowed, but trailing text is not.
TEST(NativeLogEntry, ParsesObjectsAndArraysOnly) {
  const DesktopNativeLogEntry full{7, "warn", "watcher", "m", "d"};
  const DesktopNativeLogEntry bare{7, "warn", "watcher", "m", std::nullopt};
  const std::vector<std::pair<std::string, std::optional<DesktopNativeLogEntry>>> cases = {
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m","detail":"d"})", full},
      {R"({"detail":"d","message":"m","area":"watcher","level":"warn","tsMs":7,"extra":[1,{}]})", full},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m"})", bare},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m","detail":null}   )", bare},
      {R"([7,"warn","watcher","m","d"])", full},
      {R"([7,"warn","watcher","m",null])", bare},
      {R"({"tsMs":18446744073709551615,"level":"","area":"","message":""})",
       DesktopNativeLogEntry{18446744073709551615ull, "", "", "", std::nullopt}},
      {R"([7,"warn","watcher","m"])", std::nullopt},
      {R"([7,"warn","watcher","m","d",1])", std::nullopt},
      {R"({"tsMs":7,"tsMs":8,"level":"warn","area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m","detail":"d","detail":null})", std::nullopt},
      // Keys nobody reads are skipped whole, repeats inside them or of them included.
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m","detail":"d","ctx":{"x":1,"x":2}})", full},
      {R"({"x":1,"x":[{"tsMs":1,"tsMs":2}],"tsMs":7,"level":"warn","area":"watcher","message":"m"})", bare},
      {R"([7,"warn","watcher","m",{"x":1,"x":2}])", std::nullopt},
      {R"({"tsMs":-1,"level":"warn","area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":1.5,"level":"warn","area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":18446744073709551616,"level":"warn","area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":"7","level":"warn","area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":7,"area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":7,"level":1,"area":"watcher","message":"m"})", std::nullopt},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m","detail":5})", std::nullopt},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m"} x)", std::nullopt},
      {R"({"tsMs":7,"level":"warn","area":"watcher","message":"m")", std::nullopt},
      {"\"text\"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_native_log_entry(text), expected) << text;
}

// One entry exactly as the log writes it, newline included.
std::string entry_line(uint64_t ts, const std::string& message) {
  return serialize_native_log_entry({ts, "info", "test", message, std::nullopt}) + "\n";
}

// Entries from through to-1, each with the timestamp equal to its index, so lines(0, 400) is 400
// lines.
std::string lines(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += entry_line(i, "entry " + std::to_string(i));
  return out;
}

// Both missing parent folders must be created before the single line is written.
TEST(NativeLogFile, AppendCreatesFoldersAndWritesOneLine) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "diagnostics" / "desktop-runtime.jsonl";
  append_native_log_line(path, {5, "info", "lifecycle", "Desktop runtime initialized", std::nullopt});
  EXPECT_EQ(read_file(path),
            "{\"tsMs\":5,\"level\":\"info\",\"area\":\"lifecycle\",\"message\":\"Desktop runtime "
            "initialized\",\"detail\":null}\n");
}

// 399 lines plus one append make 400 and stay untouched. The append that makes 401 trims to the
// last 200 entries, timestamps 201 to 400.
TEST(NativeLogFile, FourHundredLinesStayTheFourHundredAndFirstTrims) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, lines(0, 399));
  append_native_log_line(path, {399, "info", "test", "entry 399", std::nullopt});
  EXPECT_EQ(read_file(path), lines(0, 400));

  append_native_log_line(path, {400, "info", "test", "entry 400", std::nullopt});
  EXPECT_EQ(read_file(path), lines(201, 401));
}

// 150 entries, 250 blank lines and the append make 401 lines, so a trim runs. Only 151 non-blank
// lines exist, so all of them stay and the blanks go.
TEST(NativeLogFile, BlankLinesCountForTheThresholdButAreNotKept) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  // 150 entries and 250 blank lines make 400 lines: the next append makes 401.
  write_file(path, lines(0, 150) + std::string(250, '\n'));
  append_native_log_line(path, {150, "info", "test", "entry 150", std::nullopt});
  EXPECT_EQ(read_file(path), lines(0, 151));

  // A missing final newline still counts its last piece as a line.
  write_file(path, lines(0, 400) + "tail without newline");
  append_native_log_line(path, {999, "info", "test", "after", std::nullopt});
  const auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.back().message, "tail without newline{\"tsMs\":999,\"level\":\"info\",\"area\":\"test\","
                                    "\"message\":\"after\",\"detail\":null}");
  EXPECT_EQ(entries.back().area, "legacy");
}

// Someone waits in flock for the file with this inode (a "->" line of /proc/locks).
bool flock_waiter_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(tail) != std::string::npos) return true;
  }
  return false;
}

// While another descriptor holds the file shared, the trim must wait for exclusive access and only
// then read the file again. The nine lines appended in between make 410 (0 to 409), so the last
// 200 start at 210; trimming the 401 lines read before the wait would lose them.
TEST(NativeLogFile, TrimKeepsWhatAnotherWriterAppendedWhileItWaitedForTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, lines(0, 400));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  // Another writer (its own open file, as in another process) holds the file shared.
  const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  // Line 401: the trim has read 401 lines and waits for the file alone.
  std::thread append([&] { append_native_log_line(path, {400, "info", "test", "entry 400", std::nullopt}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waiting = false;
  // Polls for up to 60 seconds until the trim shows up as a waiter. The write happens either way,
  // and the assertion below reports a trim that never waited.
  while (!(waiting = flock_waiter_on(st.st_ino)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Meanwhile the other writer appends nine entries, then lets go.
  const std::string more = lines(401, 410);
  EXPECT_EQ(::write(other, more.data(), more.size()), ssize_t(more.size()));
  ::flock(other, LOCK_UN);
  ::close(other);
  append.join();
  ASSERT_TRUE(waiting) << "the trim never waited for the exclusive lock";

  const auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().ts_ms, 210u);
  EXPECT_EQ(entries.back().ts_ms, 409u);
  EXPECT_EQ(read_file(path), lines(210, 410));
}

// 250 entries read back as the last 200, timestamps 50 to 249, oldest first.
TEST(NativeLogFile, ReadsLastTwoHundredOldestFirstAndLegacyLines) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, lines(0, 250));
  auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().ts_ms, 50u);
  EXPECT_EQ(entries.back().ts_ms, 249u);

  const uint64_t before = now_ms();
  // Blank and white-space-only lines are skipped. The cut-off line is trimmed, white space and
  // "\r" included, and becomes a legacy entry: level info, no detail, and a timestamp taken from
  // the clock, hence the check against before.
  write_file(path, entry_line(1, "ok") + "\n   \n  cut-off {\"tsMs\":  \r\n" + entry_line(2, "ok2"));
  entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "ok");
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_EQ(entries[1].area, "legacy");
  EXPECT_EQ(entries[1].message, "cut-off {\"tsMs\":");
  EXPECT_EQ(entries[1].detail, std::nullopt);
  EXPECT_GE(entries[1].ts_ms, before);
  EXPECT_EQ(entries[2].message, "ok2");
  // Reading never changes the file.
  EXPECT_EQ(read_file(path), entry_line(1, "ok") + "\n   \n  cut-off {\"tsMs\":  \r\n" + entry_line(2, "ok2"));

  // A single invalid UTF-8 byte anywhere makes the whole read empty, just as a missing file does.
  write_file(path, entry_line(1, "ok") + "bad \xFF byte\n");
  EXPECT_TRUE(read_native_log_entries(path).empty());
  EXPECT_TRUE(read_native_log_entries(dir.path() / "missing.jsonl").empty());
}

// A cut keeps a line the log wrote as it is and writes any other entry again as the log
// writes it; what is not an entry becomes a legacy entry.
TEST(NativeLogFile, ACutWritesEachKeptEntryAsTheLogWritesIt) {
  const std::string written = serialize_native_log_entry(
      {5, "warn", "a\"b", std::string("m\\ \n\t\b\f\r\x01\x1f\x7f \u00E9 \U0001F600 ") + '\0' + "/", std::string("d")});
  ASSERT_NE(written.find(R"(\u0000/","detail":"d"})"), std::string::npos) << written;
  const std::string m = R"("message":"m",)";
  // The first group is written exactly as the log writes it, the trailing white space of the
  // fourth line being trimmed away, and must be kept byte for byte. The second group parses but is
  // written differently (escapes, -0, spaces, key order, extra keys, arrays) and comes back
  // re-serialized. The last group does not parse, for example because of the leading zero in 01,
  // and becomes legacy entries.
  const std::vector<std::string> kept = {
      written,
      R"({"tsMs":0,"level":"info","area":"a","message":"\u0000\u001f\u000b","detail":null})",
      R"({"tsMs":9999999999999999999,"level":"info","area":"a","message":"m","detail":"d"})",
      written + "\u00A0\t",
      // Entries written otherwise.
      R"({"tsMs":1,"level":"info","area":"a","message":"\u001F","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"\u0009","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"\u000a\u000c\u000d\u0008","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"\/\u00e9\ud83d\ude00\u0041","detail":null})",
      R"({"tsMs":18446744073709551615,"level":"info","area":"a","message":"m","detail":null})",
      R"({"tsMs":-0,"level":"info","area":"a","message":"m","detail":null})",
      R"({"tsMs": 1,"level":"info","area":"a","message":"m","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"m"})",
      R"({"level":"info","tsMs":1,"area":"a","message":"m","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"m","detail":null,"x":1})",
      R"([1,"info","a","m","d"])",
      // Not entries.
      R"({"tsMs":01,"level":"info","area":"a","message":"m","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"m","detail":null}x)",
      R"({"tsMs":1,"level":"info","area":"a","message":"m\x","detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"m,"detail":null})",
      R"({"tsMs":1,"level":"info","area":"a","message":"m","detail":nul})",
      R"({"tsMs":1,"level":"info","area":"a",)" + m,
  };
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  std::string text = lines(0, 400 - kept.size());
  for (const auto& line : kept) text += line + "\n";
  write_file(path, text);
  const DesktopNativeLogEntry last{7, "info", "test", "last", std::nullopt};
  append_native_log_line(path, last);  // line 401

  std::vector<std::string> want;
  // Of the 401 lines, the first 201 go, so the padding entries kept start at index 201.
  for (size_t i = 201; i < 400 - kept.size(); ++i) want.push_back(entry_line(i, "entry " + std::to_string(i)));
  for (const auto& line : kept) {
    const std::string_view trimmed = utf8::trim(line);
    const auto entry = parse_native_log_entry(trimmed);
    // An entry is expected in serialized form with its newline. A non-entry is expected as its
    // bare trimmed text, and the missing newline marks it as legacy for the loop below.
    want.push_back(entry ? serialize_native_log_entry(*entry) + "\n" : std::string(trimmed));
  }
  want.push_back(entry_line(7, "last"));
  std::istringstream got(read_file(path));
  size_t n = 0;
  for (std::string line; std::getline(got, line); ++n) {
    ASSERT_LT(n, want.size());
    // Legacy lines are compared by area and message only, since their timestamps come from the
    // clock.
    if (want[n].ends_with('\n')) {
      EXPECT_EQ(line + "\n", want[n]) << n;
    } else {
      const auto legacy = parse_native_log_entry(line);
      ASSERT_TRUE(legacy.has_value()) << line;
      EXPECT_EQ(legacy->area, "legacy");
      EXPECT_EQ(legacy->message, want[n]);
    }
  }
  EXPECT_EQ(n, 200u);
}

// The non-blank lines are the 300 entries, "free text" after entry 250 and the unterminated
// "tail": 302 in all, so the last 200 start at entry 102. Entries 102 to 250 are 149 entries,
// which puts "free text" at index 149.
TEST(NativeLogFile, TheLastTwoHundredAreCountedAmongLinesThatAreNotBlank) {
  // 300 entries, a legacy line and blank lines of every kind between them; no final newline.
  std::string text;
  const std::vector<std::string> blanks = {"\n", "   \n", "\t\r\n", "\u00A0\u3000\n", "\r\n"};
  for (size_t i = 0; i < 300; ++i) {
    text += entry_line(i, "entry " + std::to_string(i));
    text += blanks[i % blanks.size()];
    if (i == 250) text += "  free text \r\n";
  }
  text += "tail";
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, text);
  const auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().ts_ms, 102u);
  for (size_t i = 0, ts = 102; i < 199; ++i) {
    if (i == 149) {
      EXPECT_EQ(entries[i].message, "free text");
      continue;
    }
    EXPECT_EQ(entries[i].ts_ms, ts++) << i;
  }
  EXPECT_EQ(entries.back().message, "tail");
  EXPECT_EQ(entries.back().area, "legacy");

  // Compaction keeps the same 200, and entries 102 to 250 must come first, byte for byte.
  compact_native_log(path);
  EXPECT_EQ(read_native_log_entries(path).size(), 200u);
  EXPECT_EQ(read_file(path).substr(0, lines(102, 251).size()), lines(102, 251));
}

// The invalid byte stops the append's trim, even past 400 lines, so the new line is simply added.
// Compaction cannot read the file and leaves it empty.
TEST(NativeLogFile, NonUtf8FileIsNotTrimmedWhileRunningButEmptiedByCompaction) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  const std::string bad = lines(0, 450) + "\xC3\x28\n";
  write_file(path, bad);
  append_native_log_line(path, {1, "info", "test", "more", std::nullopt});
  EXPECT_EQ(read_file(path), bad + entry_line(1, "more"));
  compact_native_log(path);
  EXPECT_EQ(read_file(path), "");
}

// The 301 non-blank lines keep 101 to 299 plus "free text", which is written back as a legacy
// entry.
TEST(NativeLogFile, CompactionKeepsLastTwoHundredAndStampsLegacyLines) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, lines(0, 300) + "free text\n\n");
  compact_native_log(path);
  const auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().ts_ms, 101u);
  EXPECT_EQ(entries.back().area, "legacy");
  EXPECT_EQ(entries.back().message, "free text");
  EXPECT_EQ(read_file(path).substr(0, lines(101, 300).size()), lines(101, 300));

  // Compacting a path that does not exist creates its folder and an empty file.
  compact_native_log(dir.path() / "new" / "log.jsonl");  // missing: created empty
  EXPECT_EQ(read_file(dir.path() / "new" / "log.jsonl"), "");
}

// The given entries replace everything, and an empty list leaves an empty file.
TEST(NativeLogFile, RewriteReplacesContent) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, lines(0, 10));
  rewrite_native_log(path, {{3, "info", "test", "entry 3", std::nullopt}});
  EXPECT_EQ(read_file(path), entry_line(3, "entry 3"));
  rewrite_native_log(path, {});
  EXPECT_EQ(read_file(path), "");
}

// None of the calls may throw, and the file blocking the folder must stay unchanged.
TEST(NativeLogFile, FailuresAreSilent) {
  TempDir dir;
  // The log's folder is a file: nothing can be written, nothing throws.
  write_file(dir.path() / "diagnostics", "x");
  const fs::path path = dir.path() / "diagnostics" / "desktop-runtime.jsonl";
  append_native_log_line(path, {1, "info", "t", "m", std::nullopt});
  rewrite_native_log(path, {{1, "info", "t", "m", std::nullopt}});
  compact_native_log(path);
  log_panic(path, "boom", "f.cpp", 1, 2);
  EXPECT_TRUE(read_native_log_entries(path).empty());
  EXPECT_EQ(read_file(dir.path() / "diagnostics"), "x");
}

// A panic is an error in area "panic". The message is "Desktop runtime panic", followed by ": "
// and the redacted, space-collapsed text when one is given; "token=abc" and "access_token=zzz" are
// redacted whole. detail is the path and the two numbers joined by colons.
TEST(NativeLogPanic, WritesRedactedReport) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  log_panic(path, "sync failed for https://api.example/x?token=abc  with access_token=zzz", "src/sync.cpp", 12,
            5);
  log_panic(path, std::nullopt, "src/other.cpp", 3, 9);
  const auto entries = read_native_log_entries(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].area, "panic");
  EXPECT_EQ(entries[0].message,
            "Desktop runtime panic: sync failed for https://api.example/x?[redacted] with [redacted]");
  EXPECT_EQ(entries[0].detail, "src/sync.cpp:12:5");
  EXPECT_EQ(entries[1].message, "Desktop runtime panic");
  EXPECT_EQ(entries[1].detail, "src/other.cpp:3:9");
}

// The path is XDG_DATA_HOME/com.vantor.docs/diagnostics/desktop-runtime.jsonl, and the returned
// object holds logPath and entries.
TEST(NativeLogApi, AppendAndReadThroughTheAppDataDirectory) {
  TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const fs::path path = dir.path() / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl";
  ASSERT_EQ(native_log_path(), path);

  nlohmann::ordered_json logs = desktop_native_logs(native_log_path());
  EXPECT_EQ(logs.dump(), "{\"logPath\":\"" + path.string() + "\",\"entries\":[]}");

  const uint64_t before = now_ms();
  // Native appends collapse white space, redact "secret=1", turn the detail's newline into a space
  // and keep an empty message. The frontend append with a blank message is dropped, so five calls
  // make four entries. Invalid UTF-8 in any field becomes U+FFFD.
  append_native_log("warn", "menu", "  Could not   save\tsecret=1 ", "detail\nline");
  append_native_log("info", "lifecycle", " \n ");
  append_frontend_native_log(" Warning ", " Sync Engine ", "page says\x07hi", std::nullopt);
  append_frontend_native_log("info", "x", "   ", "dropped");
  append_native_log("info", "bad\xFF", "caf\xC3", "d\xE2\x82");

  logs = desktop_native_logs(native_log_path());
  ASSERT_EQ(logs["entries"].size(), 4u);
  const auto& e = logs["entries"];
  EXPECT_GE(e[0]["tsMs"].get<uint64_t>(), before);
  EXPECT_EQ(e[0]["level"], "warn");
  EXPECT_EQ(e[0]["message"], "Could not save [redacted]");
  EXPECT_EQ(e[0]["detail"], "detail line");
  EXPECT_EQ(e[1]["message"], "");
  EXPECT_TRUE(e[1]["detail"].is_null());
  EXPECT_EQ(e[2]["level"], "warn");
  EXPECT_EQ(e[2]["area"], "sync-engine");
  EXPECT_EQ(e[2]["message"], "page says hi");
  EXPECT_EQ(e[3]["area"], "bad\uFFFD");
  EXPECT_EQ(e[3]["message"], "caf\uFFFD");
  EXPECT_EQ(e[3]["detail"], "d\uFFFD");
}

TEST(NativeLogApi, NoAppDataDirectoryMeansNoPath) {
  // With neither XDG_DATA_HOME nor HOME set there is no path: appending does nothing, and logPath
  // is null.
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(native_log_path(), std::nullopt);
  append_native_log("info", "lifecycle", "nowhere");
  EXPECT_EQ(desktop_native_logs(native_log_path()).dump(), R"({"logPath":null,"entries":[]})");
}

// A multiset ignores order, but still counts a lost or doubled entry.
std::multiset<std::string> messages_in(const fs::path& path) {
  std::multiset<std::string> out;
  for (const auto& e : read_native_log_entries(path)) out.insert(e.area + ":" + e.message);
  return out;
}

// Appends from several threads while another thread compacts: every entry
// must survive (the total stays under the 200 a compaction keeps).
TEST(NativeLogConcurrency, AppendsFromThreadsSurviveCompactions) {
  TempDir dir;
  const fs::path path = dir.path() / "diagnostics" / "log.jsonl";
  constexpr int kThreads = 8, kPerThread = 24;
  std::atomic<bool> done{false};
  std::thread compactor([&] {
    while (!done) compact_native_log(path);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        append_native_log_line(path, {1, "info", "t" + std::to_string(t), std::to_string(i), std::nullopt});
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  compactor.join();

  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expected.insert("t" + std::to_string(t) + ":" + std::to_string(i));
  }
  EXPECT_EQ(messages_in(path), expected);
}

// The same across processes: children append while this process compacts.
TEST(NativeLogConcurrency, AppendsFromOtherProcessesSurviveCompactions) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  constexpr int kChildren = 4, kPerChild = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        append_native_log_line(path, {1, "info", "p" + std::to_string(c), std::to_string(i), std::nullopt});
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  int running = kChildren;
  while (running > 0) {
    compact_native_log(path);
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) --running;
  }
  std::multiset<std::string> expected;
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kPerChild; ++i) expected.insert("p" + std::to_string(c) + ":" + std::to_string(i));
  }
  EXPECT_EQ(messages_in(path), expected);
}

// Past the threshold under load: no line is ever torn, and the file ends small.
TEST(NativeLogConcurrency, TrimmingUnderLoadKeepsWholeLines) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        append_native_log_line(path, {1, "info", "t" + std::to_string(t), std::string(200, 'x'), std::nullopt});
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = read_file(path);
  size_t n = 0;
  for (char c : text) n += c == '\n';
  EXPECT_LE(n, 400u);
  EXPECT_GE(n, 200u);
  for (const auto& e : read_native_log_entries(path)) ASSERT_NE(e.area, "legacy");
}

}  // namespace
}  // namespace vantor
