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

}  // namespace report
