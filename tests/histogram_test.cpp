// The fixed-memory histogram of the watch: its bins, what falls outside them, its
// quantiles against the exact ones of the same samples, and its size.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "measure/histogram.h"

namespace {

using measure::OvershootHistogram;

struct BinCase {
  std::int64_t ns;
  std::int64_t lower, upper;  // the bin that holds it
};

class Bins : public testing::TestWithParam<BinCase> {};

TEST_P(Bins, AValueLiesInItsBin) {
  const BinCase& c = GetParam();
  const int bin = OvershootHistogram::BinOf(c.ns);
  EXPECT_EQ(OvershootHistogram::LowerNs(bin), c.lower);
  EXPECT_EQ(OvershootHistogram::UpperNs(bin), c.upper);
}

INSTANTIATE_TEST_SUITE_P(Layout, Bins,
                         testing::Values(BinCase{0, 0, 1'000}, BinCase{1'000, 0, 1'000}, BinCase{1'001, 1'000, 2'000},
                                         BinCase{1'000'000, 999'000, 1'000'000},
                                         // 1 to 2 ms in 32 bins of 31.25 us, bounds rounded up to the ns
                                         BinCase{1'000'001, 1'000'000, 1'031'250},
                                         BinCase{1'031'250, 1'000'000, 1'031'250},
                                         BinCase{1'031'251, 1'031'250, 1'062'500},
                                         BinCase{2'000'000, 1'968'750, 2'000'000},
                                         BinCase{2'000'001, 2'000'000, 2'062'500},
                                         // 8 to 16 ms: bins of 250 us; 8.192 to 16.384 s, the top: bins of 256 ms
                                         BinCase{10'000'000, 9'750'000, 10'000'000},
                                         BinCase{16'384'000'000, 16'128'000'000, 16'384'000'000}),
                         [](const testing::TestParamInfo<BinCase>& info) {
                           return "At" + std::to_string(info.param.ns) + "ns";
                         });

TEST(Histogram, WhatFallsOutsideIsCountedAndTheExactValuesKept) {
  OvershootHistogram h;
  for (const std::int64_t ns : {-5'000LL, 1'500LL, 20'000'000'000LL, 750'000LL}) h.Record(ns);
  h.Record(16'384'000'000);  // the top itself is in the last bin
  EXPECT_EQ(h.BinCount(OvershootHistogram::kBins - 1), 1u);
  h.Reset();
  for (const std::int64_t ns : {-5'000LL, 1'500LL, 20'000'000'000LL, 750'000LL}) h.Record(ns);
  EXPECT_EQ(h.Count(), 4u);
  EXPECT_EQ(h.Below(), 1u);
  EXPECT_EQ(h.Above(), 1u);
  EXPECT_EQ(h.BinCount(1), 1u);    // 1.5 us
  EXPECT_EQ(h.BinCount(749), 1u);  // (749, 750] us
  EXPECT_EQ(h.MinNs(), -5'000);
  EXPECT_EQ(h.MaxNs(), 20'000'000'000);
  EXPECT_EQ(static_cast<double>(h.SumNs()), 20'000'746'500.0);
  // Ranks: below 0, 1.5 us, 750 us, above the top.
  EXPECT_EQ(h.QuantileNs(0.25), -4'000);            // -5 us early: the upper bound of [-5, -4) us
  EXPECT_EQ(h.QuantileNs(0.5), 2'000);              // the upper bound of (1, 2] us
  EXPECT_EQ(h.QuantileNs(0.75), 750'000);
  EXPECT_EQ(h.QuantileNs(1.0), 20'000'000'000);     // "above" gives the exact maximum
  OvershootHistogram sum;
  sum.Add(h);
  sum.Add(h);
  EXPECT_EQ(sum.Count(), 8u);
  EXPECT_EQ(sum.Below(), 2u);
  EXPECT_EQ(sum.MinNs(), -5'000);
  EXPECT_EQ(sum.QuantileNs(0.5), 2'000);
  sum.Reset();
  EXPECT_EQ(sum.Count(), 0u);
  EXPECT_EQ(sum.QuantileNs(0.99), 0);
}

// Early waits (a Windows sleep may end before its time): a rank among them is within one
// bin of the exact quantile, as every other rank is.
TEST(Histogram, AQuantileAmongEarlyWaitsIsWithinOneBinOfTheExactOne) {
  struct Case {
    double fraction;
    std::int64_t exactNs, expectedNs;
  };
  OvershootHistogram h;
  // 3 waits 400 us early, 2 waits 5 ms early, one 20 s early, 1 us early, 0, 3 us late.
  for (const std::int64_t ns : {-400'000LL, -400'000LL, -400'000LL, -5'000'000LL, -5'000'000LL, -20'000'000'000LL,
                                -1'000LL, 0LL, 3'000LL}) {
    h.Record(ns);
  }
  const Case cases[] = {
      {1.0 / 9, -20'000'000'000, -16'384'000'000},  // beyond the top: the top's bound
      {2.0 / 9, -5'000'000, -4'875'000},            // [-5, -4.875) ms, 1/32 of the 4 to 8 ms doubling
      {5.0 / 9, -400'000, -399'000},                // [-400, -399) us
      {7.0 / 9, -1'000, 0},                         // [-1, 0) us
      {8.0 / 9, 0, 1'000},                          // 0 is in the first bin, (0, 1] us
      {1.0, 3'000, 3'000},
  };
  for (const Case& c : cases) {
    const std::int64_t q = h.QuantileNs(c.fraction);
    EXPECT_EQ(q, c.expectedNs) << c.fraction;
    EXPECT_GE(q, c.exactNs) << c.fraction;
  }
  OvershootHistogram twice;
  twice.Add(h);
  twice.Add(h);
  EXPECT_EQ(twice.QuantileNs(5.0 / 9), -399'000);
}

// Samples shaped like a machine's overshoots (mostly tens of us, a tail to tens of ms):
// every reported quantile is at or above the exact nearest-rank one, within one bin.
TEST(Histogram, QuantilesAgreeWithTheExactOnesWithinOneBin) {
  std::mt19937_64 random(20261216);
  std::lognormal_distribution<double> body(std::log(60'000.0), 0.6);
  std::exponential_distribution<double> tail(1.0 / 3'000'000.0);
  std::uniform_real_distribution<double> pick(0, 1);
  OvershootHistogram h;
  std::vector<std::int64_t> exact;
  for (int k = 0; k < 200'000; ++k) {
    const auto ns = static_cast<std::int64_t>(pick(random) < 0.02 ? tail(random) : body(random));
    h.Record(ns);
    exact.push_back(ns);
  }
  std::sort(exact.begin(), exact.end());
  for (const double q : {0.5, 0.9, 0.99, 0.999, 0.9999}) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(exact.size())));
    const std::int64_t truth = exact[rank - 1];
    const std::int64_t got = h.QuantileNs(q);
    EXPECT_GE(got, truth) << q;
    EXPECT_LE(got - truth, OvershootHistogram::WidthAtNs(truth)) << q;
  }
}

TEST(Histogram, ItsSizeIsFixed) {
  // Twice 1448 counts of 8 bytes (late and early waits), four counts, the minimum and
  // maximum, and a long double sum.
  EXPECT_EQ(OvershootHistogram::kBins, 1448);
  EXPECT_EQ(OvershootHistogram::MemoryBytes(), sizeof(OvershootHistogram));
  EXPECT_LE(OvershootHistogram::MemoryBytes(), 2 * 11'584u + 64u);
}

}  // namespace
