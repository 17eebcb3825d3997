// Before and after: two saved documents of runs (napwatch-cli --format json, or the
// window's Save As as JSON) compared per mode, way to wait and requested sleep, with an
// interval for each difference and a verdict whose error rate is stated. No toolkit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/statistics.h"
#include "measure/environment.h"

namespace report {

// A document that cannot be compared; what() is one line that says why.
class CompareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunsDocument {
  std::string path;
  std::int64_t counterFrequency = 0;
  std::vector<SavedRun> runs;
  // The machine's settings as the file records them (key, value or "unreadable (why)"),
  // with control characters replaced; hasSettings is false for a file without any.
  bool hasSettings = false;
  std::vector<std::pair<std::string, std::string>> settings;
};

// What a document may hold: more is refused, not read.
inline constexpr std::int64_t kMaxCounterFrequency = 100'000'000'000;  // 100 GHz
inline constexpr std::int64_t kMaxSampleSeconds = 3'600;                // one hour a sample
inline constexpr std::size_t kMaxRunsPerDocument = 10'000;
inline constexpr std::size_t kMaxSettingsPerDocument = 100;  // more are not read

// The error rate of every verdict: for each mode's overall line, and for the per-sleep
// rows of a mode taken together (each row is judged at kErrorRate / SampleCount).
inline constexpr double kErrorRate = 0.05;

struct ComparedSleep {
  int sleepMs = 0;  // -1 for the overall line: each run's median over sleeps 1 to 69
  int runsBefore = 0, runsAfter = 0;
  double medianBefore = 0, medianAfter = 0;  // overshoot in microseconds
  double p99Before = 0, p99After = 0;        // nearest rank, all samples pooled
  double difference = 0;                     // after minus before: negative is better
  ShiftInterval interval;
  std::string verdict;  // "better", "worse", "no difference that this many runs can show"
                        // or "cannot be judged: ..."
};

// The runs of one mode and way to wait in each file, compared: normally the same mode on
// both sides; when each file holds one mode and they differ, that one against the other.
struct ComparedGroup {
  bool hiResBefore = false, hiResAfter = false;
  std::string method;               // "" for the plain sleep of runs without --method
  std::vector<ComparedSleep> rows;  // 70 sleeps, then the overall line
};

struct SettingDifference {
  std::string key, before, after;
};

struct Comparison {
  std::string before, after;  // the paths
  std::vector<ComparedGroup> groups;
  // Modes and ways found in one file only: listed, never pooled with another.
  std::vector<std::string> onlyBefore, onlyAfter;
  // Settings whose values differ (the steal time, measured, is left out); only when both
  // files record settings.
  bool settingsCompared = false;
  std::vector<SettingDifference> settingsDiffer;
};

// Throws CompareError if the counter frequencies differ or no group can be paired.
Comparison Compare(const RunsDocument& before, const RunsDocument& after);

// "better" below 0, "worse" above, nothing where the interval touches or spans 0.
std::string VerdictFor(const ShiftInterval& interval, int runsBefore, int runsAfter, double errorRate);

// A group by its mode and way to wait: "hires, busy-poll".
std::string Describe(bool hiRes, const std::string& method);

// How the intervals are made, for --help and the documents.
extern const char* const kIntervalMethod;

}  // namespace report
