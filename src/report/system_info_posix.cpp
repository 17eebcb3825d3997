/*
 * Asks Linux about its kernel, clock source and the calling thread's timer slack, reading afresh
 * on each call, and puts scheduling policy numbers into words. A failed read comes back as
 * "unknown" or -1, not as an error.
 */
#include "report/system_info.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <fstream>

namespace report {

std::string KernelRelease() {
  utsname name{};
  return uname(&name) == 0 ? std::string(name.release) : "unknown";
}

std::string ClockSource() {
  std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  // Extraction stops at white space, so the file's trailing newline is dropped; a file that did
  // not open fails here too.
  return (in >> source) ? source : "unknown";
}

std::int64_t CallingThreadTimerSlackNs() {
  // This prctl option returns the slack in nanoseconds as its result, so a negative value can only
  // mean failure.
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack < 0 ? -1 : slack;
}

std::string SchedulingPolicyName(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    default: return policy < 0 ? "unknown" : "policy " + std::to_string(policy);
  }
}

// Linux timers are not tick based: the period range is only the platform layer's bounds.
bool TimerHasPeriods() { return false; }

}  // namespace report
