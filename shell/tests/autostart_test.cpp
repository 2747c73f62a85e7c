// Launch at login: the autostart entry, its Exec quoting, the plugin's three
// operations on a real folder, and the tray toggle's outcome.
#include <gtest/gtest.h>

#include "framework/autostart_entry.hpp"
#include "src/autostart_commands.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

// Reads one quoted Exec argument back as a launcher does: the string value's
// escapes first, then the quoting, then %% to %.
std::string unquote_exec_argument(const std::string& value) {
  // The first pass undoes the string value's escapes: \n, \t, \r and \s become newline, tab,
  // carriage return and space, any other escaped character stands for itself, and a lone trailing
  // backslash is kept as it is.
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      s += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      s += value[i];
    }
  }
  // After that pass the whole argument must sit inside double quotes; a miss is reported, but
  // reading goes on.
  EXPECT_TRUE(s.size() >= 2 && s.front() == '"' && s.back() == '"') << value;
  std::string out;
  // Only the characters between the quotes are read. Inside them a backslash may escape only a
  // quote, backtick, dollar or backslash, and each % must be doubled, so "100%%" reads back as
  // 100%.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      const char n = s[++i];
      EXPECT_TRUE(n == '"' || n == '`' || n == '$' || n == '\\') << value;
      out += n;
    } else if (s[i] == '%') {
      EXPECT_EQ(s[++i], '%') << value;
      out += '%';
    } else {
      // An unescaped quote, backtick or dollar inside the quotes counts as a quoting error.
      EXPECT_TRUE(s[i] != '"' && s[i] != '`' && s[i] != '$') << value;
      out += s[i];
    }
  }
  return out;
}

// The raw strings show both layers: a quote in a path gets a backslash from the quoting, and the
// value layer then doubles that backslash, so a"b is written a\\"b. A newline is written as the
// two characters \n.
TEST(ExecQuoting, PathsSurviveTheLaunchersReading) {
  struct Case {
    std::string path, quoted;
  } cases[] = {
      {"/usr/bin/vantor", R"("/usr/bin/vantor")"},
      {"/opt/My Apps/vantor", R"("/opt/My Apps/vantor")"},
      {"/tmp/a\"b", R"("/tmp/a\\"b")"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
      {"/tmp/$HOME/`x`", R"("/tmp/\\$HOME/\\`x\\`")"},
      {"/tmp/100%/%f", R"("/tmp/100%%/%%f")"},
      {"/tmp/new\nline\ttab", R"("/tmp/new\nline\ttab")"},
      {"/tmp/'quote';&|<>*?#()~", R"("/tmp/'quote';&|<>*?#()~")"},
      {"/tmp/ünïcødé", R"("/tmp/ünïcødé")"},
  };
  // Each quoted form must match its case, read back to the same path, and hold no raw newline,
  // because an entry's value lies on a single line.
  for (const auto& c : cases) {
    const std::string q = fw::quote_exec_argument(c.path);
    EXPECT_EQ(q, c.quoted) << c.path;
    EXPECT_EQ(unquote_exec_argument(q), c.path);
    EXPECT_EQ(q.find('\n'), std::string::npos);
  }
}

TEST(AutostartEntry, StartsTheExecutableWithItsArguments) {
  // The Exec line joins the quoted executable and each quoted argument with single spaces.
  const std::string text = fw::autostart_entry_text("Vantor", "/opt/Vantor App/vantor", {"--hidden"});
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Vantor\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Vantor App/vantor\" \"--hidden\"\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(AutostartEntry, PathHonoursAnAbsoluteConfigHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart/Vantor.desktop"},
      {"relative", "/home/u", "/home/u/.config/autostart/Vantor.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/Vantor.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME/.config, and with neither set
  // there is no path at all.
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto p = fw::autostart_entry_path("Vantor");
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.expected);
  }
}

// The fixture points XDG_CONFIG_HOME at a temporary folder and clears APPIMAGE, so the entry lands
// on a known path and starts the running executable.
class AutostartPluginTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  ScopedEnv appimage{"APPIMAGE", std::nullopt};
  fs::path entry = home.path() / "config" / "autostart" / "Vantor.desktop";
  fw::App app;
  fw::AutostartPlugin plugin{{}, std::string("Vantor")};
};

