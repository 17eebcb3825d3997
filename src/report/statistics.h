// Statistics of runs, from exact tick counts: the summary per mode and requested sleep
// that napwatch-cli prints, the chart draws and the comparison weighs. No toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"

namespace report {

struct RunResult {
  int run = 0;  // 1-based, per mode
  bool hiRes = false;
  std::array<TSleepSample, SampleCount> samples{};
  platform::GrantedEnvironment granted;
};

// Measured minus requested, in microseconds; not a number without a frequency.
double OvershootUs(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency);

// The median of sorted values (the mean of the middle two for an even count), and the
// nearest-rank quantile: the smallest value with at least fraction of them at or below.
// Not a number for no values.
double SortedMedian(const std::vector<double>& sorted);
double SortedNearestRank(const std::vector<double>& sorted, double fraction);

struct Stats {
  double min = 0, median = 0, p99 = 0, max = 0;
};

struct SummaryRow {
  bool hiRes = false;
  int sleepMs = 0;
  int count = 0;
  Stats actualMs;
  Stats overshootUs;  // measured minus requested, in microseconds
};

// Per mode and requested sleep: min, median, p99 (nearest rank) and max, worked out
// from the exact tick counts at the counter's frequency; none without a frequency.
std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency);
Stats ComputeStats(std::vector<double> values);

}  // namespace report
