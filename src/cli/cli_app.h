// The headless companion program: the same runs as the window, any number of them,
// with statistics, and a report of what the platform granted, as a table, CSV or JSON.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"

namespace cli {

enum class Format { Table, Csv, Json };

struct Options {
  std::vector<bool> modes{false};  // hiRes per mode, in the order they run
  std::int32_t runs = 1;           // runs per mode
  Format format = Format::Table;
};

// Either options to run with, or what to print and the status to exit with.
struct Parsed {
  std::optional<Options> options;
  std::string out;  // for standard output (--help, --version)
  std::string err;  // for standard error (a one-line message)
  int exitCode = 0;
};

Parsed ParseArguments(int argc, const char* const* argv);

struct RunResult {
  int run = 0;  // 1-based, per mode
  bool hiRes = false;
  std::array<TSleepSample, SampleCount> samples{};
  platform::GrantedEnvironment granted;
};

struct Environment {
  std::string kernel;        // uname release
  std::string clockSource;   // the kernel's current clock source
  std::int64_t counterFrequency = 0;
  platform::TIMECAPS timeCaps{};
  std::int64_t defaultTimerSlackNs = -1;  // this program's own thread before any run
  bool keepsTimerRequestsWhenHidden = false;  // Windows: the power-throttling opt-out took
};

Environment ReadEnvironment();

// Called on the caller's thread while a run measures: run (1-based), mode, LoopIndex.
using Progress = std::function<void(int run, bool hiRes, std::int32_t loopIndex)>;

// Runs every mode runs times, one run at a time, and keeps each run's table. Throws the
// std::system_error that names the failed call if a run's worker cannot be created.
std::vector<RunResult> Measure(const Options& options, const Progress& progress = {});

// The one line that napwatch-cli prints when Measure could not start a run.
std::string StartFailureLine(const std::exception& error);

struct Stats {
  double min = 0, median = 0, p99 = 0, max = 0;
};

struct SummaryRow {
  bool hiRes = false;
  int sleepMs = 0;
  int count = 0;
  Stats actualMs;
  Stats overshootUs;  // measured minus requested, in microseconds
};

// Per mode and requested sleep: min, median, p99 (nearest rank) and max, worked out
// from the exact tick counts at the counter's frequency; none without a frequency.
std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency);
Stats ComputeStats(std::vector<double> values);

std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary);

}  // namespace cli
