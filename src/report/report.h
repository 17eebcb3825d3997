// What a run's results become: the statistics per requested sleep, and the documents
// (table, CSV, JSON) that napwatch-cli prints and the window saves. No toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"
#include "analysis/statistics.h"
#include "report/system_info.h"

namespace report {

// OpenMetrics: histograms and gauges in the subset that is also the Prometheus text format,
// so that the node exporter's textfile collector serves it, ending with "# EOF".
enum class Format { Table, Csv, Json, OpenMetrics };

struct Environment {
  std::string kernel;        // uname release, or the Windows version
  std::string clockSource;   // the kernel's current clock source
  std::int64_t counterFrequency = 0;
  platform::TIMECAPS timeCaps{};
  std::int64_t defaultTimerSlackNs = -1;  // this program's own thread before any run
  bool keepsTimerRequestsWhenHidden = false;  // Windows: the power-throttling opt-out took
  // Ways to wait that were asked for but that this system lacks: name, and why.
  std::vector<std::pair<std::string, std::string>> unavailableMethods;
  std::int64_t measuredAtUnixMs = 0;  // when the measurement ended (0: unknown)
  bool perSleep = false;              // OpenMetrics: a gauge per mode and requested sleep too
  std::vector<Setting> settings;      // what bears on a wake-up, read at the end of the measurement
  bool explain = false;               // table: why the samples were late, and what to change
};

// The machine's side of a report, read now; fills TimeCaps if it was not yet.
Environment ReadEnvironment();

// A timer resolution in 100 ns units as every output shows it: 9766 -> "0.9766 ms",
// 156250 -> "15.6250 ms".
std::string TimerResolutionText(std::uint32_t units);

// "default" or "hires".
const char* ModeName(bool hiRes);

// What the system granted the measuring thread, in a line: "priority time-critical
// requested, granted (nice -20, SCHED_OTHER); no timer period request; timer slack 50000 ns".
std::string GrantedText(const platform::GrantedEnvironment& granted, bool hiRes);

std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary);

}  // namespace report
