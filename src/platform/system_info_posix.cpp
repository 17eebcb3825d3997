/*
 * Reads the machine's timer, scheduling and CPU settings on Linux from /proc, /sys and a few
 * system calls. ReadSettings gathers them into one list, in which an item that cannot be read
 * carries the reason in place of a value. Steal time needs two readings: the caller takes
 * ReadCpuTimes before the measurement and passes it to ReadSettings afterwards, which reads the
 * counters again and reports the difference. Text from the system goes through SafeText before it
 * leaves.
 */
#include "platform/system_info.h"
#include "platform/safe_text.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>


namespace platform {

std::string KernelRelease() {
  utsname name{};
  return uname(&name) == 0 ? platform::SafeText(name.release) : "unknown";
}

std::string ClockSource() {
  std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  // Takes the first word, which drops the newline. A file that did not open fails here as well, so
  // one test covers both cases.
  return (in >> source) ? platform::SafeText(source) : "unknown";
}

std::int64_t CallingThreadTimerSlackNs() {
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // prctl returns the slack itself, and a negative result means failure. errno is left as it was
  // set, for ReadSettings to report.
  return slack < 0 ? -1 : slack;
}

std::string SchedulingPolicyName(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    // A negative policy is a failed query, not a policy. One without a name here keeps its number:
    // 6 gives "policy 6".
    default: return policy < 0 ? "unknown" : "policy " + std::to_string(policy);
  }
}

namespace {

// The first line of a small file, without its newline; false and why if it cannot be read.
bool FirstLine(const std::string& path, std::string* line, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // An empty file still counts as read and leaves the line empty; ReadSettings shows that as
  // "none" for the settings where it means so.
  std::getline(in, *line);
  return true;
}

// Gives one of three results: the file's first line, whenMissing if the file does not exist and a
// text was given for that, or the reason it could not be read.
Setting FromFile(const char* key, const std::string& path, const std::string& whenMissing = "") {
  Setting s{key, "", ""};
  std::string why;
  if (FirstLine(path, &s.value, &why)) return s;
  // A file the kernel does not have is an answer ("none"), not an unreadable setting.
  if (errno == ENOENT && !whenMissing.empty()) {
    s.value = whenMissing;
    return s;
  }
  s.unreadable = why;
  return s;
}

// Goes from the most specific mark to the least. "PREEMPT_RT" and "PREEMPT_DYNAMIC" both contain
// "PREEMPT", so the plain search must come last or it would report such kernels as "full".
Setting Preemption() {
  utsname name{};
  if (uname(&name) != 0) return {"preemption", "", std::string("uname: ") + std::strerror(errno)};
  const std::string version = name.version;
  std::string realtime, why;
  if ((FirstLine("/sys/kernel/realtime", &realtime, &why) && realtime == "1") ||
      version.find("PREEMPT_RT") != std::string::npos) {
    return {"preemption", "full real-time (PREEMPT_RT)", ""};
  }
  if (version.find("PREEMPT_DYNAMIC") != std::string::npos) {
    // The model chosen at boot is in debugfs, readable by root only: "none (voluntary) full".
    std::string chosen;
    if (FirstLine("/sys/kernel/debug/sched/preempt", &chosen, &why)) {
      const auto open = chosen.find('('), close = chosen.find(')');
      // The model in force is the one in brackets: in "none (voluntary) full" they stand at 5 and
      // 15, so 9 characters from 6 give "voluntary".
      if (open != std::string::npos && close != std::string::npos && close > open) {
        return {"preemption", "dynamic: " + chosen.substr(open + 1, close - open - 1), ""};
      }
    }
    return {"preemption", "dynamic (the model in force is in debugfs, not readable here)", ""};
  }
  if (version.find("PREEMPT") != std::string::npos) return {"preemption", "full", ""};
  return {"preemption", "none or voluntary", ""};
}

Setting Hypervisor() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return {"hypervisor", "", std::string("/proc/cpuinfo: ") + std::strerror(errno)};
  std::string line;
  while (std::getline(in, line)) {
    // The first flags line decides; the lines of the other processors are not read.
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string word;
      while (words >> word) {
        // Compares whole words, so a flag that merely contains the name does not count.
        if (word == "hypervisor") return {"hypervisor", "yes (a virtual machine)", ""};
      }
      return {"hypervisor", "no", ""};
    }
  }
  return {"hypervisor", "", "/proc/cpuinfo has no flags line on this processor"};
}

}  // namespace

