// The ways a POSIX thread can wait for a time: relative and absolute clock_nanosleep, a
// one-shot timerfd, ppoll and pselect with a timeout, a condition variable, spinning on
// the counter, and a hybrid that sleeps most of the way and spins the rest.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/hybrid_margin.h"
#include "platform/spin_pause.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// The counter is CLOCK_MONOTONIC in ticks of 100 ns, the clock every method waits on.
constexpr std::int64_t kNanosPerTick = 100;

std::int64_t DeadlineNs(std::int64_t ns, std::int64_t start) { return start * kNanosPerTick + ns; }

// The counter's clock in ns; 0, and the failure noted, if it cannot be read.
std::int64_t NowNs() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    NoteFailure("clock_gettime", errno);
    return 0;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec AsTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The signal that wakes a waiting thread for a cut: its handler does nothing, and is
// installed without SA_RESTART, so that the system call in progress returns EINTR (sleeps,
// poll and select never restart; a read restarts only with SA_RESTART). SIGURG is ignored
// by default, so a stray one harms nothing.
constexpr int kWakeSignal = SIGURG;

void OnWakeSignal(int) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = OnWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(kWakeSignal, &action, nullptr);
  });
}

// What a method needs to be cut: the flag, and the thread blocked in a system call, woken
// by the signal. The waiter says it is in a wait before it looks at the flag, and the
// cutter sets the flag before it looks for a waiter, so one of them sees the other; a
// signal that lands between the waiter's look and its system call is lost, so the cutter
// repeats it until the waiter has left.
class TWaker {
 public:
  TWaker() { InstallWakeHandler(); }
  // On the waiting thread, around the blocking calls; Enter returns false if cut already.
  bool Enter(const std::atomic<bool>& cut, bool* cutShort) {
    *cutShort = false;
    thread_.store(pthread_self());
    inWait_.store(true);
    if (!cut.load()) return true;
    inWait_.store(false);
    *cutShort = true;
    return false;
  }
  void Leave() { inWait_.store(false); }
  // On the cutting thread, once the flag is set.
  void Wake() {
    while (inWait_.load()) {
      pthread_kill(thread_.load(), kWakeSignal);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  // Written by each wait, read by a cut that may still be signalling the one before.
  std::atomic<pthread_t> thread_{};
  std::atomic<bool> inWait_{false};
};

// A method whose wait blocks in a system call that the wake signal interrupts.
class TSignalCutMethod : public TWaitMethod {
 public:
  void Cut() override {
    cut_.store(true);
    waker_.Wake();
  }

 protected:
  TWaker waker_;
};

// Sleeps until the deadline on CLOCK_MONOTONIC; a signal does not end it early, a cut
// does. False if the sleep failed (noted) or was cut (cutShort set).
bool SleepUntil(std::int64_t deadlineNs, const std::atomic<bool>& cut, bool* cutShort) {
  const timespec at = AsTimespec(deadlineNs);
  int rc = 0;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr)) == EINTR) {
    if (cut.load()) return !(*cutShort = true);
  }
  if (rc != 0) NoteFailure("clock_nanosleep", rc);
  return rc == 0;
}

// Ends at the deadline, at a cut (cutShort set), or at once if the clock cannot be read:
// never a loop without end. Each look at the clock after the first is preceded by a pause.
void SpinUntil(std::int64_t deadlineNs, const std::atomic<bool>& cut, bool* cutShort) {
  std::int64_t now = 0;
  if (!QueryPerformanceCounter(&now)) return;
  while (now * kNanosPerTick < deadlineNs) {
    if (cut.load(std::memory_order_relaxed)) {
      *cutShort = true;
      return;
    }
    SpinPause();
    if (!QueryPerformanceCounter(&now)) return;
  }
}

// SleepNs's relative sleep, resumed with what is left after a signal, ended by a cut
// (cutShort set).
void SleepFor(std::int64_t ns, const std::atomic<bool>& cut, bool* cutShort) {
  if (ns <= 0) {
    if (sched_yield() != 0) NoteFailure("sched_yield", errno);
    return;
  }
  timespec remaining = AsTimespec(ns);
  int rc = 0;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining)) == EINTR) {
    if (cut.load()) {
      *cutShort = true;
      return;
    }
  }
  if (rc != 0) NoteFailure("clock_nanosleep", rc);
}

class RelativeSleep final : public TSignalCutMethod {
 public:
  const char* Name() const override { return "sleep"; }
  void Wait(std::uint32_t ms, std::int64_t) override { Sleep(ms); }
  void WaitNs(std::int64_t ns, std::int64_t) override {
    if (!waker_.Enter(cut_, &cutShort_)) return;
    SleepFor(ns, cut_, &cutShort_);
    waker_.Leave();
  }
};

class AbsoluteSleep final : public TSignalCutMethod {
 public:
  const char* Name() const override { return "absolute"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    if (!waker_.Enter(cut_, &cutShort_)) return;
    SleepUntil(DeadlineNs(ns, start), cut_, &cutShort_);
    waker_.Leave();
  }
};

