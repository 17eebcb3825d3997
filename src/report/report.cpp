/*
 * Turns measured runs and the machine's environment into one text: a table, CSV, JSON or
 * OpenMetrics. Render picks the renderer, which walks the runs and their samples in order and
 * appends to a string or a JSON document. WithMethods and WithProbe are asked once for the whole
 * document, so that one run with a method or with evidence widens it for the others too. Overshoot
 * splits, explanations and rankings come from AttributeSample, Explain and RankMethods; here they
 * are only laid out and rounded. Values that could not be read travel as sentinels (mostly
 * negative numbers) and become empty fields, nulls or omitted lines.
 */
#include "report/report.h"
#include "platform/safe_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "measure/result_texts.h"
#include "report/evidence_json.h"
#include "report/explain.h"
#include "report/explanation_text.h"
#include "report/traced_explain.h"
#include "report/system_info.h"
#include "report/text_table.h"

#ifndef NAPWATCH_VERSION
// Applies only when the macro is not defined yet, so a version given by the build wins. The text
// reaches the table's first line, the JSON document and the napwatch_info metric.
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace report {
namespace {


std::string FloatText(double value, int decimals) { return FixedText(value, decimals); }

// The shortest text that reads back as the same float.
std::string ExactFloat(float value) {
  // to_chars would spell out inf or nan. The empty text becomes an empty CSV field; RenderJson
  // tests isfinite itself before it parses the text, because parsing an empty text throws.
  if (!std::isfinite(value)) return {};
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Whether the runs were asked to wait in named ways (napwatch-cli --method).
bool WithMethods(const std::vector<RunResult>& runs) {
  // One run with a method is enough. Runs without one then show an empty method instead of having
  // a shape of their own.
  return std::any_of(runs.begin(), runs.end(), [](const RunResult& r) { return !r.method.empty(); });
}

// Whether the runs carry the probe's evidence (napwatch-cli --explain, the window).
bool WithProbe(const std::vector<RunResult>& runs) {
  // True as soon as one run was probed, so callers still have to test run.probed before they read
  // a particular run's evidence.
  return std::any_of(runs.begin(), runs.end(), [](const RunResult& r) { return r.probed; });
}

// The settings in one paragraph: "clock_source tsc; preemption dynamic; ...".
std::string SettingsText(const std::vector<Setting>& settings) {
  std::string text;
  for (const Setting& item : settings) {
    if (!text.empty()) text += "; ";
    // An item that could not be read shows its reason in place of a value: key "governor" with the
    // reason "no such file" gives "governor unreadable (no such file)".
    text += item.key + " " + (item.unreadable.empty() ? item.value : "unreadable (" + item.unreadable + ")");
  }
  return text;
}


// Writes one block per explanation, in the order Explain returns them, with an empty line before
// each. For a high-resolution group without a method, one run and 69 samples, the heading reads
// "why late: hires timing, 1 run, 69 samples of 1 to 69 ms".
std::string ExplanationTable(const Environment& env, const std::vector<RunResult>& runs) {
  std::string out;
  for (const Explanation& x : Explain(runs, env.counterFrequency, env.settings)) {
    const std::string heading = "why late: " + std::string(ModeName(x.hiRes)) + " timing" +
                                (x.method.empty() ? std::string() : ", waiting with " + x.method) + ", " +
                                std::to_string(x.runs) + (x.runs == 1 ? " run, " : " runs, ") +
                                std::to_string(x.samples) + " samples of 1 to 69 ms";
    out += "\n" + ExplanationText(x, heading, true);
  }
  return out;
}


// periodGranted says something only about a high-resolution run. For a default run the flag is
// ignored, so that a request never made does not read as a refusal.
const char* PeriodText(const RunResult& run) {
  return run.hiRes ? (run.granted.periodGranted ? "granted" : "refused") : "not requested";
}

// The values are not in order of priority (0x20 is normal, 0x40 is idle), so they can be matched
// but not compared. A value without a case gives "unknown".
const char* PriorityClassName(std::uint32_t priorityClass) {
  switch (priorityClass) {
    case 0x40: return "IDLE_PRIORITY_CLASS";
    case 0x4000: return "BELOW_NORMAL_PRIORITY_CLASS";
    case 0x20: return "NORMAL_PRIORITY_CLASS";
    case 0x8000: return "ABOVE_NORMAL_PRIORITY_CLASS";
    case 0x80: return "HIGH_PRIORITY_CLASS";
    case 0x100: return "REALTIME_PRIORITY_CLASS";
    default: return "unknown";
  }
}


std::string RunGrantedText(const RunResult& run) { return GrantedText(run.granted, run.hiRes); }

}  // namespace

// Joins what was requested and what was read back into one line: priority, timer period, timer
// slack, then timer resolution. Sentinels decide which parts appear, not the platform the code is
// built for. A default run with a refused priority and 50000 ns of slack ends in "; no timer
// period request; timer slack 50000 ns" when no resolution is known.
std::string GrantedText(const platform::GrantedEnvironment& g, bool hiRes) {
  std::string text = "priority time-critical requested, ";
  text += g.priorityGranted ? "granted" : "refused";
  if (g.threadPriority != platform::kUnknownPriority) {
    // Windows: the thread's level and the process's class, read back.
    text += " (thread priority " + std::to_string(g.threadPriority) + ", " + PriorityClassName(g.priorityClass) + ")";
  } else {
    // A nice value may rightly be negative, so unknown has a sentinel of its own here, whereas any
    // negative timer slack means unknown.
    text += " (nice " + (g.niceValue == platform::kUnknownNice ? std::string("unknown") : std::to_string(g.niceValue)) +
            ", " + SchedulingPolicyName(g.schedulingPolicy) + ")";
  }
  if (hiRes) {
    text += g.periodGranted ? "; finest timer period requested, granted" : "; finest timer period requested, refused";
  } else {
    text += "; no timer period request";
  }
  if (g.timerSlackNs >= 0) text += "; timer slack " + std::to_string(g.timerSlackNs) + " ns";
  if (g.resolutionBefore.known()) {
    text += "; system timer resolution (all processes) " + TimerResolutionText(g.resolutionBefore.current);
    if (!hiRes && g.timerPeriodPerProcess) {
      text += " (this Windows gives a finer period only to a process that asks: the default run did not)";
    }
    // The resolution while held is printed only for a run that asked for a finer period; a default
    // run has just the one read before it.
    if (hiRes && g.resolutionHeld.known()) text += ", " + TimerResolutionText(g.resolutionHeld.current) + " while held";
    text += " (finest " + TimerResolutionText(g.resolutionBefore.finest) + ", coarsest " +
            TimerResolutionText(g.resolutionBefore.coarsest) + ")";
  }
  // Said only when neither the slack nor the resolution is known. Where a resolution was read, the
  // line already describes the timer and the missing slack goes unmentioned.
  if (g.timerSlackNs < 0 && !g.resolutionBefore.known()) text += "; timer slack unknown";
  return text;
}

namespace {

// An unknown resolution becomes null, so that a reader cannot take it for 0. The numbers stay in
// units of 100 ns, as the key that GrantedJson stores them under says.
nlohmann::ordered_json ResolutionJson(const platform::TimerResolution& r) {
  if (!r.known()) return nullptr;
  return {{"finest", r.finest}, {"coarsest", r.coarsest}, {"current", r.current}};
}

// Collects the table's preamble: facts about the machine first, then the methods that were
// skipped, then one line per run with what it was granted. The lines carry no "# " of their own;
// RenderTable puts it in front of each. A negative timer slack leaves its line out.
std::vector<std::string> EnvironmentLines(const Environment& env, const std::vector<RunResult>& runs) {
  std::vector<std::string> lines{
      std::string("napwatch-cli ") + NAPWATCH_VERSION,
      "kernel: " + env.kernel,
      "clock source: " + env.clockSource,
      "counter frequency: " + std::to_string(env.counterFrequency) + " ticks per second",
  };
  // Only a tick-based system timer has a period range worth reading.
  if (TimerHasPeriods()) {
    lines.push_back("timer period: " + std::to_string(env.timeCaps.wPeriodMin) + " to " +
                    std::to_string(env.timeCaps.wPeriodMax) + " ms");
  }
  if (env.defaultTimerSlackNs >= 0) {
    lines.push_back("timer slack of this program: " + std::to_string(env.defaultTimerSlackNs) + " ns");
  }
  if (TimerHasPeriods()) {
    lines.push_back(std::string("timer requests honoured while hidden: ") +
                    (env.keepsTimerRequestsWhenHidden ? "yes" : "not set (the system has no such setting)"));
  }
  for (const auto& [method, why] : env.unavailableMethods) {
    lines.push_back("method " + method + ": not available on this system (" + why + "), skipped");
  }
  for (const RunResult& run : runs) {
    const std::string how = run.method.empty() ? std::string() : " " + run.method;
    lines.push_back("run " + std::to_string(run.run) + " " + ModeName(run.hiRes) + how + ": " + RunGrantedText(run));
  }
  return lines;
}

// Builds the text from top to bottom: preamble, settings, one table of samples per run, then the
// summary, the ranking of methods and the explanations. The last three are optional: they depend
// on a non-empty summary, on a run with a method and on a probed run.
std::string RenderTable(const Environment& env, const std::vector<RunResult>& runs,
                        const std::vector<SummaryRow>& summary) {
  std::string out;
  for (const std::string& line : EnvironmentLines(env, runs)) out += "# " + line + "\n";
  if (!env.settings.empty()) out += Wrapped("settings: " + SettingsText(env.settings), 100, "# ");
  for (const RunResult& run : runs) {
    out += "\n# run " + std::to_string(run.run) + ", " + ModeName(run.hiRes) + " timing" +
           (run.method.empty() ? std::string() : ", waiting with " + run.method) + "\n";
    std::vector<std::vector<std::string>> rows;
    // The titles are the first row of the same list, so AlignedTable gets them together with the
    // samples and no separate header has to be kept in step.
    rows.emplace_back();
    for (int col = 0; col < ResultColumnCount; ++col) rows.back().push_back(HeaderText(col));
    for (int i = 0; i < SampleCount; ++i) {
      const auto texts = SampleRowTexts(i, run.samples[static_cast<std::size_t>(i)]);
      rows.emplace_back(texts.begin(), texts.end());
    }
    out += AlignedTable(rows);
  }
  const bool methods = WithMethods(runs);
  if (!summary.empty()) {
    out += "\n# summary per requested sleep: measured ms and overshoot (measured - requested) in us\n";
    std::vector<std::vector<std::string>> rows{{"mode", "Sleep ms", "runs", "min ms", "median ms", "p99 ms", "max ms",
                                                "min us", "median us", "p99 us", "max us"}};
    // The method goes in front of the titles here and in front of each row below. Both insertions
    // hang on the same flag; with only one of them the columns would shift against their titles.
    if (methods) rows.front().insert(rows.front().begin(), "method");
    for (const SummaryRow& s : summary) {
      rows.push_back({ModeName(s.hiRes), std::to_string(s.sleepMs), std::to_string(s.count),
                      FloatText(s.actualMs.min, 3), FloatText(s.actualMs.median, 3), FloatText(s.actualMs.p99, 3),
                      FloatText(s.actualMs.max, 3), FloatText(s.overshootUs.min, 1),
                      FloatText(s.overshootUs.median, 1), FloatText(s.overshootUs.p99, 1),
                      FloatText(s.overshootUs.max, 1)});
      if (methods) rows.back().insert(rows.back().begin(), s.method);
    }
    out += AlignedTable(rows);
  }
  if (methods) {
    out += "\n# ways to wait, best first: overshoot in us over sleeps 1 to 69, and the CPU time the\n"
           "# waiting thread used, as a percentage of the time it waited\n";
    std::vector<std::vector<std::string>> rows{{"method", "mode", "samples", "median us", "p99 us", "max us", "CPU %"}};
    // Kept in a variable because the remark on the tail below takes references into it and
    // compares addresses of its elements.
    const std::vector<MethodSummary> ranked = RankMethods(runs, env.counterFrequency);
    for (const MethodSummary& m : ranked) {
      rows.push_back({m.method, ModeName(m.hiRes), std::to_string(m.samples), FloatText(m.overshootUs.median, 1),
                      FloatText(m.overshootUs.p99, 1), FloatText(m.overshootUs.max, 1), FloatText(m.cpuPercent, 2)});
    }
    out += AlignedTable(rows);
    // The median ranks them; where the tail ranks them otherwise, it is said, as tune says it.
    if (ranked.size() > 1) {
      auto byTail = [](const MethodSummary& a, const MethodSummary& b) { return a.overshootUs.p99 < b.overshootUs.p99; };
      // Addresses are compared, not values: the question is whether the first-ranked row is itself
      // the one with the lowest p99. On a tie min_element returns the earliest row, so a first row
      // that shares the lowest p99 gets no remark. With p99 values of 80, 60 and 90 us the second
      // row is named; with 80, 60 and 70 the remark adds that the first has "the highest of all".
      const MethodSummary& calm = *std::min_element(ranked.begin(), ranked.end(), byTail);
      const MethodSummary& worst = *std::max_element(ranked.begin(), ranked.end(), byTail);
      if (&calm != &ranked.front()) {
        out += "# by the tail instead: " + calm.method + " (" + ModeName(calm.hiRes) + ") has the lowest p99, " +
               FloatText(calm.overshootUs.p99, 1) + " us, against " + FloatText(ranked.front().overshootUs.p99, 1) +
               " us for " + ranked.front().method + (&worst == &ranked.front() ? ", the highest of all" : "") + "\n";
      }
    }
  }
  if (WithProbe(runs)) out += ExplanationTable(env, runs);
  return out;
}

// Fields are joined without quoting, so callers must pass values free of commas, quotes and line
// breaks. Empty fields keep their place: "a", "" and "b" give "a,,b" and CRLF.
std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) line += ',';
    line += platform::SafeText(fields[k]);
  }
  return line + "\r\n";
}

