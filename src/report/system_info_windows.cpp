/*
 * Gives the Windows answers to the same questions; only the version is looked up, the others are
 * fixed or formatted from the argument.
 */
#include "report/system_info.h"

#include <windows.h>

#include "platform/windows_version.h"

namespace report {

std::string KernelRelease() {
  const OSVERSIONINFOW info = platform::RealWindowsVersion();
  // A major version of 0 stands for a version that could not be read.
  if (info.dwMajorVersion == 0) return "unknown";
  return WindowsName(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::string ClockSource() { return "QueryPerformanceCounter"; }

// Windows has no timer slack.
std::int64_t CallingThreadTimerSlackNs() { return -1; }

// Windows has no scheduling policies.
std::string SchedulingPolicyName(int policy) { return policy < 0 ? "unknown" : "policy " + std::to_string(policy); }

bool TimerHasPeriods() { return true; }

}  // namespace report
