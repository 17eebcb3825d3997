// Before and after: two saved documents of runs (napwatch-cli --format json, or the
// window's Save As as JSON) compared per mode and requested sleep, with an interval for
// each difference and a verdict. No toolkit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/report.h"

namespace report {

// A document that cannot be compared; what() is one line that says why.
class CompareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunsDocument {
  std::string path;
  std::int64_t counterFrequency = 0;
  std::vector<RunResult> runs;
};

// Reads a saved document; throws CompareError for a missing or unreadable file, text
// that is not JSON or ends early, and JSON that is not a napwatch document.
RunsDocument LoadRunsDocument(const std::string& path);

// A 95% interval of a difference of medians; not judged with fewer than 2 runs a side.
struct Interval {
  bool judged = false;
  double low = 0, high = 0;
};

struct ComparedSleep {
  bool hiRes = false;
  int sleepMs = 0;  // -1 for a mode's overall line: all sleeps above 0 pooled
  int runsBefore = 0, runsAfter = 0;
  double medianBefore = 0, medianAfter = 0;  // overshoot in microseconds
  double p99Before = 0, p99After = 0;
  double difference = 0;  // after minus before: negative is better
  Interval interval;
  std::string verdict;  // "better", "worse" or "no difference that this many runs can show"
};

struct Comparison {
  std::string before, after;      // the paths
  std::vector<ComparedSleep> rows;  // per mode: 70 sleeps, then the overall line
};

// Throws CompareError if the counter frequencies differ or no mode is in both.
Comparison Compare(const RunsDocument& before, const RunsDocument& after);

std::string RenderComparison(Format format, const Comparison& comparison);

// How the intervals are made, for --help and the documents.
extern const char* const kIntervalMethod;

}  // namespace report
