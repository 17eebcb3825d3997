// The statistics of runs: min, median, nearest-rank p99 and max, and the overshoot.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "report/statistics.h"

namespace {

struct StatsCase {
  const char* name;
  std::vector<double> values;
  report::Stats expected;
};

// Listed by name, not as a byte dump.
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class Statistics : public testing::TestWithParam<StatsCase> {};

TEST_P(Statistics, MinMedianNearestRankP99Max) {
  const report::Stats s = report::ComputeStats(GetParam().values);
  EXPECT_DOUBLE_EQ(s.min, GetParam().expected.min);
  EXPECT_DOUBLE_EQ(s.median, GetParam().expected.median);
  EXPECT_DOUBLE_EQ(s.p99, GetParam().expected.p99);
  EXPECT_DOUBLE_EQ(s.max, GetParam().expected.max);
}

// count values from count down to 1.
std::vector<double> CountDown(int count) {
  std::vector<double> v;
  for (int k = count; k >= 1; --k) v.push_back(k);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, Statistics,
                         testing::Values(StatsCase{"One", {7}, {7, 7, 7, 7}},
                                         StatsCase{"OddCount", {3, 1, 2}, {1, 2, 3, 3}},
                                         StatsCase{"EvenCount", {4, 1, 3, 2}, {1, 2.5, 4, 4}},
                                         StatsCase{"Hundred", CountDown(100), {1, 50.5, 99, 100}},
                                         // Nearest rank ceil(0.99 n) against an interpolated index
                                         // rounded, round(0.99 (n - 1)) + 1: they differ first at 52.
                                         StatsCase{"FiftyOne", CountDown(51), {1, 26, 51, 51}},
                                         StatsCase{"FiftyTwo", CountDown(52), {1, 26.5, 52, 52}},
                                         StatsCase{"HundredAndFifty", CountDown(150), {1, 75.5, 149, 150}},
                                         StatsCase{"TwoHundredAndOne", CountDown(201), {1, 101, 199, 201}}),
                         [](const testing::TestParamInfo<StatsCase>& info) { return info.param.name; });

TEST(Overshoot, FromExactTicksAtTheCounterFrequency) {
  EXPECT_DOUBLE_EQ(report::OvershootUs(156'000, 15, 10'000'000), 600.0);      // 15.6 ms for 15
  EXPECT_DOUBLE_EQ(report::OvershootUs(3'579'545, 1000, 3'579'545), 0.0);      // exactly on time
  EXPECT_DOUBLE_EQ(report::OvershootUs(9'990, 1, 10'000'000), -1.0);          // early by 1 us
  EXPECT_TRUE(std::isnan(report::OvershootUs(100, 0, 0)));                     // no frequency
}

TEST(Quantiles, MedianAndNearestRankOfSortedValues) {
  EXPECT_TRUE(std::isnan(report::SortedMedian({})));
  EXPECT_TRUE(std::isnan(report::SortedNearestRank({}, 0.99)));
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 0.5), 2);
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 0.0), 1);
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 1.0), 4);
}

}  // namespace
