/*
 * Drives an executor whose time the test moves by hand, so hours of timers run without waiting.
 * Work is queued first, and advance or runPending then runs whatever is due on the calling thread.
 * Callbacks record the time they see, which shows the clock stops at each deadline on the way.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VorlanCore/ManualExecutor.h"

using namespace std::chrono_literals;
using vorlan::ManualExecutor;

TEST(ManualExecutor, RunsDelayedWorkInDeadlineOrderAtItsOwnTime) {
  ManualExecutor ex;
  std::vector<std::pair<int, double>> ran;
  auto t0 = ex.uptimeSeconds();
  ex.postAfter(3000ms, [&] { ran.push_back({3, ex.uptimeSeconds() - t0}); });
  ex.postAfter(1000ms, [&] { ran.push_back({1, ex.uptimeSeconds() - t0}); });
  ex.post([&] { ran.push_back({0, ex.uptimeSeconds() - t0}); });
  // Reaches 0 s and 1 s but not 3 s; the second callback must read 1.0, not the final 2.5.
  ex.advance(2500ms);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], (std::pair<int, double>{0, 0.0}));
  EXPECT_EQ(ran[1], (std::pair<int, double>{1, 1.0}));
  ex.advance(500ms);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], (std::pair<int, double>{3, 3.0}));
}

TEST(ManualExecutor, CancelledAndRepeatingWork) {
  ManualExecutor ex;
  int once = 0, ticks = 0;
  auto h = ex.postAfter(10ms, [&] { ++once; });
  h.cancel();
  h.cancel();  // idempotent
  auto r = ex.repeat(15000ms, [&] { ++ticks; });
  // 36,000 s / 15 s = 2400 ticks: the first comes after one full interval, and the one due exactly
  // at the end counts.
  ex.advance(std::chrono::hours(10));
  EXPECT_EQ(once, 0);
  EXPECT_EQ(ticks, 2400);
  r.cancel();
  ex.advance(60000ms);
  EXPECT_EQ(ticks, 2400);
  EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(ManualExecutor, WorkPostedFromWorkRunsInTheSamePass) {
  ManualExecutor ex;
  int depth = 0;
  ex.post([&] {
    ex.post([&] { depth = 2; });
    depth = 1;
  });
  // Nested work is counted too, and runs after its parent returns; run inline, it would leave
  // depth at 1.
  EXPECT_EQ(ex.runPending(), 2);
  EXPECT_EQ(depth, 2);
}

TEST(ManualExecutor, WallClockJumpDoesNotMoveUptime) {
  ManualExecutor ex;
  auto up = ex.monotonicNow();
  ex.setWallTime(ex.wallNow() + std::chrono::hours(24 * 365));
  EXPECT_EQ(ex.monotonicNow(), up);
  ex.advance(1000ms);
  EXPECT_EQ(ex.monotonicNow() - up, 1000ms);
}
