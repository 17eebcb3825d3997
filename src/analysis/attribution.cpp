#include "analysis/attribution.h"

#include <algorithm>
#include <cmath>

namespace report {

const char* CauseName(Cause cause) {
  switch (cause) {
    case Cause::RunQueueWait: return "run-queue wait";
    case Cause::TimerSlack: return "timer slack";
    case Cause::IdleExit: return "idle exit";
    case Cause::TickRounding: return "tick rounding";
    case Cause::WakeUpPath: break;
  }
  return "wake-up path";
}

const char* CauseKey(Cause cause) {
  switch (cause) {
    case Cause::RunQueueWait: return "run_queue_wait";
    case Cause::TimerSlack: return "timer_slack";
    case Cause::IdleExit: return "idle_exit";
    case Cause::TickRounding: return "tick_rounding";
    case Cause::WakeUpPath: break;
  }
  return "wake_up_path";
}

std::int64_t SlackBoundNs(const platform::SampleEvidence& e, const std::string& method, std::int64_t requestedNs) {
  if (e.timerSlackNs < 0) return -1;  // not read, or a system without slack
  if (requestedNs <= 0) return 0;     // a yield: no timer at all
  static const char* const kThreadSlack[] = {"", "sleep", "absolute", "condvar"};
  const bool threadSlack = std::find(std::begin(kThreadSlack), std::end(kThreadSlack), method) != std::end(kThreadSlack);
  const bool selectSlack = method == "poll" || method == "select";
  // timerfd arms its timer with no slack; a spin and the hybrid end without one.
  if (!threadSlack && !selectSlack) return 0;
  // SCHED_FIFO (1), SCHED_RR (2), SCHED_DEADLINE (6): the kernel gives these no slack.
  if (e.schedPolicy == 1 || e.schedPolicy == 2 || e.schedPolicy == 6) return 0;
  if (threadSlack) return e.timerSlackNs;
  // poll and select: a thousandth of the timeout (a two-hundredth for a thread with a
  // positive nice value), at most 100 ms, and never less than the thread's own slack.
  constexpr std::int64_t kMostNs = 100'000'000;
  const std::int64_t share = std::min(requestedNs / (e.niceValue > 0 && e.niceValue <= 19 ? 200 : 1000), kMostNs);
  return std::max(share, e.timerSlackNs);
}

namespace {

// a / b rounded down, b > 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

bool SlackUsedInFull(const platform::SampleEvidence& e, std::int64_t requestedNs, std::int64_t slackNs,
                     double overshootUs) {
  if (slackNs <= 0 || requestedNs <= 0 || e.tickPeriodNs <= 0 || e.tickPhaseNs < 0 || e.timerInterrupts < 1) return false;
  if (e.cpuBefore < 0 || e.cpuAfter != e.cpuBefore) return false;
  // A wake-up sooner than the slack's end did not come from the end of it.
  if (!(overshootUs * 1000.0 >= static_cast<double>(slackNs))) return false;
  const std::int64_t period = e.tickPeriodNs;
  // Times from the tick that last fell due before the sample began; the timer is armed with
  // the time asked for as the slack's beginning.
  const std::int64_t from = e.tickPhaseNs + requestedNs - kTickRunsLateNs;
  const std::int64_t to = e.tickPhaseNs + requestedNs + slackNs + kSlackEndMarginNs;
  if (FloorDiv(to, period) * period >= from) return false;  // a tick fell due within the window
  const auto durationNs = static_cast<std::int64_t>(static_cast<double>(requestedNs) + overshootUs * 1000.0);
  const std::int64_t ticks = FloorDiv(e.tickPhaseNs + durationNs, period);  // due within the sample
  const std::int64_t others = std::max<std::int64_t>(0, e.timerInterrupts - 1 - ticks);
  return others * (to - from) * 20 < durationNs;
}

bool TickApplies(const std::string& method, std::int64_t requestedNs) {
  return requestedNs > 0 && (method.empty() || method == "sleep" || method == "waitable-timer");
}

Attribution Attribute(const platform::SampleEvidence& e, std::int64_t requestedNs, const std::string& method,
                      double overshootUs) {
  Attribution a;
  a.overshootUs = overshootUs;
  const std::int64_t slackNs = SlackBoundNs(e, method, requestedNs);
  a.measured[static_cast<std::size_t>(Cause::RunQueueWait)] = e.runQueueWaitNs >= 0;
  a.measured[static_cast<std::size_t>(Cause::TimerSlack)] = slackNs >= 0;
  a.measured[static_cast<std::size_t>(Cause::IdleExit)] = e.idleExitLatencyUs >= 0;
  a.measured[static_cast<std::size_t>(Cause::TickRounding)] = e.resolutionBefore != 0 || e.resolutionAfter != 0;
  a.measured[static_cast<std::size_t>(Cause::WakeUpPath)] = true;
  // A wait that ended early (Windows' Sleep may) or was not timed has nothing to explain.
  double left = std::isfinite(overshootUs) ? std::max(0.0, overshootUs) : 0.0;
  auto take = [&](Cause cause, double atMost) {
    if (!a.Measured(cause)) return;
    const double part = std::min(left, std::max(0.0, atMost));
    a.us[static_cast<std::size_t>(cause)] = part;
    left -= part;
  };
  // Only what certainly lies within the sample: a preemption just before its first
  // counter reading is counted by the kernel too, and is no part of this wait.
  const std::int64_t runQueueNs = e.runQueueWaitNs - std::max<std::int64_t>(e.outsideNs, 0);
  take(Cause::RunQueueWait, static_cast<double>(runQueueNs) / 1000.0);
  a.upperUs[static_cast<std::size_t>(Cause::RunQueueWait)] =
      std::min(std::isfinite(overshootUs) ? std::max(0.0, overshootUs) : 0.0,
               std::max(0.0, static_cast<double>(e.runQueueWaitNs) / 1000.0));
  a.slackInFull = a.Measured(Cause::TimerSlack) && left * 1000.0 >= static_cast<double>(slackNs) &&
                  SlackUsedInFull(e, requestedNs, slackNs, overshootUs);
  take(Cause::TimerSlack, static_cast<double>(slackNs) / 1000.0);
  take(Cause::IdleExit, static_cast<double>(e.idleExitLatencyUs));
  const std::uint32_t resolution = std::max(e.resolutionBefore, e.resolutionAfter);
  take(Cause::TickRounding, TickApplies(method, requestedNs) ? resolution / 10.0 : 0.0);
  a.us[static_cast<std::size_t>(Cause::WakeUpPath)] = left;
  // Where the kernel counts run-queue waits, a wait it left uncounted is told apart only by
  // no other task having been there to wait behind: none was running or runnable anywhere
  // just after the sample (a task the wake-up preempted still is), or the others ran on the
  // CPU for so little of the sample that one of them was running when the thread woke
  // less than once in 20 samples, were their turns spread evenly over it.
  const double sampleNs = static_cast<double>(requestedNs) + (std::isfinite(overshootUs) ? overshootUs * 1000.0 : 0.0);
  const bool fewRan = e.othersRanNs >= 0 && static_cast<double>(e.othersRanNs) * 20.0 < sampleNs;
  a.pathMayWait = e.runQueueWaitNs >= 0 && e.othersRunnable != 0 && !fewRan;
  return a;
}

bool LargestCause(const Attribution& a, Cause* largest) {
  if (!(a.overshootUs > 0)) return false;
  // Each cause's least and greatest possible part. The run-queue wait lies between what
  // certainly fell within the sample and what the kernel counted; the bounds lie between
  // 0 and what they took (slack used in full is what it took); the wake-up path is the
  // overshoot less the others' actual parts.
  std::array<double, kCauseCount> least{}, most{};
  double othersMost = 0, othersLeast = 0;
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    if (c == Cause::WakeUpPath || !a.Measured(c)) continue;
    least[k] = c == Cause::RunQueueWait || !a.Bound(c) ? a.us[k] : 0.0;
    most[k] = c == Cause::RunQueueWait ? std::max(a.us[k], a.upperUs[k]) : a.us[k];
    othersMost += most[k];
    othersLeast += least[k];
  }
  const auto w = static_cast<std::size_t>(Cause::WakeUpPath);
  least[w] = std::max(0.0, a.overshootUs - othersMost);
  most[w] = std::max(0.0, a.overshootUs - othersLeast);
  if (a.pathMayWait) {
    // All of the path may be a wait the kernel did not count, and none of it may be path.
    const auto r = static_cast<std::size_t>(Cause::RunQueueWait);
    if (a.Measured(Cause::RunQueueWait)) most[r] = std::min(std::max(0.0, a.overshootUs), most[r] + most[w]);
    least[w] = 0;
  }
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    if (c != Cause::WakeUpPath && !a.Measured(c)) continue;
    bool above = least[k] > 0;
    for (const Cause other : kCauses) {
      const auto o = static_cast<std::size_t>(other);
      if (other != c && (other == Cause::WakeUpPath || a.Measured(other)) && most[o] >= least[k]) above = false;
    }
    if (above) {
      *largest = c;
      return true;
    }
  }
  return false;
}

}  // namespace report
