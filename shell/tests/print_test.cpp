/*
 * Tests that print_window runs its print callback only for the window named "main", and only when
 * PrintGate accepts the timestamp given. Calls that the gate turns away return success without
 * printing. Every printing call, including one that fails, records its time in the gate.
 */
#include "src/print.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantor::print {
namespace {

TEST(PrintWindow, DebouncesOnTheWallClock) {
  PrintGate gate;
  int printed = 0;
  auto print = [&] {
    ++printed;
    return fw::Status();
  };
  // Each step's count follows from the last accepted time: t0 + 100 comes after t0 + 3000 and is
  // ignored, t0 + 5999 is 2999 ms after it, and t0 + 6000 is the third print.
  const uint64_t t0 = 1'700'000'000'000;
  struct Step {
    uint64_t at;
    int printed_after;
  } const steps[] = {
      {t0, 1},          // the first print always goes through
      {t0 + 1000, 1},   // 1 s later: ignored
      {t0 + 2999, 1},
      {t0 + 3000, 2},   // exactly 3 s is enough
      {t0 + 100, 2},    // clock set back: counts as no time passed
      {t0 + 5999, 2},
      {t0 + 6000, 3},
  };
  for (const auto& s : steps) {
    auto st = print_window("main", gate, s.at, print);
    EXPECT_TRUE(st);
    EXPECT_EQ(printed, s.printed_after) << s.at;
  }
  EXPECT_EQ(gate.last_ms(), t0 + 6000);
}

TEST(PrintWindow, OnlyTheMainWindowPrints) {
  PrintGate gate;
  bool printed = false;
  auto st = print_window("capture", gate, 1'700'000'000'000, [&] {
    printed = true;
    return fw::Status();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Printing is only available from the main window.");
  EXPECT_FALSE(printed);
  EXPECT_EQ(gate.last_ms(), 0u);
}

TEST(PrintWindow, AFailedPrintStillHoldsTheDebounce) {
  PrintGate gate;
  auto fails = [] { return fw::Status(fw::err("no printer")); };
  auto st = print_window("main", gate, 10'000, fails);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no printer");
  // 12,000 is only 2 s after the failed print at 10,000, so the gate still holds.
  EXPECT_TRUE(print_window("main", gate, 12'000, fails));  // ignored, not an error
  EXPECT_EQ(gate.last_ms(), 10'000u);
}

// Eight threads offer timestamps within 8 ms of each other, and exactly one is accepted. The 50
// rounds give the race more chances to show.
TEST(PrintGate, LetsExactlyOneConcurrentCallThrough) {
  for (int round = 0; round < 50; ++round) {
    PrintGate gate;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (gate.try_accept(1'000'000 + i)) ++accepted;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
  }
}

}  // namespace
}  // namespace vantor::print
