// The system timer's resolution as ntdll reports it. Only for the Windows files.
#pragma once

// The platform's names first: windows.h then defines macros of the same names.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

// ntdll's NtQueryTimerResolution: not in the SDK's import libraries, and absent from
// some systems, so looked up at run time. Its three values are in units of 100 ns; all
// zero where it cannot be read.
inline TimerResolution ReadTimerResolution() {
  using NtQueryTimerResolutionFn = LONG(WINAPI*)(PULONG coarsest, PULONG finest, PULONG current);
  static const auto query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<NtQueryTimerResolutionFn>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryTimerResolution")));
  }();
  TimerResolution resolution;
  if (query == nullptr) return resolution;
  ULONG coarsest = 0, finest = 0, current = 0;
  if (query(&coarsest, &finest, &current) < 0) return resolution;  // an NTSTATUS error
  resolution.coarsest = coarsest;
  resolution.finest = finest;
  resolution.current = current;
  return resolution;
}

// Keeps count of the timer-period requests this process holds (timeBeginPeriod without
// its timeEndPeriod yet, NtSetTimerResolution set and not yet unset): every place in
// napwatch that asks for a period calls this with +1 when granted and -1 when given back.
void CountTimerPeriodRequest(int delta);

// The period in force for this process's own timers now (see PeriodInForce in platform.h).
std::uint32_t PeriodInForce();

}  // namespace platform