// Writes three kinds of record under one header, told apart by the first field: "sample",
// "summary" and "method". Each row is sized to the header, and fields that do not apply to its
// kind stay empty. Sample rows are built by appending, the other two by fixed index, so a column
// added or moved in the header has to be followed in both places.
std::string RenderCsv(const Environment& env, const std::vector<RunResult>& runs, const std::vector<SummaryRow>& summary) {
  // RFC 4180: the header row first, records ended with CRLF; no field here ever needs
  // quoting. What was granted to a run is in the columns of its rows; the machine's
  // environment is in the JSON document. Runs that waited in named ways add the method
  // and the CPU time, and records "method" that rank the ways, best first.
  const bool methods = WithMethods(runs);
  std::vector<std::string> header{"record", "run", "mode", "n", "begin", "end", "dur", "sleep_ms", "actual_ms",
                                  "priority", "nice", "scheduling_policy", "timer_period", "timer_slack_ns", "count",
                                  "min_ms", "median_ms", "p99_ms", "max_ms", "min_overshoot_us", "median_overshoot_us",
                                  "p99_overshoot_us", "max_overshoot_us"};
  if (methods) header.insert(header.end(), {"method", "cpu_ns", "cpu_percent"});
  // With the probe: what it saw around each sample, then how the overshoot splits; empty
  // where a source was absent.
  const bool probe = WithProbe(runs);
  // Index of the first probe column: 23 without methods, 26 with the three method columns. The
  // padding of the sample rows below is worked out from it.
  const std::size_t probeFrom = header.size();
  if (probe) {
    header.insert(header.end(), {"run_queue_wait_ns", "involuntary_switches", "voluntary_switches", "cpu_before",
                                 "cpu_after", "interrupts", "softirqs", "idle_state", "idle_exit_latency_us",
                                 "slack_in_force_ns", "timer_resolution_100ns_before", "timer_resolution_100ns_after",
                                 "cycles", "window_visible", "overshoot_us"});
    // The causes' columns follow the order of kCauses, and the sample rows append their parts by
    // the same loop; the two have to stay alike.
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
      // Pads the 14 fields so far with empty ones over the statistics columns, up to index 23.
      // With methods, the header's size less the probe columns is 26, and less 3 is 23; without
      // methods it is 23 straight away. Without this step the method or probe fields would land
      // under "count" and its neighbours.
      row.resize(header.size() - (methods ? 3 : 0) - (header.size() - probeFrom));
      if (methods) {
        // Negative CPU time means it was not read and gives an empty field. The third field,
        // cpu_percent, stays empty in sample rows because it is filled only in the "method"
        // records.
        const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
        row.insert(row.end(), {run.method, cpu < 0 ? std::string() : std::to_string(cpu), ""});
      }
      // probe speaks for the document and run.probed for this run: in a mixed set, the evidence of
      // an unprobed run must not be read. Its row is filled up with empty fields by the resize
      // further down.
      if (probe && run.probed) {
        const platform::SampleEvidence& e = run.evidence[static_cast<std::size_t>(i)];
        // Below 0 means not read and leaves the field empty, while a true 0 is printed. The two
        // timer resolutions do not go through this, since for them 0 is the value that means not
        // read.
        auto count = [](std::int64_t v) { return v < 0 ? std::string() : std::to_string(v); };
        std::string state;
        // idleState is an index into the run's own list of names. It is checked at both ends, so a
        // sample without a state, or with one beyond the list, gets an empty field.
        if (e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < run.idleStateNames.size()) {
          // A name from sysfs, kept to characters that need no quoting.
          for (const char c : run.idleStateNames[static_cast<std::size_t>(e.idleState)]) {
            // The cast matters because isalnum is undefined for a negative char, which bytes above
            // 127 can be. A name such as "C1,E" comes out as "C1_E".
            state += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
          }
        }
        row.insert(row.end(), {count(e.runQueueWaitNs), count(e.involuntarySwitches), count(e.voluntarySwitches),
                               count(e.cpuBefore), count(e.cpuAfter), count(e.interrupts), count(e.softirqs), state,
                               count(e.idleExitLatencyUs), count(e.timerSlackNs),
                               e.resolutionBefore == 0 ? std::string() : std::to_string(e.resolutionBefore),
                               e.resolutionAfter == 0 ? std::string() : std::to_string(e.resolutionAfter),
                               count(e.cycles), count(e.windowVisible)});
        const Attribution a = AttributeSample(run, i, env.counterFrequency);
        // An overshoot that is not finite, and a cause that was not measured, stay empty; a cause
        // measured as nothing shows 0.000. The difference tells a reader whether the probe had
        // looked.
        row.push_back(std::isfinite(a.overshootUs) ? FloatText(a.overshootUs, 3) : std::string());
        for (const Cause c : kCauses) row.push_back(a.Measured(c) ? FloatText(a.Part(c), 3) : std::string());
      }
      row.resize(header.size());
      out += CsvRecord(row);
    }
  }
  auto stat = [](double v) { return std::isfinite(v) ? FloatText(v, 6) : std::string(); };
  for (const SummaryRow& s : summary) {
    // Starts with every field empty and fills by index: 2 is the mode, 7 the sleep, 14 the count.
    // The eight statistics go to 15 to 22, first the four of the measured time in ms, then the
    // four of the overshoot in us. 23 is the method, which exists only when methods is set.
    std::vector<std::string> row(header.size());
    row[0] = "summary";
    row[2] = ModeName(s.hiRes);
    row[7] = std::to_string(s.sleepMs);
    row[14] = std::to_string(s.count);
    const double values[] = {s.actualMs.min, s.actualMs.median, s.actualMs.p99, s.actualMs.max,
                             s.overshootUs.min, s.overshootUs.median, s.overshootUs.p99, s.overshootUs.max};
    for (std::size_t k = 0; k < 8; ++k) row[15 + k] = stat(values[k]);
    if (methods) row[23] = s.method;
    out += CsvRecord(row);
  }
  if (methods) {
    for (const MethodSummary& m : RankMethods(runs, env.counterFrequency)) {
      // Only the overshoot columns, 19 to 22, are filled; the four in ms stay empty because the
      // ranking covers different sleeps together. Here the count column holds samples, not runs.
      // Column 25 is the CPU percentage, and the order of these records is the ranking itself.
      std::vector<std::string> row(header.size());
      row[0] = "method";
      row[2] = ModeName(m.hiRes);
      row[14] = std::to_string(m.samples);
      const double values[] = {m.overshootUs.min, m.overshootUs.median, m.overshootUs.p99, m.overshootUs.max};
      for (std::size_t k = 0; k < 4; ++k) row[19 + k] = stat(values[k]);
      row[23] = m.method;
      row[25] = stat(m.cpuPercent);
      out += CsvRecord(row);
    }
  }
  return out;
}

