// The statistics of runs: min, median, nearest-rank p99 and max, and the overshoot.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <ostream>
#include <vector>

#include "analysis/statistics.h"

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
  // Values past what 64 bits hold in the exact form: finite, right to the precision of a
  // double, and no signed overflow (UndefinedBehaviorSanitizer watches the asan build).
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  EXPECT_NEAR(report::OvershootUs(most, 69, 10'000'000), 922337203685408580.7, 1e3);  // most / 10 us, less 69 ms
  EXPECT_NEAR(report::OvershootUs(0, 69, most), -69e3, 1e-6);
  EXPECT_NEAR(report::OvershootUs(std::numeric_limits<std::int64_t>::min(), 0, 1), -9.223372036854776e24, 1e10);
}

// Critical counts of the two-sided rank-sum test, against the published tables of the
// Mann-Whitney U (and, beyond the exact range, the normal approximation worked by hand).
struct CriticalCase {
  int before, after;
  double errorRate;
  long long critical;
};

class RankSum : public testing::TestWithParam<CriticalCase> {};

TEST_P(RankSum, CriticalCountAsTheTablesGiveIt) {
  const CriticalCase& c = GetParam();
  EXPECT_EQ(report::RankSumCriticalCount(c.before, c.after, c.errorRate), c.critical);
}

INSTANTIATE_TEST_SUITE_P(Table, RankSum,
                         testing::Values(CriticalCase{2, 2, 0.05, -1}, CriticalCase{3, 3, 0.05, -1},
                                         CriticalCase{3, 5, 0.05, 0}, CriticalCase{4, 4, 0.05, 0},
                                         CriticalCase{5, 5, 0.05, 2}, CriticalCase{5, 5, 0.10, 4},
                                         CriticalCase{10, 10, 0.05, 23}, CriticalCase{20, 20, 0.05, 127},
                                         CriticalCase{6, 6, 0.05 / 70, -1}, CriticalCase{7, 7, 0.05 / 70, 0},
                                         CriticalCase{60, 60, 0.05, 1426},
                                         // Where the continuity correction moves the count.
                                         CriticalCase{54, 54, 0.05, 1138}),
                         [](const testing::TestParamInfo<CriticalCase>& info) {
                           // The error rate in parts per million: 0.05 is 50000, 0.05 / 70 is 714.
                           return std::to_string(info.param.before) + "And" + std::to_string(info.param.after) + "At" +
                                  std::to_string(static_cast<long long>(info.param.errorRate * 1e6)) + "ppm";
                         });

// The selection over X + Y against the plain way: every sum, sorted. Values with many ties
// (whole numbers in a narrow range), sizes on both sides of where the selection starts.
TEST(RankSum, TheKthSmallestSumIsTheOneThatSortingAllSumsGives) {
  std::mt19937_64 rng(3);
  for (const auto& [m, n] : {std::pair{3, 5}, std::pair{70, 80}, std::pair{200, 150}, std::pair{400, 400}}) {
    std::vector<double> a, c;
    for (int i = 0; i < m; ++i) a.push_back(static_cast<double>(rng() % 50));
    for (int j = 0; j < n; ++j) c.push_back(-static_cast<double>(rng() % 50) - 0.5);
    std::sort(a.begin(), a.end());
    std::sort(c.begin(), c.end());
    std::vector<double> all;
    for (const double x : a) {
      for (const double y : c) all.push_back(x + y);
    }
    std::sort(all.begin(), all.end());
    const long long count = static_cast<long long>(all.size());
    for (const long long k : {1LL, 2LL, count / 3, count / 2, count - 1, count}) {
      EXPECT_EQ(report::KthSmallestSum(a, c, k), all[static_cast<std::size_t>(k - 1)]) << m << " x " << n << ", k " << k;
    }
  }
}

TEST(RankSum, FewestRunsAndAnIntervalFromThePairwiseDifferences) {
  EXPECT_EQ(report::FewestRunsForAVerdict(0.05), 4);
  EXPECT_EQ(report::FewestRunsForAVerdict(0.05 / 70), 7);
  // Four a side at 95%: the smallest and the largest of the 16 differences.
  const report::ShiftInterval i = report::RankSumShiftInterval({1, 2, 3, 4}, {11, 13, 15, 17}, 0.05);
  ASSERT_TRUE(i.judged);
  EXPECT_DOUBLE_EQ(i.low, 7);
  EXPECT_DOUBLE_EQ(i.high, 16);
  EXPECT_FALSE(report::RankSumShiftInterval({1, 2, 3}, {11, 13, 15}, 0.05).judged);
}

TEST(Quantiles, MedianAndNearestRankOfSortedValues) {
  EXPECT_TRUE(std::isnan(report::SortedMedian({})));
  EXPECT_TRUE(std::isnan(report::SortedNearestRank({}, 0.99)));
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 0.5), 2);
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 0.0), 1);
  EXPECT_DOUBLE_EQ(report::SortedNearestRank({1, 2, 3, 4}, 1.0), 4);
}

}  // namespace
