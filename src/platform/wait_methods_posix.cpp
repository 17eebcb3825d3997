// The ways a POSIX thread can wait for a time: relative and absolute clock_nanosleep, a
// one-shot timerfd, ppoll and pselect with a timeout, a condition variable, spinning on
// the counter, and a hybrid that sleeps most of the way and spins the rest.
#include "platform/platform.h"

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
#include <deque>
#include <mutex>

namespace platform {
namespace {

// The counter is CLOCK_MONOTONIC in ticks of 100 ns, the clock every method waits on.
constexpr std::int64_t kNanosPerTick = 100;

std::int64_t DeadlineNs(std::uint32_t ms, std::int64_t start) {
  return start * kNanosPerTick + static_cast<std::int64_t>(ms) * 1'000'000;
}

std::int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec AsTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sleeps until the deadline on CLOCK_MONOTONIC; a signal does not end it early.
void SleepUntil(std::int64_t deadlineNs) {
  const timespec at = AsTimespec(deadlineNs);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void SpinUntil(std::int64_t deadlineNs) {
  std::int64_t now = 0;
  do {
    QueryPerformanceCounter(&now);
  } while (now * kNanosPerTick < deadlineNs);
}

class RelativeSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "sleep"; }
  void Wait(std::uint32_t ms, std::int64_t) override { Sleep(ms); }
};

class AbsoluteSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "absolute"; }
  void Wait(std::uint32_t ms, std::int64_t start) override { SleepUntil(DeadlineNs(ms, start)); }
};

class TimerFd final : public TWaitMethod {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { close(fd_); }
  const char* Name() const override { return "timerfd"; }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    itimerspec once{};
    once.it_value = AsTimespec(DeadlineNs(ms, start));  // never zero: that would disarm it
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &once, nullptr) != 0) return;
    std::uint64_t expirations = 0;
    while (read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

class Poll final : public TWaitMethod {
 public:
  const char* Name() const override { return "poll"; }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ms, start);
    timespec timeout = AsTimespec(static_cast<std::int64_t>(ms) * 1'000'000);
    // After a signal, the rest of the time to the deadline.
    while (ppoll(nullptr, 0, &timeout, nullptr) < 0 && errno == EINTR) timeout = AsTimespec(deadline - NowNs());
  }
};

class Select final : public TWaitMethod {
 public:
  const char* Name() const override { return "select"; }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ms, start);
    timespec timeout = AsTimespec(static_cast<std::int64_t>(ms) * 1'000'000);
    while (pselect(0, nullptr, nullptr, nullptr, &timeout, nullptr) < 0 && errno == EINTR) {
      timeout = AsTimespec(deadline - NowNs());
    }
  }
};

class ConditionVariable final : public TWaitMethod {
 public:
  const char* Name() const override { return "condvar"; }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    // The steady clock is CLOCK_MONOTONIC here, the counter's own clock.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(DeadlineNs(ms, start))};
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
  void Wait(std::uint32_t ms, std::int64_t start) override { SpinUntil(DeadlineNs(ms, start)); }
};

// Sleeps to the deadline minus a margin, then spins the rest. The adaptive margin is the
// 95th percentile of how late the last 64 sleeps woke, plus 20 us: a higher quantile
// spins longer (more CPU) but is less often caught by a late wake-up (an overshoot).
class Hybrid final : public TWaitMethod {
 public:
  explicit Hybrid(std::int64_t fixedMarginUs) : fixedMarginNs_(fixedMarginUs * 1'000) {}
  const char* Name() const override { return "hybrid"; }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    const std::int64_t deadline = DeadlineNs(ms, start);
    const std::int64_t wakeAt = deadline - Margin();
    if (wakeAt > NowNs()) {
      SleepUntil(wakeAt);
      Record(NowNs() - wakeAt);
    }
    SpinUntil(deadline);
  }

 private:
  static constexpr std::int64_t kInitialMarginNs = 500'000;
  static constexpr std::int64_t kSafetyNs = 20'000;
  static constexpr std::size_t kWindow = 64;

  std::int64_t Margin() const {
    if (fixedMarginNs_ >= 0) return fixedMarginNs_;
    if (lateness_.empty()) return kInitialMarginNs;
    std::vector<std::int64_t> sorted(lateness_.begin(), lateness_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t rank = (sorted.size() * 95 + 99) / 100;  // nearest rank, ceil(0.95 n)
    return std::clamp<std::int64_t>(sorted[std::max<std::size_t>(rank, 1) - 1] + kSafetyNs, kSafetyNs, 5'000'000);
  }

  void Record(std::int64_t latenessNs) {
    lateness_.push_back(std::max<std::int64_t>(latenessNs, 0));
    if (lateness_.size() > kWindow) lateness_.pop_front();
  }

  std::int64_t fixedMarginNs_;
  std::deque<std::int64_t> lateness_;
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
