// The compiled-in configuration, its serialised form and the directories derived from it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "context/app_context.hpp"
#include "context/config.hpp"
#include "framework/paths.hpp"
#include "framework/z85.hpp"
#include "support/test_support.hpp"

// The fixture assets live in another translation unit of the test build and are passed to the
// context builder.
extern const vantor::context::EmbeddedAssetData kFixtureAssets;

namespace vantor::context {
namespace {

// The serialised form has exactly one plugin, the updater, with one https endpoint of 40
// characters ending in /latest.json and a 152-character key; the schema and main binary name keys
// are left out.
TEST(ShellConfig, SerialisedFormHasTheUpdaterAsItsOnlyPlugin) {
  const Json j = to_json(make_shell_config());
  EXPECT_EQ(j["productName"], "Vantor");
  EXPECT_EQ(j["version"], "0.13.1");
  EXPECT_EQ(j["identifier"], "com.vantor.docs");
  ASSERT_TRUE(j["plugins"].is_object());
  ASSERT_EQ(j["plugins"].size(), 1u);
  const Json& updater = j["plugins"]["updater"];
  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  EXPECT_EQ(endpoint.size(), 40u);
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_FALSE(j.contains("$schema"));
  EXPECT_FALSE(j.contains("mainBinaryName"));
}

// One window only; numbers are compared as doubles because the serialised form stores them that
// way.
TEST(ShellConfig, HasExactlyTheMainWindow) {
  const Json windows = to_json(make_shell_config())["app"]["windows"];
  ASSERT_EQ(windows.size(), 1u);
  const Json& w = windows[0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["url"], "index.html");
  EXPECT_EQ(w["width"], 1280.0);
  EXPECT_EQ(w["height"], 800.0);
  EXPECT_EQ(w["minWidth"], 800.0);
  EXPECT_EQ(w["minHeight"], 600.0);
  EXPECT_EQ(w["title"], "");
  EXPECT_EQ(w["transparent"], true);
  EXPECT_EQ(w["dragDropEnabled"], false);
  EXPECT_EQ(w["decorations"], true);
  // Key order is that of the serialised form.
  std::vector<std::string> keys;
  for (const auto& [k, _] : w.items()) keys.push_back(k);
  // Only the first four keys are checked, in order, to show that the serialised order is kept.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"label", "create", "url", "dragDropEnabled"}));
}

TEST(ShellConfig, PolicyIs507CharactersAndNamesOnlyLoopbackHosts) {
  // The regex takes the host after each scheme, stopping at a colon, slash, space or semicolon, so
  // ports and paths are dropped and only loopback hosts may remain.
  EXPECT_EQ(kCsp.size(), 507u);
  const std::string csp(kCsp);
  std::set<std::string> hosts;
  const std::regex host_re(R"(([a-z]+)://([^:/ ;]+))");
  for (std::sregex_iterator it(csp.begin(), csp.end(), host_re), end; it != end; ++it) hosts.insert((*it)[2]);
  EXPECT_EQ(hosts, (std::set<std::string>{"localhost", "127.0.0.1"}));
}

TEST(PackageMetadata, VersionIsParsed) {
  // The version string is split into numeric major, minor and patch.
  const PackageMetadata m = make_package_metadata();
  EXPECT_EQ(m.version.major, 0u);
  EXPECT_EQ(m.version.minor, 13u);
  EXPECT_EQ(m.version.patch, 1u);
  EXPECT_EQ(m.package_name, "vantor-docs");
}

TEST(SemVer, ParsesAndOrdersByPrecedence) {
  // Each neighbour must compare strictly lower, both ways round: numeric identifiers compare as
  // numbers (beta.2 before beta.11), a shorter prerelease comes before a longer one that shares
  // its start, and any prerelease comes before the plain release.
  const char* ordered[] = {"0.9.0", "0.13.0", "0.13.1-alpha", "0.13.1-alpha.1", "0.13.1-alpha.beta",
                           "0.13.1-beta.2", "0.13.1-beta.11", "0.13.1-rc.1", "0.13.1", "0.13.2", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SemVer a, b;
    ASSERT_TRUE(parse_semver(ordered[i], a)) << ordered[i];
    ASSERT_TRUE(parse_semver(ordered[i + 1], b)) << ordered[i + 1];
    EXPECT_LT(compare_semver(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(b, a), 0);
  }
  SemVer a, b;
  // Build metadata after the plus is ignored when comparing.
  ASSERT_TRUE(parse_semver("1.2.3+build.5", a));
  ASSERT_TRUE(parse_semver("1.2.3", b));
  EXPECT_EQ(compare_semver(a, b), 0);
  // Refused: too few or too many parts, leading zeros, an empty or zero-led prerelease, a v prefix
  // and a part that is not a number.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3.4", "1.2.x"}) {
    SemVer v;
    EXPECT_FALSE(parse_semver(bad, v)) << bad;
  }
}

// An unset, empty or relative XDG value falls back to home plus the suffix; an absolute one is
// used even without a home; with no usable XDG value, a missing or relative home gives none.
TEST(AppDirectories, FollowTheXdgRules) {
  const struct {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: unresolved
  } cases[] = {
      {nullptr, "/home/u", "/home/u/.local/share/com.vantor.docs"},
      {"", "/home/u", "/home/u/.local/share/com.vantor.docs"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.vantor.docs"},
      {"/xdg/data", "/home/u", "/xdg/data/com.vantor.docs"},
      {"/xdg/data", nullptr, "/xdg/data/com.vantor.docs"},
      {nullptr, nullptr, nullptr},
      {nullptr, "relative-home", nullptr},
  };
  for (const auto& c : cases) {
    const auto dir = fw::xdg_dir(c.xdg, c.home, ".local/share", "com.vantor.docs");
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << (c.xdg ? c.xdg : "(unset)");
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
  // Same rule with a different suffix, giving the config folder.
  EXPECT_EQ(fw::xdg_dir(nullptr, "/home/u", ".config", "com.vantor.docs")->string(), "/home/u/.config/com.vantor.docs");
}

// The executable sits at usr/bin/vantor under a temporary root; the folder beside it comes first,
// then the installed one under usr/lib, and a plain file with either name does not count.
TEST(WebExtensionFolder, BesideTheProgramElseWhereThePackageInstallsIt) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::vector<const char*> folders;  // made under the root; "file:" makes a file instead
    const char* expected;              // relative to the root; nullptr: none
  } cases[] = {
      {"build tree", {"usr/bin/web-extensions"}, "usr/bin/web-extensions"},
      {"installed", {"usr/lib/vantor/web-extensions"}, "usr/lib/vantor/web-extensions"},
      {"both: the one beside wins", {"usr/bin/web-extensions", "usr/lib/vantor/web-extensions"}, "usr/bin/web-extensions"},
      {"neither", {"usr/lib/vantor"}, nullptr},
      {"a file is no folder", {"file:usr/bin/web-extensions", "file:usr/lib/vantor/web-extensions"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    fs::create_directories(root.path() / "usr/bin");
    for (std::string f : c.folders) {
      if (f.rfind("file:", 0) == 0) {
        fs::create_directories((root.path() / f.substr(5)).parent_path());
        test::write_file(root.path() / f.substr(5), "x");
      } else {
        fs::create_directories(root.path() / f);
      }
    }
    const auto dir = fw::web_extension_dir(root.path() / "usr/bin/vantor");
    if (c.expected) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, root.path() / c.expected);
    } else {
      EXPECT_FALSE(dir) << *dir;
    }
  }
  // An empty program path gives no folder.
  EXPECT_FALSE(fw::web_extension_dir(""));
}

// Z85 turns each 4 bytes into 5 characters, so 8 bytes give 10 characters and 16 give 20.
TEST(InvokeKey, SixteenBytesAreTwentyZ85Characters) {
  EXPECT_EQ(fw::z85_encode(std::string("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8)), "HelloWorld");
  EXPECT_EQ(fw::z85_encode(std::string(16, '\xff')).size(), 20u);
}

// A builder that always throws, to reach the failure path of the context thread.
AppContext failing_builder(const EmbeddedAssetData&) { throw std::runtime_error("boom"); }

// Runs in a death-test child: an exception on the builder thread ends the process with code 101
// and this message.
TEST(ContextThread, APanickingBuilderEndsTheProcessWith101) {
  EXPECT_EXIT(build_app_context_on_thread(kFixtureAssets, failing_builder), ::testing::ExitedWithCode(101),
              "panicked during its creation");
}

// The icon is 1024 RGBA pixels (4096 bytes) and each alpha byte is 255, so it is fully opaque; the
// access table has 117 allowed entries.
TEST(ContextThread, BuildsTheContextOnItsOwnThread) {
  const AppContext ctx = build_app_context_on_thread(kFixtureAssets);
  EXPECT_EQ(ctx.config.windows.size(), 1u);
  ASSERT_TRUE(ctx.icon.has_value());
  EXPECT_EQ(ctx.icon->width * ctx.icon->height * 4, 4096u);
  for (unsigned i = 0; i < 1024; ++i) EXPECT_EQ(ctx.icon->rgba[i * 4 + 3], 255);
  EXPECT_EQ(ctx.access->table().allowed.size(), 117u);
}

}  // namespace
}  // namespace vantor::context
