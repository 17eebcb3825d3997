#include "cli/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/stop_signals_posix.h"

namespace cli {
namespace {

// Read where a signal is taken, which may be a handler on any thread: lock-free, so safe there.
std::atomic<bool> gProgressShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);

using platform::kStopSignals;

std::atomic<bool> gStopMode{false};
std::atomic<bool> gStopRequested{false};
std::atomic<bool> gHeld{false};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void OnInterrupt(int signal) {
  // While the report is written, nothing cuts it: the program ends as soon as it is whole.
  if (gHeld.load()) return;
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
  static std::once_flag once;
  std::call_once(once, [] {
    // One thread takes the signals, with sigwait, and every other thread blocks them: the
    // threads started after this inherit the mask. A signal taken this way runs no handler
    // in the middle of another thread's work, and a sanitizer's runtime, which defers a
    // handler to the interrupted thread's next library call and may lose it, is not in
    // the way (ThreadSanitizer lost a Ctrl+C that way about once in five beside a load).
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      std::thread([set] {
        for (;;) {
          int signal = 0;
          if (sigwait(&set, &signal) == 0) OnInterrupt(signal);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the handler runs on whichever thread the signal finds.
      struct sigaction action {};
      action.sa_handler = OnInterrupt;
      sigemptyset(&action.sa_mask);
      for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

void StopOnInterrupt() {
  gStopMode.store(true);
  InstallInterruptHandler();
}

bool StopRequested() { return gStopRequested.load(); }

void SetProgressShown() { gProgressShown.store(true); }
bool ProgressShown() { return gProgressShown.load(); }

void HoldInterrupts() {
  // Only this thread writes from now on; a signal that comes meanwhile is taken and let go.
  gHeld.store(true);
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MainPathDone() {}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// The arguments are bytes, and file names are the bytes the user typed.
std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool WriteOutput(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

void WriteError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Every terminal that isatty finds understands it.
bool TerminalClearsLines() { return true; }

}  // namespace cli
