#include "report/compare.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace report {

const char* const kIntervalMethod =
    "percentile bootstrap over runs, 2000 resamples, fixed seed (the same files give the same interval)";

namespace {

constexpr int kResamples = 2000;
constexpr std::uint64_t kSeed = 20261216;

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void NotNapwatch(const std::string& path, const std::string& what) {
  throw CompareError(path + " is not a document of napwatch runs: " + what);
}

// Overshoot in microseconds of every sample, per run, of one mode.
std::vector<std::vector<double>> Overshoots(const RunsDocument& doc, bool hiRes, int onlySleep) {
  std::vector<std::vector<double>> perRun;
  for (const RunResult& run : doc.runs) {
    if (run.hiRes != hiRes) continue;
    std::vector<double> values;
    for (int i = 0; i < SampleCount; ++i) {
      if (onlySleep >= 0 ? i != onlySleep : i == 0) continue;
      values.push_back(OvershootUs(run.samples[static_cast<std::size_t>(i)].DurCount, i, doc.counterFrequency));
    }
    perRun.push_back(std::move(values));
  }
  return perRun;
}

std::vector<double> Pooled(const std::vector<std::vector<double>>& perRun, const std::vector<std::size_t>& pick) {
  std::vector<double> values;
  for (const std::size_t k : pick) values.insert(values.end(), perRun[k].begin(), perRun[k].end());
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::size_t> AllRuns(std::size_t n) {
  std::vector<std::size_t> pick(n);
  for (std::size_t k = 0; k < n; ++k) pick[k] = k;
  return pick;
}

// Resamples whole runs with replacement on both sides; the median of the pooled samples
// of each resample. An index by modulo keeps the sequence the same on every system.
Interval Bootstrap(const std::vector<std::vector<double>>& before, const std::vector<std::vector<double>>& after,
                   std::mt19937_64& rng) {
  Interval interval;
  if (before.size() < 2 || after.size() < 2) return interval;
  std::vector<double> differences;
  differences.reserve(kResamples);
  std::vector<std::size_t> pickBefore(before.size()), pickAfter(after.size());
  for (int k = 0; k < kResamples; ++k) {
    for (std::size_t& p : pickBefore) p = static_cast<std::size_t>(rng() % before.size());
    for (std::size_t& p : pickAfter) p = static_cast<std::size_t>(rng() % after.size());
    differences.push_back(SortedMedian(Pooled(after, pickAfter)) - SortedMedian(Pooled(before, pickBefore)));
  }
  std::sort(differences.begin(), differences.end());
  interval.judged = true;
  interval.low = SortedNearestRank(differences, 0.025);
  interval.high = SortedNearestRank(differences, 0.975);
  return interval;
}

std::string Verdict(const Interval& interval) {
  if (interval.judged && interval.high < 0) return "better";
  if (interval.judged && interval.low > 0) return "worse";
  return "no difference that this many runs can show";
}

std::string Number(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text(buffer, result.ptr);
  if (text == "-0.0" || text == "-0.00") text.erase(0, 1);
  return text;
}

std::string Signed(double value) {
  const std::string text = Number(value, 1);
  if (value <= 0 || text == "0.0") return text;
  std::string plus = "+";
  plus += text;
  return plus;
}

std::string IntervalText(const Interval& interval) {
  if (!interval.judged) return "cannot be judged with one run";
  std::string text = "[";
  text += Signed(interval.low);
  text += ", ";
  text += Signed(interval.high);
  text += "]";
  return text;
}

std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      // Words to the left, numbers to the right.
      const bool words = c == 0 || c + 1 == row.size();
      if (!words) line.append(widths[c] - row[c].size(), ' ');
      line += row[c];
      if (words && c + 1 < row.size()) line.append(widths[c] - row[c].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

RunsDocument LoadRunsDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CompareError("cannot read " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw CompareError("cannot read " + path + ": " + std::strerror(errno));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& error) {
    const std::string content = text.str();
    const bool onlySpace = content.find_first_not_of(" \t\r\n") == std::string::npos;
    // Ran out of text inside the document: a file cut short, as by a full disk.
    if (!onlySpace && error.byte >= content.size()) {
      throw CompareError(path + " ends before its JSON document does: the file is cut short");
    }
    throw CompareError(path + " is not JSON (at byte " + std::to_string(error.byte) + ")");
  }
  const nlohmann::json* program = Member(doc, "program");
  if (program == nullptr || !program->is_string() || *program != "napwatch-cli") {
    NotNapwatch(path, "it has no \"program\": \"napwatch-cli\"");
  }
  const nlohmann::json* env = Member(doc, "environment");
  const nlohmann::json* frequency = env != nullptr ? Member(*env, "counter_frequency") : nullptr;
  if (frequency == nullptr || !frequency->is_number_integer() || frequency->get<std::int64_t>() <= 0) {
    NotNapwatch(path, "it has no counter frequency");
  }
  const nlohmann::json* runs = Member(doc, "runs");
  if (runs == nullptr || !runs->is_array()) NotNapwatch(path, "it has no runs");
  RunsDocument loaded;
  loaded.path = path;
  loaded.counterFrequency = frequency->get<std::int64_t>();
  for (const nlohmann::json& run : *runs) {
    const nlohmann::json* mode = Member(run, "mode");
    const nlohmann::json* samples = Member(run, "samples");
    if (mode == nullptr || !mode->is_string() || (*mode != "default" && *mode != "hires")) {
      NotNapwatch(path, "a run has no mode");
    }
    if (samples == nullptr || !samples->is_array() || samples->size() != SampleCount) {
      NotNapwatch(path, "a run has not 70 samples");
    }
    RunResult result;
    result.hiRes = *mode == "hires";
    const nlohmann::json* number = Member(run, "run");
    result.run = number != nullptr && number->is_number_integer() ? number->get<int>() : 0;
    for (int i = 0; i < SampleCount; ++i) {
      const nlohmann::json* dur = Member((*samples)[static_cast<std::size_t>(i)], "dur");
      if (dur == nullptr || !dur->is_number_integer()) NotNapwatch(path, "sample " + std::to_string(i) + " has no duration");
      result.samples[static_cast<std::size_t>(i)].DurCount = dur->get<std::int64_t>();
      result.samples[static_cast<std::size_t>(i)].SleepMs = i;
    }
    loaded.runs.push_back(result);
  }
  if (loaded.runs.empty()) NotNapwatch(path, "it has no runs");
  return loaded;
}

Comparison Compare(const RunsDocument& before, const RunsDocument& after) {
  if (before.counterFrequency != after.counterFrequency) {
    throw CompareError("the counter frequencies differ (" + std::to_string(before.counterFrequency) + " and " +
                       std::to_string(after.counterFrequency) + " ticks per second): runs from different clocks");
  }
  Comparison comparison;
  comparison.before = before.path;
  comparison.after = after.path;
  std::mt19937_64 rng(kSeed);
  for (const bool hiRes : {false, true}) {
    const auto has = [hiRes](const RunsDocument& doc) {
      return std::any_of(doc.runs.begin(), doc.runs.end(), [hiRes](const RunResult& r) { return r.hiRes == hiRes; });
    };
    if (!has(before) || !has(after)) continue;
    for (int sleep = 0; sleep <= SampleCount; ++sleep) {
      const int only = sleep < SampleCount ? sleep : -1;  // the last line pools all sleeps above 0
      const auto b = Overshoots(before, hiRes, only);
      const auto a = Overshoots(after, hiRes, only);
      const std::vector<double> pooledBefore = Pooled(b, AllRuns(b.size()));
      const std::vector<double> pooledAfter = Pooled(a, AllRuns(a.size()));
      ComparedSleep row;
      row.hiRes = hiRes;
      row.sleepMs = only;
      row.runsBefore = static_cast<int>(b.size());
      row.runsAfter = static_cast<int>(a.size());
      row.medianBefore = SortedMedian(pooledBefore);
      row.medianAfter = SortedMedian(pooledAfter);
      row.p99Before = SortedNearestRank(pooledBefore, 0.99);
      row.p99After = SortedNearestRank(pooledAfter, 0.99);
      row.difference = row.medianAfter - row.medianBefore;
      row.interval = Bootstrap(b, a, rng);
      row.verdict = Verdict(row.interval);
      comparison.rows.push_back(row);
    }
  }
  if (comparison.rows.empty()) {
    throw CompareError("no mode is in both files: " + before.path + " and " + after.path +
                       " share neither default nor hires runs");
  }
  return comparison;
}

std::string RenderComparison(Format format, const Comparison& comparison) {
  if (format == Format::Json) {
    nlohmann::ordered_json modes = nlohmann::ordered_json::array();
    for (const bool hiRes : {false, true}) {
      nlohmann::ordered_json sleeps = nlohmann::ordered_json::array();
      nlohmann::ordered_json overall;
      for (const ComparedSleep& row : comparison.rows) {
        if (row.hiRes != hiRes) continue;
        auto round = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 1000) / 1000) : nullptr; };
        nlohmann::ordered_json line = {
            {"runs_before", row.runsBefore},
            {"runs_after", row.runsAfter},
            {"median_before_us", round(row.medianBefore)},
            {"median_after_us", round(row.medianAfter)},
            {"p99_before_us", round(row.p99Before)},
            {"p99_after_us", round(row.p99After)},
            {"difference_us", round(row.difference)},
            {"interval_us", row.interval.judged ? nlohmann::ordered_json{round(row.interval.low), round(row.interval.high)}
                                                : nlohmann::ordered_json()},
            {"verdict", row.verdict}};
        if (row.sleepMs < 0) {
          overall = std::move(line);
        } else {
          nlohmann::ordered_json withSleep = {{"sleep_ms", row.sleepMs}};
          withSleep.update(line);
          sleeps.push_back(std::move(withSleep));
        }
      }
      if (!sleeps.empty()) {
        modes.push_back({{"mode", ModeName(hiRes)}, {"overall", std::move(overall)}, {"sleeps", std::move(sleeps)}});
      }
    }
    nlohmann::ordered_json doc = {{"program", "napwatch-cli"},
                                  {"comparison", {{"before", comparison.before},
                                                  {"after", comparison.after},
                                                  {"overshoot", "measured minus requested, microseconds"},
                                                  {"interval", std::string("95%, ") + kIntervalMethod},
                                                  {"modes", std::move(modes)}}}};
    return doc.dump(2) + "\n";
  }
  if (format == Format::Csv) {
    std::string out =
        "record,mode,sleep_ms,runs_before,runs_after,median_before_us,median_after_us,p99_before_us,p99_after_us,"
        "difference_us,interval_low_us,interval_high_us,verdict\r\n";
    for (const ComparedSleep& row : comparison.rows) {
      auto value = [](double v) { return std::isfinite(v) ? Number(v, 3) : std::string(); };
      out += std::string(row.sleepMs < 0 ? "overall" : "sleep") + "," + ModeName(row.hiRes) + "," +
             (row.sleepMs < 0 ? std::string() : std::to_string(row.sleepMs)) + "," + std::to_string(row.runsBefore) +
             "," + std::to_string(row.runsAfter) + "," + value(row.medianBefore) + "," + value(row.medianAfter) + "," +
             value(row.p99Before) + "," + value(row.p99After) + "," + value(row.difference) + "," +
             (row.interval.judged ? value(row.interval.low) : "") + "," +
             (row.interval.judged ? value(row.interval.high) : "") + "," + row.verdict + "\r\n";
    }
    return out;
  }
  std::string out = "# before: " + comparison.before + "\n# after:  " + comparison.after +
                    "\n# overshoot (measured minus requested) in us; difference = after - before, negative is better;\n"
                    "# 95% interval of the difference: " + kIntervalMethod + "\n";
  for (const bool hiRes : {false, true}) {
    std::vector<std::vector<std::string>> rows{
        {"mode", "Sleep ms", "runs", "median before", "median after", "difference", "95% interval"}};
    const ComparedSleep* overall = nullptr;
    for (const ComparedSleep& row : comparison.rows) {
      if (row.hiRes != hiRes) continue;
      if (row.sleepMs < 0) {
        overall = &row;
        continue;
      }
      rows.push_back({ModeName(hiRes), std::to_string(row.sleepMs),
                      std::to_string(row.runsBefore) + "/" + std::to_string(row.runsAfter), Number(row.medianBefore, 1),
                      Number(row.medianAfter, 1), Signed(row.difference), IntervalText(row.interval)});
    }
    if (overall == nullptr) continue;
    out += '\n';
    out += Aligned(rows);
    out += '\n';
    out += Aligned({{"mode", "overall", "median before", "median after", "p99 before", "p99 after", "difference",
                            "95% interval"},
                           {ModeName(hiRes), "sleeps 1-69", Number(overall->medianBefore, 1),
                            Number(overall->medianAfter, 1), Number(overall->p99Before, 1),
                            Number(overall->p99After, 1), Signed(overall->difference), IntervalText(overall->interval)}});
    out += std::string("verdict, ") + ModeName(hiRes) + ": " + overall->verdict + "\n";
  }
  return out;
}

}  // namespace report
