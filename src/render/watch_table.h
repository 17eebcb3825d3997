// A watch as people read it, and as a fleet's scraper does: the table, OpenMetrics, the
// live line, the worst spike's trace file.
#pragma once

#include <string>

#include "analysis/watch_summary.h"

namespace report {

std::string WatchTable(const WatchReport& report);
std::string WatchOpenMetrics(const WatchReport& report);

// The file of the kernel's events around the worst spike: a heading of comment lines
// (which spike, the span on the trace's clock) and tracefs's lines.
std::string WorstTraceText(const WatchReport& report);

// What became of a CPU's watch whose thread was moved off it (CpuWatch::state.movedToCpu).
std::string CpuLeftText(const CpuWatch& c);

// "16.667 ms", "sweep 0 to 69 ms": what a watch waited for.
std::string WatchPeriodText(const measure::WatchOptions& options);

// The live line: "watch 0:01:23  12345 samples  p99 123 us  max 2.345 ms".
std::string WatchLiveLine(const measure::WatchState& state);

}  // namespace report
