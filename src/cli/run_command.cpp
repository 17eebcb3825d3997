// napwatch-cli's own runs: its arguments (the runs to make, and how to report them), the runs
// themselves, and its life: each run measured in turn with its progress shown, then the
// document of them all written, and their picture.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "platform/kernel_tracer.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "render/plot_svg.h"

#ifndef NAPWATCH_VERSION
// A build that defines its own version wins. Either way the macro must be a string, since ParseRun
// appends it to a std::string.
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace cli {

// Checks run in a fixed order and the first that fails is the one reported: leftovers, repeats,
// empty values, then single values and their combinations. Only a full pass fills Parsed::options,
// which is how RunMain tells runs to make from an answer to print.
Parsed ParseRun(int argc, const char* const* argv) {
  CLI::App app{"how long the operating system really sleeps", "napwatch-cli"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", std::string("napwatch-cli ") + NAPWATCH_VERSION);
  // What CLI11 would reject in its own words is taken in and judged below, in ours.
  app.allow_extras();
  // These initial values go through the same checks as typed ones, so a changed default must
  // itself be accepted below.
  std::string mode = "default";
  std::string runsText = "1";
  std::string format = "table";
  bool hires = false;
  CLI::Option* const modeOption = Valued(app, "--mode", mode);
  CLI::Option* const runsOption = Valued(app, "--runs", runsText);
  CLI::Option* const formatOption = Valued(app, "--format", format);
  CLI::Option* const hiresOption = app.add_flag("--hires", hires);
  std::vector<std::string> methodTexts;
  // Zero values are allowed so that a bare --method gets this far and is refused below, and every
  // value is kept rather than the last one.
  CLI::Option* const methodOption =
      app.add_option("--method", methodTexts)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string marginText;
  CLI::Option* const marginOption = Valued(app, "--spin-margin-us", marginText);
  std::string output;
  CLI::Option* const outputOption = Valued(app, "--output", output);
  bool perSleep = false;
  CLI::Option* const perSleepOption = app.add_flag("--per-sleep", perSleep);
  bool explain = false;
  CLI::Option* const explainOption = app.add_flag("--explain", explain);
  bool tracer = false;
  CLI::Option* const tracerOption = app.add_flag("--tracer", tracer);
  std::string plot;
  CLI::Option* const plotOption = Valued(app, "--plot", plot);
  if (std::optional<Parsed> stop = ParseOrStop(app, argc, argv, Failure)) return *stop;

  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    // Only the first leftover is reported. The empty case has to come first, because front() on an
    // empty string is undefined.
    const std::string& first = extras.front();
    if (first.empty()) return Failure("an empty argument was given; napwatch-cli takes only options");
    // After a separator the argument behind it is the useful one to name. A lone "--" falls
    // through and is reported as an unknown option.
    if (first == "--" && extras.size() > 1) {
      return Failure("unexpected argument '" + extras[1] + "'; napwatch-cli takes only options");
    }
    if (first.front() == '-') return Failure("unknown option '" + first + "'");
    return Failure("unexpected argument '" + first + "'; napwatch-cli takes only options");
  }
  // The same rule for every option: once at most.
  for (const CLI::Option* option :
       {modeOption, runsOption, formatOption, hiresOption, marginOption, outputOption, perSleepOption, explainOption,
        tracerOption, plotOption}) {
    if (option->count() > 1) return Failure(option->get_name() + " is given more than once");
  }
  // The count tells an option given without a value from one left out, as output and plot are
  // empty in both cases. The tuples must all have the same type, or the braced list does not
  // compile. The method and margin options have their own empty checks further down.
  for (const auto& [option, value, expected] :
       {std::tuple{modeOption, &mode, "default, hires or both"}, std::tuple{runsOption, &runsText, "a whole number from 1 to 2147483647"},
        std::tuple{formatOption, &format, "table, csv, json or openmetrics"},
        std::tuple{outputOption, &output, "a file name"}, std::tuple{plotOption, &plot, "a file name, such as runs.svg"}}) {
    if (option->count() == 1 && value->empty()) return Failure(option->get_name() + " needs a value: " + expected);
  }
  if (mode != "default" && mode != "hires" && mode != "both") {
    return Failure("--mode " + mode + " is not a mode; expected default, hires or both");
  }
  if (format != "table" && format != "csv" && format != "json" && format != "openmetrics") {
    return Failure("--format " + format + " is not a format; expected table, csv, json or openmetrics");
  }
  if (perSleep && format != "openmetrics") return Failure("--per-sleep is for --format openmetrics only");
  if (explain && format == "openmetrics") return Failure("--explain is for --format table, csv or json");
  if (tracer && !explain) return Failure("--tracer splits what --explain explains; give both");
  if (const std::string absent = platform::KernelTracerAbsence(); tracer && !absent.empty()) {
    return Failure("--tracer: " + absent);
  }
  // Only csv is left to refuse: --tracer requires --explain, and --explain with openmetrics has
  // already been turned away.
  if (tracer && format == "csv") return Failure("--tracer is for --format table or json");
  // It is the presence of --mode that counts, not its value, so even --hires --mode hires is
  // refused.
  if (hires && modeOption->count() > 0) return Failure("--hires and --mode cannot be used together; --hires is --mode hires");

  std::int64_t runs = 0;
  const char* first = runsText.data();
  const char* last = first + runsText.size();
  // from_chars takes no leading space or plus sign and stops at the first character that does not
  // fit: "5x" parses as 5 with end short of last. The 64-bit target lets 3000000000 be read and
  // then found too large.
  const auto [end, ec] = std::from_chars(first, last, runs);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == last && runs > std::numeric_limits<std::int32_t>::max())) {
    return Failure("--runs " + runsText + " is too large; expected a whole number from 1 to 2147483647");
  }
  // This comes after the range test because an overflowing number also sets ec, and would
  // otherwise be called no whole number.
  if (ec != std::errc() || end != last) {
    return Failure("--runs " + runsText + " is not a whole number; expected a whole number from 1 to 2147483647");
  }
  if (runs < 1) return Failure("--runs " + runsText + " is too small; expected a whole number from 1 to 2147483647");

  Options options;
  // --method may be given again, or hold a comma-separated list; "all" is every way this
  // system knows.
  if (methodOption->count() > 0 &&
      (methodTexts.empty() || std::any_of(methodTexts.begin(), methodTexts.end(), [](const std::string& t) { return t.empty(); }))) {
    // Without this stop a bare --method would leave the list empty, which Measure takes as no
    // method asked for.
    return Failure("--method needs a value: a way to wait, or all");
  }
  for (const std::string& text : methodTexts) {
    std::size_t from = 0;
    // The bound is <= so that a trailing comma counts as an empty name: for "hybrid," the size is
    // 7, from becomes 7 after the first name, and the second pass reads "" and fails. Without a
    // trailing comma, from ends at size + 1 and the loop stops.
    while (from <= text.size()) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      const std::string name = text.substr(from, comma - from);
      from = comma + 1;
      std::vector<std::string> names;
      // The name is judged against KnownMethods, while "all" and the message use the platform's
      // list. A known name that cannot be created here passes, and Measure then skips it with a
      // reason. KnownMethods must return the same container on each call, as iterators from
      // separate calls are compared.
      if (name == "all") {
        names = platform::WaitMethodNames();
      } else if (std::find(KnownMethods().begin(), KnownMethods().end(), name) != KnownMethods().end()) {
        names = {name};
      } else {
        std::string expected;
        for (const std::string& known : platform::WaitMethodNames()) expected += known + ", ";
        return Failure("--method " + (name.empty() ? std::string("''") : name) + " is not a way to wait; expected " +
                       expected + "or all");
      }
      // Duplicates are dropped and the first mention keeps its place, so "hybrid,all" measures
      // hybrid first in each round. The order of this list is the order of the runs.
      for (const std::string& n : names) {
        if (std::find(options.methods.begin(), options.methods.end(), n) == options.methods.end()) {
          options.methods.push_back(n);
        }
      }
    }
  }
  if (marginOption->count() == 1) {
    std::int64_t margin = -1;
    const auto [marginEnd, marginError] = std::from_chars(marginText.data(), marginText.data() + marginText.size(), margin);
    if (marginText.empty()) return Failure("--spin-margin-us needs a value: microseconds from 0 to 1000000");
    if (marginError != std::errc() || marginEnd != marginText.data() + marginText.size() || margin < 0 ||
        margin > 1'000'000) {
      return Failure("--spin-margin-us " + marginText + " is not a whole number of microseconds from 0 to 1000000");
    }
    // Only the hybrid wait spins; a margin for the others would be taken and ignored.
    if (std::find(options.methods.begin(), options.methods.end(), "hybrid") == options.methods.end()) {
      return Failure("--spin-margin-us is for --method hybrid only");
    }
    options.spinMarginUs = margin;
  }
  // The cast loses nothing, since runs was held to 1 to 2147483647 above.
  options.runs = static_cast<std::int32_t>(runs);
  // In modes, true stands for hires and false for the default. With --mode default neither branch
  // is taken and the initial value in Options stands.
  if (hires || mode == "hires") {
    options.modes = {true};
  } else if (mode == "both") {
    options.modes = {false, true};
  }
  options.format = format == "csv"           ? Format::Csv
                   : format == "json"        ? Format::Json
                   : format == "openmetrics" ? Format::OpenMetrics
                                             : Format::Table;
  options.perSleep = perSleep;
  options.explain = explain;
  options.tracer = tracer;
  options.output = output;
  if (!plot.empty() && !output.empty() && SamePath(plot, output)) {
    return Failure("--plot and --output name the same file; the picture needs a file of its own");
  }
  if (!plot.empty() && !IsSvgName(plot)) return Failure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  options.plot = plot;
  Parsed parsed;
  parsed.options = options;
  return parsed;
}

