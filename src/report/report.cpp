#include "report/report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "measure/result_texts.h"
#include "report/system_info.h"

#ifndef NAPWATCH_VERSION
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace report {
namespace {


std::string FloatText(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  char buffer[400];  // the widest double in fixed notation, with its decimals
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// The shortest text that reads back as the same float.
std::string ExactFloat(float value) {
  if (!std::isfinite(value)) return {};
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

const char* PeriodText(const RunResult& run) {
  return run.hiRes ? (run.granted.periodGranted ? "granted" : "refused") : "not requested";
}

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

// 100 ns units as milliseconds, e.g. 156250 -> "15.625 ms".
std::string ResolutionText(std::uint32_t units) { return FloatText(units / 10'000.0, 4) + " ms"; }

std::string GrantedText(const RunResult& run) {
  const platform::GrantedEnvironment& g = run.granted;
  std::string text = "priority time-critical requested, ";
  text += g.priorityGranted ? "granted" : "refused";
  if (g.threadPriority != platform::kUnknownPriority) {
    // Windows: the thread's level and the process's class, read back.
    text += " (thread priority " + std::to_string(g.threadPriority) + ", " + PriorityClassName(g.priorityClass) + ")";
  } else {
    text += " (nice " + (g.niceValue == platform::kUnknownNice ? std::string("unknown") : std::to_string(g.niceValue)) +
            ", " + SchedulingPolicyName(g.schedulingPolicy) + ")";
  }
  if (run.hiRes) {
    text += g.periodGranted ? "; finest timer period requested, granted" : "; finest timer period requested, refused";
  } else {
    text += "; no timer period request";
  }
  if (g.timerSlackNs >= 0) text += "; timer slack " + std::to_string(g.timerSlackNs) + " ns";
  if (g.resolutionBefore.known()) {
    text += "; timer resolution " + ResolutionText(g.resolutionBefore.current);
    if (run.hiRes && g.resolutionHeld.known()) text += ", " + ResolutionText(g.resolutionHeld.current) + " while held";
    text += " (finest " + ResolutionText(g.resolutionBefore.finest) + ", coarsest " +
            ResolutionText(g.resolutionBefore.coarsest) + ")";
  }
  if (g.timerSlackNs < 0 && !g.resolutionBefore.known()) text += "; timer slack unknown";
  return text;
}

nlohmann::ordered_json ResolutionJson(const platform::TimerResolution& r) {
  if (!r.known()) return nullptr;
  return {{"finest", r.finest}, {"coarsest", r.coarsest}, {"current", r.current}};
}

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
  for (const RunResult& run : runs) {
    lines.push_back("run " + std::to_string(run.run) + " " + ModeName(run.hiRes) + ": " + GrantedText(run));
  }
  return lines;
}

// Columns right-aligned to their widest text, two blanks apart.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += "  ";
      out.append(widths[c] - row[c].size(), ' ');
      out += row[c];
    }
    out += '\n';
  }
  return out;
}

std::string RenderTable(const Environment& env, const std::vector<RunResult>& runs,
                        const std::vector<SummaryRow>& summary) {
  std::string out;
  for (const std::string& line : EnvironmentLines(env, runs)) out += "# " + line + "\n";
  for (const RunResult& run : runs) {
    out += "\n# run " + std::to_string(run.run) + ", " + ModeName(run.hiRes) + " timing\n";
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back();
    for (int col = 0; col < ResultColumnCount; ++col) rows.back().push_back(HeaderText(col));
    for (int i = 0; i < SampleCount; ++i) {
      const auto texts = SampleRowTexts(i, run.samples[static_cast<std::size_t>(i)]);
      rows.emplace_back(texts.begin(), texts.end());
    }
    out += AlignedTable(rows);
  }
  if (!summary.empty()) {
    out += "\n# summary per requested sleep: measured ms and overshoot (measured - requested) in us\n";
    std::vector<std::vector<std::string>> rows{{"mode", "Sleep ms", "runs", "min ms", "median ms", "p99 ms", "max ms",
                                                "min us", "median us", "p99 us", "max us"}};
    for (const SummaryRow& s : summary) {
      rows.push_back({ModeName(s.hiRes), std::to_string(s.sleepMs), std::to_string(s.count),
                      FloatText(s.actualMs.min, 3), FloatText(s.actualMs.median, 3), FloatText(s.actualMs.p99, 3),
                      FloatText(s.actualMs.max, 3), FloatText(s.overshootUs.min, 1),
                      FloatText(s.overshootUs.median, 1), FloatText(s.overshootUs.p99, 1),
                      FloatText(s.overshootUs.max, 1)});
    }
    out += AlignedTable(rows);
  }
  return out;
}

std::string RenderCsv(const std::vector<RunResult>& runs, const std::vector<SummaryRow>& summary) {
  // RFC 4180: the header row first, records ended with CRLF; no field here ever needs
  // quoting. What was granted to a run is in the columns of its rows; the machine's
  // environment is in the JSON document.
  std::string out =
      "record,run,mode,n,begin,end,dur,sleep_ms,actual_ms,priority,nice,scheduling_policy,timer_period,"
      "timer_slack_ns,count,min_ms,median_ms,p99_ms,max_ms,"
      "min_overshoot_us,median_overshoot_us,p99_overshoot_us,max_overshoot_us\r\n";
  for (const RunResult& run : runs) {
    const platform::GrantedEnvironment& g = run.granted;
    const std::string granted = std::string(g.priorityGranted ? "granted" : "refused") + "," +
                                (g.niceValue == platform::kUnknownNice ? std::string() : std::to_string(g.niceValue)) +
                                "," + SchedulingPolicyName(g.schedulingPolicy) + "," + PeriodText(run) + "," +
                                (g.timerSlackNs < 0 ? std::string() : std::to_string(g.timerSlackNs));
    for (int i = 0; i < SampleCount; ++i) {
      const TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      out += "sample," + std::to_string(run.run) + "," + ModeName(run.hiRes) + "," + std::to_string(i) + "," +
             std::to_string(s.BeginCount) + "," + std::to_string(s.EndCount) + "," + std::to_string(s.DurCount) +
             "," + std::to_string(s.SleepMs) + "," + ExactFloat(s.ActualMs) + "," + granted + ",,,,,,,,,\r\n";
    }
  }
  auto stat = [](double v) { return std::isfinite(v) ? FloatText(v, 6) : std::string(); };
  for (const SummaryRow& s : summary) {
    out += std::string("summary,,") + ModeName(s.hiRes) + ",,,,," + std::to_string(s.sleepMs) + ",,,,,,," +
           std::to_string(s.count) + "," + stat(s.actualMs.min) + "," + stat(s.actualMs.median) + "," +
           stat(s.actualMs.p99) + "," + stat(s.actualMs.max) + "," + stat(s.overshootUs.min) + "," +
           stat(s.overshootUs.median) + "," + stat(s.overshootUs.p99) + "," + stat(s.overshootUs.max) + "\r\n";
  }
  return out;
}

// Rounded to the nanosecond: finer digits would be noise of the double arithmetic.
nlohmann::ordered_json StatsJson(const Stats& s, double scaleToNs) {
  auto value = [scaleToNs](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * scaleToNs) / scaleToNs) : nlohmann::ordered_json();
  };
  return {{"min", value(s.min)}, {"median", value(s.median)}, {"p99", value(s.p99)}, {"max", value(s.max)}};
}

