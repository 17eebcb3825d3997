// A sample split exactly, from the kernel's own record of the waiting thread: the events
// of its timer and of its way back onto a CPU, as tracefs prints them. Pure functions over
// that text; recording it is the platform's (platform/kernel_tracer.h).
//
// From the sample's first counter reading B, with R = B + the wait asked for:
//   way in                R to the timer's soft expiry: the call's way into the kernel;
//   slack used            soft expiry to the timer's firing, at most to its hard expiry;
//   timer late            hard expiry to the firing: interrupt latency, a host's delay;
//   interrupt to wake-up  the handler to the thread's wake-up;
//   wake-up to switch-in  runnable until the CPU took it: behind the task that ran then,
//                         or a CPU's way out of idle when that task was the idle task;
//   switch-in to return   on the CPU until the second counter reading, a preemption
//                         there included.
// Consecutive instants, each at least the one before, so the parts are never below 0 and
// always add up to the overshoot. Timestamps are printed in whole microseconds, the
// timer's own times in nanoseconds: a part is exact to within a microsecond.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace report {

struct TraceEvent {
  enum class Kind { Switch, Waking, TimerStart, TimerExpire };
  Kind kind = Kind::Switch;
  std::int64_t tsNs = 0;
  int cpu = -1;
  // sched_switch
  int prevPid = -1, prevPrio = 0, nextPid = -1;
  bool prevRunnable = false;  // switched out while still runnable: preempted
  std::string prevComm;       // made safe for any output
  // sched_waking
  int pid = -1;
  // hrtimer_start and hrtimer_expire_entry
  std::string timer;
  bool wakesThread = false;  // a timer that wakes a waiting thread when it fires
  std::int64_t softNs = 0, hardNs = 0, nowNs = 0;
};

// The events of a tracefs "trace" text, in its order; lines of other kinds, comments and
// lines that do not parse (a task name with a line break splits its line) are skipped.
std::vector<TraceEvent> ParseTrace(const std::string& text);

enum class TracePart { WayIn, SlackUsed, TimerLate, InterruptToWakeUp, WakeUpToSwitchIn, SwitchInToReturn };
inline constexpr int kTracePartCount = 6;
// "way in", "slack used", ...; and as a field name: "way_in", ...
const char* TracePartName(TracePart part);
const char* TracePartKey(TracePart part);

struct TracedSplit {
  bool found = false;  // the sample's timer, its firing, the wake-up and the switch-in were all seen
  std::array<double, kTracePartCount> us{};
  // Of wake-up to switch-in and switch-in to return, the time spent runnable behind another
  // task (not the idle task): what the counters call run-queue wait.
  double runQueueUs = 0;
  // The task that the CPU ran in the longest such wait.
  std::string holder;
  int holderPid = -1, holderPrio = -1;
  double Part(TracePart p) const { return us[static_cast<std::size_t>(p)]; }
};

// The split of one sample by thread tid; beginNs and endNs are its two counter readings on
// the monotonic clock. Not found where a wait ends without a timer of its own (a spin) or
// an event is missing (a full buffer).
TracedSplit SplitSample(const std::vector<TraceEvent>& events, int tid, std::int64_t beginNs, std::int64_t endNs,
                        std::int64_t requestedNs);

// The trace's largest part in the counters' terms: "run_queue_wait", "timer_slack" or
// "wake_up_path" (everything else).
const char* TracedLargestKey(const TracedSplit& split, double overshootUs);

}  // namespace report
