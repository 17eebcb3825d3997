// What a watch becomes: the table on a terminal, one JSON document, or OpenMetrics (a real
// histogram that the node exporter's textfile collector serves). No toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/watch.h"
#include "report/explain.h"
#include "report/report.h"

namespace report {

// One CPU's watch, of a watch with a thread on each CPU.
struct CpuWatch {
  CpuWatch() = default;
  CpuWatch(int cpuKept, measure::WatchState watched) : cpu(cpuKept), state(std::move(watched)) {}
  int cpu = -1;
  measure::WatchState state;
  std::optional<Explanation> explanation;  // with --explain: why this CPU's samples were late
};

struct WatchReport {
  measure::WatchOptions options;
  measure::WatchState state;
  std::int64_t startedAtUnixMs = 0;
  std::int64_t writtenAtUnixMs = 0;
  bool finished = false;  // false: a report written while the watch goes on
  std::vector<Setting> settings;
  std::vector<std::string> idleStateNames;  // for the spikes' evidence
  // What the system granted the watch's thread, once it has ended (grantedRead).
  bool grantedRead = false;
  platform::GrantedEnvironment granted;
  // Whether the process's memory was locked for the watch: "" if it was, otherwise why not;
  // memoryLockAsked false: not asked (a report made without napwatch-cli).
  bool memoryLockAsked = false;
  std::string memoryNotLocked;
  // With --explain, once the watch has ended: why its samples were late.
  std::optional<Explanation> explanation;
  // With a thread on each of several CPUs: each one's own watch, in CPU order; state is
  // then their whole (measure::MergedWatch). Empty: one thread, wherever the system put it.
  std::vector<CpuWatch> cpus;
  // Where the raw samples were written ("": not asked for); where the file failed
  // (state.rawFailure), whether state.rawSamples is the count of its whole lines (true) or
  // a bound (false).
  std::string rawFile;
  bool rawCounted = false;
  // Where the kernel's events around the worst spike were written ("": not asked for).
  std::string traceFile;
};

// The file of the kernel's events around the worst spike: a heading of comment lines
// (which spike, the span on the trace's clock) and tracefs's lines.
std::string WorstTraceText(const WatchReport& report);

// The CPUs' watches, the quietest first: by p99.9, then by the maximum, then the lower CPU;
// a CPU without samples last.
std::vector<const CpuWatch*> QuietestFirst(const std::vector<CpuWatch>& cpus);

std::string RenderWatch(Format format, const WatchReport& report);

// What became of a CPU's watch whose thread was moved off it (CpuWatch::state.movedToCpu).
std::string CpuLeftText(const CpuWatch& c);

// "16.667 ms", "sweep 0 to 69 ms": what a watch waited for.
std::string WatchPeriodText(const measure::WatchOptions& options);

// The live line: "watch 0:01:23  12345 samples  p99 123 us  max 2.345 ms".
std::string WatchLiveLine(const measure::WatchState& state);

}  // namespace report
