#include "cli/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/stop_signals_posix.h"

namespace cli {
namespace {

// Read by the signal handler, which may run on any thread: lock-free, so safe there.
std::atomic<bool> gProgressShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);

using platform::kStopSignals;

std::atomic<bool> gStopMode{false};
std::atomic<bool> gStopRequested{false};

void OnInterrupt(int signal) {
  // The first one asks a watch to stop and report; a second one ends the program.
  if (gStopMode.load() && !gStopRequested.exchange(true)) return;
  if (gProgressShown.load()) {
    const char clear[] = "\r\033[K";
    (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
  }
  _exit(128 + signal);
}

}  // namespace

// Output is bytes already, and terminals understand the sequences.
void PrepareConsole() {}

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

void StopOnInterrupt() {
  gStopMode.store(true);
  InstallInterruptHandler();
}

bool StopRequested() { return gStopRequested.load(); }

void SetProgressShown() { gProgressShown.store(true); }
bool ProgressShown() { return gProgressShown.load(); }

void HoldInterrupts() {
  // Only this thread is left: a signal blocked here stays pending until the process ends.
  sigset_t block;
  sigemptyset(&block);
  for (int signal : kStopSignals) sigaddset(&block, signal);
  sigprocmask(SIG_BLOCK, &block, nullptr);
}

void MainPathDone() {}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// The arguments are bytes, and file names are the bytes the user typed.
std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void WriteError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Every terminal that isatty finds understands it.
bool TerminalClearsLines() { return true; }

}  // namespace cli
