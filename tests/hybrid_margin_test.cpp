// The hybrid wait's margin, the one policy both systems call, with scripted lateness.
#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
