// What the operating system says about its timers and about the calling thread.
#pragma once

#include <cstdint>
#include <string>

namespace report {

std::string KernelRelease();             // "unknown" where it cannot be read
std::string ClockSource();               // "unknown" where it cannot be read
std::int64_t CallingThreadTimerSlackNs();  // -1 where there is none
std::string SchedulingPolicyName(int policy);
bool TimerHasPeriods();                  // false where timers are not tick based (Linux)

// Windows by the name people know it, from the version the system reports: Windows 11
// still calls itself 10.0 and is told by its build, 22000 or later ("Windows 11 (10.0.22631)").
std::string WindowsName(unsigned major, unsigned minor, unsigned build);

}  // namespace report
