// Statistics of runs, from exact tick counts: the summary per mode and requested sleep
// that napwatch-cli prints, the chart draws and the comparison weighs. No toolkit.
#pragma once

#include <array>
#include <string>
#include <cstdint>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "analysis/kernel_trace.h"

namespace report {

struct RunResult {
  int run = 0;  // 1-based, per mode
  bool hiRes = false;
  std::array<TSleepSample, SampleCount> samples{};
  platform::GrantedEnvironment granted;
  std::string method;  // the way it waited; "" for the plain Sleep of a run without one
  std::array<std::int64_t, SampleCount> cpuNs{};  // the worker's CPU time per wait; -1: not measured
  // What the probe saw around each sample, for a run measured with one (probed).
  bool probed = false;
  std::array<platform::SampleEvidence, SampleCount> evidence{};
  std::vector<platform::ProbeSource> probeSources;
  std::vector<std::string> idleStateNames;
  // The kernel tracer's split of each sample, for a run recorded with it (traced); what
  // kept it from splitting them ("" if nothing did), and events its buffer lost.
  bool traced = false;
  std::array<TracedSplit, SampleCount> tracedSplit{};
  std::string traceFailure;
  std::int64_t traceLost = 0;
};

// A run as a saved document gives it back to compare and the chart: its number, mode, way
// to wait and each sample's duration, and nothing else of a RunResult (whose probe evidence
// and tracer split make it 25 KB a run, this 0.6 KB).
struct SavedRun {
  int run = 0;
  bool hiRes = false;
  std::string method;
  std::array<std::int64_t, SampleCount> durCount{};  // ticks
  SavedRun() = default;
  // What a saved document would give back of a measured run.
  SavedRun(const RunResult& measured);  // NOLINT(google-explicit-constructor): compared as a saved one
};

// Measured minus requested, in microseconds; not a number without a frequency.
double OvershootUs(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency);
double OvershootSeconds(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency);
// The same in units of 1 / (1000 frequency) seconds, exactly: whole numbers, so that a sum
// of many is exact and rounds once when it is turned into seconds.
long double OvershootUnitsExact(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency);

// The median of sorted values (the mean of the middle two for an even count), and the
// nearest-rank quantile: the smallest value with at least fraction of them at or below.
// Not a number for no values.
double SortedMedian(const std::vector<double>& sorted);
double SortedNearestRank(const std::vector<double>& sorted, double fraction);

// A shift of one group of runs against another, judged over whole runs (one value per run:
// samples within a run share its conditions, so runs are the units that vary freely).
// The interval is the set of shifts that the two-sided Wilcoxon rank-sum (Mann-Whitney)
// test would not reject at the given error rate (Moses' interval): its ends are order
// statistics of the pairwise differences after - before, the critical count taken from
// the exact distribution of the rank sum for up to 2500 pairs, from its normal
// approximation beyond. It holds its level for any shape of distribution. Not judged
// where so few runs cannot reach the level at all (2 and 2, 3 and 3, ...).
struct ShiftInterval {
  bool judged = false;
  double low = 0, high = 0;  // after minus before
};
ShiftInterval RankSumShiftInterval(const std::vector<double>& before, const std::vector<double>& after,
                                   double errorRate);
// The same with the critical count of RankSumCriticalCount for these sizes, worked out once
// for many rows of the same runs.
ShiftInterval RankSumShiftInterval(const std::vector<double>& before, const std::vector<double>& after,
                                   long long criticalCount);

// The k-th smallest (1-based) of every sum a[i] + c[j] of two sorted lists, without
// forming all of them: a selection over the sorted X + Y, in about (m + n) log(m n) steps.
double KthSmallestSum(const std::vector<double>& a, const std::vector<double>& c, long long k);

// The largest count c of pairs with after below before that the rank-sum test may see
// at most with probability errorRate / 2 when nothing changed; -1 if no count is that
// rare, so that these runs cannot support a verdict at that rate.
long long RankSumCriticalCount(int before, int after, double errorRate);

// The fewest runs a side (equal numbers) for which a verdict at this error rate is possible.
int FewestRunsForAVerdict(double errorRate);

struct Stats {
  double min = 0, median = 0, p99 = 0, max = 0;
};

struct SummaryRow {
  std::string method;
  bool hiRes = false;
  int sleepMs = 0;
  int count = 0;
  Stats actualMs;
  Stats overshootUs;  // measured minus requested, in microseconds
};

// Per method, mode and requested sleep: min, median, p99 (nearest rank) and max, worked
// out from the exact tick counts at the counter's frequency; none without a frequency.
std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency);
Stats ComputeStats(std::vector<double> values);

// One way to wait in one mode over all samples of sleeps above 0: the overshoot, and the
// worker's CPU time as a percentage of the time it waited.
struct MethodSummary {
  std::string method;
  bool hiRes = false;
  int samples = 0;
  Stats overshootUs;
  double cpuPercent = 0;  // not a number where CPU time was not measured
};

// Sorted by median overshoot, best first.
std::vector<MethodSummary> RankMethods(const std::vector<RunResult>& runs, std::int64_t counterFrequency);

}  // namespace report
