// napwatch-cli: the sleep measurement without a window, for servers and scripts.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_app.h"

namespace {

// Read by the signal handler, which may run on any thread: lock-free, so safe there.
std::atomic<bool> gProgressShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int signal) {
  // Nothing has been printed to standard output yet; only the progress line goes.
  if (gProgressShown.load()) {
    const char clear[] = "\r\033[K";
    (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
  }
  _exit(128 + signal);
}

void ShowProgress(int run, int runs, bool hiRes, std::int32_t loopIndex) {
  constexpr int kWidth = 35;
  const int filled = static_cast<int>(static_cast<long>(loopIndex) * kWidth / SampleCount);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r\033[Krun %d/%d  %-7s  sleep %2d ms  [%s]", run, runs, hiRes ? "hires" : "default",
               loopIndex, bar.c_str());
  std::fflush(stderr);
  gProgressShown.store(true);
}

void ClearProgress() {
  if (!gProgressShown.load()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

bool WriteAll(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Parsed parsed = cli::ParseArguments(argc, argv);
  if (!parsed.options) {
    std::fputs(parsed.err.c_str(), stderr);
    if (!WriteAll(parsed.out)) return 1;
    return parsed.exitCode;
  }
  const cli::Options& options = *parsed.options;

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const bool tty = isatty(STDERR_FILENO) == 1;
  const cli::Environment env = cli::ReadEnvironment();
  std::vector<cli::RunResult> runs;
  try {
    runs = cli::Measure(options, [&](int run, bool hiRes, std::int32_t loopIndex) {
      if (tty) ShowProgress(run, options.runs, hiRes, loopIndex);
    });
  } catch (const std::exception& error) {
    ClearProgress();
    std::fputs(cli::StartFailureLine(error).c_str(), stderr);
    return 1;
  }
  ClearProgress();
  const std::string document =
      cli::Render(options.format, env, runs, options.runs > 1 ? cli::Summarize(runs, env.counterFrequency) : std::vector<cli::SummaryRow>{});

  // The document goes out whole: an interrupt now waits until it is written.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  if (!WriteAll(document)) {
    std::fprintf(stderr, "napwatch-cli: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