class TimerFd final : public TSignalCutMethod {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { close(fd_); }
  const char* Name() const override { return "timerfd"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    itimerspec once{};
    once.it_value = AsTimespec(DeadlineNs(ns, start));  // never zero: that would disarm it
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &once, nullptr) != 0) {
      NoteFailure("timerfd_settime", errno);
      return;
    }
    if (!waker_.Enter(cut_, &cutShort_)) return;
    std::uint64_t expirations = 0;
    ssize_t got = 0;
    while ((got = read(fd_, &expirations, sizeof expirations)) < 0 && errno == EINTR && !cut_.load()) {
    }
    waker_.Leave();
    if (got < 0 && errno == EINTR) cutShort_ = true;
    else if (got < 0) NoteFailure("read (timerfd)", errno);
  }

 private:
  int fd_;
};

class Poll final : public TSignalCutMethod {
 public:
  const char* Name() const override { return "poll"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ns, start);
    timespec timeout = AsTimespec(ns);
    if (!waker_.Enter(cut_, &cutShort_)) return;
    // After a signal, the rest of the time to the deadline.
    int rc = 0;
    while ((rc = ppoll(nullptr, 0, &timeout, nullptr)) < 0 && errno == EINTR && !cut_.load()) {
      timeout = AsTimespec(deadline - NowNs());
    }
    waker_.Leave();
    if (rc < 0 && errno == EINTR) cutShort_ = true;
    else if (rc < 0) NoteFailure("ppoll", errno);
  }
};

class Select final : public TSignalCutMethod {
 public:
  const char* Name() const override { return "select"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ns, start);
    timespec timeout = AsTimespec(ns);
    if (!waker_.Enter(cut_, &cutShort_)) return;
    int rc = 0;
    while ((rc = pselect(0, nullptr, nullptr, nullptr, &timeout, nullptr)) < 0 && errno == EINTR && !cut_.load()) {
      timeout = AsTimespec(deadline - NowNs());
    }
    waker_.Leave();
    if (rc < 0 && errno == EINTR) cutShort_ = true;
    else if (rc < 0) NoteFailure("pselect", errno);
  }
};

class ConditionVariable final : public TWaitMethod {
 public:
  const char* Name() const override { return "condvar"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    // The steady clock is CLOCK_MONOTONIC here, the counter's own clock.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(DeadlineNs(ns, start))};
    std::unique_lock lock(mutex_);
    // Only a cut notifies it: it returns at the deadline, or wakes spuriously and waits on.
    cutShort_ = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cut_.load()) {
        cutShort_ = true;
        return;
      }
      wake_.wait_until(lock, deadline);
    }
  }
  void Cut() override {
    {
      std::lock_guard lock(mutex_);
      cut_.store(true);
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

class Spin final : public TWaitMethod {
 public:
  const char* Name() const override { return "spin"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    SpinUntil(DeadlineNs(ns, start), cut_, &cutShort_);
  }
};

// Sleeps to the deadline minus a margin, then spins the rest with a pause in each turn;
// THybridMargin says how long the margin is. It never spins longer than the margin: a
// sleep that ended early would sleep again (an absolute sleep does not, but a signal's
// or a clock's odd return costs nothing to guard against), and a failed sleep ends the
// wait with its failure noted rather than spin the rest.
class Hybrid final : public TSignalCutMethod {
 public:
  explicit Hybrid(std::int64_t fixedMarginUs) : margin_(fixedMarginUs, kInitialMarginUs, kLargestMarginUs) {}
  const char* Name() const override { return "hybrid"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    if (!waker_.Enter(cut_, &cutShort_)) return;
    HybridWaitUntil(
        DeadlineNs(ns, start), margin_, NowNs, [this](std::int64_t at) { return SleepUntil(at, cut_, &cutShort_); },
        [this](std::int64_t at) { SpinUntil(at, cut_, &cutShort_); });
    waker_.Leave();
  }

 private:
  static constexpr std::int64_t kInitialMarginUs = 500;
  static constexpr std::int64_t kLargestMarginUs = 5'000;
  THybridMargin margin_;
};

}  // namespace

std::unique_ptr<TWaitMethod> CreatePlainSleep() { return std::make_unique<RelativeSleep>(); }

std::vector<std::string> WaitMethodNames() {
  return {"sleep", "absolute", "timerfd", "poll", "select", "condvar", "spin", "hybrid"};
}

std::unique_ptr<TWaitMethod> CreateWaitMethod(const std::string& name, const WaitOptions& options,
                                              std::string* whyNot) {
  if (name == "sleep") return std::make_unique<RelativeSleep>();
  if (name == "absolute") return std::make_unique<AbsoluteSleep>();
  if (name == "timerfd") {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
      if (whyNot != nullptr) *whyNot = std::string("timerfd_create: ") + std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<TimerFd>(fd);
  }
  if (name == "poll") return std::make_unique<Poll>();
  if (name == "select") return std::make_unique<Select>();
  if (name == "condvar") return std::make_unique<ConditionVariable>();
  if (name == "spin") return std::make_unique<Spin>();
  if (name == "hybrid") return std::make_unique<Hybrid>(options.spinMarginUs);
  if (whyNot != nullptr) *whyNot = "not a way to wait on this system";
  return nullptr;
}


}  // namespace platform
