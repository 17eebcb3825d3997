/*
 * Turns the merged state of a watch into a verdict on one use: the counts are clipped, JudgeRate
 * sets the bounds and verdict, and the nearly full minutes go to MissClusters to judge bursts.
 * DistinctPeriods lists the periods to watch, and CheckStatus folds a report's verdicts into an
 * exit status.
 */
#include "analysis/check.h"

#include <algorithm>
#include <stdexcept>

namespace analysis {

CheckedUse Judge(const Use& use, double confidence, const measure::WatchState& state, std::size_t budget) {
  CheckedUse c;
  c.use = use;
  c.confidence = confidence;
  for (const std::uint64_t n : state.periodsByMinute) c.periods += n;
  if (budget < state.budgets.size()) {
    c.missed = state.budgets[budget].missed;
    c.missedByMinute = state.budgets[budget].missedByMinute;
  }
  c.periodsByMinute = state.periodsByMinute;
  // Where budget is out of range the vector is still empty, so this gives one zero per minute and
  // the loop below can index both vectors.
  c.missedByMinute.resize(c.periodsByMinute.size(), 0);
  c.missed = std::min(c.missed, c.periods);
  const Judgement judged = JudgeRate(c.missed, c.periods, use.targetRate, confidence);
  c.bounds = judged.bounds;
  c.verdict = judged.verdict;
  c.neededPeriods = judged.neededPeriods;
  // A minute holds about 60 s of periods; a shorter one (the last, or a watch of less than a
  // minute) is left out of the clustering, which takes every minute as equal.
  const auto full = static_cast<std::uint64_t>(60'000'000'000 / use.periodNs);
  std::vector<std::uint64_t> misses;
  std::uint64_t fewest = 0;
  for (std::size_t m = 0; m < c.periodsByMinute.size(); ++m) {
    // At a 1 ms period full is 60000, so a minute of 53999 periods is skipped and one of 54000
    // counts.
    if (c.periodsByMinute[m] * 10 < full * 9) continue;
    misses.push_back(std::min(c.missedByMinute[m], c.periodsByMinute[m]));
    fewest = fewest == 0 ? c.periodsByMinute[m] : std::min(fewest, c.periodsByMinute[m]);
  }
  // MissClusters gets one period count for all minutes, so no minute may show more misses than
  // that count.
  for (std::uint64_t& k : misses) k = std::min(k, fewest);
  if (misses.size() >= 2) {
    try {
      c.clustering = MissClusters(misses, fewest, confidence);
      c.clusteringJudged = true;
    } catch (const std::runtime_error&) {
      c.clusteringJudged = false;
    }
  }
  c.measuredNs = state.elapsedNs;
  c.p99Ns = state.total.QuantileNs(0.99);
  c.maxNs = state.total.MaxNs();
  c.periodsPassedByLooks = state.periodsPassedByLooks;
  if (state.total.Count() > 0) c.loopNsPerSample = static_cast<double>(state.busyNs) / static_cast<double>(state.total.Count());
  return c;
}

std::vector<std::int64_t> DistinctPeriods(const std::vector<Use>& uses) {
  std::vector<std::int64_t> periods;
  for (const Use& u : uses) {
    if (std::find(periods.begin(), periods.end(), u.periodNs) == periods.end()) periods.push_back(u.periodNs);
  }
  return periods;
}

// A failing use returns at once and so outranks an undecided one seen earlier; an empty report
// gives 0.
int CheckStatus(const CheckReport& report) {
  bool undecided = false;
  for (const CheckedUse& c : report.uses) {
    if (c.verdict == Verdict::DoesNotHold) return 3;
    if (c.verdict == Verdict::CannotTellYet) undecided = true;
  }
  return undecided ? 4 : 0;
}

}  // namespace analysis
