#include "cli/cli_app.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "cli/system_info.h"
#include "measure/result_texts.h"

#ifndef NAPWATCH_VERSION
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace cli {
namespace {

constexpr const char* kUsage = "napwatch-cli [--mode default|hires|both | --hires] [--runs N] [--format table|csv|json]";

constexpr const char* kManual = R"(NAME
    napwatch-cli - how long the operating system really sleeps

SYNOPSIS
    napwatch-cli [--mode default|hires|both | --hires] [--runs N] [--format table|csv|json]
    napwatch-cli --help | --version

DESCRIPTION
    For every requested sleep of 0 to 69 ms, napwatch-cli times how long the sleep
    really took with the monotonic high-resolution counter, on a worker thread at the
    highest normal priority (nice -20 where the system grants it; never a real-time
    policy). A run takes the 70 samples once; the measured times show the timer
    granularity of this machine.

MODES
    default  The system timer is left as it is. On Linux a sleep is rounded up by the
             thread's timer slack, 50 us unless something changed it.
    hires    The run asks for the finest timer period the system offers for its whole
             length. On Linux that sets the worker thread's timer slack to 1 ns; the
             slack in force before is restored when the run ends.
    both     One run of each mode per round, default first.

    On Windows, hires is timeBeginPeriod with the timer device's finest period, and
    the report shows the timer resolution before the request and while it is held.
    Windows 11 may ignore the timer request of a process that has no visible window,
    and a console program has none; napwatch-cli therefore opts out of that power
    throttling (ProcessPowerThrottling with IGNORE_TIMER_RESOLUTION) where the system
    offers it, so that a hires run measures what it says.

OPTIONS
    --mode MODE     default (the default), hires or both.
    --hires         The same as --mode hires.
    --runs N        Runs per mode, 1 to 2147483647 (default 1). With more than one,
                    a summary per requested sleep and mode follows the samples.
    --format FMT    table (default): the samples as the window shows them.
                    csv: plain RFC 4180, the header row first, then one row per sample,
                    raw values, record "sample", with what was granted to its run in
                    columns of its own; with a summary, rows of record "summary" follow.
                    json: the samples, the summary and the environment, one document.
    -h, --help      This text.
    --version       The version.

COLUMNS
    N          the sample's index, equal to the requested sleep
    Begin      counter reading just before the sleep call
    End        counter reading just after it returned
    Dur        End - Begin, in counter ticks
    Sleep ms   the requested sleep in milliseconds
    Actual ms  the measured time in milliseconds: Dur through a 32-bit float,
               times 1000, divided by the counter frequency
    Summary columns: min, median, p99 (nearest rank) and max of the measured time
    in ms and of the overshoot (measured minus requested) in microseconds.

ENVIRONMENT REPORT
    Before the data in table format ("#" lines), and in the JSON document: kernel
    release, clock source, counter frequency, this program's own timer slack, and
    for every run what the system granted the worker thread, read back from inside
    it: its nice value and scheduling policy, and its timer slack. Where the system
    timer is tick based, the range of periods it offers as well; Linux timers are
    not, so the table leaves it out there (the JSON keeps the bounds the program
    accepts, 1 to 1000000 ms). CSV carries what was granted in the rows of each run. A request the
    system refused (nice -20 without the privilege, for instance) is shown as refused.

EXIT STATUS
    0 on success; 1 if the output could not be written or no measuring thread could
    be started (one line names the failed call); 2 for bad arguments (nothing is
    measured); 128 + the signal's number when interrupted (nothing is printed).

EXAMPLES
    napwatch-cli
    napwatch-cli --mode both --runs 20 --format csv > sleeps.csv
    napwatch-cli --mode both --runs 3 --format json
)";

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Parsed Failure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli: " + OneLine(message) + "; usage: " + kUsage + "\n";
  parsed.exitCode = 2;
  return parsed;
}

const char* ModeName(bool hiRes) { return hiRes ? "hires" : "default"; }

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

