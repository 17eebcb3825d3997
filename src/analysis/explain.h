// Why the samples of runs were late, per mode and way to wait: each cause's share of the
// total overshoot, the samples that woke latest with their evidence, and advice tied to
// the measured shares, as records. Pure functions: render/ says it in words, document/
// writes it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/attribution.h"
#include "analysis/kernel_trace.h"
#include "analysis/statistics.h"
#include "platform/system_info.h"

namespace report {

// A cause gets advice only from this share of the total overshoot up.
inline constexpr double kAdviceShare = 0.2;

using platform::Setting;
using platform::SettingValue;

// Which advice, in which form: the cause it is about and what the measurement showed of it.
enum class AdviceKind {
  NothingLate,           // no sample woke late
  RunQueueWaitRealTime,  // another thread held the CPU; the highest holder was real-time
  RunQueueWaitTopPriority,  // ... at the highest real-time priority, 99: no priority is above it
  RunQueueWaitDeadline,  // ... a SCHED_DEADLINE thread, which runs ahead of every real-time priority
  RunQueueWaitAtNice20,  // another thread held the CPU; this one already ran at nice -20
  RunQueueWaitPriority,  // another thread held the CPU; a higher priority would help
  TimerSlackTraced,      // the tracer measured the slack used
  TimerSlackInFull,      // every sample's timer fired at the end of its slack
  TimerSlackPartly,      // some did: the share lies between two bounds
  TimerSlackUpTo,        // none is known to: the share is at most the bound
  IdleExit,
  TickRounding,
  WakeUpPathHost,        // a virtual machine, and a measurement points at the host
  WakeUpPathIdleVcpu,    // a virtual machine, and most of the path came where the virtual CPU was idle
  WakeUpPathGuest,       // a virtual machine, and nothing measured points at the host
  WakeUpPathBareMetal,
  WakeUpPathUnknown,     // whether a hypervisor runs is not known
  HiddenWindow,          // Windows may have ignored the timer request of a hidden program
  NoCause,               // no cause carries kAdviceShare of the overshoot
};

// One thing a person could change, by a key that stays the same across versions, and what
// it needs ("none" where nothing).
struct AdviceChange {
  const char* what;
  const char* needs;
};

// A piece of advice: the cause it is about, the share of the overshoot it rests on, what
// to change and what that needs, and the evidence it read (settings and counts, by name).
struct Advice {
  AdviceKind kind = AdviceKind::NoCause;
  std::optional<Cause> cause;
  double share = 0;          // of the overshoot; a bound's most
  double shareAtLeast = -1;  // a bound's least, where known
  std::vector<AdviceChange> changes;
  std::vector<std::pair<std::string, std::string>> evidence;
  double timerLateShare = -1;  // the tracer's share of timers that fired late; -1 where not traced
  platform::CpuHolder holder;  // RunQueueWaitRealTime: the real-time thread that held the CPU
  // The value of one item of evidence; "" if the advice has none by that name.
  std::string Evidence(const std::string& name) const;
};

// The key a document names an advice's kind by: "run_queue_wait_real_time".
const char* AdviceKey(AdviceKind kind);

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
  std::vector<Advice> advice;                // each cites the share it rests on
  std::vector<platform::ProbeSource> absent; // sources the probe could not read, and why
  std::vector<std::string> idleStateNames;
  // Samples whose CPU entered an idle state during the wait (where idle states are read):
  // on a virtual machine a halted virtual CPU is woken by the host, so the wake-up path of
  // these is the host's waking of it, beside that of the samples whose CPU stayed busy.
  std::int64_t idleCpuSamples = 0, busyCpuSamples = 0;
  double idleCpuPathUs = 0, busyCpuPathUs = 0;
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
  // A watch's tail, where the spikes carry the harm: the same explanation of its worst
  // waits alone (those over the threshold, or the worst 1%), with advice from their own
  // shares; at most one. tailThresholdUs is the threshold, -1 for the worst 1%; tailWaits
  // how many waits the tail holds of the whole (tail.samples may be fewer: the worst kept).
  std::vector<Explanation> tail;
  double tailThresholdUs = -1;
  std::int64_t tailWaits = 0;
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
// the machine's settings; each rests on a share.
std::vector<Advice> Advise(const Explanation& x, const platform::GrantedEnvironment& granted,
                           const std::vector<Setting>& settings);

// The attribution of run's sample i (sleep i).
Attribution AttributeSample(const RunResult& run, int i, std::int64_t counterFrequency);

}  // namespace report
