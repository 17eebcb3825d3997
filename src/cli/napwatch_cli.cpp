// napwatch-cli: the sleep measurement without a window, for servers and scripts.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/console.h"
#include "report/atomic_file.h"
#include "platform/platform.h"

namespace {

void ShowProgress(int run, int runs, bool hiRes, std::int32_t loopIndex) {
  constexpr int kWidth = 35;
  const int filled = static_cast<int>(static_cast<long>(loopIndex) * kWidth / SampleCount);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r\033[Krun %d/%d  %-7s  sleep %2d ms  [%s]", run, runs, hiRes ? "hires" : "default",
               loopIndex, bar.c_str());
  std::fflush(stderr);
  cli::SetProgressShown();
}

void ClearProgress() {
  if (!cli::ProgressShown()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

bool WriteAll(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::PrepareConsole();
  const cli::Parsed parsed = cli::ParseArguments(argc, argv);
  if (parsed.compare) {
    const cli::CompareOutcome outcome = cli::RunCompare(*parsed.compare);
    std::fputs(outcome.err.c_str(), stderr);
    if (!WriteAll(outcome.out)) {
      std::fprintf(stderr, "napwatch-cli: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return outcome.exitCode;
  }
  if (!parsed.options) {
    std::fputs(parsed.err.c_str(), stderr);
    if (!WriteAll(parsed.out)) {
      std::fprintf(stderr, "napwatch-cli: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return parsed.exitCode;
  }
  const cli::Options& options = *parsed.options;
  // Found out now, not after hours of runs: the file must be writable at the end too.
  if (!options.output.empty()) {
    const std::string problem = report::CheckWritable(options.output);
    if (!problem.empty()) {
      std::fprintf(stderr, "napwatch-cli: cannot write %s: %s\n", options.output.c_str(), problem.c_str());
      return 1;
    }
  }

  cli::InstallInterruptHandler();
  const bool tty = cli::StandardErrorIsTerminal();
  cli::Environment env = cli::ReadEnvironment();
  // A console program has no window: without this, Windows 11 may ignore the hi-res request.
  env.keepsTimerRequestsWhenHidden = platform::KeepTimerRequestsWhenHidden();
  std::vector<cli::RunResult> runs;
  try {
    runs = cli::Measure(
        options,
        [&](int run, bool hiRes, std::int32_t loopIndex) {
          if (tty) ShowProgress(run, options.runs, hiRes, loopIndex);
        },
        &env.unavailableMethods);
  } catch (const RunFailedError& error) {
    ClearProgress();
    std::fprintf(stderr, "napwatch-cli: a system call failed while measuring, so the run is no measurement: %s\n",
                 error.what());
    return 1;
  } catch (const std::exception& error) {
    ClearProgress();
    std::fputs(cli::StartFailureLine(error).c_str(), stderr);
    return 1;
  }
  ClearProgress();
  for (const auto& [method, why] : env.unavailableMethods) {
    std::fprintf(stderr, "napwatch-cli: --method %s is not available on this system (%s); skipped\n", method.c_str(),
                 why.c_str());
  }
  if (runs.empty()) {
    std::fputs("napwatch-cli: none of the ways to wait asked for is available here; nothing was measured\n", stderr);
    return 1;
  }
  env.measuredAtUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  env.perSleep = options.perSleep;
  const std::string document =
      cli::Render(options.format, env, runs, options.runs > 1 ? cli::Summarize(runs, env.counterFrequency) : std::vector<cli::SummaryRow>{});

  // The document goes out whole: an interrupt now waits until it is written.
  cli::HoldInterrupts();
  if (!options.output.empty()) {
    const std::string failure = report::WriteFileAtomically(options.output, document);
    if (!failure.empty()) {
      std::fprintf(stderr, "napwatch-cli: cannot write %s: %s\n", options.output.c_str(), failure.c_str());
      return 1;
    }
    return 0;
  }
  if (!WriteAll(document)) {
    std::fprintf(stderr, "napwatch-cli: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