// Rounded to the nanosecond: finer digits would be noise of the double arithmetic.
nlohmann::ordered_json StatsJson(const Stats& s, double scaleToNs) {
  // scaleToNs is the number of nanoseconds in one unit of the value: 1e6 for milliseconds, 1e3 for
  // microseconds. 1.23456789 ms becomes 1234567.89, is rounded to 1234568 and returns as 1.234568.
  // A value that is not finite becomes null, as JSON has no number for it.
  auto value = [scaleToNs](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * scaleToNs) / scaleToNs) : nlohmann::ordered_json();
  };
  return {{"min", value(s.min)}, {"median", value(s.median)}, {"p99", value(s.p99)}, {"max", value(s.max)}};
}

// Fills the document key by key; ordered_json keeps the order of insertion, so the order of the
// statements is the order in the text. Larger lists are built on their own and moved in when
// complete. Optional keys such as "methods" and "explanation" are absent, not null, when no run
// calls for them.
std::string RenderJson(const Environment& env, const std::vector<RunResult>& runs,
                       const std::vector<SummaryRow>& summary) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["program"] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  // Assigns the whole object, so it has to come before the statements that add
  // "timer_requests_kept_when_hidden" and "methods_not_available"; after them it would wipe both
  // keys.
  doc["environment"] = {
      {"kernel", env.kernel},
      {"clock_source", env.clockSource},
      {"counter_frequency", env.counterFrequency},
      {"timer_period_ms", {{"min", env.timeCaps.wPeriodMin}, {"max", env.timeCaps.wPeriodMax}}},
      {"timer_slack_ns", env.defaultTimerSlackNs < 0 ? ordered_json() : ordered_json(env.defaultTimerSlackNs)},
  };
  if (TimerHasPeriods()) doc["environment"]["timer_requests_kept_when_hidden"] = env.keepsTimerRequestsWhenHidden;
  if (!env.settings.empty()) {
    // A value per item, or why it could not be read.
    ordered_json settings = ordered_json::object();
    for (const Setting& item : env.settings) {
      // Assignment by key means that of two items with the same key the last one stays, whereas
      // SettingValue returns the first.
      settings[item.key] = item.unreadable.empty() ? ordered_json(item.value) : ordered_json{{"unreadable", item.unreadable}};
    }
    doc["settings"] = std::move(settings);
  }
  const bool methods = WithMethods(runs);
  // Once a run names a method the key is written even with an empty list, which tells a reader
  // that nothing was skipped. Without named methods it appears only if some method was
  // unavailable.
  if (methods || !env.unavailableMethods.empty()) {
    ordered_json lacking = ordered_json::array();
    for (const auto& [method, why] : env.unavailableMethods) lacking.push_back({{"method", method}, {"why", why}});
    doc["environment"]["methods_not_available"] = std::move(lacking);
  }
  ordered_json runList = ordered_json::array();
  for (const RunResult& run : runs) {
    const platform::GrantedEnvironment& g = run.granted;
    ordered_json samples = ordered_json::array();
    for (int i = 0; i < SampleCount; ++i) {
      const TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      // Stored directly, the float would be widened to a double and printed with its excess
      // digits: 1.1f would read 1.100000023841858 instead of 1.1. The test for a finite value has
      // to stay in front of the parse, which throws on the empty text that ExactFloat gives
      // otherwise.
      ordered_json sample = {{"n", i},
                         {"begin", s.BeginCount},
                         {"end", s.EndCount},
                         {"dur", s.DurCount},
                         {"sleep_ms", s.SleepMs},
                         // A float's shortest exact text, read back as a number.
                         {"actual_ms", std::isfinite(s.ActualMs) ? ordered_json::parse(ExactFloat(s.ActualMs))
                                                                  : ordered_json()}};
      if (methods) {
        const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
        sample["method"] = run.method;
        sample["cpu_ns"] = cpu < 0 ? ordered_json() : ordered_json(cpu);
      }
      if (run.probed) {
        sample["evidence"] = EvidenceJson(run.evidence[static_cast<std::size_t>(i)], run.idleStateNames);
        sample["attribution"] = AttributionJson(AttributeSample(run, i, env.counterFrequency));
      }
      // tracedSplit is indexed by sample like the evidence, but belongs to another switch: a run
      // may be probed without having been traced.
      if (run.traced) sample["traced"] = TracedSplitJson(run.tracedSplit[static_cast<std::size_t>(i)]);
      samples.push_back(std::move(sample));
    }
    ordered_json granted = GrantedJson(g, run.hiRes);
    // Filled in reading order, so that the short facts about the run precede its long list of
    // samples, although that list was built first.
    ordered_json entry = {{"run", run.run}, {"mode", ModeName(run.hiRes)}};
    if (methods) entry["method"] = run.method;
    entry["granted"] = std::move(granted);
    if (run.probed) {
      ordered_json sources = ordered_json::array();
      for (const platform::ProbeSource& source : run.probeSources) {
        // Each source is listed, read or not; a null "absent" means there was no reason to report.
        // ExplanationJson in contrast lists only the sources that are missing.
        sources.push_back({{"source", source.name},
                           {"absent", source.absentWhy.empty() ? ordered_json() : ordered_json(source.absentWhy)}});
      }
      entry["probe"] = {{"sources", std::move(sources)}, {"idle_states", run.idleStateNames}};
    }
    entry["samples"] = std::move(samples);
    runList.push_back(std::move(entry));
  }
  doc["runs"] = std::move(runList);
  ordered_json summaryList = ordered_json::array();
  for (const SummaryRow& s : summary) {
    ordered_json row = {{"mode", ModeName(s.hiRes)}};
    if (methods) row["method"] = s.method;
    row["sleep_ms"] = s.sleepMs;
    row["runs"] = s.count;
    // The scales differ because the units do: the measured time is in ms, the overshoot in us.
    // Both end up rounded to the nanosecond.
    row["actual_ms"] = StatsJson(s.actualMs, 1e6);
    row["overshoot_us"] = StatsJson(s.overshootUs, 1e3);
    summaryList.push_back(std::move(row));
  }
  doc["summary"] = std::move(summaryList);
  if (methods) {
    ordered_json ranking = ordered_json::array();
    // The array keeps the order of RankMethods, and no rank is written out: the position in the
    // list is the rank.
    for (const MethodSummary& m : RankMethods(runs, env.counterFrequency)) {
      auto value = [](double v) { return std::isfinite(v) ? ordered_json(std::round(v * 1000) / 1000) : ordered_json(); };
      ranking.push_back({{"method", m.method},
                         {"mode", ModeName(m.hiRes)},
                         {"samples", m.samples},
                         {"overshoot_us", StatsJson(m.overshootUs, 1e3)},
                         {"cpu_percent", value(m.cpuPercent)}});
    }
    doc["methods"] = std::move(ranking);
  }
  if (WithProbe(runs)) {
    ordered_json explanation = ordered_json::array();
    for (const Explanation& x : Explain(runs, env.counterFrequency, env.settings)) {
      ordered_json entry = ExplanationJson(x);
      // ExplanationJson writes the method even when it is empty. It is taken out again here when
      // no run named one, so that the key is present or absent throughout the document.
      if (!methods) entry.erase("method");
      explanation.push_back(std::move(entry));
    }
    doc["explanation"] = std::move(explanation);
  }
  // dump throws on a string that is not valid UTF-8, so whatever text goes into doc has to be
  // valid by then. The 2 is the indent per level.
  return doc.dump(2) + "\n";
}

}  // namespace