CpuTimes ReadCpuTimes() { return ReadCpuTimes("/proc/stat"); }

// Sums the first eight counters of the "cpu" line: "cpu 10 0 5 80 2 0 1 2" gives steal 2 and total
// 100. Fields after the eighth are left out, since Linux already counts guest time within user and
// nice.
CpuTimes ReadCpuTimes(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string label;
  CpuTimes times;
  if (!(in >> label) || label != "cpu") return times;
  std::int64_t value = 0, total = 0;
  for (int field = 0; field < 8 && (in >> value); ++field) {
    total += value;
    if (field == 7) times.steal = value;  // user nice system idle iowait irq softirq steal
  }
  // The total is given only with a steal value, so a line with fewer than eight fields leaves both
  // at -1.
  if (times.steal >= 0) times.total = total;
  return times;
}

std::vector<Setting> ReadSettings(const CpuTimes& atStart) {
  std::vector<Setting> settings;
  settings.push_back({"clock_source", ClockSource(), ""});
  // ClockSource says only "unknown"; reading the file again through FromFile gives the reason.
  if (settings.back().value == "unknown") {
    settings.back() = FromFile("clock_source", "/sys/devices/system/clocksource/clocksource0/current_clocksource");
  }
  settings.push_back(Preemption());
  for (Setting s : {FromFile("nohz_full", "/sys/devices/system/cpu/nohz_full", "none (not built in)"),
                    FromFile("isolated_cpus", "/sys/devices/system/cpu/isolated"),
                    FromFile("cpuidle_driver", "/sys/devices/system/cpu/cpuidle/current_driver", "none"),
                    FromFile("cpuidle_governor", "/sys/devices/system/cpu/cpuidle/current_governor_ro", "none"),
                    FromFile("cpufreq_governor", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor",
                             "none (no cpufreq)")}) {
    // An empty file is an answer too, as when no CPU is isolated. An item with a reason is left
    // alone, so that a failed reading does not turn into "none".
    if (s.unreadable.empty() && (s.value.empty() || s.value == "(null)")) s.value = "none";
    settings.push_back(s);
  }
  settings.push_back(Hypervisor());
  const CpuTimes now = ReadCpuTimes();
  // Both readings must have a total, because the share is taken from their difference.
  if (atStart.total < 0 || now.total < 0) {
    settings.push_back({"steal", "", "/proc/stat has no steal column"});
  } else {
    const std::int64_t all = now.total - atStart.total;
    // Steal's share of all CPU time that passed: 30 of 2000 ticks give 1.5. If the counters have
    // not moved, the share is 0 and nothing is divided by zero.
    const double percent = all > 0 ? 100.0 * static_cast<double>(now.steal - atStart.steal) / static_cast<double>(all) : 0.0;
    settings.push_back({"steal", FixedText(percent, 1) + " % of CPU time during the measurement", ""});
  }
  Setting smt = FromFile("smt", "/sys/devices/system/cpu/smt/active", "unknown (no /sys/devices/system/cpu/smt)");
  if (smt.value == "1") smt.value = "on";
  if (smt.value == "0") smt.value = "off";
  settings.push_back(smt);
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
    // rlim_cur is the soft limit, the one the kernel enforces.
    settings.push_back({"rlimit_rtprio", limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur), ""});
  } else {
    settings.push_back({"rlimit_rtprio", "", std::string("getrlimit(RLIMIT_RTPRIO): ") + std::strerror(errno)});
  }
  settings.push_back(FromFile("sched_rt_runtime_us", "/proc/sys/kernel/sched_rt_runtime_us"));
  // Slack belongs to a thread, so this is the value of the thread that calls ReadSettings.
  const std::int64_t slack = CallingThreadTimerSlackNs();
  settings.push_back(slack < 0 ? Setting{"timer_slack_ns", "", std::string("prctl(PR_GET_TIMERSLACK): ") + std::strerror(errno)}
                               : Setting{"timer_slack_ns", std::to_string(slack), ""});
  // The system's files may hold any bytes: every output gets them as safe text.
  for (Setting& s : settings) {
    // Text that SafeText has already treated, such as the clock source, passes through unchanged,
    // because its escapes are plain printable characters.
    s.value = platform::SafeText(s.value);
    s.unreadable = platform::SafeText(s.unreadable);
  }
  return settings;
}

// Linux timers are not tick based: the period range is only the platform layer's bounds.
bool TimerHasPeriods() { return false; }

}  // namespace platform
