/*
 * Picks a subcommand's parser, compares two saved reports, and runs the sleep measurements.
 * Measure leads each run through RunSleepTestToEnd, which leaves its figures in the shared tables
 * Samples, SampleCpuNs and SampleProbe. Those are copied into a RunResult before the next run
 * starts, so runs must follow one another. With a probe and a tracer, the recording is taken after
 * that copy and SplitTraced divides the samples by it.
 */
#include "cli/cli_app.h"

#include <algorithm>
#include <memory>

#include "cli/cli_arguments.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "report/compare.h"

namespace cli {

Parsed ParseArguments(int argc, const char* const* argv) {
  if (argc >= 2 && std::string(argv[1]) == "tune") return ParseTune(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "compare") return ParseCompare(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "watch") return ParseWatch(argc, argv);
  return ParseRun(argc, argv);
}

CompareOutcome RunCompare(const CompareOptions& options) {
  CompareOutcome outcome;
  try {
    // Which document loads first is unspecified, so with two bad files either one may be named.
    // Only a CompareError becomes a line with status 2; another exception passes to the caller.
    const report::Comparison comparison =
        report::Compare(report::LoadRunsDocument(options.before), report::LoadRunsDocument(options.after));
    outcome.out = report::RenderComparison(options.format, comparison);
  } catch (const report::CompareError& error) {
    outcome.err = "napwatch-cli: compare: " + OneLine(error.what()) + "\n";
    outcome.exitCode = 2;
  }
  return outcome;
}

const std::vector<std::string>& KnownMethods() {
  static const std::vector<std::string> known{"sleep",  "absolute", "timerfd", "poll",           "select",
                                              "condvar", "spin",    "hybrid",  "waitable-timer", "high-res-timer"};
  return known;
}

namespace {

// Each sample of a run split from what the tracer recorded of its worker.
void SplitTraced(const platform::TraceRecording& recording, RunResult* result) {
  result->traced = true;
  result->traceFailure = recording.failure;
  result->traceLost = recording.lost;
  std::int64_t frequency = 0;
  // With a failed recording or no usable counter frequency, tracedSplit keeps its initial values,
  // while traced, the failure and the lost count are already set.
  if (!recording.failure.empty() || !platform::QueryPerformanceFrequency(&frequency) || frequency <= 0) return;
  const std::vector<report::TraceEvent> events = report::ParseTrace(recording.text);
  // Multiplying in long double avoids 64-bit overflow on large counts. At a frequency of
  // 10,000,000, a count of 25 becomes 2,500 ns.
  auto ns = [frequency](std::int64_t count) {
    return static_cast<std::int64_t>(static_cast<long double>(count) * 1e9L / frequency);
  };
  // Slot 0 is passed over. Index i stands for i milliseconds, handed on in nanoseconds: i = 3
  // gives 3,000,000.
  for (int i = 1; i < SampleCount; ++i) {
    const TSleepSample& s = result->samples[static_cast<std::size_t>(i)];
    result->tracedSplit[static_cast<std::size_t>(i)] =
        report::SplitSample(events, recording.tid, ns(s.BeginCount), ns(s.EndCount), std::int64_t{i} * 1'000'000);
  }
}

}  // namespace

std::vector<RunResult> Measure(const Options& options, const Progress& progress,
                               std::vector<std::pair<std::string, std::string>>* unavailable,
                               platform::TKernelTracer* tracer) {
  EnsureTimerCaps();
  // Each method is made once and keeps what it learns across runs (hybrid's margin).
  std::vector<std::unique_ptr<platform::TWaitMethod>> methods;
  // The null entry stands for the plain sleep and makes the loops below run once per mode. If
  // methods were named but none could be created, the list stays empty and so do the results.
  if (options.methods.empty()) methods.push_back(nullptr);
  for (const std::string& name : options.methods) {
    platform::WaitOptions waitOptions;
    waitOptions.spinMarginUs = options.spinMarginUs;
    std::string whyNot;
    auto method = platform::CreateWaitMethod(name, waitOptions, &whyNot);
    if (method == nullptr) {
      if (unavailable != nullptr) unavailable->emplace_back(name, whyNot);
      continue;
    }
    methods.push_back(std::move(method));
  }
  std::vector<RunResult> results;
  // Rounds of one run per method and mode, so that a drift of the machine affects all alike.
  for (int run = 1; run <= options.runs; ++run) {
    // With 2 runs, methods A and B and both modes, the order is A, A, B, B, then the same again: 8
    // results.
    for (const auto& method : methods) {
      for (const bool hiRes : options.modes) {
        // A probe of its own per run: it opens what it reads for the run's thread.
        std::unique_ptr<platform::TProbe> probe = options.explain ? platform::CreateProbe() : nullptr;
        if (probe != nullptr && tracer != nullptr) {
          probe = std::make_unique<platform::TTracedProbe>(std::move(probe), tracer);
        }
        RunSleepTestToEnd(
            hiRes, [&](std::int32_t loopIndex) {
              // Calling an empty std::function throws, and an empty Progress is the default.
              if (progress) progress(run, hiRes, loopIndex);
            },
            method.get(), probe.get());
        RunResult& result = results.emplace_back();
        result.run = run;
        result.hiRes = hiRes;
        result.method = method != nullptr ? method->Name() : "";
        std::copy(std::begin(Samples), std::end(Samples), result.samples.begin());
        std::copy(std::begin(SampleCpuNs), std::end(SampleCpuNs), result.cpuNs.begin());
        result.granted = platform::LastGrantedEnvironment();
        if (probe != nullptr) {
          result.probed = true;
          std::copy(std::begin(SampleProbe), std::end(SampleProbe), result.evidence.begin());
          result.probeSources = probe->Sources();
          result.idleStateNames = probe->IdleStateNames();
        }
        // This must follow the copy of the samples, since SplitTraced reads their begin and end
        // counts from result.
        if (probe != nullptr && tracer != nullptr) SplitTraced(tracer->Take(), &result);
      }
    }
  }
  return results;
}

}  // namespace cli
