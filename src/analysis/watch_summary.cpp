/*
 * Derives what a report says about a finished or running watch from its records: CPU share, reason
 * for ending, a spike's split and the CPUs' ranking. The functions read their arguments and keep
 * no state.
 */
#include "analysis/watch_summary.h"

#include <algorithm>
#include <cmath>

namespace report {

double CpuPercent(const measure::WatchState& s) {
  if (s.cpuNs < 0 || s.elapsedNs <= 0) return -1;
  return 100.0 * static_cast<double>(s.cpuNs) / static_cast<double>(s.elapsedNs);
}

const char* StoppedBy(const WatchReport& r) {
  // The first match wins: a failure goes before an interrupt, and both before the sample limit;
  // duration is what remains.
  if (!r.finished) return "running";
  if (!r.state.failure.empty()) return "a failed system call";
  if (r.state.interrupted) return "interrupt";
  // The sign is tested before the cast, which would turn a negative maxSamples, meaning no limit,
  // into a huge count.
  if (r.options.maxSamples >= 0 && r.state.total.Count() >= static_cast<std::uint64_t>(r.options.maxSamples)) {
    return "samples";
  }
  return "duration";
}

Attribution SpikeAttribution(const WatchReport& r, const measure::WatchSpike& s) {
  return Attribute(s.evidence, s.requestedNs, r.options.method == nullptr ? "" : r.options.method->Name(),
                   static_cast<double>(s.overshootNs) / 1e3);
}

// The pointers lead into cpus, so they hold only while that vector lives and is not resized.
std::vector<const CpuWatch*> QuietestFirst(const std::vector<CpuWatch>& cpus) {
  std::vector<const CpuWatch*> ranked;
  for (const CpuWatch& c : cpus) ranked.push_back(&c);
  std::sort(ranked.begin(), ranked.end(), [](const CpuWatch* a, const CpuWatch* b) {
    return measure::QuieterCpu(a->state.total, a->cpu, b->state.total, b->cpu);
  });
  return ranked;
}

}  // namespace report
