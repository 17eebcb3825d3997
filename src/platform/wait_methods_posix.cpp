// The ways a POSIX thread can wait for a time: relative and absolute clock_nanosleep, a
// one-shot timerfd, ppoll and pselect with a timeout, a condition variable, spinning on
// the counter, and a hybrid that sleeps most of the way and spins the rest.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/hybrid_margin.h"
#include "platform/spin_pause.h"

#include <poll.h>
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

// Sleeps until the deadline on CLOCK_MONOTONIC; a signal does not end it early. False,
// and the failure noted, if the sleep failed.
bool SleepUntil(std::int64_t deadlineNs) {
  const timespec at = AsTimespec(deadlineNs);
  int rc = 0;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr)) == EINTR) {
  }
  if (rc != 0) NoteFailure("clock_nanosleep", rc);
  return rc == 0;
}

// Ends at the deadline, or at once if the clock cannot be read: never a loop without end.
// Each look at the clock after the first is preceded by a pause.
void SpinUntil(std::int64_t deadlineNs) {
  std::int64_t now = 0;
  if (!QueryPerformanceCounter(&now)) return;
  while (now * kNanosPerTick < deadlineNs) {
    SpinPause();
    if (!QueryPerformanceCounter(&now)) return;
  }
}

class RelativeSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "sleep"; }
  void Wait(std::uint32_t ms, std::int64_t) override { Sleep(ms); }
  void WaitNs(std::int64_t ns, std::int64_t) override { SleepNs(ns); }
};

class AbsoluteSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "absolute"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override { SleepUntil(DeadlineNs(ns, start)); }
};

class TimerFd final : public TWaitMethod {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { close(fd_); }
  const char* Name() const override { return "timerfd"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    itimerspec once{};
    once.it_value = AsTimespec(DeadlineNs(ns, start));  // never zero: that would disarm it
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &once, nullptr) != 0) {
      NoteFailure("timerfd_settime", errno);
      return;
    }
    std::uint64_t expirations = 0;
    ssize_t got = 0;
    while ((got = read(fd_, &expirations, sizeof expirations)) < 0 && errno == EINTR) {
    }
    if (got < 0) NoteFailure("read (timerfd)", errno);
  }

 private:
  int fd_;
};

class Poll final : public TWaitMethod {
 public:
  const char* Name() const override { return "poll"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ns, start);
    timespec timeout = AsTimespec(ns);
    // After a signal, the rest of the time to the deadline.
    int rc = 0;
    while ((rc = ppoll(nullptr, 0, &timeout, nullptr)) < 0 && errno == EINTR) timeout = AsTimespec(deadline - NowNs());
    if (rc < 0) NoteFailure("ppoll", errno);
  }
};

class Select final : public TWaitMethod {
 public:
  const char* Name() const override { return "select"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ns, start);
    timespec timeout = AsTimespec(ns);
    int rc = 0;
    while ((rc = pselect(0, nullptr, nullptr, nullptr, &timeout, nullptr)) < 0 && errno == EINTR) {
      timeout = AsTimespec(deadline - NowNs());
    }
    if (rc < 0) NoteFailure("pselect", errno);
  }
};

class ConditionVariable final : public TWaitMethod {
 public:
  const char* Name() const override { return "condvar"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    // The steady clock is CLOCK_MONOTONIC here, the counter's own clock.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(DeadlineNs(ns, start))};
    std::unique_lock lock(mutex_);
    // Nobody notifies it: it returns at the deadline, or wakes spuriously and waits on.
    while (std::chrono::steady_clock::now() < deadline) wake_.wait_until(lock, deadline);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

class Spin final : public TWaitMethod {
 public:
  const char* Name() const override { return "spin"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override { SpinUntil(DeadlineNs(ns, start)); }
};

// Sleeps to the deadline minus a margin, then spins the rest with a pause in each turn;
// THybridMargin says how long the margin is. It never spins longer than the margin: a
// sleep that ended early would sleep again (an absolute sleep does not, but a signal's
// or a clock's odd return costs nothing to guard against), and a failed sleep ends the
// wait with its failure noted rather than spin the rest.
class Hybrid final : public TWaitMethod {
 public:
  explicit Hybrid(std::int64_t fixedMarginUs) : margin_(fixedMarginUs, kInitialMarginUs, kLargestMarginUs) {}
  const char* Name() const override { return "hybrid"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    HybridWaitUntil(DeadlineNs(ns, start), margin_, NowNs, SleepUntil, SpinUntil);
  }

 private:
  static constexpr std::int64_t kInitialMarginUs = 500;
  static constexpr std::int64_t kLargestMarginUs = 5'000;
  THybridMargin margin_;
};

}  // namespace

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