// Gives one sample's split in us, rounded to three decimals, that is to the nanosecond. The keys
// are the same for each sample: an unmeasured cause is null instead of missing, so it cannot be
// mistaken for a part of 0. The exception is the upper bound of the run-queue wait, which is
// written only if that wait was measured.
nlohmann::ordered_json AttributionJson(const Attribution& a) {
  auto value = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 1000) / 1000) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j = {{"overshoot_us", value(a.overshootUs)}};
  for (const Cause c : kCauses) j[std::string(CauseKey(c)) + "_us"] = a.Measured(c) ? value(a.Part(c)) : nlohmann::ordered_json();
  if (a.Measured(Cause::RunQueueWait)) j["run_queue_wait_at_most_us"] = value(a.upperUs[static_cast<std::size_t>(Cause::RunQueueWait)]);
  // The initial value is never shown by itself: largest is used only if LargestCause returns true.
  // Otherwise the key is null, which means that the measurement cannot tell which part was
  // largest.
  Cause largest = Cause::WakeUpPath;
  j["largest"] = LargestCause(a, &largest) ? nlohmann::ordered_json(CauseKey(largest)) : nlohmann::ordered_json();
  return j;
}

// Lays out one group's explanation: the sum and share per cause, the latest samples with their
// evidence, the counts and the advice. "method" is written even when empty, and RenderJson removes
// it where no run has one.
nlohmann::ordered_json ExplanationJson(const Explanation& x) {
  using nlohmann::ordered_json;
  ordered_json causes = ordered_json::array();
  for (const Cause c : kCauses) {
    const auto k = static_cast<std::size_t>(c);
    // measured is false as soon as one probed sample lacked the cause; sum and share are then
    // null, as a sum over some of the samples would look complete. Shares are fractions with four
    // decimals: 0.123456 becomes 0.1235, or 12.35 %.
    causes.push_back({{"cause", CauseKey(c)},
                      {"us", x.measured[k] ? ordered_json(std::round(x.causeUs[k] * 1000) / 1000) : ordered_json()},
                      {"share", x.measured[k] ? ordered_json(std::round(x.Share(c) * 10000) / 10000) : ordered_json()}});
  }
  ordered_json latest = ordered_json::array();
  for (const ExplainedSample& sample : x.latest) {
    latest.push_back({{"run", sample.run},
                      {"sleep_ms", sample.sleepMs},
                      {"attribution", AttributionJson(sample.attribution)},
                      {"evidence", EvidenceJson(sample.evidence, x.idleStateNames)}});
  }
  ordered_json absent = ordered_json::array();
  for (const platform::ProbeSource& source : x.absent) absent.push_back({{"source", source.name}, {"why", source.absentWhy}});
  ordered_json entry = {{"mode", ModeName(x.hiRes)}};
  entry["method"] = x.method;
  entry["runs"] = x.runs;
  entry["samples"] = x.samples;
  entry["overshoot_us"] = std::round(x.totalUs * 1000) / 1000;
  entry["causes"] = std::move(causes);
  entry["not_measured"] = std::move(absent);
  entry["latest"] = std::move(latest);
  // Samples by their largest part, where the measurement names one.
  ordered_json largest = ordered_json::object();
  // Each cause gets its key even at 0, so that a reader can add up or compare explanations without
  // checking which keys exist.
  for (const Cause c : kCauses) largest[CauseKey(c)] = x.largestCount[static_cast<std::size_t>(c)];
  largest["undecided"] = x.undecided;
  entry["largest"] = std::move(largest);
  // Samples that waited long for the CPU, and how many of them named who held it.
  entry["holder_wanted"] = x.holderWanted;
  entry["holder_named"] = x.holderNamed;
  // Left out when no sample came from a traced run; a block of zeros would look like a trace that
  // had found nothing.
  if (x.traced > 0) entry["tracer"] = TracedExplanationJson(x);
  entry["advice"] = x.advice;
  return entry;
}

