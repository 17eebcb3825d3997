// What a measurement records about the machine it ran on, beside its samples.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/system_info.h"

namespace measure {

// The machine's side of a report: what a document says about the system it measured.
struct Environment {
  std::string kernel;        // uname release, or the Windows version
  std::string clockSource;   // the kernel's current clock source
  std::int64_t counterFrequency = 0;
  platform::TIMECAPS timeCaps{};
  std::int64_t defaultTimerSlackNs = -1;  // this program's own thread before any run
  bool keepsTimerRequestsWhenHidden = false;  // Windows: the power-throttling opt-out took
  // How the system counts a thread's CPU time, where it has ways to choose (Windows: the
  // cycle count, or GetThreadTimes' clock ticks); "" where there is one way.
  std::string cpuTimeSource;
  // Ways to wait that were asked for but that this system lacks: name, and why.
  std::vector<std::pair<std::string, std::string>> unavailableMethods;
  std::int64_t measuredAtUnixMs = 0;  // when the measurement ended (0: unknown)
  bool perSleep = false;              // OpenMetrics: a gauge per mode and requested sleep too
  std::vector<platform::Setting> settings;      // what bears on a wake-up, read at the end of the measurement
  bool explain = false;               // table: why the samples were late, and what to change
};

// A run's mode by the name every document gives it: "default" or "hires".
const char* ModeName(bool hiRes);

// The machine's side of a report, read now; fills TimeCaps if it was not yet.
Environment ReadEnvironment();

}  // namespace measure
