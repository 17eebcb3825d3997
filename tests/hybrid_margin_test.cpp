// The hybrid wait's margin, the one policy both systems call, with scripted lateness.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/hybrid_margin.h"

namespace {

using platform::THybridMargin;

TEST(HybridMargin, AFixedMarginIsKeptAndZeroMeansNoMarginNotAdapt) {
  THybridMargin fixed(300, 500, 5'000);
  THybridMargin none(0, 500, 5'000);
  for (int k = 0; k < 100; ++k) {
    fixed.RecordLatenessUs(2'000);
    none.RecordLatenessUs(2'000);
  }
  EXPECT_EQ(fixed.MarginUs(), 300);
  EXPECT_EQ(none.MarginUs(), 0);
}

TEST(HybridMargin, AdaptsToTheSeventyFifthPercentileOfTheLastSixtyFourSleeps) {
  THybridMargin margin(-1, 500, 5'000);
  EXPECT_EQ(margin.MarginUs(), 500);  // nothing seen yet
  // Before the window fills, the sleeps seen so far: 40, 10, 30, 20, whose 75th
  // percentile by nearest rank (the 3rd of 4) is 30.
  for (const int us : {40, 10, 30, 20}) margin.RecordLatenessUs(us);
  EXPECT_EQ(margin.MarginUs(), 30 + 20);
  // 100 sleeps late by 1 to 100 us: the last 64 are 37 to 100, whose 75th percentile (the
  // 48th of 64) is 84.
  for (int us = 1; us <= 100; ++us) margin.RecordLatenessUs(us);
  EXPECT_EQ(margin.MarginUs(), 84 + 20);
  // One wake-up late by a whole millisecond moves it by one rank, not to it.
  margin.RecordLatenessUs(1'000);
  EXPECT_EQ(margin.MarginUs(), 85 + 20);

  // The rank rounds up (the 4th of 5, not the 3rd), and all 64 places of the ring count:
  // 64 sleeps late by 64 down to 1 us leave a 75th percentile of 48.
  THybridMargin five(-1, 500, 5'000);
  for (const int us : {10, 20, 30, 40, 50}) five.RecordLatenessUs(us);
  EXPECT_EQ(five.MarginUs(), 40 + 20);
  THybridMargin falling(-1, 500, 5'000);
  for (int us = 64; us >= 1; --us) falling.RecordLatenessUs(us);
  EXPECT_EQ(falling.MarginUs(), 48 + 20);
}

TEST(HybridMargin, ATailOfLateWakeUpsDoesNotMakeEveryWaitSpinMilliseconds) {
  // A busy machine: one sleep in six wakes 3 ms late, the rest 80 us. The margin covers
  // the 80 us; a margin that chased the tail would spin 3 ms in every wait.
  THybridMargin margin(-1, 500, 5'000);
  for (int k = 0; k < 64; ++k) margin.RecordLatenessUs(k % 6 == 5 ? 3'000 : 80);
  EXPECT_EQ(margin.MarginUs(), 80 + 20);
  // When most sleeps are that late, it follows them.
  for (int k = 0; k < 64; ++k) margin.RecordLatenessUs(k % 6 == 5 ? 80 : 3'000);
  EXPECT_EQ(margin.MarginUs(), 3'000 + 20);
}

TEST(HybridMargin, BoundedAboveAndEarlyCountsAsOnTime) {
  THybridMargin wide(-1, 500, 5'000);
  for (int k = 0; k < 64; ++k) wide.RecordLatenessUs(60'000);
  EXPECT_EQ(wide.MarginUs(), 5'000);
  THybridMargin early(-1, 500, 5'000);
  for (int k = 0; k < 64; ++k) early.RecordLatenessUs(-30);
  EXPECT_EQ(early.MarginUs(), 20);
}

// The hybrid wait's loop with scripted calls: each call is logged, the clock gives the
// times listed, and sleeps fail when told to.
struct ScriptedWait {
  explicit ScriptedWait(std::vector<std::int64_t> times, bool fails = false) : clock(std::move(times)), sleepFails(fails) {}
  std::vector<std::int64_t> clock;  // what now() returns, in turn
  bool sleepFails;
  std::vector<std::string> calls;

  void Run(std::int64_t deadlineNs, THybridMargin& margin) {
    std::size_t next = 0;
    platform::HybridWaitUntil(
        deadlineNs, margin,
        [&] {
          calls.push_back("now");
          return next < clock.size() ? clock[next++] : std::int64_t{0};
        },
        [&](std::int64_t at) {
          calls.push_back("sleep " + std::to_string(at));
          return !sleepFails;
        },
        [&](std::int64_t at) { calls.push_back("spin " + std::to_string(at)); });
  }
};

TEST(HybridWait, SleepsToTheMarginRecordsTheFirstSleepOnceAndSpinsTheRest) {
  // Margin 100 us, deadline at 10 ms: it sleeps to 9.9 ms.
  const std::int64_t deadline = 10'000'000, wakeAt = 9'900'000;
  {
    // Woke 300 us late: that is recorded (the next margin, fixed-free, is 300 + 20), and the
    // spin is still called, to end at once.
    THybridMargin margin(-1, 100, 5'000);
    ScriptedWait wait({1'000'000, wakeAt + 300'000});
    wait.Run(deadline, margin);
    EXPECT_EQ(wait.calls, (std::vector<std::string>{"now", "sleep 9900000", "now", "spin 10000000"}));
    EXPECT_EQ(margin.MarginUs(), 300 + 20);
  }
  {
    // Woke 5 us early: it sleeps again, so the spin stays within the margin; only the first
    // sleep is recorded, early as on time.
    THybridMargin margin(-1, 100, 5'000);
    ScriptedWait wait({1'000'000, wakeAt - 5'000, wakeAt + 2'000});
    wait.Run(deadline, margin);
    EXPECT_EQ(wait.calls, (std::vector<std::string>{"now", "sleep 9900000", "now", "sleep 9900000", "now",
                                                    "spin 10000000"}));
    EXPECT_EQ(margin.MarginUs(), 0 + 20);
  }
  {
    // Already within the margin: no sleep, nothing recorded, only the spin.
    THybridMargin margin(-1, 100, 5'000);
    ScriptedWait wait({wakeAt + 1});
    wait.Run(deadline, margin);
    EXPECT_EQ(wait.calls, (std::vector<std::string>{"now", "spin 10000000"}));
    EXPECT_EQ(margin.MarginUs(), 100);
  }
}

TEST(HybridWait, AFailedSleepOrClockEndsTheWaitWithoutTheSpin) {
  THybridMargin margin(-1, 100, 5'000);
  ScriptedWait failedSleep({1'000'000}, true);
  failedSleep.Run(10'000'000, margin);
  EXPECT_EQ(failedSleep.calls, (std::vector<std::string>{"now", "sleep 9900000"}));
  ScriptedWait failedClock({1'000'000, 0});
  failedClock.Run(10'000'000, margin);
  EXPECT_EQ(failedClock.calls, (std::vector<std::string>{"now", "sleep 9900000", "now"}));
  EXPECT_EQ(margin.MarginUs(), 100);  // nothing recorded from either
}

}  // namespace
