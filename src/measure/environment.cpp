/*
 * Collects the platform's readings into one Environment, leaving the remaining fields at their
 * defaults; EnsureTimerCaps must come before the copy of the process-wide TimeCaps, which may
 * still be unfilled.
 */
#include "measure/environment.h"

#include "measure/sleep_run.h"

namespace measure {

const char* ModeName(bool hiRes) { return hiRes ? "hires" : "default"; }

Environment ReadEnvironment() {
  Environment env;
  env.kernel = platform::KernelRelease();
  env.clockSource = platform::ClockSource();
  platform::QueryPerformanceFrequency(&env.counterFrequency);
  EnsureTimerCaps();
  env.timeCaps = TimeCaps;
  env.defaultTimerSlackNs = platform::CallingThreadTimerSlackNs();
  env.cpuTimeSource = platform::ThreadCpuTimeSource();
  return env;
}

}  // namespace measure