namespace {

// Each sample of a run split from what the tracer recorded of its worker.
void SplitTraced(const platform::TraceRecording& recording, RunResult* result) {
  // Set before anything can fail, so that a recording without a usable split still carries its
  // reason and its lost count into the result.
  result->traced = true;
  result->traceFailure = recording.failure;
  result->traceLost = recording.lost;
  std::int64_t frequency = 0;
  // The frequency is a divisor below, so zero must not get past here. On this return tracedSplit
  // is left as it was.
  if (!recording.failure.empty() || !platform::QueryPerformanceFrequency(&frequency) || frequency <= 0) return;
  const std::vector<report::TraceEvent> events = report::ParseTrace(recording.text);
  // Turns performance counts into nanoseconds, the unit SplitSample is given: at 10,000,000 counts
  // a second, 25 counts are 2500 ns. In 64-bit integers the product with 1e9 would overflow past
  // about 9.2 billion counts, some 15 minutes at that rate.
  auto ns = [frequency](std::int64_t count) {
    return static_cast<std::int64_t>(static_cast<long double>(count) * 1e9L / frequency);
  };
  // Sample i is the sleep of i milliseconds, so i = 7 passes 7,000,000 ns as the time asked for.
  // Index 0 is left out.
  for (int i = 1; i < SampleCount; ++i) {
    const TSleepSample& s = result->samples[static_cast<std::size_t>(i)];
    result->tracedSplit[static_cast<std::size_t>(i)] =
        report::SplitSample(events, recording.tid, ns(s.BeginCount), ns(s.EndCount), std::int64_t{i} * 1'000'000);
  }
}

}  // namespace

