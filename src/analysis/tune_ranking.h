// What a tune found: per candidate and requested wait, the median and p99 overshoot against
// the baseline, the difference of the medians with its 95% interval (over runs) and a
// verdict, the CPU cost, what it needs and how to keep it; ranked, and ending with the best
// setting that needs no privilege and the best of all. Numbers and records; render/ and
// document/ write them.
#pragma once

#include <string>
#include <vector>

#include "measure/tune.h"
#include "platform/system_info.h"
#include "analysis/statistics.h"

namespace report {

struct TunedWait {
  double waitMs = 0;
  double baselineMedianUs = 0, triedMedianUs = 0;  // medians of the runs' medians
  double baselineP99Us = 0, triedP99Us = 0;        // nearest rank over every sample
  // Tried minus baseline, over the runs' medians: the median of every pairwise difference
  // (the shift the rank-sum test estimates, so always within its interval), and the interval.
  double shiftUs = 0;
  ShiftInterval interval;
  std::string verdict;                             // "better", "worse", ...
};

struct TunedCandidate {
  measure::TuneCandidate candidate;
  int pairs = 0;
  std::vector<TunedWait> waits;
  double scoreUs = 0;  // the median over waits of the shift
  double cpuPercent = -1, baselineCpuPercent = -1;  // CPU time as a share of the time waited
  std::string verdict;  // over the waits: better, worse, mixed, no difference shown, ...
  // Waits whose p99 was at least twice the baseline's: a tail that the medians, and so the
  // ranking, do not show (a spin preempted on a core shared with a busy thread). Said, not
  // judged: a p99 of a few hundred samples is a few waits.
  int tailTwiceWaits = 0;
  // Waits whose p99 is no lower than the baseline's: the tail the median's gain left where it was.
  int tailStaysWaits = 0;
};

struct TuneAnalysis {
  std::vector<TunedCandidate> ranked;    // tried, best first
  std::vector<TunedCandidate> notTried;  // with why
  std::string bestWithoutPrivilege, bestOverall;  // names; "" when none was better
};

TuneAnalysis AnalyseTune(const measure::TuneOptions& options, const measure::TuneState& state);

struct TuneReport {
  measure::TuneOptions options;
  measure::TuneState state;
  std::vector<platform::Setting> settings;
};

}  // namespace report
