// Menu labels: the merge from the defaults, the strict labels file, its exact
// bytes, and the command's store, save, rebuild and restore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "src/menu_labels.hpp"
#include "src/native_log.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

// Concatenates n copies of s; any n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A freshly constructed MenuLabelsState must already hold exactly the default table, so nothing
// needs to be loaded before labels are used.
TEST(MenuLabels, DefaultsHoldTheTwentyFiveKeys) {
  const LabelMap& d = default_menu_labels();
  EXPECT_EQ(d.size(), 25u);
  EXPECT_EQ(d.at("settings"), "Settings\xE2\x80\xA6");
  EXPECT_EQ(d.at("openAtLogin"), "Open at Login");
  EXPECT_EQ(d.at("quitVantor"), "Quit Vantor");
  EXPECT_EQ(MenuLabelsState().labels, d);
}

// Texts are trimmed at both ends of white space, including multi-byte Unicode spaces, while inner
// runs stay as they are. An empty result, an all-white result, or more than 80 characters after
// trimming keeps the default "File". The limit counts characters, not bytes: 80 two-byte
// characters (160 bytes) are accepted. A zero-width space is not white space, so it survives.
// Every merge still holds all 25 keys.
TEST(MenuLabels, MergeTakesOnlyAcceptableTextsOfKnownKeys) {
  struct Case {
    const char* name;
    std::string key, text, expected;
  } cases[] = {
      {"taken", "file", "Fil", "Fil"},
      {"trimmed", "file", "  Fil  ", "Fil"},
      {"trimmed of unicode space", "file", "\xE3\x80\x80\xC2\xA0" "Fil\xE2\x80\xA8\t", "Fil"},
      {"inner space kept", "newPage", " Ny  side ", "Ny  side"},
      {"empty", "file", "", "File"},
      {"white space only", "file", " \n\xE2\x80\x83", "File"},
      {"80 characters taken", "file", repeat("\xC3\xA6", 80), repeat("\xC3\xA6", 80)},
      {"81 characters refused", "file", repeat("a", 81), "File"},
      {"80 after trimming taken", "file", "  " + repeat("b", 80) + "  ", repeat("b", 80)},
      {"zero-width space is no white space", "file", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    const LabelMap merged = merge_menu_labels({{c.key, c.text}});
    EXPECT_EQ(merged.at(c.key), c.expected) << c.name;
    EXPECT_EQ(merged.size(), 25u) << c.name;
  }
}

// Keys match case-sensitively, so "File" is dropped like the unknown "help". Merging starts from
// the defaults, so an empty input gives exactly the defaults.
TEST(MenuLabels, MergeIgnoresUnknownAndMiscasedKeysAndStartsFromDefaults) {
  const LabelMap merged = merge_menu_labels({{"help", "Hjelp"}, {"File", "Fil"}, {"edit", "Rediger"}});
  LabelMap expected = default_menu_labels();
  expected["edit"] = "Rediger";
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(merge_menu_labels({}), default_menu_labels());
}

// Only a JSON object whose values are all strings is accepted. Surrounding white space is allowed,
// unknown keys are kept at this stage, and a repeated key keeps its last value. Any non-string
// value, a non-object, trailing text, a second object, an unterminated object, a leading
// byte-order mark, invalid UTF-8 inside a string, or empty input all give nullopt.
TEST(MenuLabelsFile, AcceptsOnlyAnObjectOfStrings) {
  struct Case {
    const char* text;
    std::optional<LabelMap> expected;
  } cases[] = {
      {R"({"file":"Fil"})", LabelMap{{"file", "Fil"}}},
      {" \n{\"file\":\"Fil\", \"x\":\"y\"}\n\t ", LabelMap{{"file", "Fil"}, {"x", "y"}}},
      {R"({"file":"A","file":"B"})", LabelMap{{"file", "B"}}},
      {R"({})", LabelMap{}},
      {R"({"file":"Fil","openAtLogin":3})", std::nullopt},
      {R"({"file":null})", std::nullopt},
      {R"(["file"])", std::nullopt},
      {R"("file")", std::nullopt},
      {R"({"file":"Fil"} x)", std::nullopt},
      {R"({"file":"Fil"}{})", std::nullopt},
      {R"({"file":"Fil")", std::nullopt},
      {"\xEF\xBB\xBF{\"file\":\"Fil\"}", std::nullopt},
      {"{\"file\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_menu_labels_file(c.text), c.expected) << c.text;
}

// No path, a missing file, a rejected file and a directory all give the defaults. A valid file
// goes through the merge, so values are trimmed and unknown keys such as "help" are dropped.
TEST(MenuLabelsFile, StartUpLoadFallsBackToDefaultsForAnyFault) {
  TempDir dir;
  const fs::path file = dir.path() / "menu-labels.json";
  EXPECT_EQ(load_menu_labels(std::nullopt), default_menu_labels());
  EXPECT_EQ(load_menu_labels(file), default_menu_labels());  // missing
  write_file(file, R"({"file":"Fil","openAtLogin":3})");
  EXPECT_EQ(load_menu_labels(file), default_menu_labels());
  write_file(file, R"({"openAtLogin":"  Åpne ved pålogging ","help":"Hjelp"})");
  LabelMap expected = default_menu_labels();
  expected["openAtLogin"] = "Åpne ved pålogging";
  EXPECT_EQ(load_menu_labels(file), expected);
  fs::remove(file);
  fs::create_directory(file);  // unreadable as a file
  EXPECT_EQ(load_menu_labels(file), default_menu_labels());
}

// Keys are sorted with a two-space indent and no final newline. 25 keys give 26 newlines: one
// after "{", one after each of the first 24 entries, and one before "}". Quotes, newlines and
// backslashes are escaped, and non-ASCII text is written raw. Parsing the output gives back the
// same map.
TEST(MenuLabelsFile, WrittenBytesAreSortedTwoSpaceJsonWithoutFinalNewline) {
  LabelMap labels = default_menu_labels();
  labels["newTask"] = "Ny \"oppgave\"\n\\";
  const std::string text = serialize_menu_labels(labels);
  EXPECT_TRUE(text.starts_with("{\n  \"about\": \"About Vantor\",\n  \"bringAllToFront\": \"Bring All to Front\",\n"));
  EXPECT_NE(text.find("\n  \"newTask\": \"Ny \\\"oppgave\\\"\\n\\\\\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"settings\": \"Settings\xE2\x80\xA6\""), std::string::npos);  // raw UTF-8
  EXPECT_TRUE(text.ends_with("\n  \"zoom\": \"Zoom\"\n}"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
  EXPECT_EQ(parse_menu_labels_file(text), labels);
}

// The first save must create the missing "nested" folder. An unchanged inode after the second save
// shows the file was truncated and rewritten, not replaced by a new file renamed over it.
TEST(MenuLabelsFile, SaveReplacesTheContentInPlace) {
  TempDir dir;
  const fs::path file = dir.path() / "nested" / "menu-labels.json";
  ASSERT_TRUE(save_menu_labels(file, default_menu_labels()));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  LabelMap other = default_menu_labels();
  other["file"] = "Fil";
  ASSERT_TRUE(save_menu_labels(file, other));
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // rewritten, not renamed over
  EXPECT_EQ(read_file(file), serialize_menu_labels(other));
}

// XDG_DATA_HOME points into the temporary home, so any native log written by the command lands
// there. The rebuild stub records each map it gets and returns rebuild_answer, which is
// default-constructed and so succeeds unless a test sets an error.
class SetMenuLabels : public ::testing::Test {
 protected:
  TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
  fs::path file = home.path() / "data" / "menu-labels.json";
  MenuLabelsState state;
  std::vector<LabelMap> rebuilt;
  fw::Status rebuild_answer;
  std::function<fw::Status(const LabelMap&)> rebuild = [this](const LabelMap& m) {
    rebuilt.push_back(m);
    return rebuild_answer;
  };
};

// " File " trims to the default "File", and "help" is unknown, so the merged map equals the
// current state. The command then succeeds with a null JSON value, writes no file and does not
// rebuild.
TEST_F(SetMenuLabels, EqualLabelsWriteNothingAndRebuildNothing) {
  auto r = set_menu_labels(state, {{"file", " File "}, {"help", "x"}}, file, rebuild);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(rebuilt.empty());
}

// The command merges, stores the labels in state, saves them in the serialized form and rebuilds
// once with the new map.
TEST_F(SetMenuLabels, NewLabelsAreStoredSavedAndRebuilt) {
  auto r = set_menu_labels(state, {{"newTask", "Ny oppgave"}}, file, rebuild);
  ASSERT_TRUE(r);
  LabelMap expected = default_menu_labels();
  expected["newTask"] = "Ny oppgave";
  EXPECT_EQ(state.labels, expected);
  EXPECT_EQ(rebuilt, std::vector<LabelMap>{expected});
  EXPECT_EQ(read_file(file), serialize_menu_labels(expected));
  // A later call merges from the defaults, not from what is stored.
  ASSERT_TRUE(set_menu_labels(state, {{"newNote", "Nytt notat"}}, file, rebuild));
  // Only newNote was given this time, so merging from the defaults puts newTask back to its
  // default.
  EXPECT_EQ(state.labels.at("newTask"), "New Task");
}

// The file is saved before the rebuild, so it keeps the new labels. The rebuild's failure is
// passed through as the command's error, and state goes back to the labels it had before.
TEST_F(SetMenuLabels, FailedRebuildRestoresTheLabelsButKeepsTheFile) {
  rebuild_answer = fw::err("menu refused");
  auto r = set_menu_labels(state, {{"newTask", "Ny oppgave"}}, file, rebuild);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu refused");
  EXPECT_EQ(state.labels, default_menu_labels());
  EXPECT_EQ(parse_menu_labels_file(read_file(file))->at("newTask"), "Ny oppgave");
}

// A failed save is not a command error. The labels are still stored and rebuilt, and exactly one
// warn line in area "menu" records the system error text.
TEST_F(SetMenuLabels, UnwritableFileIsLoggedAndTheCommandSucceeds) {
  fs::create_directories(file);  // a folder where the file should be
  auto r = set_menu_labels(state, {{"newTask", "Ny oppgave"}}, file, rebuild);
  ASSERT_TRUE(r);
  EXPECT_EQ(state.labels.at("newTask"), "Ny oppgave");
  EXPECT_EQ(rebuilt.size(), 1u);
  const std::string log = read_file(*native_log_path());
  int found = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions yields a discarded value for a line that is not JSON, so
    // is_object() skips it instead of throwing.
    const auto e = nlohmann::json::parse(line, nullptr, false);
    found += e.is_object() && e.value("level", "") == "warn" && e.value("area", "") == "menu" &&
             e.value("message", "") == "Could not save the menu labels: Is a directory";
  }
  EXPECT_EQ(found, 1) << log;
}

// With no path the command still stores and rebuilds, and it writes no log entry at all, so the
// log file never appears.
TEST_F(SetMenuLabels, NoPathSkipsSavingSilently) {
  ASSERT_TRUE(set_menu_labels(state, {{"newTask", "Ny oppgave"}}, std::nullopt, rebuild));
  EXPECT_EQ(rebuilt.size(), 1u);
  EXPECT_FALSE(fs::exists(*native_log_path()));
}

}  // namespace
}  // namespace vantor
