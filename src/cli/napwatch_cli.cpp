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
#include "cli/command.h"
#include "cli/console.h"
#include "platform/atomic_file.h"
#include "platform/float_precision.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "platform/safe_text.h"
#include "report/plot_svg.h"

#include <memory>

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

int Main(int argc, const char* const* argv) {
  if (argc >= 2 && std::string(argv[1]) == "watch") return cli::WatchMain(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "tune") return cli::TuneMain(argc, argv);
  const cli::Parsed parsed = cli::ParseArguments(argc, argv);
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