Parsed ParseArguments(int argc, const char* const* argv) {
  CLI::App app{"how long the operating system really sleeps", "napwatch-cli"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", std::string("napwatch-cli ") + NAPWATCH_VERSION);
  // What CLI11 would reject in its own words is taken in and judged below, in ours.
  app.allow_extras();
  std::string mode = "default";
  std::string runsText = "1";
  std::string format = "table";
  bool hires = false;
  auto valued = [&app](const char* name, std::string& value) {
    return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* const modeOption = valued("--mode", mode);
  CLI::Option* const runsOption = valued("--runs", runsText);
  CLI::Option* const formatOption = valued("--format", format);
  CLI::Option* const hiresOption = app.add_flag("--hires", hires);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::CallForVersion& version) {
    Parsed parsed;
    parsed.out = std::string(version.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& error) {
    return Failure(error.what());
  }

  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.empty()) return Failure("an empty argument was given; napwatch-cli takes only options");
    if (first == "--" && extras.size() > 1) {
      return Failure("unexpected argument '" + extras[1] + "'; napwatch-cli takes only options");
    }
    if (first.front() == '-') return Failure("unknown option '" + first + "'");
    return Failure("unexpected argument '" + first + "'; napwatch-cli takes only options");
  }
  // The same rule for every option: once at most.
  for (const CLI::Option* option : {modeOption, runsOption, formatOption, hiresOption}) {
    if (option->count() > 1) return Failure(option->get_name() + " is given more than once");
  }
  for (const auto& [option, value, expected] :
       {std::tuple{modeOption, &mode, "default, hires or both"}, std::tuple{runsOption, &runsText, "a whole number from 1 to 2147483647"},
        std::tuple{formatOption, &format, "table, csv or json"}}) {
    if (option->count() == 1 && value->empty()) return Failure(option->get_name() + " needs a value: " + expected);
  }
  if (mode != "default" && mode != "hires" && mode != "both") {
    return Failure("--mode " + mode + " is not a mode; expected default, hires or both");
  }
  if (format != "table" && format != "csv" && format != "json") {
    return Failure("--format " + format + " is not a format; expected table, csv or json");
  }
  if (hires && modeOption->count() > 0) return Failure("--hires and --mode cannot be used together; --hires is --mode hires");

  std::int64_t runs = 0;
  const char* first = runsText.data();
  const char* last = first + runsText.size();
  const auto [end, ec] = std::from_chars(first, last, runs);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == last && runs > std::numeric_limits<std::int32_t>::max())) {
    return Failure("--runs " + runsText + " is too large; expected a whole number from 1 to 2147483647");
  }
  if (ec != std::errc() || end != last) {
    return Failure("--runs " + runsText + " is not a whole number; expected a whole number from 1 to 2147483647");
  }
  if (runs < 1) return Failure("--runs " + runsText + " is too small; expected a whole number from 1 to 2147483647");

  Options options;
  options.runs = static_cast<std::int32_t>(runs);
  if (hires || mode == "hires") {
    options.modes = {true};
  } else if (mode == "both") {
    options.modes = {false, true};
  }
  options.format = format == "csv" ? Format::Csv : format == "json" ? Format::Json : Format::Table;
  Parsed parsed;
  parsed.options = options;
  return parsed;
}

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

std::string StartFailureLine(const std::exception& error) {
  return "napwatch-cli: cannot start the measuring thread: " + OneLine(error.what()) + "\n";
}

std::vector<RunResult> Measure(const Options& options, const Progress& progress) {
  QueryTimerCaps();
  std::vector<RunResult> results;
  // Rounds of one run per mode, so that a drift of the machine affects every mode alike.
  for (int run = 1; run <= options.runs; ++run) {
    for (const bool hiRes : options.modes) {
      RunSleepTestToEnd(hiRes, [&](std::int32_t loopIndex) {
        if (progress) progress(run, hiRes, loopIndex);
      });
      RunResult& result = results.emplace_back();
      result.run = run;
      result.hiRes = hiRes;
      std::copy(std::begin(Samples), std::end(Samples), result.samples.begin());
      result.granted = platform::LastGrantedEnvironment();
    }
  }
  return results;
}

Stats ComputeStats(std::vector<double> values) {
  Stats stats;
  if (values.empty()) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {none, none, none, none};
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  stats.min = values.front();
  stats.max = values.back();
  stats.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // Nearest rank: the smallest value with at least 99 % of the values at or below it.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  stats.p99 = values[std::max<std::size_t>(rank, 1) - 1];
  return stats;
}

std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<SummaryRow> rows;
  for (const bool hiRes : {false, true}) {
    if (std::none_of(runs.begin(), runs.end(), [&](const RunResult& r) { return r.hiRes == hiRes; })) continue;
    for (int i = 0; i < SampleCount; ++i) {
      std::vector<double> actual, overshoot;
      for (const RunResult& run : runs) {
        if (run.hiRes != hiRes || counterFrequency <= 0) continue;
        const double ms = static_cast<double>(run.samples[static_cast<std::size_t>(i)].DurCount) * 1000.0 /
                          static_cast<double>(counterFrequency);
        actual.push_back(ms);
        overshoot.push_back((ms - i) * 1000.0);
      }
      SummaryRow row;
      row.hiRes = hiRes;
      row.sleepMs = i;
      row.count = static_cast<int>(actual.size());
      row.actualMs = ComputeStats(std::move(actual));
      row.overshootUs = ComputeStats(std::move(overshoot));
      rows.push_back(row);
    }
  }
  return rows;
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

}  // namespace cli
