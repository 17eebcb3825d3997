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

TEST(HybridMargin, AdaptsToTheNinetyFifthPercentileOfTheLastSixtyFourSleeps) {
  THybridMargin margin(-1, 500, 5'000);
  EXPECT_EQ(margin.MarginUs(), 500);  // nothing seen yet
  // 100 sleeps late by 1 to 100 us: the last 64 are 37 to 100, whose 95th percentile by
  // nearest rank (the 61st of 64) is 97.
  for (int us = 1; us <= 100; ++us) margin.RecordLatenessUs(us);
  EXPECT_EQ(margin.MarginUs(), 97 + 20);
  // One wake-up late by a whole millisecond moves a 95th percentile by one rank, not to it.
  margin.RecordLatenessUs(1'000);
  EXPECT_EQ(margin.MarginUs(), 98 + 20);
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
