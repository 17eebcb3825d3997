// Why the samples of runs were late, per mode and way to wait: each cause's share of the
// total overshoot, the samples that woke latest with their evidence, and advice tied to
// the measured shares. Pure functions; the documents render it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "analysis/attribution.h"
#include "analysis/kernel_trace.h"
#include "analysis/statistics.h"
#include "report/system_info.h"

namespace report {

// A cause gets advice only from this share of the total overshoot up.
inline constexpr double kAdviceShare = 0.2;

// One sample, where it came from, what the probe saw and how it splits.
struct ExplainedSample {
  int run = 0;
  int sleepMs = 0;
  platform::SampleEvidence evidence;
  Attribution attribution;
  TracedSplit traced;  // found only for a run recorded with the kernel's tracer
};

struct Explanation {
  std::string method;
  bool hiRes = false;
  int runs = 0;
  std::int64_t samples = 0;  // probed samples of sleeps 1 to 69 (a watch: of every wait over 0)
  double totalUs = 0;    // their overshoot, summed (a negative one counts as 0)
  std::array<double, kCauseCount> causeUs{};
  std::array<bool, kCauseCount> measured{};  // in every probed sample
  std::array<std::int64_t, kCauseCount> largestCount{};  // samples whose largest part this cause certainly is
  std::int64_t undecided = 0;                            // late samples whose largest part cannot be told
  // Samples with a part of timer slack, those of them whose timer certainly fired at the
  // end of its slack, and the slack of those (of causeUs's).
  std::int64_t slackSamples = 0, slackInFullSamples = 0;
  double slackInFullUs = 0;
  std::vector<ExplainedSample> latest;       // the five that woke latest, latest first
  std::vector<std::string> advice;           // each cites the share it rests on
  std::vector<platform::ProbeSource> absent; // sources the probe could not read, and why
  std::vector<std::string> idleStateNames;
  std::int64_t holderWanted = 0;  // samples whose run-queue wait was long enough to look for a holder
  std::int64_t holderNamed = 0;   // of those, the ones whose holder was found
  platform::CpuHolder realTimeHolder;  // the named holder of highest real-time priority, if any
  // The kernel tracer's split of the same samples, for runs recorded with it.
  int traced = 0;                                  // samples of such runs
  int tracedFound = 0;                             // of them, the ones the trace split
  double tracedTotalUs = 0;                        // their overshoot, summed (a negative one as 0)
  std::array<double, kTracePartCount> tracedUs{};  // each part, summed
  double tracedRunQueueUs = 0;                     // of those parts, the time behind another task
  int countersNamed = 0;  // split samples whose largest part the counters named
  int countersAgree = 0;  // of them, the ones where the trace's largest part is the same
  std::string traceFailure;                        // what kept a run from being split, if anything
  std::int64_t traceLost = 0;                      // events the tracer's buffer lost
  double TracedShare(TracePart part) const;        // of tracedTotalUs
  double Share(Cause cause) const;  // of totalUs; 0 when nothing was late
  // Whether the cause's sum is a bound: the slack's is not where every sample's was used in full.
  bool Bound(Cause cause) const {
    return IsBound(cause) && !(cause == Cause::TimerSlack && slackSamples > 0 && slackInFullSamples == slackSamples);
  }
};

// The probed runs' explanation per method and mode, in the order the runs came; runs
// without a probe are left out. settings are the machine's (for the advice).
std::vector<Explanation> Explain(const std::vector<RunResult>& runs, std::int64_t counterFrequency,
                                 const std::vector<Setting>& settings);

// One sample into an explanation: its split summed per cause, its largest part counted,
// its holder looked at. (Explain does this for every probed sample of runs; a watch for
// each of its samples.) The explanation starts with measured all true.
void AddSample(const ExplainedSample& sample, Explanation* x);

// The advice for an explanation, from its shares, the thread's granted environment and
// the machine's settings; each line cites the share it rests on.
std::vector<std::string> Advice(const Explanation& x, const platform::GrantedEnvironment& granted,
                                const std::vector<Setting>& settings);

// The attribution of run's sample i (sleep i).
Attribution AttributeSample(const RunResult& run, int i, std::int64_t counterFrequency);

// A sample's evidence and split in a few lines, for a tooltip: "3 ms asked, 55.012 ms
// measured: 52.0 ms late\nrun-queue wait 51.7 ms (99 %)\n...".
std::string SampleDetailText(const RunResult& run, int i, std::int64_t counterFrequency);

// Who held the CPU, in a line: "pid 15884 cc1plus (SCHED_OTHER nice 0) ran 3.8 ms of the
// last 4.1 ms on CPU 0"; "" for none.
std::string HolderText(const platform::CpuHolder& holder);

// A holder is read from Linux's /proc: its policy is Linux's number ("SCHED_FIFO"),
// whichever system shows the document.
std::string HolderPolicyName(int policy);

// A duration in microseconds as people read it: "840.2 µs", "52.013 ms".
std::string DurationText(double us, const char* micro = "us");

}  // namespace report
