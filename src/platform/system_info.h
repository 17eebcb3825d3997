// What the operating system says about its timers and about the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

std::string KernelRelease();             // "unknown" where it cannot be read
std::string ClockSource();               // "unknown" where it cannot be read
std::int64_t CallingThreadTimerSlackNs();  // -1 where there is none
std::string SchedulingPolicyName(int policy);
bool TimerHasPeriods();                  // false where timers are not tick based (Linux)

// Windows by the name people know it, from the version the system reports: Windows 11
// still calls itself 10.0 and is told by its build, 22000 or later ("Windows 11 (10.0.22631)").
std::string WindowsName(unsigned major, unsigned minor, unsigned build);

// One item of the machine's settings that bear on a wake-up, by a key that stays the same
// across versions; an item that could not be read has no value and says why.
struct Setting {
  std::string key;
  std::string value;
  std::string unreadable;  // why it could not be read; "" if it was
};

// The CPU time counters that a run's steal time is taken from; -1 where there are none.
struct CpuTimes {
  std::int64_t steal = -1;
  std::int64_t total = -1;
};
CpuTimes ReadCpuTimes();
// The same from a file in /proc/stat's form: its first line, "cpu" and then user, nice,
// system, idle, iowait, irq, softirq and steal time (Linux only).
CpuTimes ReadCpuTimes(const std::string& statPath);

// The settings now, with the steal time since atStart (read when the measurement began).
// Linux: clock source, preemption model, nohz_full and isolated CPUs, cpuidle driver and
// governor, cpufreq governor, hypervisor, steal, SMT, RLIMIT_RTPRIO, sched_rt_runtime_us,
// the default timer slack. Windows: version, timer resolution, power plan, power throttling.
std::vector<Setting> ReadSettings(const CpuTimes& atStart);

// The item's value, or "" if it is missing or unreadable.
std::string SettingValue(const std::vector<Setting>& settings, const std::string& key);

// A timer resolution in 100 ns units as every output shows it: 9766 -> "0.9766 ms",
// 156250 -> "15.6250 ms".
std::string TimerResolutionText(std::uint32_t units);

}  // namespace platform
