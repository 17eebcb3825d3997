/*
 * Judges each tried setting against each use and ranks the results. JudgeFixes finds the position
 * of a use's period in options.waitsNs, has JudgeRuns pool the tried runs and the baseline runs at
 * that position, and compares the two. Once all results are in, it sorts each use's list with
 * BetterFix and picks the index of a holding or helping candidate from the sorted order.
 */
#include "analysis/check_fix.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace analysis {
namespace {

// Lower is better, so the rank can lead an ascending comparison.
int VerdictRank(Verdict v) { return v == Verdict::Holds ? 0 : v == Verdict::CannotTellYet ? 1 : 2; }

FixedUse JudgeRuns(const std::vector<measure::TuneRun>& runs, std::size_t w, const Use& use, double confidence) {
  FixedUse f;
  const measure::GridCount count = measure::CountGrid(runs, w, use.budgetNs);
  f.periods = count.periods;
  f.missed = std::min(count.missed, count.periods);
  const Judgement judged = JudgeRate(f.missed, f.periods, use.targetRate, confidence);
  f.bounds = judged.bounds;
  f.verdict = judged.verdict;
  f.neededPeriods = judged.neededPeriods;
  std::vector<std::int64_t> lateness;
  for (const measure::TuneRun& run : runs) {
    // A run with no entry for wait w adds nothing, which keeps the index in range.
    if (w < run.overshootNs.size()) lateness.insert(lateness.end(), run.overshootNs[w].begin(), run.overshootNs[w].end());
  }
  // max_element would return end() for an empty vector, and reading that is undefined; without
  // samples both figures stay 0.
  if (!lateness.empty()) {
    f.p99Ns = measure::NearestRank(lateness, 0.99);
    f.maxNs = *std::max_element(lateness.begin(), lateness.end());
  }
  return f;
}

}  // namespace

// Tuples compare left to right: a holding candidate with an upper bound of 0.009 goes before an
// undecided one with 0.002, and p99 matters only where verdict and upper bound are equal.
bool BetterFix(const UseFix& a, const UseFix& b) {
  return std::make_tuple(VerdictRank(a.tried.verdict), a.tried.bounds.upper, a.tried.p99Ns, a.tried.missed) <
         std::make_tuple(VerdictRank(b.tried.verdict), b.tried.bounds.upper, b.tried.p99Ns, b.tried.missed);
}

FixReport JudgeFixes(const std::vector<Use>& uses, double confidence, const measure::TuneOptions& options,
                     const measure::TuneState& state) {
  FixReport report;
  report.survey = state.survey;
  report.pinnedCpu = state.pinnedCpu;
  report.hybrid = state.hybrid;
  report.runNs = options.gridRunNs;
  report.baselineMethod = options.baselineMethod;
  report.hiRes = options.hiRes;
  report.rounds = state.rounds;
  report.elapsedNs = state.elapsedNs;
  report.interrupted = state.interrupted;
  report.failure = state.failure;
  report.stateBefore = state.stateBefore;
  report.stateAfter = state.stateAfter;
  report.systemBefore = state.systemBefore;
  report.systemAfter = state.systemAfter;
  report.uses.resize(uses.size());
  for (const measure::TuneResult& r : state.results) {
    const std::size_t pairs = std::min(r.baseline.size(), r.tried.size());
    if (!r.candidate.notTried.empty() || pairs == 0) {
      // A copy, because state is const and the reason may have to be filled in.
      measure::TuneCandidate c = r.candidate;
      if (c.notTried.empty()) c.notTried = "no pair was measured (the check was stopped)";
      report.notTried.push_back(c);
      continue;
    }
    for (std::size_t u = 0; u < uses.size(); ++u) {
      // The position of the period in waitsNs is also the index of its samples in every run; a use
      // whose period was not waited for gets no entry.
      const auto at = std::find(options.waitsNs.begin(), options.waitsNs.end(), uses[u].periodNs);
      if (at == options.waitsNs.end()) continue;
      const auto w = static_cast<std::size_t>(at - options.waitsNs.begin());
      UseFix fix;
      fix.candidate = r.candidate;
      fix.pairs = static_cast<int>(pairs);
      fix.tried = JudgeRuns(r.tried, w, uses[u], confidence);
      fix.baseline = JudgeRuns(r.baseline, w, uses[u], confidence);
      // The two intervals must not touch: a tried upper bound of 0.002 against a baseline lower
      // bound of 0.003 counts, equal bounds do not. A side without periods proves nothing.
      fix.fewerMisses = fix.tried.periods > 0 && fix.baseline.periods > 0 &&
                        fix.tried.bounds.upper < fix.baseline.bounds.lower;
      fix.tailStays = fix.tried.p99Ns >= fix.baseline.p99Ns;
      fix.cpuPercent = measure::CpuPercent(r.tried);
      fix.baselineCpuPercent = measure::CpuPercent(r.baseline);
      report.uses[u].ranked.push_back(fix);
    }
  }
  for (UseFixes& f : report.uses) {
    // Stable, so candidates that BetterFix finds equal keep the order of state.results. The
    // indices below are taken after the sort and would be wrong if ranked were reordered later.
    std::stable_sort(f.ranked.begin(), f.ranked.end(), BetterFix);
    for (std::size_t k = 0; k < f.ranked.size(); ++k) {
      if (f.ranked[k].tried.verdict == Verdict::Holds) {
        f.holding = static_cast<int>(k);
        break;
      }
    }
    // Runs only where no candidate holds, so holding and helping are never both set.
    for (std::size_t k = 0; f.holding < 0 && k < f.ranked.size(); ++k) {
      if (f.ranked[k].fewerMisses && f.ranked[k].tried.verdict == Verdict::CannotTellYet) {
        f.helping = static_cast<int>(k);
        break;
      }
    }
  }
  return report;
}

}  // namespace analysis
