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

TEST(Turns, CallsWaitWithinABoundOfCountAndBytesAndThoseWithinKeepTheirOrder) {
  const size_t max_bytes = App::kMaxWaitingCallBytes;
  const std::string calls = "too many calls are waiting behind an open question";
  const std::string bytes = "too many bytes are waiting behind an open question";
  const std::string large = "its body is too large to wait behind other calls and an open question";
  const struct {
    const char* name;
    std::vector<size_t> waiting;  // what the calls queued first hold
    size_t next;                  // the call that comes then
    std::optional<std::string> refusal;
  } cases[] = {
      {"nothing waits", {}, 2, std::nullopt},
      // Its body has arrived whole already: it waits, whatever its size.
      {"the first, larger than the whole bound", {}, max_bytes + 1, std::nullopt},
      {"larger than the whole bound behind another", {2}, max_bytes + 1, large},
      {"anything behind a first beyond the bound", {2 * max_bytes}, 1, bytes},
      {"exactly the bytes left", {max_bytes - 10}, 10, std::nullopt},
      {"a byte beyond them", {max_bytes - 10}, 11, bytes},
      {"bytes full", {max_bytes / 2, max_bytes / 2}, 1, bytes},
      {"count full", std::vector<size_t>(App::kMaxWaitingCalls, 2), 2, calls},
      {"one below the count", std::vector<size_t>(App::kMaxWaitingCalls - 1, 2), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    std::vector<size_t> ran;
    {
      App::TurnHold hold = app.hold_turns();
      for (size_t i = 0; i < c.waiting.size(); ++i) {
        ASSERT_TRUE(app.call_fits_queue(c.waiting[i]));
        app.queue_call(c.waiting[i], [&ran, i] { ran.push_back(i); });
      }
      EXPECT_EQ(app.queue_refusal(c.next), c.refusal);
      EXPECT_EQ(app.call_fits_queue(c.next), !c.refusal);
      // What the program itself waits with (menu events, questions from other threads) is
      // never refused.
      app.take_turn([&ran] { ran.push_back(size_t(-1)); });
    }
    run_pending();
    ASSERT_EQ(ran.size(), c.waiting.size() + 1);
    for (size_t i = 0; i < c.waiting.size(); ++i) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(ran.back(), size_t(-1));
    EXPECT_FALSE(app.turns_held());
    // Drained, the whole bound is free again, behind a call that holds nothing.
    {
      App::TurnHold hold = app.hold_turns();
      app.queue_call(0, [] {});
      EXPECT_TRUE(app.call_fits_queue(max_bytes));
    }
    run_pending();
  }
}

TEST(Turns, ARefusalNamesWhatTheTurnsWaitFor) {
  App app;
  {
    App::TurnHold walk = app.hold_turns("a folder watcher's first walk");
    App::TurnHold question = app.hold_turns();  // taken meanwhile: the first hold still holds
    app.queue_call(App::kMaxWaitingCallBytes, [] {});
    EXPECT_EQ(app.queue_refusal(1), "too many bytes are waiting behind a folder watcher's first walk");
  }
  run_pending();
  {
    App::TurnHold question = app.hold_turns();
    app.queue_call(App::kMaxWaitingCallBytes, [] {});
    EXPECT_EQ(app.queue_refusal(1), "too many bytes are waiting behind an open question");
  }
  run_pending();  // drained while the app lives
}

TEST(Turns, TheBoundCountsWhileTheQueueDrainsAndFreesAsEachCallRuns) {
  App app;
  std::vector<std::string> ran;
  std::optional<App::TurnHold> hold = app.hold_turns();
  app.queue_call(App::kMaxWaitingCallBytes, [&] {
    ran.push_back("large");
    // Its own bytes are no longer counted while it runs.
    EXPECT_TRUE(app.call_fits_queue(App::kMaxWaitingCallBytes / 2));
  });
  app.queue_call(0, [&] { ran.push_back("small"); });
  EXPECT_FALSE(app.call_fits_queue(1));
  hold.reset();
  // Released but not drained: calls still wait behind the others, against the same bound.
  EXPECT_TRUE(app.turns_held());
  EXPECT_FALSE(app.call_fits_queue(1));
  run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"large", "small"}));
}

}  // namespace
}  // namespace vantor::fw
