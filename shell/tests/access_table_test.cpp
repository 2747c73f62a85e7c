// The access table of the framework's own commands, and where a call is routed.
#include <gtest/gtest.h>

#include "context/access_table.hpp"
#include "framework/router.hpp"

namespace vantor::context {
namespace {

// Compares the table built at compile time with the one resolved at run time from the manifests
// and the window capability. Both maps are walked side by side, so they must iterate their keys in
// the same order. The size check just before the loop keeps `b` from running past the end of
// `compiled.allowed`.
TEST(AccessTable, CompiledGrantsAreExactlyWhatTheCapabilityResolvesTo) {
  const auto manifests = permission_manifests();
  // The number of manifests and the sum of their permissions are pinned here. Adding or removing
  // either fails this test until both numbers are updated.
  EXPECT_EQ(manifests.size(), 14u);
  size_t permissions = 0;
  for (const auto& [_, m] : manifests) permissions += m.permissions.size();
  EXPECT_EQ(permissions, 370u);

  const ResolvedAccessTable resolved = resolve_capability(manifests, window_capability());
  const ResolvedAccessTable compiled = resolved_access_table();
  // The capability resolves to 117 allowed keys and no denied ones. ASSERT stops the test here, so
  // the loop below never runs on a table of the wrong size.
  ASSERT_EQ(resolved.allowed.size(), 117u);
  EXPECT_TRUE(resolved.denied.empty());
  ASSERT_EQ(compiled.allowed.size(), resolved.allowed.size());
  for (auto a = resolved.allowed.begin(), b = compiled.allowed.begin(); a != resolved.allowed.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    // Each allowed key holds exactly one entry, and streaming `a->first` names the key that breaks
    // this.
    ASSERT_EQ(a->second.size(), 1u) << a->first;
    ASSERT_EQ(b->second.size(), 1u);
    // Every entry must be local-only and limited to the windows "capture" and "main", with no
    // webview patterns. The compiled entry is checked against the resolved one, not against a
    // literal.
    EXPECT_TRUE(a->second[0].local && b->second[0].local);
    EXPECT_EQ(a->second[0].window_patterns, (std::vector<std::string>{"capture", "main"}));
    EXPECT_EQ(b->second[0].window_patterns, a->second[0].window_patterns);
    EXPECT_TRUE(a->second[0].webview_patterns.empty());
  }
}

TEST(AccessTable, CommandKeysDropTheCorePrefix) {
  // "core:window" loses its "core:" prefix and becomes "plugin:window|close". A name without that
  // prefix, such as "window-state", is kept whole.
  EXPECT_EQ(command_key("core:window", "close"), "plugin:window|close");
  EXPECT_EQ(command_key("window-state", "restore_state"), "plugin:window-state|restore_state");
}

class Check : public ::testing::Test {
 protected:
  // Built from the same manifests and compiled table as the first test, so the decisions below
  // follow the table that test pinned.
  AccessAuthority authority{permission_manifests(), resolved_access_table()};
  // The default origin {true, {}} is a local page with no URL. The window is passed as both the
  // window and the webview label. The two entry points must agree: check_command_access returns a
  // value exactly when allows_command says true.
  bool allowed(const std::string& key, const std::string& window, Origin origin = {true, {}}) {
    const bool listed = authority.check_command_access(key, window, window, origin).has_value();
    EXPECT_EQ(authority.allows_command(key, window, window, origin), listed) << key << " in " << window;
    return listed;
  }
};

// In the cases, listed keys pass only from "main" or "capture" and only from a local page. Labels
// match case-sensitively, so "Main" is refused. Keys absent from the table are refused, such as
// minimize, autostart, create_webview and app_hide. A key with no '|' and a bare program command
// are refused too.
TEST_F(Check, DecidesByKeyWindowAndOrigin) {
  const struct {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|minimize", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:autostart|disable", "capture", true, false},
      {"plugin:autostart|is_enabled", "main", true, false},
      {"plugin:window|unminimize", "main", true, true},
      {"plugin:window|show", "capture", true, true},
      {"plugin:window|request_user_attention", "main", true, true},
      {"plugin:window|set_focus", "capture", true, true},
      {"plugin:window|is_focused", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|start_dragging", "capture", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|listen", "Main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:nosuch|thing", "main", true, false},
      {"plugin:window", "main", true, false},
      {"tauri_path_kind", "main", true, false},
  };
  for (const auto& c : cases) {
    // A remote case carries a non-empty page URL, since its origin is not local; a local case
    // carries the empty string.
    EXPECT_EQ(allowed(c.key, c.window, {c.local, c.local ? "" : "https://evil.example/"}), c.allowed)
        << c.key << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

// label_matches takes the pattern first and the label second. The pattern must cover the whole
// label, byte for byte in case, unless it uses a glob such as "*".
TEST(LabelPattern, MatchesTheWholeLabelCaseSensitively) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "MAIN"));
  EXPECT_TRUE(label_matches("cap*", "capture"));
  EXPECT_FALSE(label_matches("main", "mai"));
}

