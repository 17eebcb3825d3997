#include "report/attribution.h"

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
  take(Cause::TimerSlack, static_cast<double>(slackNs) / 1000.0);
  take(Cause::IdleExit, static_cast<double>(e.idleExitLatencyUs));
  const std::uint32_t resolution = std::max(e.resolutionBefore, e.resolutionAfter);
  take(Cause::TickRounding, TickApplies(method, requestedNs) ? resolution / 10.0 : 0.0);
  a.us[static_cast<std::size_t>(Cause::WakeUpPath)] = left;
  return a;
}

bool LargestCause(const Attribution& a, Cause* largest) {
  if (!(a.overshootUs > 0)) return false;
  // Each cause's least and greatest possible part. The run-queue wait lies between what
  // certainly fell within the sample and what the kernel counted; the bounds lie between
  // 0 and what they took; the wake-up path is the overshoot less the others' actual parts.
  std::array<double, kCauseCount> least{}, most{};
  double othersMost = 0, othersLeast = 0;
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    if (c == Cause::WakeUpPath || !a.Measured(c)) continue;
    least[k] = c == Cause::RunQueueWait ? a.us[k] : 0.0;
    most[k] = c == Cause::RunQueueWait ? std::max(a.us[k], a.upperUs[k]) : a.us[k];
    othersMost += most[k];
    othersLeast += least[k];
  }
  const auto w = static_cast<std::size_t>(Cause::WakeUpPath);
  least[w] = std::max(0.0, a.overshootUs - othersMost);
  most[w] = std::max(0.0, a.overshootUs - othersLeast);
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
