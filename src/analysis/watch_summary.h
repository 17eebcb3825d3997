// What a watch found, as records: its state and each CPU's, its explanation, the quietest
// CPUs, the quantiles every output reports. render/ and document/ write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/watch.h"
#include "analysis/explain.h"
#include "platform/system_info.h"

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
  std::vector<platform::Setting> settings;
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

// The CPUs' watches, the quietest first: by p99.9, then by the maximum, then the lower CPU;
// a CPU without samples last.
std::vector<const CpuWatch*> QuietestFirst(const std::vector<CpuWatch>& cpus);

// The quantiles a watch reports, with their names.
struct Quantile {
  const char* name;
  const char* label;
  double fraction;
};
inline constexpr Quantile kQuantiles[] = {
    {"p50", "50", 0.5}, {"p99", "99", 0.99}, {"p99.9", "99.9", 0.999}, {"p99.99", "99.99", 0.9999}};


// The worker's CPU time as a share of the watch's time; -1 where it was not measured.
double CpuPercent(const measure::WatchState& s);

// Why the watch ended, by its key: "duration", "signal", ... ("running" while it goes on).
const char* StoppedBy(const WatchReport& r);

// A probed spike's split: the watch's way to wait decides its slack.
Attribution SpikeAttribution(const WatchReport& r, const measure::WatchSpike& s);

}  // namespace report
