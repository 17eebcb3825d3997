// CSV: RFC 4180, a record per sample with what was granted to its run, then the summary
// and the ways to wait.
#include "render/formats.h"
#include "platform/safe_text.h"

#include <cctype>
#include <cmath>

#include "analysis/attribution.h"
#include "analysis/explain.h"
#include "platform/system_info.h"
#include "document/schema.h"

namespace report {
namespace {

// A refusal only has meaning for a hi-res run, so periodGranted is not looked at when hiRes is
// false.
const char* PeriodText(const RunResult& run) {
  return run.hiRes ? (run.granted.periodGranted ? "granted" : "refused") : "not requested";
}

// Joins the fields with commas and adds no quotes, so callers must pass fields free of commas,
// quotes and line breaks. An empty field still keeps its comma, which holds later columns in
// place: the fields a, empty, b give a,,b.
std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) line += ',';
    line += platform::SafeText(fields[k]);
  }
  return line + "\r\n";
}

}  // namespace

std::string RenderCsv(const Environment& env, const std::vector<RunResult>& runs, const std::vector<SummaryRow>& summary) {
  // RFC 4180: the header row first, records ended with CRLF; no field here ever needs
  // quoting. What was granted to a run is in the columns of its rows; the machine's
  // environment is in the JSON document. Runs that waited in named ways add the method
  // and the CPU time, and records key::kMethod that rank the ways, best first.
  const bool methods = WithMethods(runs);
  // These 23 columns keep the indexes 0 to 22 whatever is appended after them. The summary and
  // method records below write by those numbers, so a column added or moved here has to be matched
  // there and in the sample row.
  std::vector<std::string> header{"record", key::kRun, key::kMode, key::kN, "begin", "end", key::kDur, key::kSleepMs, "actual_ms",
                                  "priority", "nice", "scheduling_policy", "timer_period", "timer_slack_ns", key::kCount,
                                  "min_ms", "median_ms", "p99_ms", "max_ms", "min_overshoot_us", "median_overshoot_us",
                                  "p99_overshoot_us", "max_overshoot_us"};
  if (methods) header.insert(header.end(), {key::kMethod, "cpu_ns", "cpu_percent"});
  // With the probe: what it saw around each sample, then how the overshoot splits; empty
  // where a source was absent.
  const bool probe = WithProbe(runs);
  // Taken before the probe columns are appended: 23, or 26 when the three method columns are
  // present.
  const std::size_t probeFrom = header.size();
  if (probe) {
    header.insert(header.end(), {key::kRunQueueWaitNs, "involuntary_switches", "voluntary_switches", "cpu_before",
                                 "cpu_after", "interrupts", "softirqs", "idle_state", "idle_exit_latency_us",
                                 "slack_in_force_ns", "timer_resolution_100ns_before", "timer_resolution_100ns_after",
                                 "cycles", "window_visible", key::kOvershootUs});
    // One column per cause in the order of kCauses; the sample rows walk the same list, which
    // keeps names and values aligned.
    for (const Cause c : kCauses) header.push_back(std::string(CauseKey(c)) + "_us");
  }
  std::string out = CsvRecord(header);
  for (const RunResult& run : runs) {
    const platform::GrantedEnvironment& g = run.granted;
    for (int i = 0; i < SampleCount; ++i) {
      const TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      std::vector<std::string> row{"sample", std::to_string(run.run), ModeName(run.hiRes), std::to_string(i),
                                   std::to_string(s.BeginCount), std::to_string(s.EndCount), std::to_string(s.DurCount),
                                   std::to_string(s.SleepMs), ExactFloat(s.ActualMs),
                                   g.priorityGranted ? "granted" : "refused",
                                   g.niceValue == platform::kUnknownNice ? std::string() : std::to_string(g.niceValue),
                                   SchedulingPolicyName(g.schedulingPolicy), PeriodText(run),
                                   g.timerSlackNs < 0 ? std::string() : std::to_string(g.timerSlackNs)};
      // Pads the 14 cells above to 23, leaving the count and the eight statistics empty on a
      // sample's row. The sum is probeFrom less the method columns: 26 - 3 with methods, 23 - 0
      // without.
      row.resize(header.size() - (methods ? 3 : 0) - (header.size() - probeFrom));
      if (methods) {
        const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
        // A negative CPU time means no reading and becomes an empty cell. The last cell,
        // cpu_percent, is filled only in the method records.
        row.insert(row.end(), {run.method, cpu < 0 ? std::string() : std::to_string(cpu), ""});
      }
      // A run without the probe skips this block, and the resize after it gives the row its empty
      // probe cells.
      if (probe && run.probed) {
        const platform::SampleEvidence& e = run.evidence[static_cast<std::size_t>(i)];
        auto count = [](std::int64_t v) { return v < 0 ? std::string() : std::to_string(v); };
        std::string state;
        if (e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < run.idleStateNames.size()) {
          // A name from sysfs, kept to characters that need no quoting.
          for (const char c : run.idleStateNames[static_cast<std::size_t>(e.idleState)]) {
            // The cast is needed because isalnum is undefined for a negative char. A name such as
            // "C1 E" comes out as C1_E.
            state += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
          }
        }
        // Fourteen cells in the header's order, followed below by the overshoot and the causes.
        // The two resolutions are empty at 0, the counts at any negative number.
        row.insert(row.end(), {count(e.runQueueWaitNs), count(e.involuntarySwitches), count(e.voluntarySwitches),
                               count(e.cpuBefore), count(e.cpuAfter), count(e.interrupts), count(e.softirqs), state,
                               count(e.idleExitLatencyUs), count(e.timerSlackNs),
                               e.resolutionBefore == 0 ? std::string() : std::to_string(e.resolutionBefore),
                               e.resolutionAfter == 0 ? std::string() : std::to_string(e.resolutionAfter),
                               count(e.cycles), count(e.windowVisible)});
        const Attribution a = AttributeSample(run, i, env.counterFrequency);
        row.push_back(std::isfinite(a.overshootUs) ? FloatText(a.overshootUs, 3) : std::string());
        // An unmeasured cause is left empty, so that it cannot be taken for a measured zero.
        for (const Cause c : kCauses) row.push_back(a.Measured(c) ? FloatText(a.Part(c), 3) : std::string());
      }
      row.resize(header.size());
      out += CsvRecord(row);
    }
  }
  auto stat = [](double v) { return std::isfinite(v) ? FloatText(v, 6) : std::string(); };
  for (const SummaryRow& s : summary) {
    // Starts at full width with empty cells; the indexes below are those of the header.
    std::vector<std::string> row(header.size());
    row[0] = "summary";
    row[2] = ModeName(s.hiRes);
    row[7] = std::to_string(s.sleepMs);
    row[14] = std::to_string(s.count);
    const double values[] = {s.actualMs.min, s.actualMs.median, s.actualMs.p99, s.actualMs.max,
                             s.overshootUs.min, s.overshootUs.median, s.overshootUs.p99, s.overshootUs.max};
    // Fills columns 15 to 22: four figures in milliseconds, then four overshoots in microseconds.
    for (std::size_t k = 0; k < 8; ++k) row[15 + k] = stat(values[k]);
    // Without methods, index 23 would be the first probe column or lie past the row's end.
    if (methods) row[23] = s.method;
    out += CsvRecord(row);
  }
  if (methods) {
    for (const MethodSummary& m : RankMethods(runs, env.counterFrequency)) {
      std::vector<std::string> row(header.size());
      row[0] = key::kMethod;
      row[2] = ModeName(m.hiRes);
      row[14] = std::to_string(m.samples);
      const double values[] = {m.overshootUs.min, m.overshootUs.median, m.overshootUs.p99, m.overshootUs.max};
      // Fills columns 19 to 22, the overshoots; the millisecond columns 15 to 18 stay empty.
      for (std::size_t k = 0; k < 4; ++k) row[19 + k] = stat(values[k]);
      row[23] = m.method;
      row[25] = stat(m.cpuPercent);
      out += CsvRecord(row);
    }
  }
  return out;
}

}  // namespace report
