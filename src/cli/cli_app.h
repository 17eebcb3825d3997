// The headless companion program: the same runs as the window, any number of them,
// with statistics, and a report of what the platform granted, as a table, CSV or JSON.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/tune.h"
#include "platform/kernel_tracer.h"
#include "measure/watch.h"
#include "document/documents.h"
#include "document/runs_document.h"
#include "render/watch_table.h"

namespace cli {

using report::ComputeStats;
using report::Environment;
using report::Format;
using report::ReadEnvironment;
using report::Render;
using report::RunResult;
using report::Stats;
using report::Summarize;
using report::SummaryRow;

struct Options {
  std::vector<bool> modes{false};  // hiRes per mode, in the order they run
  std::int32_t runs = 1;           // runs per mode
  Format format = Format::Table;
  // Ways to wait, in the order they run; none: the plain Sleep that the window uses.
  std::vector<std::string> methods;
  std::int64_t spinMarginUs = -1;  // hybrid's margin; below 0 it adapts
  bool perSleep = false;           // openmetrics: a gauge per mode and requested sleep too
  bool explain = false;            // read the probe around each sample and say why they were late
  bool tracer = false;             // and split each sample exactly with the kernel's tracer
  std::string output;              // write the document here, atomically; "": standard output
  std::string plot;                // an SVG picture of the runs here too; "": none
};

// Every way to wait that napwatch-cli knows, on any system.
const std::vector<std::string>& KnownMethods();

// napwatch-cli compare BEFORE AFTER [--format FMT]
struct CompareOptions {
  std::string before, after;
  Format format = Format::Table;
};

// napwatch-cli watch (--period MS | --sweep) [--mode default|hires] [--duration D |
// --samples N] [--interval D] [--threshold US] [--method NAME [--spin-margin-us N]] [--explain]
// [--format table|json|openmetrics] [--output FILE] [--raw FILE] [--plot FILE.svg]
struct WatchCommand {
  measure::WatchOptions watch;  // its probe is set when the watch starts
  bool explain = false;
  Format format = Format::Table;
  std::string output;
  std::string raw;  // every sample's overshoot to this file; "": none
  std::string plot;  // an SVG picture of the histogram and intervals; "": none
  std::string method;  // a way to wait; "": the plain sleep of the exact period
  std::int64_t spinMarginUs = -1;  // hybrid's margin; below 0 it adapts
  // --cpus: one measuring thread kept on each of these CPUs, in order; empty: one thread,
  // wherever the system puts it.
  std::vector<int> cpus;
  // --trace-worst: the kernel's events around the worst spike go to this file; "": no tracer.
  std::string traceWorst;
};

// napwatch-cli tune [--period MS]... | --sweep] [--runs N | --time-budget D]
// [--target-lateness US] [--format table|json] [--output FILE]
struct TuneCommand {
  measure::TuneOptions tune;
  Format format = Format::Table;
  std::string output;
};

// Either options to run with, a comparison to make, a watch to keep, or what to print and
// the status to exit with.
struct Parsed {
  std::optional<Options> options;
  std::optional<CompareOptions> compare;
  std::optional<WatchCommand> watch;
  std::optional<TuneCommand> tune;
  std::string out;  // for standard output (--help, --version)
  std::string err;  // for standard error (a one-line message)
  int exitCode = 0;
};

// The arguments, read by the parser of the subcommand that argv[1] names (the runs', where
// it names none), as main picks the subcommand.
Parsed ParseArguments(int argc, const char* const* argv);

// Called on the caller's thread while a run measures: run (1-based), mode, LoopIndex.
using Progress = std::function<void(int run, bool hiRes, std::int32_t loopIndex)>;

// Runs every method and mode runs times, one run at a time, and keeps each run's table.
// A method this system lacks is skipped and named, with why, in unavailable. Throws the
// std::system_error that names the failed call if a run's worker cannot be created. With
// a tracer (options.tracer), each run's worker is followed by it and its samples split.
std::vector<RunResult> Measure(const Options& options, const Progress& progress = {},
                               std::vector<std::pair<std::string, std::string>>* unavailable = nullptr,
                               platform::TKernelTracer* tracer = nullptr);

// The comparison of two saved documents as a document of its own, or, with status 2,
// the one line that says why they cannot be compared.
struct CompareOutcome {
  std::string out;
  std::string err;
  int exitCode = 0;
};
CompareOutcome RunCompare(const CompareOptions& options);

// "90s", "10m", "6h", "1.5h", "250ms" or plain seconds as nanoseconds; -1 if it is none of them.
std::int64_t ParseDurationNs(const std::string& text);

// The one line that napwatch-cli prints when Measure could not start a run.
std::string StartFailureLine(const std::exception& error);

// The line that ends a watch some of whose samples passed its threshold (exit status 3):
// how many, and the worst one's lateness; "" if none did.
std::string ThresholdPassedLine(const measure::WatchState& state);

}  // namespace cli
