// The quit conversation: one request at a time, and exactly one party (the
// unsaved-edits question or the watchdog) deciding each request.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/quit.hpp"

namespace vantor {
namespace {

// Records what the flow did; exit returns here instead of ending the process.
struct World {
  // false makes eval_in_main fail as though the main window were missing.
  bool has_main = true;
  // What every confirm dialog answers.
  bool dialog_answer = false;
  int exits = 0;
  int dialogs = 0;
  int shows = 0;
  std::vector<std::string> scripts;
  // Generations passed to start_watchdog, in order.
  std::vector<uint64_t> watchdogs;

  // The callbacks capture this, so the World must outlive every use of them.
  QuitActions actions() {
    QuitActions a;
    a.eval_in_main = [this](const std::string& s) -> fw::Status {
      if (!has_main) return fw::err("window not found: main");
      scripts.push_back(s);
      return {};
    };
    a.exit = [this] { ++exits; };
    a.start_watchdog = [this](uint64_t g) { watchdogs.push_back(g); };
    a.confirm = [this](const std::string&, const std::string&, const std::string&, const std::string&) {
      ++dialogs;
      return dialog_answer;
    };
    a.show_main = [this] { ++shows; };
    return a;
  }
};

bool ask(QuitState& s, World& w) { return confirm_quit_with_unsaved_edits(s, w.actions(), "t", "m", "Quit", "Cancel"); }

// claim_generation returns the old value and raises handled to the claim only if the claim is
// larger: 3 claimed 2 finds 3 and stays at 3, while 2 claimed 5 finds 2 and becomes 5. A caller
// owns the claim when the value it finds is below its claim.
TEST(ClaimGeneration, OwnsOnlyWhatNobodyClaimedYet) {
  struct Case {
    uint64_t before, claim, found, after;
  } cases[] = {{0, 1, 0, 1}, {1, 1, 1, 1}, {3, 2, 3, 3}, {2, 5, 2, 5}};
  for (const auto& c : cases) {
    std::atomic<uint64_t> handled{c.before};
    EXPECT_EQ(claim_generation(handled, c.claim), c.found) << c.before << " claim " << c.claim;
    EXPECT_EQ(handled.load(), c.after);
  }
}

TEST(ClaimGeneration, OneOwnerAmongRacingClaimants) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<uint64_t> handled{0};
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // All four threads claim generation 1 from 0, and only one of them can find a value below
        // 1.
        if (claim_generation(handled, 1) < 1) ++owners;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(owners.load(), 1);
  }
}

// A second request while one is pending sends no second event and starts no second watchdog; the
// first request is generation 1.
TEST(RequestQuit, SecondClickSendsNothingMore) {
  QuitState s;
  World w;
  request_quit(s, w.actions());
  request_quit(s, w.actions());
  EXPECT_EQ(w.scripts, std::vector<std::string>{"window.dispatchEvent(new CustomEvent('vantor:desktop-quit-requested'));"});
  EXPECT_EQ(w.watchdogs, std::vector<uint64_t>{1});
  EXPECT_EQ(w.exits, 0);
  EXPECT_TRUE(s.quit_requested.load());
}

// If the event cannot reach the main window, the app exits at once and no watchdog starts.
TEST(RequestQuit, WithoutMainWindowExitsAtOnce) {
  QuitState s;
  World w;
  w.has_main = false;
  request_quit(s, w.actions());
  EXPECT_EQ(w.exits, 1);
  EXPECT_TRUE(w.watchdogs.empty());
}

TEST(Watchdog, ExitsWhenNobodyAnswered) {
  QuitState s;
  World w;
  request_quit(s, w.actions());
  // Waking with its own generation while nobody has claimed it exits.
  quit_watchdog_wake(s, w.watchdogs.at(0), w.actions());
  EXPECT_EQ(w.exits, 1);
}

TEST(UnsavedEdits, WithoutRequestAnswersFalseWithoutDialog) {
  QuitState s;
  World w;
  EXPECT_FALSE(ask(s, w));
  EXPECT_EQ(w.dialogs, 0);
  EXPECT_EQ(w.exits, 0);
}

TEST(UnsavedEdits, ConfirmedAfterTheWatchdogWokeQuits) {
  QuitState s;
  World w;
  w.dialog_answer = true;
  request_quit(s, w.actions());
  // The dialog claims generation 1 before it opens, so the watchdog's wake with 1 finds it taken
  // and does not exit.
  EXPECT_TRUE(ask(s, w));  // claims before the dialog opens
  quit_watchdog_wake(s, 1, w.actions());
  EXPECT_EQ(w.dialogs, 1);
  EXPECT_EQ(w.exits, 1);  // the dialog's, not the watchdog's
}

TEST(UnsavedEdits, AfterTheWatchdogClaimedAnswersTrueWithoutDialog) {
  QuitState s;
  World w;
  request_quit(s, w.actions());
  // The watchdog claims first; the question then answers true without a dialog, and exits stays 1.
  quit_watchdog_wake(s, 1, w.actions());
  EXPECT_TRUE(ask(s, w));
  EXPECT_EQ(w.dialogs, 0);
  EXPECT_EQ(w.exits, 1);
}

TEST(UnsavedEdits, SecondCallWhileTheFirstAsksAnswersTrueWithoutDialog) {
  QuitState s;
  World w;
  request_quit(s, w.actions());
  QuitActions nested = w.actions();
  bool inner = false;
  // This confirm asks again while it is open. The inner call answers true without a second dialog,
  // and the outer call returns this confirm's false.
  nested.confirm = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    ++w.dialogs;
    inner = ask(s, w);
    return false;
  };
  EXPECT_FALSE(confirm_quit_with_unsaved_edits(s, nested, "t", "m", "q", "c"));
  EXPECT_TRUE(inner);
  EXPECT_EQ(w.dialogs, 1);
}

TEST(UnsavedEdits, CancelShowsMainAndTheNextRequestStartsAfresh) {
  QuitState s;
  World w;
  request_quit(s, w.actions());
  // Cancelling shows the main window and clears the request.
  EXPECT_FALSE(ask(s, w));
  EXPECT_EQ(w.shows, 1);
  EXPECT_FALSE(s.quit_requested.load());
  // The stale generation 1 finds its claim already taken.
  quit_watchdog_wake(s, 1, w.actions());  // the cancelled request's watchdog
  EXPECT_EQ(w.exits, 0);

  // A new request sends the event again and uses generation 2.
  request_quit(s, w.actions());
  EXPECT_EQ(w.scripts.size(), 2u);
  EXPECT_EQ(w.watchdogs, (std::vector<uint64_t>{1, 2}));
  quit_watchdog_wake(s, 2, w.actions());
  EXPECT_EQ(w.exits, 1);
}

TEST(UnsavedEdits, NoDialogInstalledCountsAsCancel) {
  QuitState s;
  World w;
  QuitActions a = w.actions();
  // A null confirm is treated like Cancel: the main window is shown and nothing exits.
  a.confirm = nullptr;
  request_quit(s, a);
  EXPECT_FALSE(confirm_quit_with_unsaved_edits(s, a, "t", "m", "q", "c"));
  EXPECT_EQ(w.exits, 0);
  EXPECT_EQ(w.shows, 1);
}

}  // namespace
}  // namespace vantor
