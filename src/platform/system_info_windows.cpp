/*
 * Reports facts about the Windows system the program runs on: its release, its clock, and the
 * settings that bear on timers. ReadSettings gathers the Windows version, the timer resolution,
 * the power plan and the process's power throttling into one list, where an entry carries either a
 * value or the reason it could not be read. System functions that may be absent are looked up at
 * run time, so a missing one becomes such a reason. Questions that have no counterpart on Windows
 * get fixed answers. The code here keeps no state between calls.
 */
#include "platform/system_info.h"

#include "platform/safe_text.h"

#include "platform/timer_resolution_windows.h"

#include <windows.h>

#include "platform/windows_version.h"

#include <cstdio>

namespace platform {

std::string KernelRelease() {
  const OSVERSIONINFOW info = platform::RealWindowsVersion();
  // A major version of 0 marks a version that could not be read. ReadSettings compares against
  // this exact text, so the two must change together.
  if (info.dwMajorVersion == 0) return "unknown";
  return WindowsName(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::string ClockSource() { return "QueryPerformanceCounter"; }

// Windows has no timer slack.
std::int64_t CallingThreadTimerSlackNs() { return -1; }

// Windows has no scheduling policies.
std::string SchedulingPolicyName(int policy) { return policy < 0 ? "unknown" : "policy " + std::to_string(policy); }

bool TimerHasPeriods() { return true; }

// Windows keeps no steal time that a guest can read.
CpuTimes ReadCpuTimes() { return {}; }

namespace {

// Asks powrprof for the active scheme's GUID, turns it into text and matches that text against the
// known plans. Each way out after the load frees the library again.
Setting PowerPlan() {
  // powrprof is loaded only here, and only if present: the programs import system DLLs only.
  using GetActiveFn = DWORD(WINAPI*)(HKEY, GUID**);
  HMODULE powrprof = LoadLibraryW(L"powrprof.dll");
  if (powrprof == nullptr) return {"power_plan", "", "powrprof.dll: error " + std::to_string(GetLastError())};
  const auto get = reinterpret_cast<GetActiveFn>(reinterpret_cast<void*>(GetProcAddress(powrprof, "PowerGetActiveScheme")));
  GUID* scheme = nullptr;
  // A missing function is given an error code of its own, so that it leaves through the same
  // branch as a failed call.
  const DWORD status = get == nullptr ? ERROR_PROC_NOT_FOUND : get(nullptr, &scheme);
  if (status != ERROR_SUCCESS || scheme == nullptr) {
    FreeLibrary(powrprof);
    return {"power_plan", "", "PowerGetActiveScheme: error " + std::to_string(status)};
  }
  // The text is 36 characters (8, 4, 4, 4 and 12 digits with four hyphens), 37 with the closing
  // zero, so it fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(scheme->Data1), scheme->Data2, scheme->Data3, scheme->Data4[0],
                scheme->Data4[1], scheme->Data4[2], scheme->Data4[3], scheme->Data4[4], scheme->Data4[5],
                scheme->Data4[6], scheme->Data4[7]);
  // PowerGetActiveScheme allocates the GUID and leaves it to the caller to free with LocalFree.
  // The text above must be complete before this point.
  LocalFree(scheme);
  FreeLibrary(powrprof);
  const std::string guid = text;
  // The comparison is by exact text: %x writes lower-case digits, so a GUID added here must be in
  // lower case too.
  const char* name = guid == "381b4222-f694-41f0-9685-ff5bb260df2e"   ? "Balanced"
                     : guid == "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c" ? "High performance"
                     : guid == "a1841308-3541-4fab-bc81-f71556f20b4a" ? "Power saver"
                     : guid == "e9a42b02-d5df-448d-aa00-03f14749eb61" ? "Ultimate performance"
                                                                      : "a custom plan";
  return {"power_plan", std::string(name) + " (" + guid + ")", ""};
}

Setting PowerThrottling() {
  using GetProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  // GetModuleHandleW takes no reference on the module, so there is no FreeLibrary to match it.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto get = kernel32 == nullptr ? nullptr
                                       : reinterpret_cast<GetProcessInformationFn>(
                                             reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcessInformation")));
  if (get == nullptr) return {"power_throttling", "", "GetProcessInformation: not on this system"};
  PROCESS_POWER_THROTTLING_STATE state{};
  // The call reads the version from the structure it is given, so it must be set beforehand.
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  if (!get(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) {
    return {"power_throttling", "", "GetProcessInformation(ProcessPowerThrottling): error " + std::to_string(GetLastError())};
  }
  // ControlMask says which behaviours the process has taken charge of, StateMask whether each is
  // on. Only a controlled bit that is off counts as a promise: with both masks 0 the system
  // decides, and the text reads "timer requests may be dropped when hidden, execution speed left
  // to the system".
  const bool timerKept = (state.ControlMask & PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION) != 0 &&
                         (state.StateMask & PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION) == 0;
  const bool fullSpeed = (state.ControlMask & PROCESS_POWER_THROTTLING_EXECUTION_SPEED) != 0 &&
                         (state.StateMask & PROCESS_POWER_THROTTLING_EXECUTION_SPEED) == 0;
  std::string value = timerKept ? "timer requests kept when hidden" : "timer requests may be dropped when hidden";
  value += fullSpeed ? ", full execution speed" : ", execution speed left to the system";
  return {"power_throttling", value, ""};
}

}  // namespace

// The entries come in a fixed order, and one that cannot be read stays in the list with an empty
// value and its reason. The CPU times are not used on Windows.
std::vector<Setting> ReadSettings(const CpuTimes&) {
  std::vector<Setting> settings;
  const std::string version = KernelRelease();
  settings.push_back(version == "unknown" ? Setting{"windows_version", "", "RtlGetVersion: not available"}
                                          : Setting{"windows_version", version, ""});
  const platform::TimerResolution resolution = platform::ReadTimerResolution();
  if (resolution.known()) {
    settings.push_back({"timer_resolution", TimerResolutionText(resolution.current) + " (finest " +
                                                TimerResolutionText(resolution.finest) + ", coarsest " +
                                                TimerResolutionText(resolution.coarsest) + ")",
                        ""});
  } else {
    settings.push_back({"timer_resolution", "", "NtQueryTimerResolution: not available"});
  }
  settings.push_back(PowerPlan());
  settings.push_back(PowerThrottling());
  // The registry's texts may hold control characters: every output gets them as safe text.
  for (Setting& s : settings) {
    s.value = platform::SafeText(s.value);
    s.unreadable = platform::SafeText(s.unreadable);
  }
  return settings;
}

}  // namespace platform
