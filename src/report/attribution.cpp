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

bool SlackApplies(const std::string& method, int sleepMs) {
  if (sleepMs <= 0) return false;
  static const char* const kTimed[] = {"", "sleep", "absolute", "timerfd", "poll", "select", "condvar"};
  return std::find(std::begin(kTimed), std::end(kTimed), method) != std::end(kTimed);
}

bool TickApplies(const std::string& method, int sleepMs) {
  return sleepMs > 0 && (method.empty() || method == "sleep" || method == "waitable-timer");
}

Attribution Attribute(const platform::SampleEvidence& e, int sleepMs, const std::string& method, double overshootUs) {
  Attribution a;
  a.overshootUs = overshootUs;
  a.measured[static_cast<std::size_t>(Cause::RunQueueWait)] = e.runQueueWaitNs >= 0;
  a.measured[static_cast<std::size_t>(Cause::TimerSlack)] = e.timerSlackNs >= 0;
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
  take(Cause::RunQueueWait, static_cast<double>(e.runQueueWaitNs) / 1000.0);
  take(Cause::TimerSlack, SlackApplies(method, sleepMs) ? static_cast<double>(e.timerSlackNs) / 1000.0 : 0.0);
  take(Cause::IdleExit, static_cast<double>(e.idleExitLatencyUs));
  const std::uint32_t resolution = std::max(e.resolutionBefore, e.resolutionAfter);
  take(Cause::TickRounding, TickApplies(method, sleepMs) ? resolution / 10.0 : 0.0);
  a.us[static_cast<std::size_t>(Cause::WakeUpPath)] = left;
  return a;
}

}  // namespace report
