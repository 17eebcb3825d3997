// Why a sample was late: its overshoot split into the parts that the probe's counters can
// vouch for. Pure functions over one sample's evidence; rendering is kept apart.
//
// The model, in the order the parts are taken:
//   run-queue wait  measured: the time the thread was runnable but not running;
//   timer slack     at most the slack in force, for a wait that ends by a timer;
//   idle exit       at most the declared exit latency of the deepest idle state the CPU
//                   entered during the sample;
//   tick rounding   at most one period of the timer resolution in force (Windows), for a
//                   wait that ends by a tick-based timer;
//   wake-up path    the rest: the timer interrupt, a hypervisor, the kernel's path to
//                   the thread; counters that a user may read cannot split it further.
// Each part takes at most what the parts before it left, so the parts never add up to
// more than the overshoot. A source the system lacks gives its part as not measured, and
// what it would have explained stays in the wake-up path. What the model cannot see: a
// cause without a counter (cache misses, frequency changes, SMI), and which of two
// overlapping causes came first.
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
  // False where the source was absent: the part is unknown, not 0.
  std::array<bool, kCauseCount> measured{};
  double Part(Cause cause) const { return us[static_cast<std::size_t>(cause)]; }
  bool Measured(Cause cause) const { return measured[static_cast<std::size_t>(cause)]; }
};

// Whether a wait of this method ends with a timer that the thread's slack delays: the
// plain sleep ("") and the methods that block until a timeout; not a spin, nor a yield (0 ms).
bool SlackApplies(const std::string& method, int sleepMs);
// Whether the wait ends on the system timer's tick: Windows' Sleep and its waitable timer.
bool TickApplies(const std::string& method, int sleepMs);

Attribution Attribute(const platform::SampleEvidence& evidence, int sleepMs, const std::string& method,
                      double overshootUs);

}  // namespace report
