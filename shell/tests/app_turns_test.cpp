// Turns of the event-loop thread: what waits behind a held question, and in what order it runs.
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.hpp"

namespace vantor::fw {
namespace {

// Runs the default context until nothing is pending.
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Turns, RunAtOnceWhenNothingIsHeld) {
  App app;
  std::vector<std::string> ran;
  app.take_turn([&] { ran.push_back("a"); });
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  EXPECT_FALSE(app.turns_held());
}

TEST(Turns, WaitWhileHeldAndRunInArrivalOrderAfterTheHolderReturns) {
  App app;
  std::vector<std::string> ran;
  {
    App::TurnHold hold = app.hold_turns();
    app.take_turn([&] { ran.push_back("a"); });
    app.take_turn([&] { ran.push_back("b"); });
    run_pending();  // a nested loop of the question: nothing runs inside it
    EXPECT_TRUE(ran.empty());
  }
  // Released, yet the holder's own work finishes first.
  EXPECT_TRUE(ran.empty());
  // A call arriving now still queues behind the waiting ones.
  app.take_turn([&] { ran.push_back("c"); });
  EXPECT_TRUE(ran.empty());
  run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(app.turns_held());
  app.take_turn([&] { ran.push_back("d"); });
  EXPECT_EQ(ran.back(), "d");
}

TEST(Turns, AWaitingTurnThatAsksHoldsTheRestUntilItsAnswer) {
  App app;
  std::vector<std::string> ran;
  std::optional<App::TurnHold> first = app.hold_turns();
  app.take_turn([&] {
    ran.push_back("second question opens");
    App::TurnHold hold = app.hold_turns();
    app.take_turn([&] { ran.push_back("arrived during the second"); });
    run_pending();  // its nested loop
    ran.push_back("second question answered");
  });
  app.take_turn([&] { ran.push_back("after"); });
  first.reset();
  run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"second question opens", "second question answered", "after",
                                           "arrived during the second"}));
}

TEST(Turns, TwoHoldsReleaseTheQueueOnlyWhenBothAreGone) {
  App app;
  int ran = 0;
  std::optional<App::TurnHold> a = app.hold_turns();
  std::optional<App::TurnHold> b = app.hold_turns();
  app.take_turn([&] { ++ran; });
  a.reset();
  run_pending();
  EXPECT_EQ(ran, 0);
  b.reset();
  run_pending();
  EXPECT_EQ(ran, 1);
}

TEST(Turns, MenuEventsQueueWithTheCalls) {
  App app;
  std::vector<std::string> ran;
  app.on_menu_event([&](App&, const std::string& id) { ran.push_back(id); });
  std::optional<App::TurnHold> hold = app.hold_turns();
  app.take_turn([&] { ran.push_back("call"); });
  app.dispatch_menu_event("tray-quit");
  run_pending();
  EXPECT_TRUE(ran.empty());
  hold.reset();
  run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"call", "tray-quit"}));
}

}  // namespace
}  // namespace vantor::fw
