// napwatch-cli watch: one requested wait, repeated for a long time. Its arguments, then its
// life: the workers measure; this thread shows the live line, rewrites an OpenMetrics file at
// every interval, and writes the report once the watch has ended, whether by its limits or by
// Ctrl+C.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "platform/atomic_file.h"
#include "platform/kernel_tracer.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "render/plot_svg.h"
#include "analysis/watch_explain.h"
#include "analysis/watch_summary.h"
#include "document/documents.h"
#include "render/watch_table.h"

namespace cli {

Parsed ParseWatch(int argc, const char* const* argv) {
  // argv[1] is "watch".
  CLI::App app{"one requested wait, repeated for a long time", "napwatch-cli watch"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::string period, mode = "default", duration, samples, interval = "5m", threshold, format = "table", output, method,
      raw, plot, margin, cpus, traceWorst;
  bool sweep = false, explain = false, grid = false;
  CLI::Option* const options[] = {Valued(app, "--period", period),     Valued(app, "--mode", mode),
                                  Valued(app, "--duration", duration), Valued(app, "--samples", samples),
                                  Valued(app, "--interval", interval), Valued(app, "--threshold", threshold),
                                  Valued(app, "--format", format),     Valued(app, "--output", output),
                                  Valued(app, "--method", method),     app.add_flag("--sweep", sweep),
                                  app.add_flag("--explain", explain),  Valued(app, "--raw", raw),
                                  Valued(app, "--plot", plot),         Valued(app, "--spin-margin-us", margin),
                                  app.add_flag("--grid", grid),        Valued(app, "--cpus", cpus),
                                  Valued(app, "--trace-worst", traceWorst)};
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, WatchFailure)) return *stop;
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return WatchFailure(problem);
  for (const CLI::Option* option : options) {
    if (option->count() == 1 && option->get_expected_min() > 0 && option->results().empty()) {
      return WatchFailure(option->get_name() + " needs a value");
    }
  }
  for (const auto& [option, value] : {std::pair{options[0], &period}, std::pair{options[1], &mode},
                                      std::pair{options[2], &duration}, std::pair{options[3], &samples},
                                      std::pair{options[4], &interval}, std::pair{options[5], &threshold},
                                      std::pair{options[6], &format}, std::pair{options[7], &output},
                                      std::pair{options[11], &raw},      std::pair{options[8], &method},
                                      std::pair{options[12], &plot},     std::pair{options[13], &margin},
                                      std::pair{options[15], &cpus},     std::pair{options[16], &traceWorst}}) {
    if (option->count() == 1 && value->empty()) return WatchFailure(option->get_name() + " needs a value");
  }
  if (!method.empty() && std::find(KnownMethods().begin(), KnownMethods().end(), method) == KnownMethods().end()) {
    std::string expected;
    for (const std::string& known : platform::WaitMethodNames()) expected += (expected.empty() ? "" : ", ") + known;
    return WatchFailure("--method " + method + " is not a way to wait; expected one of " + expected);
  }
  std::int64_t spinMarginUs = -1;
  if (!margin.empty()) {
    if (method != "hybrid") return WatchFailure("--spin-margin-us is for --method hybrid only");
    const auto [marginEnd, marginError] = std::from_chars(margin.data(), margin.data() + margin.size(), spinMarginUs);
    if (marginError != std::errc() || marginEnd != margin.data() + margin.size() || spinMarginUs < 0 ||
        spinMarginUs > 1'000'000) {
      return WatchFailure("--spin-margin-us " + margin + " is not a whole number of microseconds from 0 to 1000000");
    }
  }
  for (const std::string* a : {&output, &raw, &plot}) {
    for (const std::string* b : {&raw, &plot, &traceWorst}) {
      if (a != b && !a->empty() && !b->empty() && SamePath(*a, *b)) {
        return WatchFailure("--output, --raw, --plot and --trace-worst must name different files");
      }
    }
  }
  WatchCommand command;
  measure::WatchOptions& w = command.watch;
  if (sweep == (options[0]->count() > 0)) {
    return WatchFailure(sweep ? "--sweep and --period cannot be used together"
                              : "it needs --period MS (for instance 16.667) or --sweep");
  }
  w.sweep = sweep;
  if (!sweep) {
    const std::int64_t ns = ParseMillionths(period, 1'000'000);
    if (ns < 0) return WatchFailure("--period " + period + " is not a number of milliseconds from 0 to 1000000, with up to 6 decimals");
    w.periodNs = ns;
  }
  if (grid && sweep) return WatchFailure("--grid needs one --period: a sweep's waits are not a grid");
  if (grid && w.periodNs == 0) return WatchFailure("--grid needs a --period above 0");
  w.grid = grid;
  if (mode != "default" && mode != "hires") {
    return WatchFailure("--mode " + mode + " is not a mode for a watch; expected default or hires (one watch, one mode)");
  }
  w.hiRes = mode == "hires";
  if (options[2]->count() > 0 && options[3]->count() > 0) return WatchFailure("--duration and --samples cannot be used together");
  if (options[2]->count() > 0) {
    w.durationNs = ParseDurationNs(duration);
    if (w.durationNs <= 0) return WatchFailure("--duration " + duration + " is not a duration such as 90s, 10m or 6h");
    // No wait is begun that would end after the duration: one longer than it measures nothing.
    if (!sweep && w.periodNs > w.durationNs) {
      return WatchFailure("--duration " + duration + " is shorter than --period " + period +
                          " ms: no wait would end within it");
    }
  }
  if (options[3]->count() > 0) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(samples.data(), samples.data() + samples.size(), n);
    if (ec != std::errc() || end != samples.data() + samples.size() || n < 1) {
      return WatchFailure("--samples " + samples + " is not a whole number from 1 to 9223372036854775807");
    }
    w.maxSamples = n;
  }
  // A period of 0 yields at once, again and again: without a limit it keeps a core busy
  // until stopped, which is no watch of a sleep.
  if (!sweep && w.periodNs == 0 && w.maxSamples < 0 && w.durationNs < 0) {
    const bool wholeMs = platform::CreatePlainSleep()->WholeMillisecondsOnly();
    return WatchFailure(std::string("--period 0 yields and waits for nothing, keeping a core busy until stopped; give "
                                    "--samples or --duration, or a period the sleep can keep (from ") +
                        (wholeMs ? "1 ms" : "0.001 ms") + ")");
  }
  w.intervalNs = ParseDurationNs(interval);
  if (w.intervalNs < 1'000'000'000) return WatchFailure("--interval " + interval + " is not a duration of 1s or more, such as 30s or 5m");
  if (options[5]->count() > 0) {
    const std::int64_t us = ParseMillionths(threshold, 3'600'000'000);
    if (us < 0) return WatchFailure("--threshold " + threshold + " is not a number of microseconds");
    w.thresholdNs = us / 1000;  // millionths of a microsecond to nanoseconds
  }
  if (format != "table" && format != "json" && format != "openmetrics") {
    return WatchFailure("--format " + format + " is not a format for a watch; expected table, json or openmetrics");
  }
  command.format = format == "json" ? Format::Json : format == "openmetrics" ? Format::OpenMetrics : Format::Table;
  if (!plot.empty() && !IsSvgName(plot)) return WatchFailure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  command.output = output;
  command.raw = raw;
  command.plot = plot;
  command.method = method;
  command.spinMarginUs = spinMarginUs;
  command.explain = explain;
  if (options[15]->count() > 0) {
    if (const std::string wrong = CpuList(cpus, platform::AllowedCpus(), &command.cpus); !wrong.empty()) {
      return WatchFailure("--cpus " + cpus + " " + wrong);
    }
    // Each thread's samples would need a file of their own.
    if (!raw.empty()) return WatchFailure("--raw and --cpus cannot be used together: the file holds one thread's samples");
  }
  if (!traceWorst.empty()) {
    if (w.thresholdNs < 0) return WatchFailure("--trace-worst keeps the events around the worst spike: give --threshold US too");
    if (const std::string absent = platform::KernelTracerAbsence(); !absent.empty()) {
      return WatchFailure("--trace-worst: " + absent);
    }
    if (!command.cpus.empty()) return WatchFailure("--trace-worst and --cpus cannot be used together: the tracer follows one thread");
    command.traceWorst = traceWorst;
  }
  Parsed parsed;
  parsed.watch = command;
  return parsed;
}

std::string ThresholdPassedLine(const measure::WatchState& state) {
  if (state.spikeCount == 0 || state.worstSpikes.empty()) return "";
  // The worst spikes are kept worst first.
  return "napwatch-cli: " + std::to_string(state.spikeCount) + " of " + std::to_string(state.total.Count()) +
         " samples passed the threshold; the worst was " + std::to_string(state.worstSpikes.front().overshootNs / 1000) +
         " us late";
}

namespace {

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TWatchLife final : public TCommand {
 public:
  explicit TWatchLife(WatchCommand command) : command_(std::move(command)) {}

  Outputs Files() const override {
    return {command_.output, {command_.plot, command_.traceWorst}, command_.raw};
  }

  int Prepare() override {
    // A way to wait for each measuring thread: a method keeps its own state (the hybrid's margin).
    for (std::size_t k = 0; k < Threads() && !command_.method.empty(); ++k) {
      platform::WaitOptions waitOptions;
      waitOptions.spinMarginUs = command_.spinMarginUs;
      std::string whyNot;
      std::unique_ptr<platform::TWaitMethod> method = platform::CreateWaitMethod(command_.method, waitOptions, &whyNot);
      if (method == nullptr) {
        Say("napwatch-cli: --method " + command_.method + " is not available on this system (" + whyNot +
            "); nothing was measured");
        return 1;
      }
      // On a grid each wait is what is left to its deadline, a fraction of a millisecond as often as not.
      if (method->WholeMillisecondsOnly() && command_.watch.grid) {
        Say("napwatch-cli watch: --method " + command_.method + " waits whole milliseconds only; --grid waits what is "
            "left to each deadline, which needs another way to wait");
        return 2;
      }
      if (method->WholeMillisecondsOnly() && !command_.watch.sweep && command_.watch.periodNs % 1'000'000 != 0) {
        Say("napwatch-cli watch: --method " + command_.method + " waits whole milliseconds only; --period " +
            report::WatchPeriodText(command_.watch).substr(7) + " needs another way to wait");
        return 2;
      }
      methods_.push_back(std::move(method));
    }
    if (!methods_.empty()) command_.watch.method = methods_.front().get();
    // The raw samples are the user's own file, written as the watch goes: opened first.
    if (!command_.raw.empty()) {
      std::string why;
      raw_.reset(platform::OpenStream(command_.raw, &why));
      if (raw_ == nullptr) {
        Say("napwatch-cli: cannot write " + command_.raw + ": " + why);
        return 1;
      }
      std::setvbuf(raw_.get(), nullptr, _IOFBF, 1 << 20);
      command_.watch.raw = raw_.get();
    }
    // The tracer is asked for: without it there is nothing to keep.
    if (!command_.traceWorst.empty()) {
      std::string why;
      tracer_ = platform::OpenKernelTracer(&why);
      if (tracer_ == nullptr) {
        Say("napwatch-cli watch: --trace-worst: the kernel's tracer cannot be used here (" + why +
            "); nothing was measured");
        return 1;
      }
      command_.watch.tracer = tracer_.get();
    }
    return 0;
  }

  Interrupts OnInterrupt() const override { return Interrupts::Stop; }

  std::vector<measure::TWorker*> Begin() override {
    atStart_ = report::ReadCpuTimes();
    // With --explain, a probe for each measuring thread, and the whole watch's explainer; with
    // a thread on each CPU, each CPU's explainer too, beside the whole's.
    if (command_.explain) {
      const std::string methodName = command_.watch.method == nullptr ? std::string() : command_.watch.method->Name();
      // The spikes' tail explained apart: those over --threshold, or the worst 1%.
      explainer_ = std::make_unique<report::TWatchExplainer>(methodName, command_.watch.hiRes, command_.watch.thresholdNs);
      for (std::size_t k = 0; k < Threads(); ++k) {
        probes_.push_back(platform::CreateProbe(platform::kWatchLookShare));
        if (command_.cpus.empty()) continue;
        cpuExplainers_.push_back(
            std::make_unique<report::TWatchExplainer>(methodName, command_.watch.hiRes, command_.watch.thresholdNs));
        cpuSinks_.push_back(std::make_unique<report::TCpuSampleSink>(cpuExplainers_.back().get(), explainer_.get(),
                                                                      &wholeExplainerLock_));
      }
    }
    doc_.options = command_.watch;
    doc_.traceFile = command_.traceWorst;
    doc_.startedAtUnixMs = NowUnixMs();
    // As a run: full speed, and a hires watch's timer request kept, on Windows.
    platform::KeepTimerRequestsWhenHidden();
    // One thread, or one kept on each CPU asked for, each with its own way to wait.
    std::vector<measure::TWorker*> workers;
    for (std::size_t k = 0; k < Threads(); ++k) {
      measure::WatchOptions options = command_.watch;
      if (!command_.cpus.empty()) options.cpu = command_.cpus[k];
      if (!methods_.empty()) options.method = methods_[k].get();
      if (!probes_.empty()) {
        options.probe = probes_[k].get();
        options.sink = cpuSinks_.empty() ? static_cast<measure::TSampleSink*>(explainer_.get()) : cpuSinks_[k].get();
      }
      workers.push_back(watches_.emplace_back(std::make_unique<measure::TWatch>(options)).get());
    }
    return workers;
  }

  void Started() override {
    // Once the workers run, so that their stacks are mapped and locked too; said either way.
    doc_.memoryLockAsked = true;
    doc_.memoryNotLocked = platform::LockMemory();
    tick_ = std::chrono::steady_clock::now();
  }

  std::chrono::milliseconds PollPeriod() const override { return std::chrono::milliseconds(50); }

  void Poll() override {
    if (std::chrono::steady_clock::now() - tick_ < std::chrono::milliseconds(250)) return;
    tick_ = std::chrono::steady_clock::now();
    report::WatchReport live = doc_;
    live.state = Snapshot(&live);
    if (ShowsProgress()) ShowProgress(report::WatchLiveLine(live.state));
    // The file a collector serves follows the watch: rewritten whole at every interval
    // (with a thread on each CPU, whenever one of them closes one).
    std::uint64_t intervals = live.state.intervalsDone;
    for (const report::CpuWatch& c : live.cpus) intervals += c.state.intervalsDone;
    if (command_.format == report::Format::OpenMetrics && !command_.output.empty() && intervals > written_) {
      written_ = intervals;
      live.writtenAtUnixMs = NowUnixMs();
      const std::string failure =
          platform::WriteFileAtomically(command_.output, report::RenderWatch(command_.format, live));
      if (!failure.empty()) Say("napwatch-cli: cannot write " + command_.output + ": " + failure + "; the watch goes on");
    }
  }

  int Document(std::string* document) override {
    if (doc_.memoryNotLocked.empty()) platform::UnlockMemory();
    doc_.state = Snapshot(&doc_);
    // A raw file that failed is said once the report is out; the report comes first.
    rawFailure_ = doc_.state.rawFailure;
    if (raw_ != nullptr) {
      if (rawFailure_.empty() && std::fflush(raw_.get()) != 0) {
        rawFailure_ = std::strerror(errno);
        doc_.state.rawSamples = doc_.state.total.Count();
      }
      // A file cut short keeps whole lines only, and says exactly how many.
      if (!rawFailure_.empty() && platform::EndAtLastWholeLine(raw_.get(), &doc_.state.rawSamples)) {
        doc_.rawCounted = true;
      }
      if (std::fclose(raw_.release()) != 0 && rawFailure_.empty()) {
        rawFailure_ = std::strerror(errno);
        doc_.state.rawSamples = doc_.state.total.Count();
      }
      doc_.rawFile = command_.raw;
      doc_.state.rawFailure = rawFailure_;
    }
    doc_.finished = true;
    doc_.writtenAtUnixMs = NowUnixMs();
    doc_.settings = report::ReadSettings(atStart_);
    doc_.grantedRead = true;
    doc_.granted = platform::LastGrantedEnvironment();
    if (!probes_.empty()) {
      doc_.idleStateNames = probes_.front()->IdleStateNames();
      doc_.explanation = explainer_->Result(doc_.granted, doc_.settings, probes_.front()->Sources(), doc_.idleStateNames);
      for (std::size_t k = 0; k < cpuExplainers_.size() && k < doc_.cpus.size(); ++k) {
        doc_.cpus[k].explanation =
            cpuExplainers_[k]->Result(doc_.granted, doc_.settings, probes_[k]->Sources(), doc_.idleStateNames);
      }
    }
    *document = report::RenderWatch(command_.format, doc_);
    return 0;
  }

  // The picture and the trace after the document: neither can lose the result.
  std::vector<std::pair<std::string, std::string>> After() override {
    std::vector<std::pair<std::string, std::string>> files;
    if (!command_.plot.empty()) files.emplace_back(command_.plot, report::WatchSvg(report::WatchPlotOf(doc_)));
    if (!command_.traceWorst.empty()) files.emplace_back(command_.traceWorst, report::WorstTraceText(doc_));
    return files;
  }

  int Status() override {
    if (!rawFailure_.empty()) {
      Say("napwatch-cli: cannot write " + command_.raw + ": " + rawFailure_ + "; it holds " +
          (doc_.rawCounted ? "the first " : "at most the first ") + std::to_string(doc_.state.rawSamples) +
          (doc_.rawCounted ? " samples, each line whole" : " samples") + ", and the watch went on");
      return 1;
    }
    if (!doc_.state.failure.empty()) {
      Say("napwatch-cli: a system call failed, which ended the watch: " + doc_.state.failure);
      return 1;
    }
    // A CPU whose thread was moved off it was not watched to the end: no success.
    bool moved = false;
    for (const report::CpuWatch& c : doc_.cpus) {
      if (c.state.movedToCpu < 0) continue;
      Say("napwatch-cli: cpu " + std::to_string(c.cpu) + ": " + report::CpuLeftText(c));
      moved = true;
    }
    if (moved) return 1;
    if (const std::string passed = ThresholdPassedLine(doc_.state); command_.watch.thresholdNs >= 0 && !passed.empty()) {
      Say(passed);
      return 3;
    }
    return 0;
  }

 private:
  // One measuring thread, or one on each CPU asked for.
  std::size_t Threads() const { return command_.cpus.empty() ? 1 : command_.cpus.size(); }

  // The state of them all, and each CPU's own into the document.
  measure::WatchState Snapshot(report::WatchReport* into) const {
    if (command_.cpus.empty()) return watches_.front()->Snapshot();
    std::vector<measure::WatchState> each;
    into->cpus.clear();
    for (std::size_t k = 0; k < watches_.size(); ++k) {
      each.push_back(watches_[k]->Snapshot());
      into->cpus.push_back({command_.cpus[k], each.back()});
    }
    return measure::MergedWatch(each);
  }

  WatchCommand command_;
  // Each below outlives the watches, which use them until they end.
  std::vector<std::unique_ptr<platform::TWaitMethod>> methods_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> raw_{nullptr, &std::fclose};
  std::unique_ptr<platform::TKernelTracer> tracer_;
  report::CpuTimes atStart_;
  std::vector<std::unique_ptr<platform::TProbe>> probes_;
  std::unique_ptr<report::TWatchExplainer> explainer_;
  std::vector<std::unique_ptr<report::TWatchExplainer>> cpuExplainers_;
  std::vector<std::unique_ptr<report::TCpuSampleSink>> cpuSinks_;
  std::mutex wholeExplainerLock_;
  report::WatchReport doc_;
  std::chrono::steady_clock::time_point tick_;
  std::uint64_t written_ = 0;  // the intervals closed when the OpenMetrics file was last written
  std::string rawFailure_;
  std::vector<std::unique_ptr<measure::TWatch>> watches_;
};

}  // namespace

int WatchMain(int argc, const char* const* argv) {
  Parsed parsed = ParseWatch(argc, argv);
  if (!parsed.watch) return Answer(parsed);
  TWatchLife life(std::move(*parsed.watch));
  return Drive(life);
}

}  // namespace cli
