// Pages and the program listen to framework events side by side; each page
// removes only its own listeners.
#include <glib.h>
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/core_plugins.hpp"
#include "framework/event_listeners.hpp"

namespace vantor::fw {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

Answer call_event_plugin(App& app, const std::string& command, const std::string& window, Json args) {
  Answer out;
  Invocation inv;
  inv.name = "plugin:event|" + command;
  inv.args = std::move(args);
  inv.window_label = window;
  inv.webview_label = window;
  inv.responder = Responder([&](bool ok, std::string text) { out = {ok, std::move(text)}; });
  EXPECT_TRUE(app.plugin("event")->invoke(app, command, inv));
  return out;
}

void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(EventPlugin, APageCannotRemoveTheProgramsOwnListeners) {
  App app;
  add_core_plugins(app);
  int opened = 0, closed = 0;
  const uint64_t open_id = app.listen("vantor-open-object", [&](const Json&) { ++opened; });
  const uint64_t close_id = app.listen("vantor-close-capture", [&](const Json&) { ++closed; });
  ASSERT_EQ(open_id, 1u);
  ASSERT_EQ(close_id, 2u);

  // The page's first listener gets id 1 as well: ids are the page's own. (Another event:
  // delivering to a page needs a window, which this test has not.)
  const Answer listened = call_event_plugin(app, "listen", "main", {{"event", "vantor:other"}});
  ASSERT_TRUE(listened.ok) << listened.text;
  EXPECT_EQ(listened.text, "1");

  const struct {
    const char* window;
    Json args;
  } attempts[] = {
      {"main", {{"event", "vantor-open-object"}, {"eventId", 1u}}},  // its own 1 hears another event
      {"main", {{"eventId", 2u}}},
      {"capture", {{"event", "vantor-close-capture"}, {"eventId", 2u}}},
      {"capture", {{"event", nullptr}, {"eventId", 1u}}},
      {"main", {{"eventId", 1u}}},  // its own listener: removed
  };
  for (const auto& a : attempts) {
    const Answer r = call_event_plugin(app, "unlisten", a.window, a.args);
    EXPECT_TRUE(r.ok) << a.args.dump();
    EXPECT_EQ(r.text, "null");
  }

  app.emit("vantor-open-object", Json{{"objectId", "x"}});
  app.emit("vantor-close-capture", Json());
  drain_main_context();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
}

TEST(EventPlugin, UnlistenRefusesAnEventNameThatIsNotText) {
  App app;
  add_core_plugins(app);
  const Answer r = call_event_plugin(app, "unlisten", "main", {{"event", 5}, {"eventId", 1u}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "\"invalid args `event` for command `unlisten`\"");
}

TEST(EventListeners, EachPageRemovesOnlyWhatItListenedTo) {
  EventListeners l;
  ASSERT_EQ(l.add_page("main", "a", Json::object()), 1u);
  ASSERT_EQ(l.add_page("main", "b", Json::object()), 2u);
  ASSERT_EQ(l.add_page("capture", "a", Json::object()), 1u);

  const struct {
    const char* window;
    uint64_t id;
    std::optional<std::string> event;
    bool removed;
  } cases[] = {
      {"capture", 2, std::nullopt, false},   // main's "b": not capture's
      {"capture", 2, "b", false},
      {"other", 1, std::nullopt, false},     // a window that never listened
      {"capture", 1, "b", false},            // capture's id 1 is an "a" listener
      {"main", 2, "a", false},               // the name given must be the listener's
      {"capture", 1, "a", true},
      {"capture", 1, "a", false},            // already gone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.remove_page(c.window, c.id, c.event), c.removed)
        << c.window << " " << c.id << " " << c.event.value_or("-");
  }
  EXPECT_EQ(l.page_ids_for("a", std::nullopt), (std::map<std::string, Json>{{"main", Json::array({1})}}));
  EXPECT_EQ(l.page_ids_for("b", std::nullopt), (std::map<std::string, Json>{{"main", Json::array({2})}}));
  EXPECT_TRUE(l.remove_page("main", 2, std::nullopt));
  EXPECT_TRUE(l.page_ids_for("b", std::nullopt).empty());
}

TEST(EventListeners, AClosedWindowsListenersGoAndItsIdsAreNotReused) {
  EventListeners l;
  l.add_page("main", "a", Json::object());
  l.add_page("capture", "a", Json{{"kind", "AnyLabel"}, {"label", "main"}});
  l.drop_window("main");
  // The capture page asked for events sent to "main" as well.
  EXPECT_EQ(l.page_ids_for("a", std::string("main")), (std::map<std::string, Json>{{"capture", Json::array({1})}}));
  EXPECT_EQ(l.add_page("main", "a", Json::object()), 2u);
  EXPECT_EQ(l.page_ids_for("a", std::nullopt),
            (std::map<std::string, Json>{{"capture", Json::array({1})}, {"main", Json::array({2})}}));
}

TEST(EventListeners, NativeAndPageIdsAreApart) {
  EventListeners l;
  int heard = 0;
  const uint64_t native = l.add_native("a", [&](const Json&) { ++heard; });
  EXPECT_EQ(l.add_page("main", "a", Json::object()), native);
  EXPECT_TRUE(l.remove_page("main", native, std::nullopt));
  ASSERT_EQ(l.native_for("a").size(), 1u);
  l.native_for("a")[0](Json());
  EXPECT_EQ(heard, 1);
  l.remove_native(native);
  EXPECT_TRUE(l.native_for("a").empty());
}

}  // namespace
}  // namespace vantor::fw
