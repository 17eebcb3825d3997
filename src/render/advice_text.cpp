/*
 * Turns one piece of advice into the sentence a person reads, choosing the words by the advice's
 * kind and filling in the measured shares and the evidence strings it carries. AdviceText is the
 * entry point: it words some kinds itself and hands the run-queue and wake-up-path kinds to a
 * helper each, since the kinds within those groups share an opening. Nothing is measured or
 * decided here and no state is kept: the kind, the shares and the holder come ready in the Advice,
 * so the evidence keys asked for have to match those it was filled with.
 */
#include "render/advice_text.h"

#include "render/sample_text.h"

namespace report {
namespace {

// Continues a sentence, hence the leading colon, and closes it with the full stop, so it can only
// come last. The 1 is a slack of one nanosecond; 0 would not remove the slack but bring back the
// thread's default.
const char* const kSlackRemedy = ": the hires mode, or prctl(PR_SET_TIMERSLACK, 1) on your own thread, takes it away, "
                                 "with no privilege; a real-time policy has none either.";
// Follows a count of samples, so it starts with a space and ends open: the caller adds the remedy,
// or another clause and then the remedy.
const char* const kSlackWhy = " fired at the end of their slack (no tick or other timer interrupt of their CPU could "
                              "fire them sooner)";

// The finding is the same for each kind; the kind then picks a remedy that can outrank the thread
// holding the CPU. The first branch returns early, the other three go on to the pinning hint at
// the end.
std::string RunQueueWaitText(const Advice& a) {
  std::string text = "run-queue wait is " + Percent(a.share) +
                     " of the overshoot: another thread held this CPU while this one was ready to run. ";
  const std::string rtprio = a.Evidence("rlimit_rtprio");
  // For these two kinds no setting of the waiting thread wins: Linux runs SCHED_DEADLINE threads
  // before real-time ones, and nothing ranks above the top priority. The advice therefore turns to
  // another CPU or to the holder, and returns here because the hint at the end would repeat its
  // taskset and isolcpus part.
  if (a.kind == AdviceKind::RunQueueWaitDeadline || a.kind == AdviceKind::RunQueueWaitTopPriority) {
    text += (a.kind == AdviceKind::RunQueueWaitDeadline
                 ? "It was held by a SCHED_DEADLINE thread, " + HolderText(a.holder) +
                       ", which runs ahead of every real-time priority: no policy or priority of this thread's puts it "
                       "first."
                 : "It was held by a real-time thread at the highest priority there is, " + HolderText(a.holder) +
                       ": no priority puts another thread ahead of it.") +
            " A CPU it does not use would (taskset; isolcpus= or nohz_full= on the kernel command line; isolated "
            "here: " + a.Evidence("isolated_cpus") + "), or the holder's own settings: its affinity, its priority.";
    return text;
  }
  if (a.kind == AdviceKind::RunQueueWaitRealTime) {
    // One above the holder, since a SCHED_FIFO thread does not preempt another of equal priority:
    // a holder at 50 gives 51, used both as the priority and as the RLIMIT_RTPRIO it needs. A
    // holder at 99, the top of Linux's range, would give an impossible 100; the top-priority kind
    // is answered above, before this sum.
    const std::string above = std::to_string(a.holder.rtPriority + 1);
    text += "It was held by a real-time thread, " + HolderText(a.holder) + ": no nice value puts a normal thread "
            "ahead of it; SCHED_FIFO at priority " + above + " or above would (it needs "
            "CAP_SYS_NICE or an RLIMIT_RTPRIO of at least " + above + ", here " + rtprio + ").";
  } else if (a.kind == AdviceKind::RunQueueWaitAtNice20) {
    // Nice values end at -20, so nothing is left to gain there and only a change of policy is
    // offered.
    text += "This thread already ran at nice -20; only a real-time policy (SCHED_FIFO, which needs CAP_SYS_NICE or "
            "an RLIMIT_RTPRIO above 0, here " + rtprio + ") would put it ahead of every normal thread.";
  } else {
    // RLIMIT_NICE runs the other way from nice: the lowest nice value allowed is 20 less the
    // limit, so a limit of 40 gives 20 - 40 = -20.
    text += "A higher priority would let it run first: nice -20 needs CAP_SYS_NICE or an RLIMIT_NICE of 40 (this run "
            "had nice " + a.Evidence("nice") + "); SCHED_FIFO needs CAP_SYS_NICE or an RLIMIT_RTPRIO above 0 (here " +
            rtprio + ").";
  }
  return text + " Or pin it to a CPU that nothing else uses (taskset; isolcpus= or nohz_full= on the kernel command "
                "line; isolated here: " + a.Evidence("isolated_cpus") + ").";
}

std::string WakeUpPathText(const Advice& a) {
  const std::string path = "the wake-up path (timer interrupt, hypervisor, kernel) is " + Percent(a.share) +
                           " of the overshoot";
  // A negative share means that the tracer gave no reading. Zero is a reading, of timers that were
  // not late, and is cited like the others, hence >= and not >.
  const bool traced = a.timerLateShare >= 0;
  switch (a.kind) {
    case AdviceKind::WakeUpPathHost:
      return path + ", on a virtual machine (steal: " + a.Evidence("steal") +
             (traced ? "; the kernel's tracer saw timers fire " + Percent(a.timerLateShare) + " of the overshoot late"
                     : std::string()) +
             "): the host decides that much of it: dedicated physical CPUs for this guest, the host's halt "
             "polling (KVM's halt_poll_ns) or a bare-metal machine; nothing in this guest's process changes it.";
    case AdviceKind::WakeUpPathIdleVcpu:
      // Sets the mean path of the waits that went idle against that of the waits that stayed busy.
      // When there were none of the latter the evidence is the word "none", which is put into
      // words here so that the text does not read "none us".
      return path + ", on a virtual machine, and " + a.Evidence("idle_cpu_path_percent") +
             "% of it came in the " + a.Evidence("idle_cpu_samples") +
             " waits whose virtual CPU went idle: an idle virtual CPU woken by the host (its path " +
             a.Evidence("idle_cpu_path_mean_us") + " us a wait on average, against " +
             (a.Evidence("busy_cpu_path_mean_us") == "none" ? std::string("no wait that stayed busy")
                                                            : a.Evidence("busy_cpu_path_mean_us") + " us where the CPU stayed busy") +
             "). A halted virtual CPU waits for the host to run it again; what keeps it from halting helps: the "
             "guest's halt polling (the cpuidle-haltpoll driver's guest_halt_poll_ns, or idle=poll, as root), the "
             "host's halt_poll_ns, or a busy neighbour on the same CPU (a SCHED_IDLE thread that spins, at the cost of "
             "a core). PREEMPT_RT or an isolated CPU does not touch it.";
    case AdviceKind::WakeUpPathGuest:
      return path + ", on a virtual machine, but nothing measured points at the host (steal: " + a.Evidence("steal") +
             (traced ? "; timers fired late for " + Percent(a.timerLateShare) + " of it"
                     : "; --tracer, as root, shows whether its timers fire late") +
             "): the guest's own kernel takes this time on its way to the thread; a kernel built with "
             "PREEMPT_RT (this one: " + a.Evidence("preemption") +
             "), or an isolated CPU (isolcpus=, nohz_full=) shortens it.";
    case AdviceKind::WakeUpPathBareMetal:
      return path + ": a kernel built with PREEMPT_RT (this one: " + a.Evidence("preemption") +
             "), or an isolated CPU (isolcpus=, nohz_full=) shortens it; nothing in this process does.";
    // WakeUpPathUnknown lands here, the one kind sent by AdviceText that has no case above. A new
    // wake-up kind without its own case would get this wording too.
    default:
      return path + ": counters that a user may read cannot split it further; a CPU that nothing else uses "
                    "is what remains to try.";
  }
}

}  // namespace

std::string AdviceText(const Advice& a) {
  switch (a.kind) {
    case AdviceKind::NothingLate: return "no sample woke late: there is nothing to explain.";
    case AdviceKind::RunQueueWaitRealTime:
    case AdviceKind::RunQueueWaitTopPriority:
    case AdviceKind::RunQueueWaitDeadline:
    case AdviceKind::RunQueueWaitAtNice20:
    case AdviceKind::RunQueueWaitPriority: return RunQueueWaitText(a);
    case AdviceKind::TimerSlackTraced:
      // The remedy is spelled out here and not taken from kSlackRemedy, so a change to its words
      // has to be made in both places to keep them alike.
      return "timer slack used " + Percent(a.share) +
             " of the overshoot (the kernel's tracer): the hires mode, or prctl(PR_SET_TIMERSLACK, 1) on your "
             "own thread, takes it away, with no privilege; a real-time policy has none either.";
    case AdviceKind::TimerSlackInFull:
      return "timer slack is " + Percent(a.share) + " of the overshoot: the timers of all " +
             a.Evidence("slack_samples") + " samples" + kSlackWhy + kSlackRemedy;
    case AdviceKind::TimerSlackPartly:
      // Two shares, because only some samples settle the matter: those whose slack ran out in full
      // give the lower one, while the rest may have used anything up to their slack, which gives
      // the upper.
      return "timer slack is at least " + Percent(a.shareAtLeast) + " and at most " + Percent(a.share) +
             " of the overshoot: the timers of " + a.Evidence("slack_in_full_samples") + " of " +
             a.Evidence("slack_samples") + " samples" + kSlackWhy +
             "; how much the others used, only the kernel's tracer shows" + kSlackRemedy;
    case AdviceKind::TimerSlackUpTo:
      return "timer slack may be up to " + Percent(a.share) +
             " of the overshoot (the most the kernel may add; how much it used, only its tracer shows)" + kSlackRemedy;
    case AdviceKind::IdleExit: {
      std::string state;
      // The state's name decides for both: without it the latency is left out too, and the
      // sentence reads on with no parenthesis.
      if (!a.Evidence("deepest_idle_state").empty()) {
        state = " (among the latest: " + a.Evidence("deepest_idle_state") + ", " + a.Evidence("exit_latency_us") +
                " us to leave)";
      }
      // The kernel keeps the latency request only while the file stays open, so the text speaks of
      // a process that holds it: writing 0 and closing the file again would leave no effect.
      return "leaving idle states is " + Percent(a.share) + " of the overshoot" + state +
             ": a process that holds /dev/cpu_dma_latency open with 0 written to it (root) keeps the CPUs out "
             "of deep states while it runs, at the cost of power; so does a lower limit on the kernel command "
             "line (intel_idle.max_cstate=, processor.max_cstate=).";
    }
    case AdviceKind::TickRounding:
      // In the hires mode the tick is already the finest the system offers.
      return "rounding to the timer's tick is " + Percent(a.share) + " of the overshoot: " +
             (a.Evidence("mode") == "hires"
                  ? std::string("the timer already runs at its finest period in this mode; ")
                  : std::string("the hires mode (timeBeginPeriod with the finest period) shortens the tick, ")) +
             "a high-resolution waitable timer (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, --method "
             "high-res-timer) does not wait for it.";
    case AdviceKind::WakeUpPathHost:
    case AdviceKind::WakeUpPathIdleVcpu:
    case AdviceKind::WakeUpPathGuest:
    case AdviceKind::WakeUpPathBareMetal:
    case AdviceKind::WakeUpPathUnknown: return WakeUpPathText(a);
    case AdviceKind::HiddenWindow:
      return "no window of this program was visible during " + a.Evidence("hidden_samples") + " of the " +
             a.Evidence("samples_seen") + " latest samples: Windows 11 may then ignore its timer request (" +
             a.Evidence("power_throttling") + ").";
    case AdviceKind::NoCause: break;
  }
  // The share here is not one cause's part but the floor that none of them reached: at 0.1 the
  // sentence says that no cause carries a tenth or more. NoCause breaks out of the switch to get
  // here, and so would a kind that has no case.
  return "no cause carries " + Percent(a.share) +
         " of the overshoot or more: nothing these counters measured points to a change.";
}

}  // namespace report
