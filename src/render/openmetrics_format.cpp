// OpenMetrics: per mode a histogram of the overshoot, its median and p99, what was granted,
// an info metric and the time of the measurement, in the subset that is also the Prometheus
// text format.
#include "render/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace report {
namespace {

// A number as Prometheus reads it: shortest round-trip text, "NaN" for none.
std::string MetricValue(double value) {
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
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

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
    if (std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.method == run.method && g.hiRes == run.hiRes; })) {
      groups.push_back({run.method, run.hiRes});
    }
  }
  auto labels = [&](const Group& g) {
    std::string text = "mode=\"" + std::string(ModeName(g.hiRes)) + "\"";
    if (methods) text += ",method=\"" + LabelValue(g.method) + "\"";
    return text;
  };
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
    const double sum = static_cast<double>(units / (1000.0L * static_cast<long double>(env.counterFrequency)));
    for (const double bound : kBounds) {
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
    out += "napwatch_overshoot_p99_seconds{" + labels(g) + "} " +
           MetricValue(SortedNearestRank(overshoots(g, -1), 0.99)) + "\n";
  }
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
    if (g.hiRes) out += "napwatch_timer_period_granted{" + labels(g) + "} " + (last(g).granted.periodGranted ? "1" : "0") + "\n";
  }
  family("napwatch_nice", "gauge", "The worker thread's nice value as read back during the run (Linux).");
  for (const Group& g : groups) {
    const int nice = last(g).granted.niceValue;
    if (nice != platform::kUnknownNice) out += "napwatch_nice{" + labels(g) + "} " + std::to_string(nice) + "\n";
  }
  family("napwatch_timer_slack_seconds", "gauge", "The worker thread's timer slack as read back during the run (Linux).");
  for (const Group& g : groups) {
    const std::int64_t slack = last(g).granted.timerSlackNs;
    if (slack >= 0) out += "napwatch_timer_slack_seconds{" + labels(g) + "} " + MetricValue(slack / 1e9) + "\n";
  }
  family("napwatch_info", "gauge", "The measuring program and the machine's clock; always 1.");
  out += "napwatch_info{version=\"" + LabelValue(NAPWATCH_VERSION) + "\",kernel=\"" + LabelValue(env.kernel) +
         "\",clocksource=\"" + LabelValue(env.clockSource) + "\"} 1\n";
  family("napwatch_last_measurement_timestamp_seconds", "gauge", "When the measurement ended, in seconds since 1970.");
  out += "napwatch_last_measurement_timestamp_seconds " + MetricValue(static_cast<double>(env.measuredAtUnixMs) / 1000.0) + "\n";
  // OpenMetrics ends with this line; the Prometheus text format reads it as a comment.
  out += "# EOF\n";
  return out;
}

}  // namespace report