// The JSON counterpart of GrantedText, going by the same sentinels. An unknown nice value or slack
// is null and its key stays, while the Windows keys are missing altogether where nothing was read.
// As in PeriodText, a default run's timer period is "not requested", whatever periodGranted holds.
nlohmann::ordered_json GrantedJson(const platform::GrantedEnvironment& g, bool hiRes) {
  nlohmann::ordered_json granted = {{"priority_requested", "time-critical"},
                          {"priority", g.priorityGranted ? "granted" : "refused"},
                          {"nice", g.niceValue == platform::kUnknownNice ? nlohmann::ordered_json() : nlohmann::ordered_json(g.niceValue)},
                          {"scheduling_policy", SchedulingPolicyName(g.schedulingPolicy)},
                          {"timer_period", hiRes ? (g.periodGranted ? "granted" : "refused") : "not requested"},
                          {"timer_slack_ns", g.timerSlackNs < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(g.timerSlackNs)}};
  // What only Windows reports: the priority read back and the timer resolution.
  if (g.threadPriority != platform::kUnknownPriority) {
    granted["thread_priority"] = g.threadPriority;
    granted["priority_class"] = PriorityClassName(g.priorityClass);
  }
  if (g.resolutionBefore.known()) {
    // The system's, whichever process set it: per process only where the system says so.
    granted["timer_resolution_100ns"] = {{"before", ResolutionJson(g.resolutionBefore)},
                                         {"held", hiRes ? ResolutionJson(g.resolutionHeld) : nullptr},
                                         {"system_wide", true},
                                         {"period_per_process", g.timerPeriodPerProcess}};
  }
  return granted;
}

