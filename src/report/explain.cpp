/*
 * Turns per-sample attributions of late wake-ups into totals, shares and sentences of advice.
 * Explain groups the probed runs by method and mode, then passes each sample through
 * AttributeSample, Trace if the tracer split it, and AddSample, all adding to one Explanation.
 * Shares are divided out only when asked for, so samples may be added in whatever order. Advice
 * has to come last, because it reads both the finished sums and the few latest samples. The text
 * functions at the end describe a single sample and the thread that held its CPU.
 */
#include "report/explain.h"

#include <algorithm>
#include <cmath>

#include "report/system_info.h"
#include "render/text_table.h"

#include "platform/safe_text.h"

#include <cstring>

namespace report {
namespace {

// Takes a fraction, not a percentage: 0.25 becomes "25%".
std::string Percent(double share) { return FixedText(100.0 * share, 0) + "%"; }

// An empty value counts as absent, so the sentences built below never show a blank where a setting
// belongs.
std::string SettingOr(const std::vector<report::Setting>& settings, const std::string& key, const std::string& otherwise) {
  const std::string value = SettingValue(settings, key);
  return value.empty() ? otherwise : value;
}

// Each cause is tested on its own against kAdviceShare, so several sentences can come out of one
// call, in the fixed order of the tests. x.latest must be filled already: the idle state and the
// window check are read from it, not from the sums.
std::vector<std::string> Advise(const Explanation& x, const platform::GrantedEnvironment& g,
                                const std::vector<report::Setting>& settings) {
  std::vector<std::string> advice;
  if (x.samples == 0) return advice;
  // totalUs sums only lateness, with early wake-ups counted as 0. Returning here also keeps the
  // division of slackInFullUs by totalUs further down away from zero.
  if (x.totalUs <= 0) {
    advice.push_back("no sample woke late: there is nothing to explain.");
    return advice;
  }
  if (x.Share(Cause::RunQueueWait) >= kAdviceShare) {
    std::string text = "run-queue wait is " + Percent(x.Share(Cause::RunQueueWait)) +
                       " of the overshoot: another thread held this CPU while this one was ready to run. ";
    const std::string rtprio = SettingOr(settings, "rlimit_rtprio", "unknown");
    const platform::CpuHolder& rt = x.realTimeHolder;
    // realTimeHolder is the holder with the highest real-time priority that AddSample met. A tid
    // below 0 means it met none, and the advice then depends on the nice value this run was
    // granted.
    if (rt.tid >= 0) {
      // Against a real-time thread no nice value helps: only a higher real-time priority.
      text += "It was held by a real-time thread, " + HolderText(rt) + ": no nice value puts a normal thread "
              "ahead of it; SCHED_FIFO at priority " + std::to_string(rt.rtPriority + 1) + " or above would (it needs "
              "CAP_SYS_NICE or an RLIMIT_RTPRIO of at least " + std::to_string(rt.rtPriority + 1) + ", here " + rtprio + ").";
    } else if (g.niceValue == -20) {
      text += "This thread already ran at nice -20; only a real-time policy (SCHED_FIFO, which needs CAP_SYS_NICE or "
              "an RLIMIT_RTPRIO above 0, here " + rtprio + ") would put it ahead of every normal thread.";
    } else {
      // The limit of 40 follows from how Linux reads RLIMIT_NICE: the lowest nice value allowed is
      // 20 minus the limit, and 20 - 40 = -20.
      text += "A higher priority would let it run first: nice -20 needs CAP_SYS_NICE or an RLIMIT_NICE of 40 (this run "
              "had nice " + (g.niceValue == platform::kUnknownNice ? std::string("unknown") : std::to_string(g.niceValue)) +
              "); SCHED_FIFO needs CAP_SYS_NICE or an RLIMIT_RTPRIO above 0 (here " + rtprio + ").";
    }
    text += " Or pin it to a CPU that nothing else uses (taskset; isolcpus= or nohz_full= on the kernel command line; "
            "isolated here: " + SettingOr(settings, "isolated_cpus", "unknown") + ").";
    advice.push_back(text);
  }
  // One sample split by the tracer is enough to drop the counters' view of slack: the traced share
  // is a measurement, the counters' share may be only an upper limit. If the traced share stays
  // below the threshold, no slack advice is given, however large the counters' figure is.
  const bool traced = x.tracedFound > 0;
  if (traced && x.TracedShare(TracePart::SlackUsed) >= kAdviceShare) {
    advice.push_back("timer slack used " + Percent(x.TracedShare(TracePart::SlackUsed)) +
                     " of the overshoot (the kernel's tracer): the hires mode, or prctl(PR_SET_TIMERSLACK, 1) on your "
                     "own thread, takes it away, with no privilege; a real-time policy has none either.");
  } else if (!traced && x.Share(Cause::TimerSlack) >= kAdviceShare) {
    // The slack is the most the kernel may add; a wake-up used all of it where nothing could
    // fire its timer sooner, and otherwise these counters cannot tell how much, so the
    // share is said as what it is.
    const std::string remedy = ": the hires mode, or prctl(PR_SET_TIMERSLACK, 1) on your own thread, takes it away, "
                               "with no privilege; a real-time policy has none either.";
    const std::string why = " fired at the end of their slack (no tick or other timer interrupt of their CPU could fire "
                            "them sooner)";
    // Three wordings, from the firmest to the weakest: an exact share, a range, an upper limit.
    // For the range, take totalUs 1000 and 500 us of slack over 10 samples, 4 of which used theirs
    // in full for 200 us together: the text says at least 20% and at most 50%, for 4 of 10
    // samples.
    if (!x.Bound(Cause::TimerSlack)) {
      advice.push_back("timer slack is " + Percent(x.Share(Cause::TimerSlack)) + " of the overshoot: the timers of all " +
                       std::to_string(x.slackSamples) + " samples" + why + remedy);
    } else if (x.slackInFullSamples > 0) {
      advice.push_back("timer slack is at least " + Percent(x.slackInFullUs / x.totalUs) + " and at most " +
                       Percent(x.Share(Cause::TimerSlack)) + " of the overshoot: the timers of " +
                       std::to_string(x.slackInFullSamples) + " of " + std::to_string(x.slackSamples) + " samples" + why +
                       "; how much the others used, only the kernel's tracer shows" + remedy);
    } else {
      advice.push_back("timer slack may be up to " + Percent(x.Share(Cause::TimerSlack)) +
                       " of the overshoot (the most the kernel may add; how much it used, only its tracer shows)" + remedy);
    }
  }
  if (x.Share(Cause::IdleExit) >= kAdviceShare) {
    int deepest = -1;
    std::int64_t latency = 0;
    // Looks for the longest exit latency among the latest samples only, which is why the text says
    // "among the latest". A latency of 0 or less never replaces the start value, and on a tie the
    // earlier, later-waking sample stays.
    for (const ExplainedSample& s : x.latest) {
      if (s.evidence.idleExitLatencyUs > latency) {
        latency = s.evidence.idleExitLatencyUs;
        deepest = s.evidence.idleState;
      }
    }
    std::string state;
    // The index comes from a sample, while the names were taken from the first run of the group,
    // so it is checked against the list. Without a match the sentence simply leaves the state out.
    if (deepest >= 0 && static_cast<std::size_t>(deepest) < x.idleStateNames.size()) {
      state = " (among the latest: " + x.idleStateNames[static_cast<std::size_t>(deepest)] + ", " +
              std::to_string(latency) + " us to leave)";
    }
    advice.push_back("leaving idle states is " + Percent(x.Share(Cause::IdleExit)) + " of the overshoot" + state +
                     ": a process that holds /dev/cpu_dma_latency open with 0 written to it (root) keeps the CPUs out "
                     "of deep states while it runs, at the cost of power; so does a lower limit on the kernel command "
                     "line (intel_idle.max_cstate=, processor.max_cstate=).");
  }
  if (x.Share(Cause::TickRounding) >= kAdviceShare) {
    // In the hires mode the tick is already the finest the system offers.
    advice.push_back("rounding to the timer's tick is " + Percent(x.Share(Cause::TickRounding)) + " of the overshoot: " +
                     (x.hiRes ? std::string("the timer already runs at its finest period in this mode; ")
                              : std::string("the hires mode (timeBeginPeriod with the finest period) shortens the tick, ")) +
                     "a high-resolution waitable timer (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, --method "
                     "high-res-timer) does not wait for it.");
  }
  if (x.Share(Cause::WakeUpPath) >= kAdviceShare) {
    const std::string path = "the wake-up path (timer interrupt, hypervisor, kernel) is " +
                             Percent(x.Share(Cause::WakeUpPath)) + " of the overshoot";
    const std::string hypervisor = SettingValue(settings, "hypervisor");
    const std::string steal = SettingOr(settings, "steal", "unknown");
    // The host is blamed only on a measurement that points at it: time stolen from this
    // guest, or, in the trace, timers that fired late.
    const std::size_t figure = steal.find(' ');  // "0.3 % of CPU time during the measurement"
    // Looks for a nonzero digit before the first space. In "0.3 % of CPU time" the space is at 3
    // and the digit 3 at 2, so time was stolen; "0.0 %" has no such digit in front of the space,
    // and "unknown" has no space at all, so both give false.
    const bool stolen = figure != std::string::npos && steal.find_first_of("123456789") < figure;
    const bool timerLate = traced && x.TracedShare(TracePart::TimerLate) >= kAdviceShare;
    // A prefix test, so whatever follows "yes" in the setting does not matter. One of the two
    // signs is enough to point at the host.
    if (hypervisor.rfind("yes", 0) == 0 && (stolen || timerLate)) {
      advice.push_back(path + ", on a virtual machine (steal: " + steal +
                       (timerLate ? "; the kernel's tracer saw timers fire " + Percent(x.TracedShare(TracePart::TimerLate)) +
                                        " of the overshoot late"
                                  : std::string()) +
                       "): the host decides that much of it: dedicated physical CPUs for this guest, the host's halt "
                       "polling (KVM's halt_poll_ns) or a bare-metal machine; nothing in this guest's process changes it.");
    } else if (hypervisor.rfind("yes", 0) == 0) {
      advice.push_back(path + ", on a virtual machine, but nothing measured points at the host (steal: " + steal +
                       (traced ? "; timers fired late for " + Percent(x.TracedShare(TracePart::TimerLate)) + " of it" :
                                 "; --tracer, as root, shows whether its timers fire late") +
                       "): the guest's own kernel takes this time on its way to the thread; a kernel built with "
                       "PREEMPT_RT (this one: " + SettingOr(settings, "preemption", "unknown") +
                       "), or an isolated CPU (isolcpus=, nohz_full=) shortens it.");
    } else if (hypervisor == "no") {
      // This one needs exactly "no". An empty or different value means it is not known whether
      // there is a hypervisor, and falls through to the more cautious sentence.
      advice.push_back(path + ": a kernel built with PREEMPT_RT (this one: " + SettingOr(settings, "preemption", "unknown") +
                       "), or an isolated CPU (isolcpus=, nohz_full=) shortens it; nothing in this process does.");
    } else {
      advice.push_back(path + ": counters that a user may read cannot split it further; a CPU that nothing else uses "
                       "is what remains to try.");
    }
  }
  // Windows 11 may drop the timer request of a process whose windows are all hidden, unless
  // the process opted out of that (and the system read the opt-out back).
  const bool optedOut = SettingOr(settings, "power_throttling", "").rfind("timer requests kept when hidden", 0) == 0;
  // windowVisible has three states: below 0 is not known, 0 is hidden, above 0 is visible. Only
  // known samples enter the count, so the values -1, 0, 0, 1, 1 read as 2 hidden of 4.
  int hidden = 0, seen = 0;
  for (const ExplainedSample& s : x.latest) {
    if (s.evidence.windowVisible >= 0) ++seen;
    if (s.evidence.windowVisible == 0) ++hidden;
  }
  if (x.hiRes && !optedOut && seen > 0 && hidden > 0) {
    advice.push_back("no window of this program was visible during " + std::to_string(hidden) + " of the " +
                     std::to_string(seen) + " latest samples: Windows 11 may then ignore its timer request (" +
                     SettingOr(settings, "power_throttling", "opt-out unknown") + ").");
  }
  if (advice.empty()) {
    advice.push_back("no cause carries " + Percent(kAdviceShare) +
                     " of the overshoot or more: nothing these counters measured points to a change.");
  }
  return advice;
}

// A sample the tracer split: its parts summed, and whether the counters' largest part is
// the trace's.
void Trace(const ExplainedSample& s, Explanation* x) {
  ++x->tracedFound;
  const double overshoot = std::isfinite(s.attribution.overshootUs) ? s.attribution.overshootUs : 0.0;
  // The trace has its own denominator, made of the samples it found. With 10 samples of 1000 us in
  // total, 6 of them found with 600 us, 300 us of traced slack is 50%, not 30%.
  x->tracedTotalUs += std::max(0.0, overshoot);
  for (std::size_t k = 0; k < kTracePartCount; ++k) x->tracedUs[k] += s.traced.us[k];
  x->tracedRunQueueUs += s.traced.runQueueUs;
  Cause largest = Cause::WakeUpPath;
  // Only samples for which the counters name a largest cause are compared, so countersAgree is to
  // be read against countersNamed, not against tracedFound.
  if (overshoot > 0 && LargestCause(s.attribution, &largest)) {
    ++x->countersNamed;
    // The trace tells slack and the wait behind another task apart from everything else.
    const Cause asTraced = largest == Cause::RunQueueWait || largest == Cause::TimerSlack ? largest : Cause::WakeUpPath;
    // For example, a sample whose largest cause is IdleExit is compared as WakeUpPath, and agrees
    // if the trace's key is that one. The std::string makes this a comparison of text, not of
    // pointers.
    if (std::string(CauseKey(asTraced)) == TracedLargestKey(s.traced, overshoot)) ++x->countersAgree;
  }
}

}  // namespace

// Returns the sentences and leaves x.advice alone; Explain stores its own there.
std::vector<std::string> Advice(const Explanation& x, const platform::GrantedEnvironment& granted,
                                const std::vector<Setting>& settings) {
  return Advise(x, granted, settings);
}

// Adds one sample to the counters' sums. It does not touch runs, latest or the traced sums, which
// Explain and Trace keep.
void AddSample(const ExplainedSample& s, Explanation* x) {
  ++x->samples;
  // An early wake-up adds 0, so it cannot cancel lateness elsewhere: 50 us late and 20 us early
  // make 50, not 30.
  x->totalUs += std::max(0.0, std::isfinite(s.attribution.overshootUs) ? s.attribution.overshootUs : 0.0);
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    x->causeUs[k] += s.attribution.us[k];
    // Measured for the whole means measured in each sample: one gap clears the flag for good. The
    // array must therefore start out all true, as Explain sets it, or no cause would ever count as
    // measured.
    x->measured[k] = x->measured[k] && s.attribution.measured[k];
  }
  if (s.attribution.Part(Cause::TimerSlack) > 0) {
    ++x->slackSamples;
    if (s.attribution.slackInFull) {
      ++x->slackInFullSamples;
      x->slackInFullUs += s.attribution.Part(Cause::TimerSlack);
    }
  }
  // Only a wait above the threshold calls for a holder. holderWanted counts those waits and
  // holderNamed the ones where a thread was found, so the second never outgrows the first by this
  // code.
  if (s.evidence.runQueueWaitNs > platform::kHolderThresholdNs) {
    ++x->holderWanted;
    const platform::CpuHolder& h = s.evidence.holder;
    if (h.tid >= 0) {
      ++x->holderNamed;
      const bool realTime = h.policy == 1 || h.policy == 2;  // SCHED_FIFO, SCHED_RR
      // The strict comparison keeps the earlier holder when two have the same priority.
      if (realTime && h.rtPriority > x->realTimeHolder.rtPriority) x->realTimeHolder = h;
    }
  }
  Cause largest = Cause::WakeUpPath;
  // A late sample without a largest cause is undecided. One that was not late and has no largest
  // cause enters neither count, so the counts need not add up to samples.
  if (LargestCause(s.attribution, &largest)) {
    ++x->largestCount[static_cast<std::size_t>(largest)];
  } else if (s.attribution.overshootUs > 0) {
    ++x->undecided;
  }
}

