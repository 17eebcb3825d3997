/*
 * Turns the tick counts of finished runs into overshoot statistics, grouped by method and timer
 * mode for a ranking, and by requested sleep as well for a table. A sample's index within its run
 * is also its requested sleep in milliseconds, so the loops pass the index on as sleepMs. Both
 * groupings collect values into vectors and move them into ComputeStats, which sorts before the
 * Sorted helpers read by position. Without a positive counter frequency the figures become NaN
 * instead of dividing by zero.
 */
#include "report/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace report {

namespace {

// Measured minus requested as an exact integer, in units of 1 / (1000 frequency) seconds:
// one rounding, in the final division, and none in a subtraction of near equals.
std::int64_t OvershootUnits(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  // At 10,000,000 ticks a second, 15,000 ticks for a 1 ms sleep give 15,000,000 - 10,000,000 =
  // 5,000,000 units, which OvershootUs turns into 500 microseconds. The product durTicks * 1000
  // has to fit in 64 bits.
  return durTicks * 1000 - static_cast<std::int64_t>(sleepMs) * counterFrequency;
}

}  // namespace

double OvershootUs(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  if (counterFrequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(OvershootUnits(durTicks, sleepMs, counterFrequency)) * 1000.0 /
         static_cast<double>(counterFrequency);
}

double OvershootSeconds(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  if (counterFrequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(OvershootUnits(durTicks, sleepMs, counterFrequency)) /
         (1000.0 * static_cast<double>(counterFrequency));
}

double SortedMedian(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // Five values give index 2; four give the mean of indexes 1 and 2. Unsorted input would give a
  // wrong value without any sign of it.
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double SortedNearestRank(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The smallest value with at least that fraction of the values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  // Ranks count from 1, indexes from 0: 150 values at 0.99 give 148.5, rank 149, index 148. The
  // clamp keeps a fraction of 0 from reaching before the first value. Below 100 values, the 0.99
  // rank is the last one, so p99 equals the maximum.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The vector is taken by value because it is sorted here; the caller's own order stays untouched
// unless it moves the vector in.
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

namespace {

// The methods of the runs in the order they first ran.
std::vector<std::string> MethodsInOrder(const std::vector<RunResult>& runs) {
  std::vector<std::string> methods;
  for (const RunResult& run : runs) {
    // The linear search keeps the order of first appearance, which a set would lose; Summarize's
    // rows follow it, and so do ties in the ranking.
    if (std::find(methods.begin(), methods.end(), run.method) == methods.end()) methods.push_back(run.method);
  }
  return methods;
}

}  // namespace

std::vector<MethodSummary> RankMethods(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<MethodSummary> ranking;
  for (const std::string& method : MethodsInOrder(runs)) {
    for (const bool hiRes : {false, true}) {
      std::vector<double> overshoot;
      double cpuNs = 0, waitedNs = 0;
      bool cpuKnown = true;
      for (const RunResult& run : runs) {
        if (run.method != method || run.hiRes != hiRes) continue;
        // Starts at 1: the 0 ms request counts neither towards the ranking nor towards the CPU
        // share, though Summarize gives it a row.
        for (int i = 1; i < SampleCount; ++i) {
          const std::int64_t dur = run.samples[static_cast<std::size_t>(i)].DurCount;
          overshoot.push_back(OvershootUs(dur, i, counterFrequency));
          const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
          // A single negative CPU time marks the whole group's share as unknown, since a sum with
          // a gap in it would read too low.
          if (cpu < 0 || counterFrequency <= 0) cpuKnown = false;
          cpuNs += static_cast<double>(cpu);
          // The divisor is at least 1 only to avoid dividing by zero; with no frequency cpuKnown
          // is already false and this sum goes unused.
          waitedNs += static_cast<double>(dur) * 1e9 / static_cast<double>(std::max<std::int64_t>(counterFrequency, 1));
        }
      }
      // A method that never ran in this mode gets no entry.
      if (overshoot.empty()) continue;
      MethodSummary summary;
      summary.method = method;
      summary.hiRes = hiRes;
      // The size has to be read before the next line moves the vector away.
      summary.samples = static_cast<int>(overshoot.size());
      summary.overshootUs = ComputeStats(std::move(overshoot));
      // CPU time as a share of measured time: 2,000,000 ns over 1,000,000,000 ns waited is 0.2
      // percent.
      summary.cpuPercent = cpuKnown && waitedNs > 0 ? 100.0 * cpuNs / waitedNs : std::numeric_limits<double>::quiet_NaN();
      ranking.push_back(summary);
    }
  }
  std::stable_sort(ranking.begin(), ranking.end(), [](const MethodSummary& a, const MethodSummary& b) {
    const bool aKnown = std::isfinite(a.overshootUs.median), bKnown = std::isfinite(b.overshootUs.median);
    // NaN compares false with everything, which would break the ordering std::stable_sort
    // requires. Unknown medians therefore go last and count as equal among themselves; ties keep
    // the order of first appearance, with hiRes false before true.
    if (aKnown != bKnown) return aKnown;
    return aKnown && a.overshootUs.median < b.overshootUs.median;
  });
  return ranking;
}

std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<SummaryRow> rows;
  for (const std::string& method : MethodsInOrder(runs)) {
    for (const bool hiRes : {false, true}) {
      const auto ofGroup = [&](const RunResult& r) { return r.hiRes == hiRes && r.method == method; };
      if (std::none_of(runs.begin(), runs.end(), ofGroup)) continue;
      for (int i = 0; i < SampleCount; ++i) {
        std::vector<double> actual, overshoot;
        for (const RunResult& run : runs) {
          // Without a frequency the row is still made, with a count of 0 and NaN statistics, so
          // the table keeps its shape.
          if (!ofGroup(run) || counterFrequency <= 0) continue;
          const std::int64_t dur = run.samples[static_cast<std::size_t>(i)].DurCount;
          actual.push_back(static_cast<double>(dur) * 1000.0 / static_cast<double>(counterFrequency));
          overshoot.push_back(OvershootUs(dur, i, counterFrequency));
        }
        SummaryRow row;
        row.method = method;
        row.hiRes = hiRes;
        row.sleepMs = i;
        row.count = static_cast<int>(actual.size());
        row.actualMs = ComputeStats(std::move(actual));
        row.overshootUs = ComputeStats(std::move(overshoot));
        rows.push_back(row);
      }
    }
  }
  return rows;
}

}  // namespace report
