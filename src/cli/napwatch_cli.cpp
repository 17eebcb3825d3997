// napwatch-cli: the sleep measurement without a window, for servers and scripts.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/console.h"
#include "platform/atomic_file.h"
#include "platform/float_precision.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "platform/safe_text.h"
#include "platform/tuning.h"
#include "render/plot_svg.h"
#include "render/text_table.h"
#include "analysis/tune_ranking.h"
#include "analysis/watch_explain.h"
#include "analysis/watch_summary.h"

#include <memory>
#include <mutex>
#include <thread>

namespace {

std::size_t gWidest = 0;  // the longest progress line so far, for a console that cannot clear

void ShowProgress(int run, int runs, bool hiRes, std::int32_t loopIndex) {
  constexpr int kWidth = 35;
  const int filled = static_cast<int>(static_cast<long>(loopIndex) * kWidth / SampleCount);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  char text[160];
  std::snprintf(text, sizeof text, "run %d/%d  %-7s  sleep %2d ms  [%s]", run, runs, hiRes ? "hires" : "default",
                loopIndex, bar.c_str());
  cli::WriteError(cli::ProgressUpdate(text, cli::TerminalClearsLines(), &gWidest));
  cli::SetProgressShown();
}

void ClearProgress() {
  if (!cli::ProgressShown()) return;
  cli::WriteError(cli::ProgressClear(cli::TerminalClearsLines(), gWidest));
}

// One line to the user, in the console's own characters.
// One line to standard error; what it quotes (a file name, the system's words) escaped.
void Say(const std::string& line) { cli::WriteError(platform::SafeText(line) + "\n"); }

bool WriteAll(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The files a command writes, each claimed for the command's length: checked writable and
// claimed before anything is measured, so that no result is measured only to be refused, and
// no other writer (a watch, a run, the window's Save) can write over it meanwhile.
class TOutputs {
 public:
  // False, with why said, if any of paths ("" for one not asked for) cannot be written or
  // is being written by another program.
  bool Claim(std::initializer_list<const std::string*> paths) {
    for (const std::string* path : paths) {
      if (!path->empty() && !Hold(*path, platform::CheckWritable(*path))) return false;
    }
    return true;
  }

  // As Claim, for a file written as the command goes (--raw): a pipe or a device there is
  // no file to keep whole, and is left to the stream's own checks.
  bool ClaimStream(const std::string& path) { return platform::IsOtherThanAFile(path) || Hold(path, ""); }

 private:
  // Claims path ("": nothing to claim) unless problem already says why it cannot be written.
  bool Hold(const std::string& path, std::string problem) {
    if (path.empty()) return true;
    if (problem.empty()) problem = claims_.emplace_back(std::make_unique<platform::TFileClaim>())->Take(path);
    if (problem.empty()) return true;
    Say("napwatch-cli: cannot write " + path + ": " + problem);
    return false;
  }

  std::vector<std::unique_ptr<platform::TFileClaim>> claims_;
};

// A whole file written atomically; false, with why said, if it could not be.
bool WriteFile(const std::string& path, const std::string& content) {
  const std::string failure = platform::WriteFileAtomically(path, content);
  if (!failure.empty()) Say("napwatch-cli: cannot write " + path + ": " + failure);
  return failure.empty();
}

// The document to --output, or to standard output without one. A result is never lost to
// a file that fails at the end (a full disk): it then goes to standard output, said so, and
// the answer is still false.
bool WriteDocument(const std::string& output, const std::string& document) {
  if (!output.empty() && WriteFile(output, document)) return true;
  if (WriteAll(document)) {
    if (!output.empty()) Say("napwatch-cli: the report went to standard output instead");
    return output.empty();
  }
  Say(std::string("napwatch-cli: cannot write standard output: ") + std::strerror(errno));
  return false;
}

// napwatch-cli watch: the worker measures; this thread shows the live line, rewrites an
// OpenMetrics file at every interval, and writes the report once the watch has ended,
// whether by its limits or by Ctrl+C.
int Watch(cli::WatchCommand command) {
  TOutputs outputs;
  if (!outputs.Claim({&command.output, &command.plot, &command.traceWorst}) || !outputs.ClaimStream(command.raw)) return 1;
  // A way to wait for each measuring thread: a method keeps its own state (the hybrid's margin).
  const std::size_t threads = command.cpus.empty() ? 1 : command.cpus.size();
  std::vector<std::unique_ptr<platform::TWaitMethod>> methods;
  for (std::size_t k = 0; k < threads && !command.method.empty(); ++k) {
    platform::WaitOptions waitOptions;
    waitOptions.spinMarginUs = command.spinMarginUs;
    std::string whyNot;
    std::unique_ptr<platform::TWaitMethod> method = platform::CreateWaitMethod(command.method, waitOptions, &whyNot);
    if (method == nullptr) {
      Say("napwatch-cli: --method " + command.method + " is not available on this system (" + whyNot +
          "); nothing was measured");
      return 1;
    }
    // On a grid each wait is what is left to its deadline, a fraction of a millisecond as often as not.
    if (method->WholeMillisecondsOnly() && command.watch.grid) {
      Say("napwatch-cli watch: --method " + command.method + " waits whole milliseconds only; --grid waits what is left "
          "to each deadline, which needs another way to wait");
      return 2;
    }
    if (method->WholeMillisecondsOnly() && !command.watch.sweep && command.watch.periodNs % 1'000'000 != 0) {
      Say("napwatch-cli watch: --method " + command.method + " waits whole milliseconds only; --period " +
          report::WatchPeriodText(command.watch).substr(7) + " needs another way to wait");
      return 2;
    }
    methods.push_back(std::move(method));
  }
  if (!methods.empty()) command.watch.method = methods.front().get();
  // The raw samples are the user's own file, written as the watch goes: opened first.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> raw(nullptr, &std::fclose);
  if (!command.raw.empty()) {
    std::string why;
    raw.reset(platform::OpenStream(command.raw, &why));
    if (raw == nullptr) {
      Say("napwatch-cli: cannot write " + command.raw + ": " + why);
      return 1;
    }
    std::setvbuf(raw.get(), nullptr, _IOFBF, 1 << 20);
    command.watch.raw = raw.get();
  }
  // The tracer is asked for: without it there is nothing to keep.
  std::unique_ptr<platform::TKernelTracer> tracer;
  if (!command.traceWorst.empty()) {
    std::string why;
    tracer = platform::OpenKernelTracer(&why);
    if (tracer == nullptr) {
      Say("napwatch-cli watch: --trace-worst: the kernel's tracer cannot be used here (" + why + "); nothing was measured");
      return 1;
    }
    command.watch.tracer = tracer.get();
  }
  cli::StopOnInterrupt();
  const bool tty = cli::StandardErrorIsTerminal();
  const report::CpuTimes atStart = report::ReadCpuTimes();
  // With --explain, a probe for each measuring thread, and the whole watch's explainer; with
  // a thread on each CPU, each CPU's explainer too, beside the whole's.
  std::vector<std::unique_ptr<platform::TProbe>> probes;
  std::unique_ptr<report::TWatchExplainer> explainer;
  std::vector<std::unique_ptr<report::TWatchExplainer>> cpuExplainers;
  std::vector<std::unique_ptr<report::TCpuSampleSink>> cpuSinks;
  std::mutex wholeExplainerLock;
  if (command.explain) {
    const std::string methodName = command.watch.method == nullptr ? std::string() : command.watch.method->Name();
    explainer = std::make_unique<report::TWatchExplainer>(methodName, command.watch.hiRes);
    for (std::size_t k = 0; k < threads; ++k) {
      probes.push_back(platform::CreateProbe(platform::kWatchLookShare));
      if (command.cpus.empty()) continue;
      cpuExplainers.push_back(std::make_unique<report::TWatchExplainer>(methodName, command.watch.hiRes));
      cpuSinks.push_back(std::make_unique<report::TCpuSampleSink>(cpuExplainers.back().get(), explainer.get(),
                                                                   &wholeExplainerLock));
    }
  }
  report::WatchReport doc;
  doc.options = command.watch;
  doc.traceFile = command.traceWorst;
  doc.startedAtUnixMs = NowUnixMs();
  // As a run: full speed, and a hires watch's timer request kept, on Windows.
  platform::KeepTimerRequestsWhenHidden();
  // One thread, or one kept on each CPU asked for, each with its own way to wait.
  std::vector<std::unique_ptr<measure::TWatch>> watches;
  for (std::size_t k = 0; k < threads; ++k) {
    measure::WatchOptions options = command.watch;
    if (!command.cpus.empty()) options.cpu = command.cpus[k];
    if (!methods.empty()) options.method = methods[k].get();
    if (!probes.empty()) {
      options.probe = probes[k].get();
      options.sink = cpuSinks.empty() ? static_cast<measure::TSampleSink*>(explainer.get()) : cpuSinks[k].get();
    }
    watches.push_back(std::make_unique<measure::TWatch>(options));
  }
  for (std::unique_ptr<measure::TWatch>& watch : watches) {
    try {
      watch->Begin();
    } catch (const std::exception& error) {
      // Those already started end, and nothing is reported as measured.
      for (std::unique_ptr<measure::TWatch>& started : watches) started->RequestStop();
      for (std::unique_ptr<measure::TWatch>& started : watches) started->End();
      cli::WriteError(cli::StartFailureLine(error));
      return 1;
    }
  }
  auto running = [&watches] {
    return std::any_of(watches.begin(), watches.end(), [](const auto& w) { return w->Running(); });
  };
  // The state of them all, and each CPU's own into the document.
  auto snapshot = [&watches, &command](report::WatchReport* into) {
    if (command.cpus.empty()) return watches.front()->Snapshot();
    std::vector<measure::WatchState> each;
    into->cpus.clear();
    for (std::size_t k = 0; k < watches.size(); ++k) {
      each.push_back(watches[k]->Snapshot());
      into->cpus.push_back({command.cpus[k], each.back()});
    }
    return measure::MergedWatch(each);
  };
  // Once the workers run, so that their stacks are mapped and locked too; said either way.
  doc.memoryLockAsked = true;
  doc.memoryNotLocked = platform::LockMemory();
  std::uint64_t written = 0;
  auto tick = std::chrono::steady_clock::now();
  while (running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (cli::StopRequested()) {
      for (std::unique_ptr<measure::TWatch>& watch : watches) watch->RequestStop();
    }
    if (std::chrono::steady_clock::now() - tick < std::chrono::milliseconds(250)) continue;
    tick = std::chrono::steady_clock::now();
    report::WatchReport live = doc;
    live.state = snapshot(&live);
    if (tty) {
      cli::WriteError(cli::ProgressUpdate(report::WatchLiveLine(live.state), cli::TerminalClearsLines(), &gWidest));
      cli::SetProgressShown();
    }
    // The file a collector serves follows the watch: rewritten whole at every interval
    // (with a thread on each CPU, whenever one of them closes one).
    std::uint64_t intervals = live.state.intervalsDone;
    for (const report::CpuWatch& c : live.cpus) intervals += c.state.intervalsDone;
    if (command.format == report::Format::OpenMetrics && !command.output.empty() && intervals > written) {
      written = intervals;
      live.writtenAtUnixMs = NowUnixMs();
      const std::string failure = platform::WriteFileAtomically(command.output, report::RenderWatch(command.format, live));
      if (!failure.empty()) Say("napwatch-cli: cannot write " + command.output + ": " + failure + "; the watch goes on");
    }
  }
  for (std::unique_ptr<measure::TWatch>& watch : watches) watch->End();
  if (doc.memoryNotLocked.empty()) platform::UnlockMemory();
  ClearProgress();
  doc.state = snapshot(&doc);
  // A raw file that failed is said once the report is out; the report comes first.
  std::string rawFailure = doc.state.rawFailure;
  if (raw != nullptr) {
    if (rawFailure.empty() && std::fflush(raw.get()) != 0) {
      rawFailure = std::strerror(errno);
      doc.state.rawSamples = doc.state.total.Count();
    }
    // A file cut short keeps whole lines only, and says exactly how many.
    if (!rawFailure.empty() && platform::EndAtLastWholeLine(raw.get(), &doc.state.rawSamples)) doc.rawCounted = true;
    if (std::fclose(raw.release()) != 0 && rawFailure.empty()) {
      rawFailure = std::strerror(errno);
      doc.state.rawSamples = doc.state.total.Count();
    }
    doc.rawFile = command.raw;
    doc.state.rawFailure = rawFailure;
  }
  doc.finished = true;
  doc.writtenAtUnixMs = NowUnixMs();
  doc.settings = report::ReadSettings(atStart);
  doc.grantedRead = true;
  doc.granted = platform::LastGrantedEnvironment();
  if (!probes.empty()) {
    doc.idleStateNames = probes.front()->IdleStateNames();
    doc.explanation = explainer->Result(doc.granted, doc.settings, probes.front()->Sources(), doc.idleStateNames);
    for (std::size_t k = 0; k < cpuExplainers.size() && k < doc.cpus.size(); ++k) {
      doc.cpus[k].explanation = cpuExplainers[k]->Result(doc.granted, doc.settings, probes[k]->Sources(), doc.idleStateNames);
    }
  }
  const std::string document = report::RenderWatch(command.format, doc);
  cli::HoldInterrupts();
  if (!WriteDocument(command.output, document)) return 1;
  // The picture and the trace after the document: neither can lose the result.
  if (!command.plot.empty() && !WriteFile(command.plot, report::WatchSvg(report::WatchPlotOf(doc)))) return 1;
  if (!command.traceWorst.empty() && !WriteFile(command.traceWorst, report::WorstTraceText(doc))) return 1;
  if (!rawFailure.empty()) {
    Say("napwatch-cli: cannot write " + command.raw + ": " + rawFailure + "; it holds " +
        (doc.rawCounted ? "the first " : "at most the first ") + std::to_string(doc.state.rawSamples) +
        (doc.rawCounted ? " samples, each line whole" : " samples") + ", and the watch went on");
    return 1;
  }
  if (!doc.state.failure.empty()) {
    Say("napwatch-cli: a system call failed, which ended the watch: " + doc.state.failure);
    return 1;
  }
  // A CPU whose thread was moved off it was not watched to the end: no success.
  bool moved = false;
  for (const report::CpuWatch& c : doc.cpus) {
    if (c.state.movedToCpu < 0) continue;
    Say("napwatch-cli: cpu " + std::to_string(c.cpu) + ": " + report::CpuLeftText(c));
    moved = true;
  }
  if (moved) return 1;
  if (const std::string passed = cli::ThresholdPassedLine(doc.state); command.watch.thresholdNs >= 0 && !passed.empty()) {
    Say(passed);
    return 3;
  }
  return 0;
}

// napwatch-cli tune: says how long it will take, measures on its worker (which applies
// and undoes each setting), and writes what each bought.
int Tune(const cli::TuneCommand& command) {
  TOutputs outputs;
  if (!outputs.Claim({&command.output})) return 1;
  std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
  measure::TuneOptions o = command.tune;
  o.tuning = tuning.get();
  // The CPUs' survey, the hybrid margin's search at its longest, then the pairs of each of about 8
  // candidates and of the best two together.
  auto estimate = [&o](int pairs) {
    return (static_cast<double>(o.surveyCpus.empty() ? 0 : o.surveyNs) + static_cast<double>(measure::CalibrationEstimateNs(o)) +
            2.0 * pairs * 9 * static_cast<double>(measure::RunEstimateNs(o))) / 1e9;
  };
  auto duration = [](double seconds) {
    return seconds < 90 ? report::FixedText(std::max(seconds, 1.0), 0) + " s" : report::FixedText(seconds / 60, 1) + " minutes";
  };
  if (o.pairs < 0) {
    // Every setting gets one pair of runs at least, whatever the budget.
    const double least = estimate(1), budget = static_cast<double>(o.budgetNs) / 1e9;
    Say("napwatch-cli tune: " +
        (budget >= least ? "at most " + duration(budget) + " (--time-budget)"
                         : "about " + duration(least) + " at most, one pair of runs a setting, the least it measures "
                                                        "(more than --time-budget)") +
        "; Ctrl+C ends it early with what it has measured");
  } else {
    Say("napwatch-cli tune: about " + duration(estimate(o.pairs)) + " at most for " + std::to_string(o.pairs) +
        (o.pairs == 1 ? " pair" : " pairs") + " a setting; Ctrl+C ends it early with what it has measured");
  }
  cli::StopOnInterrupt();
  const report::CpuTimes atStart = report::ReadCpuTimes();
  measure::TTune tune(o);
  try {
    tune.Begin();
  } catch (const std::exception& error) {
    cli::WriteError(cli::StartFailureLine(error));
    return 1;
  }
  const bool tty = cli::StandardErrorIsTerminal();
  while (tune.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cli::StopRequested()) tune.RequestStop();
    if (tty) {
      const measure::TuneState state = tune.Snapshot();
      const std::string doing =
          state.surveying ? "tune: watching " + std::to_string(o.surveyCpus.size()) + " CPUs, " +
                                report::FixedText(static_cast<double>(state.surveyNs) / 1e9, 0) + " s of " +
                                report::FixedText(static_cast<double>(o.surveyNs) / 1e9, 0)
                          : "tune: round " + std::to_string(o.pairs >= 0 ? std::min(state.rounds + 1, o.pairs) : state.rounds + 1) +
                                ", " + report::FixedText(static_cast<double>(state.elapsedNs) / 1e9, 0);
      cli::WriteError(cli::ProgressUpdate(doing + " s",
                                          cli::TerminalClearsLines(), &gWidest));
      cli::SetProgressShown();
    }
  }
  tune.End();
  ClearProgress();
  report::TuneReport doc;
  doc.options = o;
  doc.state = tune.Snapshot();
  doc.settings = report::ReadSettings(atStart);
  const std::string document = report::RenderTune(command.format, doc);
  cli::HoldInterrupts();
  if (!WriteDocument(command.output, document)) return 1;
  if (!doc.state.failure.empty()) {
    Say("napwatch-cli: a system call failed, which ended the tune: " + doc.state.failure);
    return 1;
  }
  return 0;
}

int Main(int argc, const char* const* argv) {
  const cli::Parsed parsed = cli::ParseArguments(argc, argv);
  if (parsed.watch) return Watch(*parsed.watch);
  if (parsed.tune) return Tune(*parsed.tune);
  if (parsed.compare) {
    const cli::CompareOutcome outcome = cli::RunCompare(*parsed.compare);
    cli::WriteError(outcome.err);
    if (!WriteAll(outcome.out)) {
      Say(std::string("napwatch-cli: cannot write standard output: ") + std::strerror(errno));
      return 1;
    }
    return outcome.exitCode;
  }
  if (!parsed.options) {
    cli::WriteError(parsed.err);
    if (!WriteAll(parsed.out)) {
      Say(std::string("napwatch-cli: cannot write standard output: ") + std::strerror(errno));
      return 1;
    }
    return parsed.exitCode;
  }
  const cli::Options& options = *parsed.options;
  // Found out now, not after hours of runs: the files must be writable at the end too.
  TOutputs outputs;
  if (!outputs.Claim({&options.output, &options.plot})) return 1;

  // The tracer is asked for: without it there is nothing to do.
  std::unique_ptr<platform::TKernelTracer> tracer;
  if (options.tracer) {
    std::string why;
    tracer = platform::OpenKernelTracer(&why);
    if (tracer == nullptr) {
      Say("napwatch-cli: --tracer: the kernel's tracer cannot be used here (" + why +
          "); --explain without --tracer splits the samples from counters any user may read");
      return 1;
    }
  }
  cli::InstallInterruptHandler();
  const bool tty = cli::StandardErrorIsTerminal();
  cli::Environment env = cli::ReadEnvironment();
  // Full speed, and the hires request kept, on Windows (see KeepTimerRequestsWhenHidden).
  env.keepsTimerRequestsWhenHidden = platform::KeepTimerRequestsWhenHidden();
  const report::CpuTimes atStart = report::ReadCpuTimes();
  std::vector<cli::RunResult> runs;
  try {
    runs = cli::Measure(
        options,
        [&](int run, bool hiRes, std::int32_t loopIndex) {
          if (tty) ShowProgress(run, options.runs, hiRes, loopIndex);
        },
        &env.unavailableMethods, tracer.get());
  } catch (const RunFailedError& error) {
    ClearProgress();
    Say(std::string("napwatch-cli: a system call failed while measuring, so the run is no measurement: ") + error.what());
    return 1;
  } catch (const std::exception& error) {
    ClearProgress();
    cli::WriteError(cli::StartFailureLine(error));
    return 1;
  }
  ClearProgress();
  tracer.reset();  // the tracer's instance goes as soon as the runs are over
  for (const auto& [method, why] : env.unavailableMethods) {
    Say("napwatch-cli: --method " + method + " is not available on this system (" + why + "); skipped");
  }
  if (runs.empty()) {
    Say("napwatch-cli: none of the ways to wait asked for is available here; nothing was measured");
    return 1;
  }
  env.measuredAtUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  env.perSleep = options.perSleep;
  env.settings = report::ReadSettings(atStart);
  const std::string document =
      cli::Render(options.format, env, runs, options.runs > 1 ? cli::Summarize(runs, env.counterFrequency) : std::vector<cli::SummaryRow>{});

  // The document goes out whole: an interrupt now waits until it is written.
  cli::HoldInterrupts();
  if (!WriteDocument(options.output, document)) return 1;
  // The picture after the document: a picture that cannot be written loses no result.
  if (!options.plot.empty()) {
    std::string title = "napwatch-cli: " + std::to_string(runs.size()) + (runs.size() == 1 ? " run" : " runs");
    if (!env.kernel.empty()) title += " on " + env.kernel;
    if (!WriteFile(options.plot, report::RunsSvg(title, report::RunSeriesOf(runs, env.counterFrequency)))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::UseFullLongDoublePrecision();
  cli::PrepareConsole();
  const std::vector<std::string> arguments = cli::Arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  const int rc = Main(static_cast<int>(arguments.size()), pointers.data());
  cli::MainPathDone();
  return rc;
}
