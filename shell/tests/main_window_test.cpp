// Bringing the main window back: what is asked of the window, in which order, and what a
// failure changes.
#include <gtest/gtest.h>

#include "src/lib.hpp"

namespace vantor {
namespace {

struct Case {
  const char* what;
  bool exists;
  std::vector<std::string> failing;  // operations that fail
  bool has_definition;
  std::vector<std::string> asked;
  std::optional<std::string> gives;
};

// Each table row sets whether the window exists, which stubbed operations fail, and whether a
// definition exists. When the window exists, a failed unminimize, show or focus does not stop the
// later steps, and the result is still "main". A closed window is created and then focused. Only a
// failed create or a missing definition gives nullopt. Without a definition, create is never
// asked.
TEST(ShowMainWindow, UnminimisesShowsAndFocusesOrBuildsItAgain) {
  const Case cases[] = {
      {"minimised or hidden", true, {}, true, {"unminimize", "show", "focus"}, "main"},
      {"unminimising fails", true, {"unminimize"}, true, {"unminimize", "show", "focus"}, "main"},
      {"everything fails", true, {"unminimize", "show", "focus"}, true, {"unminimize", "show", "focus"}, "main"},
      {"closed", false, {}, true, {"create", "focus"}, "main"},
      {"closed, focus fails", false, {"focus"}, true, {"create", "focus"}, "main"},
      {"closed, cannot be built", false, {"create"}, true, {"create"}, std::nullopt},
      {"no definition", false, {}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    // op makes a stub for one operation name. The stub records the call in asked and fails if
    // c.failing lists that name. The inner lambda copies name because the outer parameter is bound
    // to a temporary string that is gone once op returns.
    const auto op = [&](const std::string& name) {
      return [&, name]() -> fw::Status {
        asked.push_back(name);
        for (const auto& f : c.failing) {
          if (f == name) return fw::err(name + " failed");
        }
        return {};
      };
    };
    MainWindowOps ops;
    ops.exists = [&] { return c.exists; };
    ops.unminimize = op("unminimize");
    ops.show = op("show");
    ops.focus = op("focus");
    ops.has_definition = [&] { return c.has_definition; };
    ops.create = op("create");
    // The result and the exact order of calls are checked separately, so a row can pass on one and
    // fail on the other.
    EXPECT_EQ(show_main_window(ops), c.gives) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace vantor