// The two words serve as the mode in the table, the CSV and JSON documents and the metrics'
// labels, so changing one changes what programs reading those outputs match on.
const char* ModeName(bool hiRes) { return hiRes ? "hires" : "default"; }

// A count or number that the probe could not read (-1) is null.
nlohmann::ordered_json EvidenceJson(const platform::SampleEvidence& e, const std::vector<std::string>& idleNames) {
  auto Nullable = [](std::int64_t value) { return value < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(value); };
  // These keys are present for each sample, null where nothing was read; what follows this object
  // is added only if it was read. The nice value is compared with its own sentinel because -1 is a
  // legitimate nice. The idle state's index is checked against the list of names before it is
  // used.
  nlohmann::ordered_json j = {{"run_queue_wait_ns", Nullable(e.runQueueWaitNs)},
                              {"involuntary_switches", Nullable(e.involuntarySwitches)},
                              {"voluntary_switches", Nullable(e.voluntarySwitches)},
                              {"cpu_before", Nullable(e.cpuBefore)},
                              {"cpu_after", Nullable(e.cpuAfter)},
                              {"interrupts", Nullable(e.interrupts)},
                              {"softirqs", Nullable(e.softirqs)},
                              {"idle_state", e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < idleNames.size()
                                                 ? nlohmann::ordered_json(idleNames[static_cast<std::size_t>(e.idleState)])
                                                 : nlohmann::ordered_json()},
                              {"idle_exit_latency_us", Nullable(e.idleExitLatencyUs)},
                              {"timer_slack_ns", Nullable(e.timerSlackNs)},
                              {"outside_ns", Nullable(e.outsideNs)},
                              {"sched_policy", Nullable(e.schedPolicy)},
                              {"nice", e.niceValue == platform::kUnknownNice ? nlohmann::ordered_json()
                                                                              : nlohmann::ordered_json(e.niceValue)}};
  // One resolution that was read brings in both keys, so a 0 beside a real number means that this
  // one of the pair was not read.
  if (e.resolutionBefore != 0 || e.resolutionAfter != 0) {
    j["timer_resolution_100ns_before"] = e.resolutionBefore;
    j["timer_resolution_100ns_after"] = e.resolutionAfter;
  }
  if (e.cycles >= 0) j["cycles"] = e.cycles;
  if (e.windowVisible >= 0) j["window_visible"] = e.windowVisible == 1;
  // A thread id below 0 means that no holder was found, and then the key is missing. The name is a
  // fixed array that may be full without a terminating zero, which is why strnlen limits it to the
  // array's size.
  if (e.holder.tid >= 0) {
    const platform::CpuHolder& h = e.holder;
    j["holder"] = {{"pid", h.pid},
                   {"tid", h.tid},
                   {"name", platform::SafeText(std::string(h.name, strnlen(h.name, sizeof h.name)))},
                   {"policy", HolderPolicyName(h.policy)},
                   {"rt_priority", h.rtPriority},
                   {"nice", h.nice},
                   {"cpu", h.cpu},
                   {"ran_ns", h.ranNs},
                   {"over_ns", h.spanNs}};
  }
  return j;
}

