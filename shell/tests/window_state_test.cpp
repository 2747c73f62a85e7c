// The window-state file: what is kept per window, and what a damaged file gives.
#include <gtest/gtest.h>

#include "framework/window_state.hpp"

namespace vantor::fw {
namespace {

// Checks that serialize_window_state and parse_window_state round-trip a map of named window
// geometries, and that parsing damaged text gives an empty map, or keeps the valid fields of a
// window beside a bad one.
TEST(WindowStateFile, KeepsEveryStateKindPerWindow) {
  std::map<std::string, WindowGeometry> states;
  // The initializer is positional (width, height, x, y, has_position, maximized, visible,
  // decorated, fullscreen), so the checks below depend on that field order.
  states["main"] = {1400, 900, 10, 20, true, true, false, true, false};
  states["capture"] = {520, 460, 0, 0, false, false, true, false, true};
  const auto back = parse_window_state(serialize_window_state(states));
  ASSERT_EQ(back.size(), 2u);
  const WindowGeometry& m = back.at("main");
  EXPECT_EQ(m.width, 1400);
  EXPECT_EQ(m.height, 900);
  EXPECT_EQ(m.x, 10);
  EXPECT_EQ(m.y, 20);
  EXPECT_TRUE(m.has_position);
  EXPECT_TRUE(m.maximized);
  EXPECT_FALSE(m.visible);
  EXPECT_TRUE(m.decorated);
  const WindowGeometry& c = back.at("capture");
  EXPECT_FALSE(c.has_position);
  EXPECT_TRUE(c.visible);
  EXPECT_FALSE(c.decorated);
  EXPECT_TRUE(c.fullscreen);
}

TEST(WindowStateFile, DamagedContentGivesNoStateInsteadOfFailing) {
  // The inputs are empty, truncated, the wrong top-level type, null, or a window given as a
  // number; each must yield an empty map rather than fail.
  for (const char* text : {"", "{", "[]", "{\"main\": 5}", "null"}) {
    EXPECT_TRUE(parse_window_state(text).empty()) << text;
  }
  // A non-numeric width reads back as 0 while height 700 is kept, so one bad field does not drop
  // the whole window.
  const auto partial = parse_window_state(R"({"main": {"width": "wide", "height": 700}})");
  ASSERT_EQ(partial.count("main"), 1u);
  EXPECT_EQ(partial.at("main").width, 0);
  EXPECT_EQ(partial.at("main").height, 700);
}

}  // namespace
}  // namespace vantor::fw
