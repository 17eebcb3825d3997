/*
 * Turns the recorded runs of a tune into a ranked verdict per candidate. For each requested wait
 * it sets the candidate's tried runs against its own baseline runs, then condenses the waits into
 * one score and one verdict. A candidate with a reason for not being tried, or without a pair,
 * skips the statistics and is listed apart. The best names are read off the ranking last, so they
 * depend on its order.
 */
#include "analysis/tune_ranking.h"

#include <algorithm>
#include <cmath>

#include "analysis/compare.h"

namespace report {
namespace {

double MedianOf(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  return SortedMedian(values);
}

// Pools the samples of all runs before ranking them, so a run with more samples weighs more,
// unlike in the medians, where each run counts once. Not a number when no run reaches this wait.
double P99Us(const std::vector<measure::TuneRun>& runs, std::size_t wait) {
  std::vector<double> all;
  for (const measure::TuneRun& run : runs) {
    if (wait < run.overshootNs.size()) {
      for (const std::int64_t ns : run.overshootNs[wait]) all.push_back(static_cast<double>(ns) / 1e3);
    }
  }
  std::sort(all.begin(), all.end());
  return SortedNearestRank(all, 0.99);
}

std::string Overall(const std::vector<TunedWait>& waits) {
  int better = 0, worse = 0, judged = 0;
  for (const TunedWait& w : waits) {
    judged += w.interval.judged ? 1 : 0;
    better += w.verdict == "better" ? 1 : 0;
    worse += w.verdict == "worse" ? 1 : 0;
  }
  if (judged == 0) return "cannot be judged";
  if (better > 0 && worse == 0) return "better";
  if (worse > 0 && better == 0) return "worse";
  // Worse is above 0 here as well, or the first test would have returned: 3 better and 1 worse
  // give mixed.
  if (better > 0) return "mixed";
  return "no difference shown";
}

// The table's short form of a verdict.
}  // namespace

TuneAnalysis AnalyseTune(const measure::TuneOptions& options, const measure::TuneState& state) {
  TuneAnalysis analysis;
  for (const measure::TuneResult& r : state.results) {
    TunedCandidate c;
    c.candidate = r.candidate;
    c.pairs = static_cast<int>(std::min(r.baseline.size(), r.tried.size()));
    if (!r.candidate.notTried.empty() || c.pairs == 0) {
      if (c.candidate.notTried.empty()) c.candidate.notTried = "no pair was measured (the tune was stopped)";
      analysis.notTried.push_back(c);
      continue;
    }
    std::vector<double> diffs;
    for (std::size_t w = 0; w < options.waitsNs.size(); ++w) {
      TunedWait t;
      t.waitMs = static_cast<double>(options.waitsNs[w]) / 1e6;
      const std::vector<double> base = measure::RunMediansUs(r.baseline, w);
      const std::vector<double> tried = measure::RunMediansUs(r.tried, w);
      t.baselineMedianUs = MedianOf(base);
      t.triedMedianUs = MedianOf(tried);
      t.baselineP99Us = P99Us(r.baseline, w);
      t.triedP99Us = P99Us(r.tried, w);
      t.interval = RankSumShiftInterval(base, tried, kErrorRate);
      t.verdict = VerdictFor(t.interval, static_cast<int>(base.size()), static_cast<int>(tried.size()), kErrorRate);
      std::vector<double> pairwise;
      for (const double b : base) {
        for (const double x : tried) pairwise.push_back(x - b);
      }
      // Not the difference of the two medians: baseline 10, 20, 60 and tried 5, 30, 40 give a
      // shift of -5, though the medians differ by +10.
      t.shiftUs = MedianOf(pairwise);
      // Without the test for above 0, a baseline of -10 would count a tried p99 of -15 as doubled.
      if (t.baselineP99Us > 0 && t.triedP99Us >= 2 * t.baselineP99Us) ++c.tailTwiceWaits;
      if (t.triedP99Us >= t.baselineP99Us) ++c.tailStaysWaits;
      diffs.push_back(t.shiftUs);
      c.waits.push_back(t);
    }
    c.scoreUs = MedianOf(diffs);
    c.cpuPercent = measure::CpuPercent(r.tried);
    c.baselineCpuPercent = measure::CpuPercent(r.baseline);
    c.verdict = Overall(c.waits);
    analysis.ranked.push_back(c);
  }
  // Better ones first, by how much they bought; then the rest by the same measure.
  std::stable_sort(analysis.ranked.begin(), analysis.ranked.end(), [](const TunedCandidate& a, const TunedCandidate& b) {
    const bool aBetter = a.verdict == "better", bBetter = b.verdict == "better";
    if (aBetter != bBetter) return aBetter;
    // A negative score means less overshoot, so the smallest goes first; ties keep the order of
    // the results.
    return a.scoreUs < b.scoreUs;
  });
  for (const TunedCandidate& c : analysis.ranked) {
    if (c.verdict != "better") continue;
    if (analysis.bestOverall.empty()) analysis.bestOverall = c.candidate.name;
    if (analysis.bestWithoutPrivilege.empty() && c.candidate.needs.empty()) analysis.bestWithoutPrivilege = c.candidate.name;
  }
  return analysis;
}

}  // namespace report