// Returns one result per run, method and mode: 3 rounds of 2 methods in both modes give 12. A run
// that throws loses the results gathered so far, as they are local until the return.
std::vector<RunResult> Measure(const Options& options, const Progress& progress,
                               std::vector<std::pair<std::string, std::string>>* unavailable,
                               platform::TKernelTracer* tracer) {
  EnsureTimerCaps();
  // Each method is made once and keeps what it learns across runs (hybrid's margin).
  std::vector<std::unique_ptr<platform::TWaitMethod>> methods;
  // The null entry means a run without a method object, named "" in its result. It is added only
  // when no method was asked for: if all those asked for are unavailable, no run is made and the
  // result is empty.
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
    for (const auto& method : methods) {
      for (const bool hiRes : options.modes) {
        // A probe of its own per run: it opens what it reads for the run's thread.
        std::unique_ptr<platform::TProbe> probe = options.explain ? platform::CreateProbe() : nullptr;
        // The traced probe takes ownership of the plain one and stands in for it. The tracer has
        // no effect unless --explain made a probe.
        if (probe != nullptr && tracer != nullptr) {
          probe = std::make_unique<platform::TTracedProbe>(std::move(probe), tracer);
        }
        RunSleepTestToEnd(
            hiRes, [&](std::int32_t loopIndex) {
              if (progress) progress(run, hiRes, loopIndex);
            },
            method.get(), probe.get());
        // The reference is good only until the next emplace_back, so the result is filled within
        // this pass.
        RunResult& result = results.emplace_back();
        result.run = run;
        result.hiRes = hiRes;
        result.method = method != nullptr ? method->Name() : "";
        // The run leaves its figures in arrays shared by all runs, so they must be copied out
        // before the next run starts.
        std::copy(std::begin(Samples), std::end(Samples), result.samples.begin());
        std::copy(std::begin(SampleCpuNs), std::end(SampleCpuNs), result.cpuNs.begin());
        result.granted = platform::LastGrantedEnvironment();
        if (probe != nullptr) {
          result.probed = true;
          std::copy(std::begin(SampleProbe), std::end(SampleProbe), result.evidence.begin());
          result.probeSources = probe->Sources();
          result.idleStateNames = probe->IdleStateNames();
        }
        // Same condition as the wrapping above: a recording is taken only for a run that was
        // traced, and before the next one begins.
        if (probe != nullptr && tracer != nullptr) SplitTraced(tracer->Take(), &result);
      }
    }
  }
  return results;
}