// Searches from the front and returns the first match. An empty result does not tell a missing key
// from one whose value is empty.
std::string SettingValue(const std::vector<Setting>& settings, const std::string& key) {
  for (const Setting& item : settings) {
    if (item.key == key) return item.value;
  }
  return {};
}

// Windows 10 and 11 both report version 10.0 and differ only by build, with 22000 as the first of
// Windows 11. So 10.0.22631 gives "Windows 11 (10.0.22631)". A version without a name here returns
// early with the bare number: 6.0.6002 gives "Windows 6.0.6002".
std::string WindowsName(unsigned major, unsigned minor, unsigned build) {
  const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  std::string name;
  if (major == 10 && minor == 0) {
    name = build >= 22000 ? "Windows 11" : "Windows 10";
  } else if (major == 6 && minor == 3) {
    name = "Windows 8.1";
  } else if (major == 6 && minor == 2) {
    name = "Windows 8";
  } else if (major == 6 && minor == 1) {
    name = "Windows 7";
  } else {
    return "Windows " + version;
  }
  return name + " (" + version + ")";
}

// Units are 100 ns, 10,000 to the millisecond: 156250 gives 15.625 and 5000 gives 0.5. Four
// decimals are just enough to show a single unit.
std::string TimerResolutionText(std::uint32_t units) { return FloatText(units / 10'000.0, 4) + " ms"; }

// Reads what belongs to the machine and the calling thread; the other members, such as settings,
// unavailableMethods and measuredAtUnixMs, keep their initial values for the caller to fill.
// EnsureTimerCaps has to run before TimeCaps is copied. The slack is that of the thread that calls
// this, so the choice of thread matters.
Environment ReadEnvironment() {
  Environment env;
  env.kernel = KernelRelease();
  env.clockSource = ClockSource();
  platform::QueryPerformanceFrequency(&env.counterFrequency);
  EnsureTimerCaps();
  env.timeCaps = TimeCaps;
  env.defaultTimerSlackNs = CallingThreadTimerSlackNs();
  return env;
}

namespace {

// A number as Prometheus reads it: shortest round-trip text, "NaN" for none.
std::string MetricValue(double value) {
  // The special values are handled first because to_chars would write "nan" and "inf", not the
  // spellings used here. The buffer of 32 is ample: the shortest form of a double takes at most 24
  // characters.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A label value with the escapes of the text format: backslash, quote and newline.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // A backslash or quote gets a backslash in front and is then copied as well; a newline is
    // replaced altogether, since a raw one would end the metric's line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes one metric family after another and loops over the groups inside each, because the format
// wants a family's lines together, not mixed with another's. A group is a pair of method and mode;
// runs that share it are pooled. Times are in seconds throughout.
std::string RenderOpenMetrics(const Environment& env, const std::vector<RunResult>& runs) {
  // Bucket bounds from 1 us to 100 ms, 1-2-5 per decade: overshoots of a sleep span a few
  // microseconds (a spin) to tens of milliseconds (a loaded machine).
  static constexpr double kBounds[] = {1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4,
                                       1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 1e-1};
  const bool methods = WithMethods(runs);
  struct Group {
    std::string method;
    bool hiRes;
  };
  std::vector<Group> groups;
  for (const RunResult& run : runs) {
    // Adds a pair only at its first appearance, so the groups follow the order of the runs. A pair
    // listed twice would produce the same series twice, which a scraper rejects.
    if (std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.method == run.method && g.hiRes == run.hiRes; })) {
      groups.push_back({run.method, run.hiRes});
    }
  }
  auto labels = [&](const Group& g) {
    std::string text = "mode=\"" + std::string(ModeName(g.hiRes)) + "\"";
    // Quoted and escaped through LabelValue. The label is left out when no run named a method, so
    // that plain measurements do not carry an empty one.
    if (methods) text += ",method=\"" + LabelValue(g.method) + "\"";
    return text;
  };
  // Gathers the overshoots of a group's runs, in seconds and sorted ascending; the bucket counts,
  // the median and the percentile below all rely on that order. The index i is also the sleep
  // asked for in ms, and starting at 1 leaves the sleep of 0 out. A negative onlySleep takes the
  // rest together.
  auto overshoots = [&](const Group& g, int onlySleep) {
    std::vector<double> seconds;
    for (const RunResult& run : runs) {
      if (run.method != g.method || run.hiRes != g.hiRes) continue;
      for (int i = 1; i < SampleCount; ++i) {
        if (onlySleep >= 0 && i != onlySleep) continue;
        seconds.push_back(OvershootSeconds(run.samples[static_cast<std::size_t>(i)].DurCount, i, env.counterFrequency));
      }
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
  };

  std::string out;
  auto family = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  family("napwatch_overshoot_seconds", "histogram",
         "How much later than asked a sleep returned: measured minus requested, over all samples of sleeps of 1 to 69 ms.");
  for (const Group& g : groups) {
    const std::vector<double> values = overshoots(g, -1);
    // Summed in exact units and divided once, so that the sum carries no rounding noise.
    long double units = 0;
    for (const RunResult& run : runs) {
      if (run.method != g.method || run.hiRes != g.hiRes) continue;
      for (int i = 1; i < SampleCount; ++i) {
        units += OvershootUnitsExact(run.samples[static_cast<std::size_t>(i)].DurCount, i, env.counterFrequency);
      }
    }
    // The divisor shows the unit: 1/(1000 * counterFrequency) of a second. At 10,000,000 ticks per
    // second, 5,000,000 units are 0.0005 s. The frequency must not be 0.
    const double sum = static_cast<double>(units / (1000.0L * static_cast<long double>(env.counterFrequency)));
    for (const double bound : kBounds) {
      // Buckets are cumulative and include their bound, which is what upper_bound on sorted values
      // counts. For 1, 3 and 5 us the bound of 2 us gives 1 and the bound of 5 us gives 3. A
      // negative overshoot is counted from the first bucket on.
      const auto count = std::upper_bound(values.begin(), values.end(), bound) - values.begin();
      out += "napwatch_overshoot_seconds_bucket{" + labels(g) + ",le=\"" + MetricValue(bound) + "\"} " +
             std::to_string(count) + "\n";
    }
    out += "napwatch_overshoot_seconds_bucket{" + labels(g) + ",le=\"+Inf\"} " + std::to_string(values.size()) + "\n";
    // A sum is a counter and may not fall; with an observation below 0 (a wait that ended
    // early, as Windows' Sleep may) OpenMetrics has the histogram go without it.
    if (values.empty() || values.front() >= 0) out += "napwatch_overshoot_seconds_sum{" + labels(g) + "} " + MetricValue(sum) + "\n";
    out += "napwatch_overshoot_seconds_count{" + labels(g) + "} " + std::to_string(values.size()) + "\n";
  }
  family("napwatch_overshoot_median_seconds", "gauge", "Median overshoot of sleeps of 1 to 69 ms.");
  for (const Group& g : groups) {
    out += "napwatch_overshoot_median_seconds{" + labels(g) + "} " + MetricValue(SortedMedian(overshoots(g, -1))) + "\n";
  }
  family("napwatch_overshoot_p99_seconds", "gauge", "99th percentile (nearest rank) overshoot of sleeps of 1 to 69 ms.");
  for (const Group& g : groups) {
    // By nearest rank the result is a value that was really measured. With the 69 samples of a
    // single run, 0.99 * 69 is 68.31, rounded up to 69: the largest one. It takes more runs before
    // p99 and the maximum can differ.
    out += "napwatch_overshoot_p99_seconds{" + labels(g) + "} " +
           MetricValue(SortedNearestRank(overshoots(g, -1), 0.99)) + "\n";
  }
  // Optional because it adds SampleCount lines per group. Each median is taken over one value per
  // run, and unlike the families above it includes the sleep of 0.
  if (env.perSleep) {
    family("napwatch_overshoot_by_sleep_median_seconds", "gauge", "Median overshoot per requested sleep.");
    for (const Group& g : groups) {
      for (int i = 0; i < SampleCount; ++i) {
        std::vector<double> values;
        for (const RunResult& run : runs) {
          if (run.method != g.method || run.hiRes != g.hiRes) continue;
          values.push_back(OvershootSeconds(run.samples[static_cast<std::size_t>(i)].DurCount, i, env.counterFrequency));
        }
        std::sort(values.begin(), values.end());
        out += "napwatch_overshoot_by_sleep_median_seconds{" + labels(g) + ",sleep_ms=\"" + std::to_string(i) + "\"} " +
               MetricValue(SortedMedian(values)) + "\n";
      }
    }
  }
  // What the system granted, as the last run of each mode read it back.
  auto last = [&](const Group& g) -> const RunResult& {
    const RunResult* found = nullptr;
    for (const RunResult& run : runs) {
      if (run.method == g.method && run.hiRes == g.hiRes) found = &run;
    }
    return *found;
  };
  family("napwatch_priority_granted", "gauge", "1 if the worker's time-critical priority request took effect, else 0.");
  for (const Group& g : groups) {
    out += "napwatch_priority_granted{" + labels(g) + "} " + (last(g).granted.priorityGranted ? "1" : "0") + "\n";
  }
  family("napwatch_timer_period_granted", "gauge",
         "1 if the high-resolution timer request took effect, 0 if refused; only for the hires mode.");
  for (const Group& g : groups) {
    // Default groups get no line, since a 0 would claim a refusal of something they never asked
    // for.
    if (g.hiRes) out += "napwatch_timer_period_granted{" + labels(g) + "} " + (last(g).granted.periodGranted ? "1" : "0") + "\n";
  }
  family("napwatch_nice", "gauge", "The worker thread's nice value as read back during the run (Linux).");
  for (const Group& g : groups) {
    const int nice = last(g).granted.niceValue;
    // An unknown nice value gives no line at all, as there is no number that could mean unknown.
    // The family's HELP and TYPE lines are still written.
    if (nice != platform::kUnknownNice) out += "napwatch_nice{" + labels(g) + "} " + std::to_string(nice) + "\n";
  }
  family("napwatch_timer_slack_seconds", "gauge", "The worker thread's timer slack as read back during the run (Linux).");
  for (const Group& g : groups) {
    const std::int64_t slack = last(g).granted.timerSlackNs;
    // A slack of 0 is a real value and is written; only a negative one is skipped. 50000 ns
    // becomes 5e-05.
    if (slack >= 0) out += "napwatch_timer_slack_seconds{" + labels(g) + "} " + MetricValue(slack / 1e9) + "\n";
  }
  family("napwatch_info", "gauge", "The measuring program and the machine's clock; always 1.");
  // The value is a constant 1 and the facts sit in the labels, so that they can be joined to the
  // other series in a query.
  out += "napwatch_info{version=\"" + LabelValue(NAPWATCH_VERSION) + "\",kernel=\"" + LabelValue(env.kernel) +
         "\",clocksource=\"" + LabelValue(env.clockSource) + "\"} 1\n";
  family("napwatch_last_measurement_timestamp_seconds", "gauge", "When the measurement ended, in seconds since 1970.");
  out += "napwatch_last_measurement_timestamp_seconds " + MetricValue(static_cast<double>(env.measuredAtUnixMs) / 1000.0) + "\n";
  // OpenMetrics ends with this line; the Prometheus text format reads it as a comment.
  out += "# EOF\n";
  return out;
}

}  // namespace

std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary) {
  switch (format) {
    case Format::OpenMetrics: return RenderOpenMetrics(env, runs);
    case Format::Csv: return RenderCsv(env, runs, summary);
    case Format::Json: return RenderJson(env, runs, summary);
    // The table is written after the switch, which gives the function a return on each path; a
    // Format value without a case would get the table as well.
    case Format::Table: break;
  }
  return RenderTable(env, runs, summary);
}

}  // namespace report