// A share of the time in the samples the trace found; 0 when none of them was late, which also
// avoids dividing by zero.
double Explanation::TracedShare(TracePart part) const {
  return tracedTotalUs > 0 ? tracedUs[static_cast<std::size_t>(part)] / tracedTotalUs : 0.0;
}

// A share of summed time, not of samples: one sample with 900 us of run-queue wait and one with
// 100 us of slack give 90% and 10%, not half each.
double Explanation::Share(Cause cause) const {
  return totalUs > 0 ? causeUs[static_cast<std::size_t>(cause)] / totalUs : 0.0;
}

// The index doubles as the sleep asked for in milliseconds, so sample 5 is attributed against
// 5,000,000 ns. It must be a valid index into both evidence and samples.
Attribution AttributeSample(const RunResult& run, int i, std::int64_t counterFrequency) {
  const auto k = static_cast<std::size_t>(i);
  return Attribute(run.evidence[k], static_cast<std::int64_t>(i) * 1'000'000, run.method,
                   OvershootUs(run.samples[k].DurCount, i, counterFrequency));
}

// Returns one Explanation per pair of method and mode, in the order they first appear. Runs
// without a probe are skipped, so the result is empty if no run had one. The vectors out, all and
// lastOf run in parallel: index g means the same group in each, and they have to grow together.
std::vector<Explanation> Explain(const std::vector<RunResult>& runs, std::int64_t counterFrequency,
                                 const std::vector<report::Setting>& settings) {
  std::vector<Explanation> out;
  std::vector<std::vector<ExplainedSample>> all;
  std::vector<const RunResult*> lastOf;
  for (const RunResult& run : runs) {
    if (!run.probed) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Explanation& x) { return x.method == run.method && x.hiRes == run.hiRes; });
    if (found == out.end()) {
      Explanation x;
      x.method = run.method;
      x.hiRes = run.hiRes;
      // AddSample only ever clears these flags, so they start as true.
      x.measured.fill(true);
      x.idleStateNames = run.idleStateNames;
      out.push_back(x);
      all.emplace_back();
      // A placeholder that keeps the indexes in step; the run that created the group replaces it a
      // few statements on, before anything reads it.
      lastOf.push_back(nullptr);
      // push_back may have moved the elements, which leaves the old iterator invalid. The
      // reference x taken below stays good because out does not grow again within this pass.
      found = out.end() - 1;
    }
    const auto g = static_cast<std::size_t>(found - out.begin());
    Explanation& x = *found;
    ++x.runs;
    lastOf[g] = &run;
    if (run.traced) {
      // The first failure that has a text is kept for the group, while lost events are summed over
      // its traced runs.
      if (x.traceFailure.empty()) x.traceFailure = run.traceFailure;
      x.traceLost += run.traceLost;
    }
    // A source absent in several runs is listed once, by name, with the reason from the first of
    // them.
    for (const platform::ProbeSource& source : run.probeSources) {
      if (!source.absentWhy.empty() &&
          std::none_of(x.absent.begin(), x.absent.end(), [&](const platform::ProbeSource& s) { return s.name == source.name; })) {
        x.absent.push_back(source);
      }
    }
    // Starts at 1 because index 0 asks for no sleep.
    for (int i = 1; i < SampleCount; ++i) {
      ExplainedSample s{run.run, i, run.evidence[static_cast<std::size_t>(i)], AttributeSample(run, i, counterFrequency),
                        run.traced ? run.tracedSplit[static_cast<std::size_t>(i)] : TracedSplit{}};
      if (run.traced) {
        // Counts each sample of a traced run, found or not; set against tracedFound it shows how
        // many the trace could not split.
        ++x.traced;
        if (s.traced.found) Trace(s, &x);
      }
      // Traced samples go in here as well, so the counters' totals cover the whole group whether
      // or not a trace was running.
      AddSample(s, &x);
      all[g].push_back(s);
    }
  }
  for (std::size_t g = 0; g < out.size(); ++g) {
    std::vector<ExplainedSample>& samples = all[g];
    // A group with fewer than five samples keeps them all, and the sort below never reaches past
    // the end.
    const std::size_t keep = std::min<std::size_t>(5, samples.size());
    // Only the leading few need to be in order, largest overshoot first; the rest are left
    // unsorted and dropped with the vector.
    std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep), samples.end(),
                      [](const ExplainedSample& a, const ExplainedSample& b) {
                        return a.attribution.overshootUs > b.attribution.overshootUs;
                      });
    out[g].latest.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep));
    // Needs latest from the statement above. The granted environment is that of the group's last
    // probed run, so a nice value quoted in the advice is the one that run had.
    out[g].advice = Advise(out[g], lastOf[g]->granted, settings);
  }
  return out;
}