namespace {

// What the progress line says while a run measures: which run, its mode, and how far it is.
std::string RunProgressLine(int run, int runs, bool hiRes, std::int32_t loopIndex) {
  constexpr int kWidth = 35;
  // Rounds down: halfway gives 17 of 35 marks. loopIndex must stay within 0 to SampleCount, or one
  // of the two lengths turns negative and becomes a huge size_t.
  const int filled = static_cast<int>(static_cast<long>(loopIndex) * kWidth / SampleCount);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  char text[160];
  std::snprintf(text, sizeof text, "run %d/%d  %-7s  sleep %2d ms  [%s]", run, runs, hiRes ? "hires" : "default",
                loopIndex, bar.c_str());
  return text;
}

// The steps hand on state through the members: Prepare opens tracer_, Begin fills runs_ or sets
// failed_, Document completes env_ and renders, and After draws from the same runs_ and env_.
class TRunLife final : public TCommand {
 public:
  explicit TRunLife(Options options) : options_(std::move(options)) {}

  // Found out now, not after hours of runs: the files must be writable at the end too.
  Outputs Files() const override { return {options_.output, {options_.plot}, ""}; }

  int Prepare() override {
    // The tracer is asked for: without it there is nothing to do.
    if (options_.tracer) {
      std::string why;
      tracer_ = platform::OpenKernelTracer(&why);
      if (tracer_ == nullptr) {
        Say("napwatch-cli: --tracer: the kernel's tracer cannot be used here (" + why +
            "); --explain without --tracer splits the samples from counters any user may read");
        return 1;
      }
    }
    return 0;
  }

