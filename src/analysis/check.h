// What a check found for each use: the periods its watch measured, those that missed the
// budget, the exact bounds on the rate of misses, the verdict against the target, how long
// a watch would need to decide, and whether the misses came in a burst. Numbers and
// records; render/ and document/ write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "analysis/check_fix.h"
#include "analysis/explain.h"
#include "analysis/use_check.h"
#include "measure/watch.h"
#include "platform/system_info.h"

namespace analysis {

// How sure a verdict is when nothing else is asked: one-sided bounds at 95%.
inline constexpr double kDefaultConfidence = 0.95;

struct CheckedUse {
  Use use;
  double confidence = kDefaultConfidence;
  std::uint64_t periods = 0;  // measured: each wake-up and each deadline it skipped
  std::uint64_t missed = 0;   // of them, later than the budget
  Bounds bounds;
  Verdict verdict = Verdict::CannotTellYet;
  std::uint64_t neededPeriods = 0;  // for a verdict at the rate seen; 0: no length decides
  // The misses in each minute of the use's own measured time (its slices in order), and the
  // periods in each; clustering is judged over the whole minutes only.
  std::vector<std::uint64_t> missedByMinute, periodsByMinute;
  bool clusteringJudged = false;  // at least two whole minutes
  Clustering clustering;
  std::int64_t measuredNs = 0;      // the use's watch time, its slices summed
  std::int64_t p99Ns = 0, maxNs = 0;  // the lateness of its wake-ups
  std::uint64_t periodsPassedByLooks = 0;
  double loopNsPerSample = 0;  // the watch's own time a wake-up, beyond the waits
  // With --fix: why the wake-ups that missed this use's budget were late, from the probe
  // around each of them (the watch's explanation of those samples alone).
  std::optional<report::Explanation> missesMadeOf;
};

// One use judged from the state of its period's watch (its slices merged), whose budget
// index budget is this use's.
CheckedUse Judge(const Use& use, double confidence, const measure::WatchState& state, std::size_t budget);

// Uses that share a period share a watch: the distinct periods, in the order first given.
std::vector<std::int64_t> DistinctPeriods(const std::vector<Use>& uses);

struct CheckReport {
  std::vector<CheckedUse> uses;
  std::string method;       // the way to wait ("" for the plain sleep)
  bool hiRes = false;
  int cpu = -1;             // the CPU the watches were kept on; -1: where the system put them, or several
  // With several CPUs: each a watch of its own at once (uses then judges them as one), and
  // each one's uses judged apart, per CPU in the order of cpus, per use.
  std::vector<int> cpus;
  std::vector<std::vector<CheckedUse>> cpuUses;
  std::int64_t durationNs = 0;  // asked for
  std::int64_t sliceNs = 0;     // each watch's turn before the next period's
  bool interrupted = false;     // stopped early: the verdicts rest on what was measured
  std::string failure;          // a system call that failed, which ended the check
  std::int64_t writtenAtUnixMs = 0;
  std::vector<platform::Setting> settings;
  // With --fix, once the check's watches have ended: each setting against each use.
  std::optional<FixReport> fixes;
};

// The command's exit status for the verdicts: 0 every use holds, 3 one does not, 4 one
// cannot be told yet (and none fails).
int CheckStatus(const CheckReport& report);

}  // namespace analysis