TEST_F(AutostartPluginTest, EnableWritesTheEntryAndDisableRemovesIt) {
  ASSERT_FALSE(*plugin.is_enabled(app));
  ASSERT_TRUE(plugin.enable(app));
  EXPECT_TRUE(*plugin.is_enabled(app));
  const std::string text = read_file(entry);
  // Without APPIMAGE, the Exec line is the quoted path of the test binary itself, read from
  // /proc/self/exe.
  EXPECT_NE(text.find("\nExec=" + fw::quote_exec_argument(fs::read_symlink("/proc/self/exe").string()) + "\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(plugin.enable(app));  // again: still one entry
  // Enabling a second time rewrites the entry and leaves exactly one file in the autostart folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(plugin.disable(app));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(plugin.disable(app));  // nothing to remove is no failure
}

TEST_F(AutostartPluginTest, InsideAnAppImageTheEntryStartsTheImage) {
  ScopedEnv image("APPIMAGE", "/home/u/Apps/Vantor 0.13.1.AppImage");
  ASSERT_TRUE(plugin.enable(app));
  EXPECT_NE(read_file(entry).find("\nExec=\"/home/u/Apps/Vantor 0.13.1.AppImage\"\n"), std::string::npos);
}

TEST_F(AutostartPluginTest, FailuresCarryTheSystemText) {
  fs::create_directories(home.path() / "config");
  // A plain file named autostart blocks the folder, and is_enabled still reads false after the
  // failure.
  write_file(home.path() / "config" / "autostart", "a file where the folder should be");
  auto enabled = plugin.enable(app);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "Not a directory");
  EXPECT_FALSE(*plugin.is_enabled(app));
}

// before is the status read first, expect_set is the value the setter must receive, and after is
// what the setter answers. On success the state comes from after, so "status read back wins" ends
// off even though on was asked for. On failure the state before is kept, with failed set and the
// error text. An unreadable status before counts as off, so the toggle asks for on.
TEST(AutostartToggle, TurnsTheStateAroundOrKeepsItOnFailure) {
  using R = fw::Result<std::string>;
  struct Case {
    const char* name;
    R before;
    bool expect_set;
    R after;
    AutostartToggle expected;
  } cases[] = {
      {"off to on", R(std::string("notRegistered")), true, R(std::string("enabled")), {true, false, ""}},
      {"on to off", R(std::string("enabled")), false, R(std::string("notRegistered")), {false, false, ""}},
      {"status read back wins", R(std::string("notRegistered")), true, R(std::string("notRegistered")), {false, false, ""}},
      {"unknown counts as off", R(fw::err("unreadable")), true, R(std::string("enabled")), {true, false, ""}},
      {"failure keeps the state before", R(std::string("notRegistered")), true, R(fw::err("Not a directory")),
       {false, true, "Not a directory"}},
      {"failure while on", R(std::string("enabled")), false, R(fw::err("Permission denied")),
       {true, true, "Permission denied"}},
  };
  for (const auto& c : cases) {
    // asked stays empty unless the setter is called, so comparing it with expect_set checks that
    // the setter ran and what it was given.
    std::optional<bool> asked;
    const AutostartToggle t = toggle_autostart([&] { return c.before; }, [&](bool enable) {
      asked = enable;
      return c.after;
    });
    EXPECT_EQ(asked, c.expect_set) << c.name;
    EXPECT_EQ(t.enabled, c.expected.enabled) << c.name;
    EXPECT_EQ(t.failed, c.expected.failed) << c.name;
    EXPECT_EQ(t.error, c.expected.error) << c.name;
  }
}

// The booleans go into the script as JavaScript literals, which gives the exact text the page
// runs.
TEST(AutostartToggle, PageEventCarriesLiterals) {
  EXPECT_EQ(autostart_changed_script(true, false),
            "window.dispatchEvent(new CustomEvent('tauri-autostart-changed', { detail: { enabled: true, failed: false } }))");
  EXPECT_EQ(autostart_changed_script(false, true),
            "window.dispatchEvent(new CustomEvent('tauri-autostart-changed', { detail: { enabled: false, failed: true } }))");
}

}  // namespace
}  // namespace vantor