  Interrupts OnInterrupt() const override { return Interrupts::EndAtOnce; }

  // Each run starts a worker of its own and waits for it here.
  std::vector<measure::TWorker*> Begin() override {
    // This replaces the whole of env_, so it must precede the fields set one by one below and the
    // unavailable methods that Measure appends.
    env_ = ReadEnvironment();
    // Full speed, and the hires request kept, on Windows (see KeepTimerRequestsWhenHidden).
    env_.keepsTimerRequestsWhenHidden = platform::KeepTimerRequestsWhenHidden();
    // Read before the first run, because Document passes it to ReadSettings once the runs are
    // over.
    atStart_ = report::ReadCpuTimes();
    try {
      runs_ = Measure(
          options_,
          [this](int run, bool hiRes, std::int32_t loopIndex) {
            if (ShowsProgress()) ShowProgress(RunProgressLine(run, options_.runs, hiRes, loopIndex));
          },
          &env_.unavailableMethods, tracer_.get());
    } catch (const RunFailedError& error) {
      // The error is kept for Document to report. runs_ stays empty, as the assignment never took
      // place.
      failure_ = error.what();
      failed_ = true;
    }
    return {};
  }

  int Document(std::string* document) override {
    // Tested ahead of the empty runs_ below, which a failed run also leaves behind and which would
    // give the wrong reason.
    if (failed_) {
      Say("napwatch-cli: a system call failed while measuring, so the run is no measurement: " + failure_);
      return 1;
    }
    tracer_.reset();  // the tracer's instance goes as soon as the runs are over
    // A skipped method is only mentioned: the result is still 0 as long as another one could be
    // measured.
    for (const auto& [method, why] : env_.unavailableMethods) {
      Say("napwatch-cli: --method " + method + " is not available on this system (" + why + "); skipped");
    }
    if (runs_.empty()) {
      Say("napwatch-cli: none of the ways to wait asked for is available here; nothing was measured");
      return 1;
    }
    // The wall-clock time is that of the end of the runs, not of their start.
    env_.measuredAtUnixMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    env_.perSleep = options_.perSleep;
    env_.settings = report::ReadSettings(atStart_);
    *document = Render(options_.format, env_, runs_,
                       options_.runs > 1 ? Summarize(runs_, env_.counterFrequency) : std::vector<SummaryRow>{});
    return 0;
  }

  // The picture after the document: a picture that cannot be written loses no result.
  std::vector<std::pair<std::string, std::string>> After() override {
    if (options_.plot.empty()) return {};
    // Counts the results, not --runs: two rounds in both modes make "4 runs".
    std::string title = "napwatch-cli: " + std::to_string(runs_.size()) + (runs_.size() == 1 ? " run" : " runs");
    if (!env_.kernel.empty()) title += " on " + env_.kernel;
    return {{options_.plot, report::RunsSvg(title, report::RunSeriesOf(runs_, env_.counterFrequency))}};
  }

 private:
  Options options_;
  // Null unless --tracer was given, which Measure takes as no tracing.
  std::unique_ptr<platform::TKernelTracer> tracer_;
  Environment env_;
  report::CpuTimes atStart_;
  std::vector<RunResult> runs_;
  bool failed_ = false;  // a system call failed while measuring: the runs are no measurement
  std::string failure_;
};

}  // namespace

int RunMain(int argc, const char* const* argv) {
  Parsed parsed = ParseRun(argc, argv);
  // Without options there is nothing to measure, and Answer supplies the exit code for what
  // ParseRun returned instead.
  if (!parsed.options) return Answer(parsed);
  TRunLife life(std::move(*parsed.options));
  return Drive(life);
}

}  // namespace cli