std::string DurationText(double us, const char* micro) {
  if (!std::isfinite(us)) return "n/a";
  // The magnitude decides the unit, so negative values switch as well: 1500 gives "1.500 ms",
  // -2000 gives "-2.000 ms", and 12.5 stays in microseconds.
  if (std::fabs(us) >= 1000.0) return FixedText(us / 1000.0, 3) + " ms";
  return FixedText(us, 1) + " " + micro;
}

// Builds a headline, a line for each cause, then a line of what the probe saw and one for the
// CPU's holder where there is something to say. A run without a probe gets the headline only.
std::string SampleDetailText(const RunResult& run, int i, std::int64_t counterFrequency) {
  const auto k = static_cast<std::size_t>(i);
  const Attribution a = AttributeSample(run, i, counterFrequency);
  const platform::SampleEvidence& e = run.evidence[k];
  const char* micro = "\u00b5s";
  std::string text = std::to_string(i) + " ms asked: " + DurationText(a.overshootUs, micro) + " late";
  if (!run.probed) return text + " (no probe in this run)";
  for (const Cause c : kCauses) {
    text += "\n";
    text += CauseName(c);
    // Said in words, since a printed 0 would read as a cause that was measured and found absent.
    if (!a.Measured(c)) {
      text += ": not measured";
      continue;
    }
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
    text += ' ';
    // The sign marks a part that is only an upper limit, so the percentage after it is one too.
    if (a.Bound(c)) text += "\u2264 ";
    text += DurationText(a.Part(c), micro);
    // A share makes sense only for a late wake-up; the test also keeps zero, negative and NaN
    // overshoots out of the division.
    if (a.overshootUs > 0) {
      text += " (";
      text += Percent(a.Part(c) / a.overshootUs);
      text += ')';
    }
  }
  std::string seen;
  if (e.cpuBefore >= 0) {
    seen = "CPU ";
    seen += std::to_string(e.cpuBefore);
    // The second CPU is shown only if the thread moved: 3 then 5 reads "CPU 3 to 5".
    if (e.cpuAfter >= 0 && e.cpuAfter != e.cpuBefore) {
      seen += " to ";
      seen += std::to_string(e.cpuAfter);
    }
  }
  // Puts the comma before each part except the first, so it does not matter which of the optional
  // parts are missing.
  auto add = [&seen](const std::string& part) { seen += (seen.empty() ? "" : ", ") + part; };
  if (e.involuntarySwitches >= 0) {
    add(std::to_string(e.involuntarySwitches) + " preempted, " + std::to_string(e.voluntarySwitches) + " blocked");
  }
  if (e.interrupts >= 0) add(std::to_string(e.interrupts) + " interrupts");
  if (e.softirqs >= 0) add(std::to_string(e.softirqs) + " softirqs");
  if (e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < run.idleStateNames.size()) {
    add("idle " + run.idleStateNames[static_cast<std::size_t>(e.idleState)]);
  }
  // The value is in units of 100 ns, 10,000 to the millisecond: 156250 prints as 15.6250 ms. Zero
  // means there is none to show.
  if (e.resolutionBefore != 0) add("timer " + FixedText(e.resolutionBefore / 10'000.0, 4) + " ms");
  if (!seen.empty()) text += "\n" + seen;
  if (e.holder.tid >= 0) text += "\nheld by " + HolderText(e.holder);
  return text;
}

// The numbers are Linux's scheduling policies. One without a case here, such as 4, is printed as a
// number, not dropped.
std::string HolderPolicyName(int policy) {
  switch (policy) {
    case 0: return "SCHED_OTHER";
    case 1: return "SCHED_FIFO";
    case 2: return "SCHED_RR";
    case 3: return "SCHED_BATCH";
    case 5: return "SCHED_IDLE";
    case 6: return "SCHED_DEADLINE";
    default: return "policy " + std::to_string(policy);
  }
}

std::string HolderText(const platform::CpuHolder& h) {
  if (h.tid < 0) return {};
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
  std::string who = "pid ";
  who += std::to_string(h.pid);
  // On Linux the main thread's tid equals the pid, so the thread is named only when it is another
  // one.
  if (h.tid != h.pid) {
    who += " thread ";
    who += std::to_string(h.tid);
  }
  who += ' ';
  // The name may fill its array with no terminating null, so strnlen stops at the array's size.
  // Another process chose this text, which is why it goes through SafeText before it is shown.
  who += platform::SafeText(std::string(h.name, strnlen(h.name, sizeof h.name)));
  who += " (";
  who += HolderPolicyName(h.policy);
  const bool realTime = h.policy == 1 || h.policy == 2;
  // Real-time threads are ranked by priority and the others by nice value, so the text reads
  // "(SCHED_FIFO 50)" or "(SCHED_OTHER nice 0)".
  who += realTime ? " " : " nice ";
  who += std::to_string(realTime ? h.rtPriority : h.nice);
  who += ") ran ";
  // DurationText takes microseconds and the holder's times are in nanoseconds: 2,500,000 ns
  // becomes 2500 and prints as "2.500 ms".
  who += DurationText(static_cast<double>(h.ranNs) / 1000.0);
  who += " of the last ";
  who += DurationText(static_cast<double>(h.spanNs) / 1000.0);
  who += " on CPU ";
  who += std::to_string(h.cpu);
  return who;
}

}  // namespace report