std::string RenderJson(const Environment& env, const std::vector<RunResult>& runs,
                       const std::vector<SummaryRow>& summary) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["program"] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  doc["environment"] = {
      {"kernel", env.kernel},
      {"clock_source", env.clockSource},
      {"counter_frequency", env.counterFrequency},
      {"timer_period_ms", {{"min", env.timeCaps.wPeriodMin}, {"max", env.timeCaps.wPeriodMax}}},
      {"timer_slack_ns", env.defaultTimerSlackNs < 0 ? ordered_json() : ordered_json(env.defaultTimerSlackNs)},
  };
  if (TimerHasPeriods()) doc["environment"]["timer_requests_kept_when_hidden"] = env.keepsTimerRequestsWhenHidden;
  ordered_json runList = ordered_json::array();
  for (const RunResult& run : runs) {
    const platform::GrantedEnvironment& g = run.granted;
    ordered_json samples = ordered_json::array();
    for (int i = 0; i < SampleCount; ++i) {
      const TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      samples.push_back({{"n", i},
                         {"begin", s.BeginCount},
                         {"end", s.EndCount},
                         {"dur", s.DurCount},
                         {"sleep_ms", s.SleepMs},
                         // A float's shortest exact text, read back as a number.
                         {"actual_ms", std::isfinite(s.ActualMs) ? ordered_json::parse(ExactFloat(s.ActualMs))
                                                                  : ordered_json()}});
    }
    ordered_json granted = {{"priority_requested", "time-critical"},
                            {"priority", g.priorityGranted ? "granted" : "refused"},
                            {"nice", g.niceValue == platform::kUnknownNice ? ordered_json() : ordered_json(g.niceValue)},
                            {"scheduling_policy", SchedulingPolicyName(g.schedulingPolicy)},
                            {"timer_period", PeriodText(run)},
                            {"timer_slack_ns", g.timerSlackNs < 0 ? ordered_json() : ordered_json(g.timerSlackNs)}};
    // What only Windows reports: the priority read back and the timer resolution.
    if (g.threadPriority != platform::kUnknownPriority) {
      granted["thread_priority"] = g.threadPriority;
      granted["priority_class"] = PriorityClassName(g.priorityClass);
    }
    if (g.resolutionBefore.known()) {
      granted["timer_resolution_100ns"] = {{"before", ResolutionJson(g.resolutionBefore)},
                                           {"held", run.hiRes ? ResolutionJson(g.resolutionHeld) : nullptr}};
    }
    runList.push_back({{"run", run.run}, {"mode", ModeName(run.hiRes)}, {"granted", std::move(granted)},
                       {"samples", std::move(samples)}});
  }
  doc["runs"] = std::move(runList);
  ordered_json summaryList = ordered_json::array();
  for (const SummaryRow& s : summary) {
    summaryList.push_back({{"mode", ModeName(s.hiRes)},
                           {"sleep_ms", s.sleepMs},
                           {"runs", s.count},
                           {"actual_ms", StatsJson(s.actualMs, 1e6)},
                           {"overshoot_us", StatsJson(s.overshootUs, 1e3)}});
  }
  doc["summary"] = std::move(summaryList);
  return doc.dump(2) + "\n";
}

}  // namespace

const char* ModeName(bool hiRes) { return hiRes ? "hires" : "default"; }

Environment ReadEnvironment() {
  Environment env;
  env.kernel = KernelRelease();
  env.clockSource = ClockSource();
  platform::QueryPerformanceFrequency(&env.counterFrequency);
  QueryTimerCaps();
  env.timeCaps = TimeCaps;
  env.defaultTimerSlackNs = CallingThreadTimerSlackNs();
  return env;
}

std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary) {
  switch (format) {
    case Format::Csv: return RenderCsv(runs, summary);
    case Format::Json: return RenderJson(env, runs, summary);
    case Format::Table: break;
  }
  return RenderTable(env, runs, summary);
}

}  // namespace report
