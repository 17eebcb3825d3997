#include "report/system_info.h"

#include <windows.h>

namespace report {

std::string KernelRelease() {
  // GetVersionEx answers what the program's manifest allows; ntdll tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<RtlGetVersionFn>(
                                          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return "unknown";
  return WindowsName(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::string ClockSource() { return "QueryPerformanceCounter"; }

// Windows has no timer slack.
std::int64_t CallingThreadTimerSlackNs() { return -1; }

// Windows has no scheduling policies.
std::string SchedulingPolicyName(int policy) { return policy < 0 ? "unknown" : "policy " + std::to_string(policy); }

bool TimerHasPeriods() { return true; }

}  // namespace report