// Plain patterns take a quicker way than the glob ones: each glob character still globs.
TEST(LabelPattern, EveryGlobCharacterStillGlobs) {
  // "?" stands for exactly one character, so "ma?n" matches "main" but not the three-letter "man".
  EXPECT_TRUE(label_matches("ma?n", "main"));
  EXPECT_TRUE(label_matches("[m]ain", "main"));
  // The backslash escapes the next character, so "ma\\in" is the literal "main".
  EXPECT_TRUE(label_matches("ma\\in", "main"));
  EXPECT_FALSE(label_matches("ma?n", "man"));
  // A bracket class matches only the characters it lists, so "[c]" cannot match the 'm' of "main".
  EXPECT_FALSE(label_matches("[c]ain", "main"));
}

}  // namespace
}  // namespace vantor::context

namespace vantor::fw {
namespace {

// Registered as "window", this plugin answers only "close", resolving it with "closed". For any
// other command it returns false, which the router reports as not found (see the "show" case).
class RecordingPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    if (command != "close") return false;
    call.responder.resolve("closed");
    return true;
  }
};

// The ok flag and the text that the last responder call delivered; it stays {false, ""} if nothing
// responds.
struct Outcome {
  bool ok = false;
  std::string text;
};

class Route : public ::testing::Test {
 protected:
  Route() { app.add_plugin(std::make_unique<RecordingPlugin>()); }

  // The responder writes into the local `out` by reference. The value read at return is therefore
  // only what route_call delivered before it returned.
  Outcome call(const std::string& name, bool local = true, const std::string& window = "main") {
    Outcome out;
    Invocation inv;
    inv.name = name;
    inv.args = Json::object();
    inv.window_label = window;
    inv.webview_label = window;
    inv.responder = Responder([&](bool ok, std::string text) { out = {ok, std::move(text)}; });
    // Stands in for the program's own commands. Only "tauri_path_kind" is answered, and
    // `dispatched` counts how often it is reached, so tests can show that a refused call never got
    // here.
    App::CommandHandler handler = [this](App&, Invocation& c) {
      if (c.name != "tauri_path_kind") return false;
      ++dispatched;
      c.responder.resolve("file");
      return true;
    };
    route_call(app, authority, handler, inv, local ? context::Origin{true, {}} : context::Origin{false, "https://x/"});
    return out;
  }

  App app;
  context::AccessAuthority authority{context::permission_manifests(), context::resolved_access_table()};
  int dispatched = 0;
};

// Answers are JSON text, hence the quotes. An allowed key that its plugin handles succeeds. An
// allowed key the plugin declines is "not found". A key absent from the table is "not allowed by
// ACL". The allowed event key has no registered plugin, giving "plugin event not found". Program
// commands bypass the table, so "Tauri_path_kind", which differs from the handler's name only in
// its first letter, is "not found".
TEST_F(Route, GivesEachKindOfNameItsAnswer) {
  const struct {
    const char* name;
    bool ok;
    const char* text;
  } cases[] = {
      {"plugin:window|close", true, "\"closed\""},
      {"plugin:window|show", false, "\"Command show not found\""},
      {"plugin:window|minimize", false, "\"Command plugin:window|minimize not allowed by ACL\""},
      {"plugin:event|listen", false, "\"plugin event not found\""},
      {"plugin:nosuch|x", false, "\"Command plugin:nosuch|x not allowed by ACL\""},
      {"tauri_path_kind", true, "\"file\""},
      {"Tauri_path_kind", false, "\"Command Tauri_path_kind not found\""},
  };
  for (const auto& c : cases) {
    const Outcome o = call(c.name);
    EXPECT_EQ(o.ok, c.ok) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
  }
}

TEST_F(Route, APageOfAnotherOriginReachesNothing) {
  // Every kind of name is refused from a remote page, the program command included, and with the
  // same ACL message.
  for (const char* name : {"plugin:window|close", "plugin:event|listen", "tauri_path_kind"}) {
    const Outcome o = call(name, false);
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(o.text, "\"Command " + std::string(name) + " not allowed by ACL\"");
  }
  // Zero dispatches shows that the remote program command was stopped before the handler ran.
  EXPECT_EQ(dispatched, 0);
}

TEST_F(Route, ProgramCommandsIgnoreTheTableForEveryWindowLabel) {
  // A window label missing from the table does not stop a program command, yet it does stop a
  // listed plugin command, whose entries name only "main" and "capture".
  EXPECT_TRUE(call("tauri_path_kind", true, "unlisted").ok);
  EXPECT_FALSE(call("plugin:window|close", true, "unlisted").ok);
}

TEST(PageOrigin, OnlyOurSchemeAndHostAreLocal) {
  // A page is local only when its scheme is "app" and its host is exactly "localhost", with or
  // without a path. A host that merely begins with "localhost", another host, an http URL or an
  // empty string is not local.
  EXPECT_TRUE(origin_of_page("app://localhost/index.html").local);
  EXPECT_TRUE(origin_of_page("app://localhost").local);
  EXPECT_FALSE(origin_of_page("app://localhost.evil/").local);
  EXPECT_FALSE(origin_of_page("app://otherhost/").local);
  EXPECT_FALSE(origin_of_page("http://127.0.0.1:5173/").local);
  EXPECT_FALSE(origin_of_page("").local);
}

}  // namespace
}  // namespace vantor::fw
