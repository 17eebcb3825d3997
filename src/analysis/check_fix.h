// What would make a check's uses hold: each setting that tune tries, measured against the
// uses' budgets in tune's interleaved pairs on the uses' own grid, judged as the check is
// (the misses and their exact bounds against the target, and the tail), never by the
// median; and the one ranking of them for each use. Numbers and records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/use_check.h"
#include "measure/tune.h"

namespace analysis {

// One use's periods in a set of runs, judged as a check judges them.
struct FixedUse {
  std::uint64_t periods = 0;  // each wake-up and each deadline skipped
  std::uint64_t missed = 0;
  Bounds bounds;
  Verdict verdict = Verdict::CannotTellYet;
  std::uint64_t neededPeriods = 0;    // for a verdict at the rate seen; 0: no length decides
  std::int64_t p99Ns = 0, maxNs = 0;  // of the wake-ups' lateness
};

// One candidate for one use: its own runs, and the baselines of the same pairs.
struct UseFix {
  measure::TuneCandidate candidate;
  int pairs = 0;
  FixedUse tried, baseline;
  // Shown to miss less than its baselines: its upper bound below their lower bound, each
  // at the check's confidence.
  bool fewerMisses = false;
  // Its tail did not move down: its p99 at or above its baselines'.
  bool tailStays = false;
  double cpuPercent = -1, baselineCpuPercent = -1;  // the worker's CPU time of the waits; -1: unknown
};

struct UseFixes {
  std::vector<UseFix> ranked;  // the candidates tried, best first (BetterFix)
  int holding = -1;            // the best that holds, as an index of ranked; -1: none
  // Where none holds yet: the best shown to miss less than the check as it ran and not
  // shown to fail, whose own check would tell; -1: none.
  int helping = -1;
};

struct FixReport {
  std::vector<UseFixes> uses;                  // in the order of the check's uses
  std::vector<measure::TuneCandidate> notTried;  // with why not
  std::vector<measure::SurveyedCpu> survey;    // the CPUs watched for the quietest, quietest first
  int pinnedCpu = -1;                          // where the pin went: the quietest; -1: where it ran
  measure::HybridCalibration hybrid;
  std::int64_t runNs = 0;   // each period's time in one run of a pair
  std::string baselineMethod;  // how the baselines waited: as the check did
  bool hiRes = false;          // the mode of the whole fixes' tune: the check's
  int rounds = 0;
  std::int64_t elapsedNs = 0;
  bool interrupted = false;
  std::string failure;
  std::string stateBefore, stateAfter, systemBefore, systemAfter;
};

// The one ranking: a candidate that holds before one that cannot tell yet, and that
// before one that does not hold; then the lower upper bound on the rate of misses; then
// the lower p99 lateness; then the fewer misses seen.
bool BetterFix(const UseFix& a, const UseFix& b);

// The uses judged under each candidate of a fixes' tune (options.waitsNs are the uses'
// distinct periods), at the confidence of the check.
FixReport JudgeFixes(const std::vector<Use>& uses, double confidence, const measure::TuneOptions& options,
                     const measure::TuneState& state);

}  // namespace analysis
