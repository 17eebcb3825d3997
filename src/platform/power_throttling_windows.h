// Windows: the process's power-throttling controls, set in one call, with what of them held.
#pragma once

// The platform's names first: windows.h makes macros of some of them.
#include "platform/platform.h"

#include <windows.h>

#include <memory>
#include <string>

namespace platform {

class TTuning;

// The two calls the controls go through, so that a test can stand in for a system that
// refuses some of them; nullptr where the system has no such call.
using ProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
struct PowerThrottlingCalls {
  ProcessInformationFn set = nullptr;  // SetProcessInformation
  ProcessInformationFn get = nullptr;  // GetProcessInformation
};
// kernel32's, looked up at run time (Windows 8 on).
PowerThrottlingCalls SystemPowerThrottlingCalls();

// What a request for the controls got: each part, controlled and off, held or not (as the
// system reads it back where it can, otherwise as the call answered), and the error of the
// call that refused a part, read at once.
struct PowerThrottlingResult {
  bool available = true;          // the system has SetProcessInformation
  bool executionSpeed = false;    // full speed, wherever the process's windows are
  bool timerResolution = false;   // timer requests hold while the process's windows are hidden
  DWORD error = 0;                // of the refused call; 0: none was refused
  bool Whole() const { return executionSpeed && timerResolution; }
};

// With control true, execution speed and the timer resolution are both controlled and off;
// a system that knows only execution speed (Windows 10, before the timer's flag came with
// Windows 11) refuses the pair, and is then given execution speed alone. With control
// false, both are handed back to the system.
PowerThrottlingResult ControlPowerThrottling(bool control, const PowerThrottlingCalls& calls);
PowerThrottlingResult ControlPowerThrottling(bool control);

// The controls as the system reads them back, to be put back as they were; false where
// they cannot be read.
bool ReadPowerThrottling(const PowerThrottlingCalls& calls, PROCESS_POWER_THROTTLING_STATE* state);
bool WritePowerThrottling(const PowerThrottlingCalls& calls, const PROCESS_POWER_THROTTLING_STATE& state);

// "power throttling control 0x5 state 0x0", or "power throttling unknown" where the
// system cannot read it back.
std::string PowerThrottlingStateText(const PowerThrottlingCalls& calls);

// tune's settings of this system, with the power-throttling controls through these calls.
std::unique_ptr<TTuning> CreateTuning(const PowerThrottlingCalls& calls);

}  // namespace platform
