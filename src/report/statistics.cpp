#include "report/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace report {

double OvershootUs(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  if (counterFrequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(durTicks) * 1e6 / static_cast<double>(counterFrequency) - sleepMs * 1000.0;
}

double SortedMedian(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double SortedNearestRank(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The smallest value with at least that fraction of the values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

Stats ComputeStats(std::vector<double> values) {
  Stats stats;
  if (values.empty()) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {none, none, none, none};
  }
  std::sort(values.begin(), values.end());
  stats.min = values.front();
  stats.max = values.back();
  stats.median = SortedMedian(values);
  stats.p99 = SortedNearestRank(values, 0.99);
  return stats;
}

std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<SummaryRow> rows;
  for (const bool hiRes : {false, true}) {
    if (std::none_of(runs.begin(), runs.end(), [&](const RunResult& r) { return r.hiRes == hiRes; })) continue;
    for (int i = 0; i < SampleCount; ++i) {
      std::vector<double> actual, overshoot;
      for (const RunResult& run : runs) {
        if (run.hiRes != hiRes || counterFrequency <= 0) continue;
        const double ms = static_cast<double>(run.samples[static_cast<std::size_t>(i)].DurCount) * 1000.0 /
                          static_cast<double>(counterFrequency);
        actual.push_back(ms);
        overshoot.push_back((ms - i) * 1000.0);
      }
      SummaryRow row;
      row.hiRes = hiRes;
      row.sleepMs = i;
      row.count = static_cast<int>(actual.size());
      row.actualMs = ComputeStats(std::move(actual));
      row.overshootUs = ComputeStats(std::move(overshoot));
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace report
