/*
 * Explains why sleeps ended late and what may help. Explain groups the probed runs by method and
 * mode, and passes each sample through AttributeSample, then Trace if the tracer split it, then
 * AddSample, which add to the sums of the group's Explanation. When all runs are in, it keeps the
 * latest samples and calls Advise, which compares each cause's share of the total lateness with
 * kAdviceShare and reads the kept samples for details. The sums must therefore be complete, and
 * the latest samples stored, before Advise runs.
 */
#include "analysis/explain.h"

#include <algorithm>
#include <cmath>

#include "platform/safe_text.h"

namespace report {
namespace {

// An empty value is treated like a missing one, so the evidence shows the fallback and not a
// blank.
std::string SettingOr(const std::vector<Setting>& settings, const std::string& key, const std::string& otherwise) {
  const std::string value = SettingValue(settings, key);
  return value.empty() ? otherwise : value;
}

// Fields not passed here, such as the holder, changes and evidence, keep their defaults until the
// caller fills them.
Advice Made(AdviceKind kind, std::optional<Cause> cause, double share) {
  Advice a;
  a.kind = kind;
  a.cause = cause;
  a.share = share;
  return a;
}

// What helps against another thread holding the CPU, and what each change needs.
constexpr AdviceChange kSchedFifo{"sched_fifo", "CAP_SYS_NICE or RLIMIT_RTPRIO above 0"};
constexpr AdviceChange kDedicatedCpu{"dedicated_cpu", "taskset; isolcpus= or nohz_full= on the kernel command line"};
constexpr AdviceChange kNoSlack{"timer_slack_1", "none"};
constexpr AdviceChange kHiresMode{"hires_mode", "none"};
constexpr AdviceChange kPreemptRt{"preempt_rt_kernel", "a kernel built with PREEMPT_RT"};

}  // namespace

// Returns the first entry of that name; an absent name and an entry with an empty value look the
// same to the caller.
std::string Advice::Evidence(const std::string& name) const {
  for (const auto& [key, value] : evidence) {
    if (key == name) return value;
  }
  return {};
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind. The return after it serves values outside the enumeration.
const char* AdviceKey(AdviceKind kind) {
  switch (kind) {
    case AdviceKind::NothingLate: return "nothing_late";
    case AdviceKind::RunQueueWaitRealTime: return "run_queue_wait_real_time";
    case AdviceKind::RunQueueWaitTopPriority: return "run_queue_wait_top_priority";
    case AdviceKind::RunQueueWaitDeadline: return "run_queue_wait_deadline";
    case AdviceKind::RunQueueWaitAtNice20: return "run_queue_wait_at_nice_minus_20";
    case AdviceKind::RunQueueWaitPriority: return "run_queue_wait_priority";
    case AdviceKind::TimerSlackTraced: return "timer_slack_traced";
    case AdviceKind::TimerSlackInFull: return "timer_slack_in_full";
    case AdviceKind::TimerSlackPartly: return "timer_slack_partly";
    case AdviceKind::TimerSlackUpTo: return "timer_slack_up_to";
    case AdviceKind::IdleExit: return "idle_exit";
    case AdviceKind::TickRounding: return "tick_rounding";
    case AdviceKind::WakeUpPathHost: return "wake_up_path_host";
    case AdviceKind::WakeUpPathIdleVcpu: return "wake_up_path_idle_vcpu";
    case AdviceKind::WakeUpPathGuest: return "wake_up_path_guest";
    case AdviceKind::WakeUpPathBareMetal: return "wake_up_path_bare_metal";
    case AdviceKind::WakeUpPathUnknown: return "wake_up_path_unknown";
    case AdviceKind::HiddenWindow: return "hidden_window";
    case AdviceKind::NoCause: return "no_cause";
  }
  return "no_cause";
}

// The blocks below are independent, so one explanation can yield several pieces of advice, in the
// order of the blocks and not of their shares. No samples gives an empty list, while samples with
// no lateness give NothingLate.
std::vector<Advice> Advise(const Explanation& x, const platform::GrantedEnvironment& g,
                           const std::vector<Setting>& settings) {
  std::vector<Advice> advice;
  if (x.samples == 0) return advice;
  if (x.totalUs <= 0) {
    advice.push_back(Made(AdviceKind::NothingLate, std::nullopt, 0));
    return advice;
  }
  if (x.Share(Cause::RunQueueWait) >= kAdviceShare) {
    const double share = x.Share(Cause::RunQueueWait);
    const std::string rtprio = SettingOr(settings, "rlimit_rtprio", "unknown");
    const platform::CpuHolder& rt = x.realTimeHolder;
    Advice a;
    constexpr int kDeadline = 6, kTopPriority = 99;  // SCHED_DEADLINE; the highest of 1 to 99
    // A negative tid means that no real-time holder was recorded. The order of these branches
    // matters: the holder is looked at before the nice value, since a nice value decides nothing
    // against a real-time thread.
    if (rt.tid >= 0 && (rt.policy == kDeadline || rt.rtPriority >= kTopPriority)) {
      // Nothing of this thread's own goes ahead of a deadline task or of priority 99: only
      // another CPU, or the holder's own settings.
      a = Made(rt.policy == kDeadline ? AdviceKind::RunQueueWaitDeadline : AdviceKind::RunQueueWaitTopPriority,
               Cause::RunQueueWait, share);
      a.holder = rt;
      a.changes = {kDedicatedCpu, {"holder_settings", "the holder's own affinity or priority (root)"}};
      a.evidence.emplace_back("holder_policy", std::to_string(rt.policy));
      a.evidence.emplace_back("holder_rt_priority", std::to_string(rt.rtPriority));
    } else if (rt.tid >= 0) {
      // Against a real-time thread no nice value helps: only a higher real-time priority.
      a = Made(AdviceKind::RunQueueWaitRealTime, Cause::RunQueueWait, share);
      a.holder = rt;
      a.changes = {{"sched_fifo_above_holder", "CAP_SYS_NICE or an RLIMIT_RTPRIO above the holder's priority"},
                   kDedicatedCpu};
      a.evidence.emplace_back("holder_rt_priority", std::to_string(rt.rtPriority));
    } else if (g.niceValue == -20) {
      // -20 is the lowest nice value there is, so lowering it further is not offered and the
      // real-time policy comes first.
      a = Made(AdviceKind::RunQueueWaitAtNice20, Cause::RunQueueWait, share);
      a.changes = {kSchedFifo, kDedicatedCpu};
    } else {
      a = Made(AdviceKind::RunQueueWaitPriority, Cause::RunQueueWait, share);
      a.changes = {{"nice_minus_20", "CAP_SYS_NICE or RLIMIT_NICE of 40"}, kSchedFifo, kDedicatedCpu};
      // The marker for an unknown nice value is written as a word, so that it cannot be read as a
      // real nice value.
      a.evidence.emplace_back("nice", g.niceValue == platform::kUnknownNice ? std::string("unknown")
                                                                           : std::to_string(g.niceValue));
    }
    a.evidence.emplace_back("rlimit_rtprio", rtprio);
    a.evidence.emplace_back("isolated_cpus", SettingOr(settings, "isolated_cpus", "unknown"));
    advice.push_back(a);
  }
  // One traced sample is enough to make the trace the only source for slack: if its share is under
  // the threshold, the counters are not asked instead and no slack advice is given.
  const bool traced = x.tracedFound > 0;
  if (traced && x.TracedShare(TracePart::SlackUsed) >= kAdviceShare) {
    Advice a = Made(AdviceKind::TimerSlackTraced, Cause::TimerSlack, x.TracedShare(TracePart::SlackUsed));
    a.changes = {kHiresMode, kNoSlack, {"real_time_policy", "CAP_SYS_NICE or RLIMIT_RTPRIO above 0"}};
    a.evidence.emplace_back("source", "tracer");
    advice.push_back(a);
  } else if (!traced && x.Share(Cause::TimerSlack) >= kAdviceShare) {
    // The slack is the most the kernel may add; a wake-up used all of it where nothing could
    // fire its timer sooner, and otherwise these counters cannot tell how much, so the
    // share is said as what it is.
    Advice a;
    // Three strengths of claim: the share is exact, or it is an upper bound with some samples
    // known to have used the slack in full, or it is an upper bound alone.
    if (!x.Bound(Cause::TimerSlack)) {
      a = Made(AdviceKind::TimerSlackInFull, Cause::TimerSlack, x.Share(Cause::TimerSlack));
    } else if (x.slackInFullSamples > 0) {
      a = Made(AdviceKind::TimerSlackPartly, Cause::TimerSlack, x.Share(Cause::TimerSlack));
      // The part that is certain, as a share of all lateness: 30 us of full slack in 120 us gives
      // at least 0.25, while share holds the upper figure.
      a.shareAtLeast = x.slackInFullUs / x.totalUs;
    } else {
      a = Made(AdviceKind::TimerSlackUpTo, Cause::TimerSlack, x.Share(Cause::TimerSlack));
    }
    a.changes = {kHiresMode, kNoSlack, {"real_time_policy", "CAP_SYS_NICE or RLIMIT_RTPRIO above 0"}};
    a.evidence.emplace_back("source", "counters");
    a.evidence.emplace_back("slack_samples", std::to_string(x.slackSamples));
    a.evidence.emplace_back("slack_in_full_samples", std::to_string(x.slackInFullSamples));
    advice.push_back(a);
  }
  if (x.Share(Cause::IdleExit) >= kAdviceShare) {
    Advice a = Made(AdviceKind::IdleExit, Cause::IdleExit, x.Share(Cause::IdleExit));
    int deepest = -1;
    std::int64_t latency = 0;
    // Only the few latest samples are searched, so this is the deepest state among those and not
    // of the entire run. Starting at 0 with a strict comparison passes over samples with an
    // unknown latency or none.
    for (const ExplainedSample& s : x.latest) {
      if (s.evidence.idleExitLatencyUs > latency) {
        latency = s.evidence.idleExitLatencyUs;
        deepest = s.evidence.idleState;
      }
    }
    // The state number comes from the probe and the names from the run, so the index is checked;
    // without a name the advice goes out without this evidence.
    if (deepest >= 0 && static_cast<std::size_t>(deepest) < x.idleStateNames.size()) {
      a.evidence.emplace_back("deepest_idle_state", x.idleStateNames[static_cast<std::size_t>(deepest)]);
      a.evidence.emplace_back("exit_latency_us", std::to_string(latency));
    }
    a.changes = {{"cpu_dma_latency_0", "root"}, {"max_cstate", "the kernel command line"}};
    advice.push_back(a);
  }
  if (x.Share(Cause::TickRounding) >= kAdviceShare) {
    Advice a = Made(AdviceKind::TickRounding, Cause::TickRounding, x.Share(Cause::TickRounding));
    // In the hires mode the tick is already the finest the system offers.
    if (!x.hiRes) a.changes.push_back(kHiresMode);
    a.changes.push_back({"high_res_waitable_timer", "Windows 10 version 1803 or later"});
    a.evidence.emplace_back("mode", x.hiRes ? "hires" : "default");
    advice.push_back(a);
  }
  if (x.Share(Cause::WakeUpPath) >= kAdviceShare) {
    const double share = x.Share(Cause::WakeUpPath);
    const std::string hypervisor = SettingValue(settings, "hypervisor");
    const std::string steal = SettingOr(settings, "steal", "unknown");
    // The host is blamed only on a measurement that points at it: time stolen from this
    // guest, or, in the trace, timers that fired late.
    const std::size_t figure = steal.find(' ');  // "0.3 % of CPU time during the measurement"
    // True when a nonzero digit stands before the first space: in "0.3 %" the 3 is at index 2 and
    // the space at 3, while "0.0 %" has no such digit. "unknown" has no space and so counts as not
    // stolen.
    const bool stolen = figure != std::string::npos && steal.find_first_of("123456789") < figure;
    const bool timerLate = traced && x.TracedShare(TracePart::TimerLate) >= kAdviceShare;
    Advice a;
    // Serves as the divisor for the idle share. With 100 us of path, 50 us or more in waits that
    // went idle selects the idle virtual CPU branch, and a path of 0 rules that branch out.
    const double pathUs = x.causeUs[static_cast<std::size_t>(Cause::WakeUpPath)];
    // Most of the path in waits whose virtual CPU went idle: the host's waking of a halted
    // virtual CPU, which nothing in the guest's process shortens but keeping it from halting.
    const bool idleVcpu = hypervisor.rfind("yes", 0) == 0 && pathUs > 0 && x.idleCpuPathUs >= 0.5 * pathUs;
    // Tested before the steal time, so a guest with both signs gets the idle virtual CPU advice,
    // with the steal figure kept as evidence.
    if (idleVcpu) {
      a = Made(AdviceKind::WakeUpPathIdleVcpu, Cause::WakeUpPath, share);
      a.changes = {{"guest_halt_polling", "root (the cpuidle-haltpoll driver's guest_halt_poll_ns, or idle=poll on the kernel command line)"},
                   {"host_halt_polling", "the host"},
                   {"busy_neighbour", "a core kept busy beside the thread"}};
      a.evidence.emplace_back("idle_cpu_samples", std::to_string(x.idleCpuSamples));
      a.evidence.emplace_back("busy_cpu_samples", std::to_string(x.busyCpuSamples));
      a.evidence.emplace_back("idle_cpu_path_percent", platform::FixedText(100.0 * x.idleCpuPathUs / pathUs, 0));
      a.evidence.emplace_back("idle_cpu_path_mean_us",
                              platform::FixedText(x.idleCpuPathUs / static_cast<double>(std::max<std::int64_t>(x.idleCpuSamples, 1)), 1));
      // Set beside the idle mean for comparison; without busy samples there is no mean, and "none"
      // avoids a division by zero.
      a.evidence.emplace_back("busy_cpu_path_mean_us",
                              x.busyCpuSamples > 0
                                  ? platform::FixedText(x.busyCpuPathUs / static_cast<double>(x.busyCpuSamples), 1)
                                  : std::string("none"));
      a.evidence.emplace_back("steal", steal);
      if (traced) a.timerLateShare = x.TracedShare(TracePart::TimerLate);
    } else if (hypervisor.rfind("yes", 0) == 0 && (stolen || timerLate)) {
      a = Made(AdviceKind::WakeUpPathHost, Cause::WakeUpPath, share);
      a.changes = {{"dedicated_host_cpus", "the host"}, {"host_halt_polling", "the host"}, {"bare_metal", "another machine"}};
      a.evidence.emplace_back("steal", steal);
      if (timerLate) a.timerLateShare = x.TracedShare(TracePart::TimerLate);
    } else if (hypervisor.rfind("yes", 0) == 0) {
      // A guest with neither stolen time nor late timers is treated as having its delay inside, so
      // the changes are ones to make in the guest.
      a = Made(AdviceKind::WakeUpPathGuest, Cause::WakeUpPath, share);
      a.changes = {kPreemptRt, kDedicatedCpu};
      a.evidence.emplace_back("steal", steal);
      if (traced) a.timerLateShare = x.TracedShare(TracePart::TimerLate);
      a.evidence.emplace_back("preemption", SettingOr(settings, "preemption", "unknown"));
    } else if (hypervisor == "no") {
      a = Made(AdviceKind::WakeUpPathBareMetal, Cause::WakeUpPath, share);
      a.changes = {kPreemptRt, kDedicatedCpu};
      a.evidence.emplace_back("preemption", SettingOr(settings, "preemption", "unknown"));
    } else {
      // Reached when the hypervisor setting is empty or starts with neither answer, so only a
      // change that suits both cases is offered.
      a = Made(AdviceKind::WakeUpPathUnknown, Cause::WakeUpPath, share);
      a.changes = {kDedicatedCpu};
    }
    advice.push_back(a);
  }
  // Windows 11 may drop the timer request of a process whose windows are all hidden, unless
  // the process opted out of that (and the system read the opt-out back).
  const bool optedOut = SettingOr(settings, "power_throttling", "").rfind("timer requests kept when hidden", 0) == 0;
  // A negative windowVisible means unknown and counts in neither number, so hidden is never above
  // seen. Both cover the kept latest samples only.
  int hidden = 0, seen = 0;
  for (const ExplainedSample& s : x.latest) {
    if (s.evidence.windowVisible >= 0) ++seen;
    if (s.evidence.windowVisible == 0) ++hidden;
  }
  if (x.hiRes && !optedOut && seen > 0 && hidden > 0) {
    Advice a = Made(AdviceKind::HiddenWindow, std::nullopt, 0);
    a.changes = {{"power_throttling_opt_out", "none"}};
    a.evidence.emplace_back("hidden_samples", std::to_string(hidden));
    a.evidence.emplace_back("samples_seen", std::to_string(seen));
    a.evidence.emplace_back("power_throttling", SettingOr(settings, "power_throttling", "opt-out unknown"));
    advice.push_back(a);
  }
  // Here share carries the threshold that no cause reached, not a measured share.
  if (advice.empty()) advice.push_back(Made(AdviceKind::NoCause, std::nullopt, kAdviceShare));
  return advice;
}

namespace {

// A sample the tracer split: its parts summed, and whether the counters' largest part is
// the trace's.
void Trace(const ExplainedSample& s, Explanation* x) {
  // Counts only samples the trace could split, so tracedFound and the sums here may cover fewer
  // samples than those of AddSample.
  ++x->tracedFound;
  const double overshoot = std::isfinite(s.attribution.overshootUs) ? s.attribution.overshootUs : 0.0;
  x->tracedTotalUs += std::max(0.0, overshoot);
  for (std::size_t k = 0; k < kTracePartCount; ++k) x->tracedUs[k] += s.traced.us[k];
  x->tracedRunQueueUs += s.traced.runQueueUs;
  Cause largest = Cause::WakeUpPath;
  // countersNamed is the base for countersAgree: samples with no lateness, or with no single
  // largest cause, enter neither.
  if (overshoot > 0 && LargestCause(s.attribution, &largest)) {
    ++x->countersNamed;
    // The trace tells slack and the wait behind another task apart from everything else.
    const Cause asTraced = largest == Cause::RunQueueWait || largest == Cause::TimerSlack ? largest : Cause::WakeUpPath;
    // The comparison is between key strings, so CauseKey and TracedLargestKey must use the same
    // words. If the counters name idle exit, it is compared as the wake-up path.
    if (std::string(CauseKey(asTraced)) == TracedLargestKey(s.traced, overshoot)) ++x->countersAgree;
  }
}

}  // namespace

// Adds one sample to the running sums. Nothing is averaged here; Share and the advice divide
// later, so samples can arrive in any order, except that equal holders keep the first one.
void AddSample(const ExplainedSample& s, Explanation* x) {
  ++x->samples;
  // An early or non-finite sample adds 0, so it cannot cancel the lateness of the others.
  x->totalUs += std::max(0.0, std::isfinite(s.attribution.overshootUs) ? s.attribution.overshootUs : 0.0);
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    x->causeUs[k] += s.attribution.us[k];
    // One sample without a measurement clears the flag for good, which is why Explain sets all
    // flags to true for a new group.
    x->measured[k] = x->measured[k] && s.attribution.measured[k];
  }
  // Samples with slack are counted apart from those that used all of it; Advise needs both to tell
  // a partial claim from a mere upper limit.
  if (s.attribution.Part(Cause::TimerSlack) > 0) {
    ++x->slackSamples;
    if (s.attribution.slackInFull) {
      ++x->slackInFullSamples;
      x->slackInFullUs += s.attribution.Part(Cause::TimerSlack);
    }
  }
  // Whether the CPU went idle is known where its idle states are read (an exit latency,
  // 0 when it entered none).
  if (s.evidence.idleExitLatencyUs >= 0 && s.attribution.overshootUs > 0) {
    const double path = s.attribution.Part(Cause::WakeUpPath);
    if (s.evidence.idleState >= 0) {
      ++x->idleCpuSamples;
      x->idleCpuPathUs += path;
    } else {
      ++x->busyCpuSamples;
      x->busyCpuPathUs += path;
    }
  }
  // Only waits above the threshold are expected to name a holder, so holderNamed can be read
  // against holderWanted.
  if (s.evidence.runQueueWaitNs > platform::kHolderThresholdNs) {
    ++x->holderWanted;
    const platform::CpuHolder& h = s.evidence.holder;
    if (h.tid >= 0) {
      ++x->holderNamed;
      // The holder hardest to get ahead of: a deadline task (6) before any SCHED_FIFO (1) or
      // SCHED_RR (2) one, and of those the highest priority.
      auto rank = [](const platform::CpuHolder& t) {
        // A deadline task ranks 100, above the top real-time priority of 99. Other policies, and a
        // holder with no tid, rank -1.
        return t.tid < 0 ? -1 : t.policy == 6 ? 100 : (t.policy == 1 || t.policy == 2) ? t.rtPriority : -1;
      };
      // The first test keeps ordinary tasks out; the strict second one keeps the earlier holder on
      // a tie.
      if (rank(h) >= 0 && rank(h) > rank(x->realTimeHolder)) x->realTimeHolder = h;
    }
  }
  Cause largest = Cause::WakeUpPath;
  // A late sample without one largest cause is counted as undecided; one that was not late and has
  // no largest cause is counted in neither.
  if (LargestCause(s.attribution, &largest)) {
    ++x->largestCount[static_cast<std::size_t>(largest)];
  } else if (s.attribution.overshootUs > 0) {
    ++x->undecided;
  }
}

// Divides by the lateness of the traced samples alone, so it cannot be added to or compared part
// by part with Share, which divides by that of all samples.
double Explanation::TracedShare(TracePart part) const {
  return tracedTotalUs > 0 ? tracedUs[static_cast<std::size_t>(part)] / tracedTotalUs : 0.0;
}

double Explanation::Share(Cause cause) const {
  return totalUs > 0 ? causeUs[static_cast<std::size_t>(cause)] / totalUs : 0.0;
}

// The index is also the requested sleep in milliseconds: i = 7 is attributed as a request of
// 7,000,000 ns. The run must have evidence and a sample at i.
Attribution AttributeSample(const RunResult& run, int i, std::int64_t counterFrequency) {
  const auto k = static_cast<std::size_t>(i);
  return Attribute(run.evidence[k], static_cast<std::int64_t>(i) * 1'000'000, run.method,
                   OvershootUs(run.samples[k].DurCount, i, counterFrequency));
}

std::vector<Explanation> Explain(const std::vector<RunResult>& runs, std::int64_t counterFrequency,
                                 const std::vector<Setting>& settings) {
  std::vector<Explanation> out;
  std::vector<std::vector<ExplainedSample>> all;
  // out, all and lastOf run in parallel: entry g of each belongs to the same group, so they must
  // grow together. The pointers refer to elements of runs, which outlive this call.
  std::vector<const RunResult*> lastOf;
  for (const RunResult& run : runs) {
    if (!run.probed) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Explanation& x) { return x.method == run.method && x.hiRes == run.hiRes; });
    if (found == out.end()) {
      Explanation x;
      x.method = run.method;
      x.hiRes = run.hiRes;
      x.measured.fill(true);
      x.idleStateNames = run.idleStateNames;
      out.push_back(x);
      all.emplace_back();
      lastOf.push_back(nullptr);
      // push_back may have moved the elements and made the old iterator invalid, so it is taken
      // anew.
      found = out.end() - 1;
    }
    const auto g = static_cast<std::size_t>(found - out.begin());
    Explanation& x = *found;
    ++x.runs;
    // Overwritten by every run of the group, so the advice rests on the environment granted to the
    // last one.
    lastOf[g] = &run;
    if (run.traced) {
      // Keeps the first failure reported, while lost events add up over the runs.
      if (x.traceFailure.empty()) x.traceFailure = run.traceFailure;
      x.traceLost += run.traceLost;
    }
    for (const platform::ProbeSource& source : run.probeSources) {
      // A source missing in several runs is listed once by name, with the reason from the first of
      // them.
      if (!source.absentWhy.empty() &&
          std::none_of(x.absent.begin(), x.absent.end(), [&](const platform::ProbeSource& s) { return s.name == source.name; })) {
        x.absent.push_back(source);
      }
    }
    // Starts at 1 because index 0 would be a request of zero milliseconds.
    for (int i = 1; i < SampleCount; ++i) {
      ExplainedSample s{run.run, i, run.evidence[static_cast<std::size_t>(i)], AttributeSample(run, i, counterFrequency),
                        run.traced ? run.tracedSplit[static_cast<std::size_t>(i)] : TracedSplit{}};
      if (run.traced) {
        ++x.traced;
        if (s.traced.found) Trace(s, &x);
      }
      AddSample(s, &x);
      all[g].push_back(s);
    }
  }
  for (std::size_t g = 0; g < out.size(); ++g) {
    std::vector<ExplainedSample>& samples = all[g];
    const std::size_t keep = std::min<std::size_t>(5, samples.size());
    // Puts only the first keep samples in order, latest first, which is enough for the list and
    // cheaper than sorting them all. The rest of the vector is left in no particular order.
    std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep), samples.end(),
                      [](const ExplainedSample& a, const ExplainedSample& b) {
                        return a.attribution.overshootUs > b.attribution.overshootUs;
                      });
    out[g].latest.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep));
    // Comes after latest is filled, since Advise reads it for idle states and hidden windows.
    // lastOf[g] is not null: the run that created the group also set it.
    out[g].advice = Advise(out[g], lastOf[g]->granted, settings);
  }
  return out;
}

}  // namespace report
