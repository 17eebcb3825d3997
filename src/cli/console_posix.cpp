#include "cli/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace cli {
namespace {

// Read by the signal handler, which may run on any thread: lock-free, so safe there.
std::atomic<bool> gProgressShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int signal) {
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
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void SetProgressShown() { gProgressShown.store(true); }
bool ProgressShown() { return gProgressShown.load(); }

void HoldInterrupts() {
  // Only this thread is left: a signal blocked here stays pending until the process ends.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace cli
