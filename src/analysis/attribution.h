// Why a sample was late: its overshoot split into the parts that the probe's counters can
// vouch for. Pure functions over one sample's evidence; rendering is kept apart.
//
// The model, in the order the parts are taken:
//   run-queue wait  measured: the time the thread was runnable but not running, less the
//                   most of it that can lie outside the sample (the probe's window);
//   timer slack     at most the slack the kernel allows this way to wait: the thread's
//                   slack for a sleep, an absolute sleep or a condition variable, none for
//                   a timerfd, the larger of the thread's and a share of the timeout for
//                   poll and select, none at all for a real-time thread; all of it where
//                   nothing could have fired the timer sooner (SlackUsedInFull);
//   idle exit       at most the declared exit latency of the deepest idle state the CPU
//                   entered during the sample;
//   tick rounding   at most one period of the timer resolution in force (Windows), for a
//                   wait that ends by a tick-based timer;
//   wake-up path    the rest: the timer interrupt, a hypervisor, the kernel's path to
//                   the thread, and a wait for the CPU that the kernel does not count
//                   (a wake-up that preempts the running task); counters that a user may
//                   read cannot split it further.
// Each part takes at most what the parts before it left, so the parts never add up to
// more than the overshoot. The parts after the run-queue wait are bounds, not amounts: the
// kernel may fire a timer anywhere within its slack. A source the system lacks gives its
// part as not measured, and what it would have explained stays in the wake-up path. What
// the model cannot see: a cause without a counter (cache misses, frequency changes, SMI),
// and which of two overlapping causes came first.
#pragma once

#include <array>
#include <string>

#include "platform/probe.h"

namespace report {

enum class Cause { RunQueueWait, TimerSlack, IdleExit, TickRounding, WakeUpPath };
inline constexpr int kCauseCount = 5;
inline constexpr Cause kCauses[kCauseCount] = {Cause::RunQueueWait, Cause::TimerSlack, Cause::IdleExit,
                                               Cause::TickRounding, Cause::WakeUpPath};

// "run-queue wait", "timer slack", "idle exit", "tick rounding", "wake-up path".
const char* CauseName(Cause cause);
// The same as a field name: "run_queue_wait", ...
const char* CauseKey(Cause cause);

struct Attribution {
  double overshootUs = 0;  // measured minus requested; a part is never below 0
  std::array<double, kCauseCount> us{};
  // The run-queue wait's greatest possible part: what the kernel counted, the window
  // around the sample included (us holds only what certainly fell within it).
  std::array<double, kCauseCount> upperUs{};
  // False where the source was absent: the part is unknown, not 0.
  std::array<bool, kCauseCount> measured{};
  // The timer certainly fired at the end of its slack (SlackUsedInFull): the slack's part
  // is an amount, not a bound.
  bool slackInFull = false;
  // Another task may have been on the CPU when the thread woke: the wake-up path may then be
  // a wait behind it that the kernel did not count (a wake-up that preempts), which belongs
  // to the run-queue wait. False where no task was running or runnable beside the thread
  // just after the sample, or the others ran on its CPU for under a twentieth of it.
  bool pathMayWait = false;
  double Part(Cause cause) const { return us[static_cast<std::size_t>(cause)]; }
  bool Measured(Cause cause) const { return measured[static_cast<std::size_t>(cause)]; }
  // Whether the part is a bound (the most it can be), not a measured amount.
  bool Bound(Cause cause) const;
};

// The most slack the kernel may add to this sample's wait, in ns: 0 for a wait that ends
// without a timer (a spin, the hybrid, a yield of 0 ms) and for a real-time thread; -1
// where the thread's slack was not read. requestedNs is the wait asked for.
std::int64_t SlackBoundNs(const platform::SampleEvidence& evidence, const std::string& method,
                          std::int64_t requestedNs);
// Whether the thread's timer certainly fired at the end of its slack (slackNs, its bound).
// The kernel fires a timer before the end of its slack only from another timer's interrupt
// on the same CPU, which runs every timer whose slack has begun. So it fired at the end when
// the sample stayed on one CPU, no tick of that CPU fell due from 100 us before the slack
// began (a tick's interrupt may run that late) to just after it ended, and the CPU's timer
// interrupts beyond its ticks and the thread's own one were too few to have fallen in that
// window by chance once in 20 samples, were they spread evenly over the sample.
bool SlackUsedInFull(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t slackNs,
                     double overshootUs);
// How early a tick may fall due and still fire a timer before its slack ends, and how far
// after its end: the tick's interrupt runs late, the end is read to 100 ns.
inline constexpr std::int64_t kTickRunsLateNs = 100'000;
inline constexpr std::int64_t kSlackEndMarginNs = 2'000;

// Whether the wait ends on the system timer's tick: Windows' Sleep and its waitable timer.
bool TickApplies(const std::string& method, std::int64_t requestedNs);

Attribution Attribute(const platform::SampleEvidence& evidence, std::int64_t requestedNs, const std::string& method,
                      double overshootUs);

// Whether the cause's part is taken as a bound (the most it can be), not a measured
// amount, where nothing more is known of it (Attribution::Bound says for one sample).
inline bool IsBound(Cause cause) {
  return cause == Cause::TimerSlack || cause == Cause::IdleExit || cause == Cause::TickRounding;
}

inline bool Attribution::Bound(Cause cause) const {
  return IsBound(cause) && !(cause == Cause::TimerSlack && slackInFull);
}

// The cause that is certainly the largest part of the overshoot, if the measurement
// shows one: a part taken as a bound may be anything from 0 to that bound, and the
// wake-up path is what the others leave, so a cause is named only when its least
// possible share exceeds every other's greatest. False where it cannot be decided.
bool LargestCause(const Attribution& attribution, Cause* largest);

}  // namespace report
