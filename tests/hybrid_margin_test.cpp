// The hybrid wait's margin, the one policy both systems call, with scripted lateness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
    // Already within a fixed margin: no sleep, nothing recorded, only the spin.
    THybridMargin margin(100, 500, 5'000);
    ScriptedWait wait({wakeAt + 1});
    wait.Run(deadline, margin);
    EXPECT_EQ(wait.calls, (std::vector<std::string>{"now", "spin 10000000"}));
    EXPECT_EQ(margin.MarginUs(), 100);
  }
  {
    // An adaptive margin of 100 us with 80 us left sleeps the first quarter of them
    // (20 us, to 9.94 ms) and learns from it.
    THybridMargin margin(-1, 100, 5'000);
    ScriptedWait wait({9'920'000, 9'940'000 + 7'000});
    wait.Run(deadline, margin);
    EXPECT_EQ(wait.calls, (std::vector<std::string>{"now", "sleep 9940000", "now", "spin 10000000"}));
    EXPECT_EQ(margin.MarginUs(), 7 + 20);
  }
}

// A machine whose sleeps wake a scripted time late, in simulated ns: the watch's loop of
// waits, each a period after the last wake-up, through the hybrid wait itself.
struct SimulatedMachine {
  std::int64_t clock = 1'000'000'000;
  std::int64_t sleepLatenessNs = 0;
  std::int64_t sleeps = 0, spunNs = 0;

  void Waits(THybridMargin& margin, std::int64_t periodNs, int count) {
    for (int k = 0; k < count; ++k) {
      platform::HybridWaitUntil(
          clock + periodNs, margin, [&] { return clock; },
          [&](std::int64_t at) {
            ++sleeps;
            clock = std::max(clock, at) + sleepLatenessNs;
            return true;
          },
          [&](std::int64_t at) {
            if (at > clock) spunNs += at - clock;
            clock = std::max(clock, at);
          });
    }
  }
};

struct BusyThenCalm {
  const char* name;
  std::int64_t periodNs;
  int busyWaits;
  std::int64_t busyLatenessNs, calmLatenessNs;
  std::int64_t spunPerSettledWaitNs;  // once the margin has learned the calm
};

class HybridWaitOnAMachine : public ::testing::TestWithParam<BusyThenCalm> {};

TEST_P(HybridWaitOnAMachine, EveryWaitSleepsAndTheMarginLearnsThatTheMachineCalmedDown) {
  const BusyThenCalm& c = GetParam();
  THybridMargin margin(-1, 500, 5'000);
  SimulatedMachine machine;
  machine.sleepLatenessNs = c.busyLatenessNs;
  machine.Waits(margin, c.periodNs, c.busyWaits);
  machine.sleepLatenessNs = c.calmLatenessNs;
  machine.Waits(margin, c.periodNs, 100);  // the 64 sleeps the margin remembers, and more
  const std::int64_t sleepsBefore = machine.sleeps, spunBefore = machine.spunNs;
  constexpr int kCalmWaits = 100'000;
  machine.Waits(margin, c.periodNs, kCalmWaits);
  // Each wait slept once (the margin never took the whole wait), and spins only the
  // margin's 20 us of safety that the calm lateness leaves.
  EXPECT_EQ(machine.sleeps - sleepsBefore, kCalmWaits);
  EXPECT_EQ(machine.spunNs - spunBefore, kCalmWaits * c.spunPerSettledWaitNs);
  EXPECT_EQ(margin.MarginUs(), c.calmLatenessNs / 1'000 + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, HybridWaitOnAMachine,
    ::testing::Values(
        // 1.4 s of sleeps 3 ms late at a 1 ms period, then a calm machine.
        BusyThenCalm{"Period1msAfterABusySpell", 1'000'000, 1'400, 3'000'000, 30'000, 20'000},
        // A period shorter than the margin's start: it sleeps from the first wait.
        BusyThenCalm{"Period0_4msFromTheStart", 400'000, 0, 0, 50'000, 20'000},
        // A long period after a spell of the margin's largest: unchanged by the cap.
        BusyThenCalm{"Period16_667msAfterABusySpell", 16'667'000, 300, 9'000'000, 60'000, 20'000}),
    [](const ::testing::TestParamInfo<BusyThenCalm>& info) { return std::string(info.param.name); });

// Windows' ways to sleep, modelled: a sleep's timer fires at the first tick of the timer
// period after its due time, or, on a high-resolution timer, a scripted time after it.
// A watch at a frame's period (16.667 ms, each wait a period after the last wake-up, so
// the due times drift across the tick) is run through the hybrid wait with the margin
// limits the Windows method uses; the spin's share of the time is its CPU cost.
struct WindowsSleeps {
  const char* name;
  std::int64_t tickNs;             // 0: a high-resolution timer, late by the jitter below
  platform::THybridLimits limits;
  double leastSpinShare, largestSpinShare;  // the spin's share of the watch's time
  double largestLateShare;         // of the waits, the most that end after their deadline
};

class HybridWaitOnWindows : public ::testing::TestWithParam<WindowsSleeps> {};

TEST_P(HybridWaitOnWindows, SpinsLittleOfTheTimeAndIsRarelyLate) {
  const WindowsSleeps& c = GetParam();
  THybridMargin margin(-1, c.limits.initialUs, c.limits.largestUs);
  constexpr std::int64_t kPeriodNs = 16'667'000;
  constexpr int kWaits = 20'000;
  std::int64_t clock = 1'000'000'000'003, spunNs = 0;
  std::uint32_t random = 12345;
  int late = 0;
  const std::int64_t begin = clock;
  for (int k = 0; k < kWaits; ++k) {
    const std::int64_t deadline = clock + kPeriodNs;
    platform::HybridWaitUntil(
        deadline, margin, [&] { return clock; },
        [&](std::int64_t at) {
          if (c.tickNs > 0) {
            clock = (std::max(clock, at) / c.tickNs + 1) * c.tickNs;
          } else {
            random = random * 1'664'525u + 1'013'904'223u;
            clock = std::max(clock, at) + 20'000 + (random >> 8) % 280'000;  // 20 to 300 us late
          }
          return true;
        },
        [&](std::int64_t at) {
          if (at > clock) spunNs += at - clock;
          clock = std::max(clock, at);
        });
    if (clock > deadline) ++late;
  }
  const double spinShare = static_cast<double>(spunNs) / static_cast<double>(clock - begin);
  const double lateShare = static_cast<double>(late) / kWaits;
  std::printf("%s: spin %.2f %% of the time, %.1f %% of waits late\n", c.name, 100 * spinShare, 100 * lateShare);
  EXPECT_GE(spinShare, c.leastSpinShare);
  EXPECT_LE(spinShare, c.largestSpinShare);
  EXPECT_LE(lateShare, c.largestLateShare);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, HybridWaitOnWindows,
    ::testing::Values(
        // What the method used to do: sleeps on the default 15.625 ms tick and a margin of
        // up to 20 ms spin a large share of a core (and still miss). The model must see it.
        WindowsSleeps{"DefaultTickWithAMarginOfUpTo20ms", 15'625'000, {500, 20'000}, 0.10, 1.0, 1.0},
        // A high-resolution timer, late by 20 to 300 us.
        WindowsSleeps{"HighResolutionTimer", 0, platform::kHighResolutionTimerHybrid, 0, 0.02, 0.25},
        // A plain timer with a 1 ms period held: the tick of 1024 Hz.
        WindowsSleeps{"PlainTimerWithA1msPeriodHeld", 976'562, platform::kMillisecondPeriodHybrid, 0, 0.02, 0.25}),
    [](const ::testing::TestParamInfo<WindowsSleeps>& info) { return std::string(info.param.name); });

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
