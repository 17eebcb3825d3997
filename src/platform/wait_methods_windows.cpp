// The ways a Windows thread can wait for a time: Sleep, a waitable timer, a
// high-resolution waitable timer where the system has one, spinning on the performance
// counter, and a hybrid that sleeps most of the way and spins the rest.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/hybrid_margin.h"
#include "platform/spin_pause.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {
namespace {

std::int64_t Frequency() {
  static const std::int64_t frequency = [] {
    std::int64_t f = 0;
    QueryPerformanceFrequency(&f);
    return f > 0 ? f : 1;
  }();
  return frequency;
}

std::int64_t DeadlineTicks(std::int64_t ns, std::int64_t start) {
  return start + static_cast<std::int64_t>(static_cast<long double>(ns) * Frequency() / 1e9L);
}

// The counter, or 0 if it cannot be read (the failure is noted).
std::int64_t Now() {
  std::int64_t now = 0;
  QueryPerformanceCounter(&now);
  return now;
}

// Ends at the deadline, at a cut, or at once if the counter cannot be read: never a loop
// without end. Each look at the counter after the first is preceded by a pause.
void SpinUntil(std::int64_t deadline, const std::atomic<bool>& cut, bool* cutShort) {
  std::int64_t now = 0;
  if (!QueryPerformanceCounter(&now)) return;
  while (now < deadline) {
    if (cut.load(std::memory_order_relaxed)) {
      *cutShort = true;
      return;
    }
    SpinPause();
    if (!QueryPerformanceCounter(&now)) return;
  }
}

void CALLBACK DoNothing(ULONG_PTR) {}

// What a sleeping method needs to be cut: an alertable sleep (SleepEx) returns when an
// asynchronous procedure call is queued to its thread. The waiter says it is in a wait
// before it looks at the flag, and the cutter sets the flag before it looks for a waiter,
// so one of them sees the other; the cutter queues calls until the waiter has left.
class TApcWaker {
 public:
  ~TApcWaker() {
    if (thread_ != nullptr) CloseHandle(thread_);
  }
  bool Enter(const std::atomic<bool>& cut, bool* cutShort) {
    *cutShort = false;
    if (threadId_ != GetCurrentThreadId()) {
      if (thread_ != nullptr) CloseHandle(thread_);
      thread_ = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      threadId_ = GetCurrentThreadId();
    }
    inWait_.store(true);
    if (!cut.load()) return true;
    inWait_.store(false);
    *cutShort = true;
    return false;
  }
  void Leave() { inWait_.store(false); }
  void Wake() {
    while (inWait_.load()) {
      if (thread_ == nullptr || QueueUserAPC(DoNothing, thread_, 0) == 0) return;
      ::Sleep(2);
    }
  }

 private:
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  std::atomic<bool> inWait_{false};
};

// Sleep's milliseconds, alertable so that a cut ends them; false, and cutShort set, if cut.
bool SleepMs(DWORD ms, const std::atomic<bool>& cut, bool* cutShort) {
  if (SleepEx(ms, TRUE) != WAIT_IO_COMPLETION || !cut.load()) return true;
  *cutShort = true;
  return false;
}

// Sets the timer and waits for it; true if a cut ended the wait before deadline (a cut
// sets the timer to expire at once, ExpireNow). The flag is read after the timer is set,
// so a cut that came before is seen too. A failed call is noted.
bool WaitOnTimer(HANDLE timer, const LARGE_INTEGER& due, std::int64_t deadline, const std::atomic<bool>& cut) {
  if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    NoteFailure("SetWaitableTimer", "error " + std::to_string(GetLastError()));
    return false;
  }
  if (cut.load()) return true;
  if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
    NoteFailure("WaitForSingleObject", "error " + std::to_string(GetLastError()));
  }
  return cut.load() && Now() < deadline;
}

void ExpireNow(HANDLE timer) {
  LARGE_INTEGER now;
  now.QuadPart = -1;
  if (timer != nullptr) SetWaitableTimer(timer, &now, 0, nullptr, nullptr, FALSE);
}

class PlainSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "sleep"; }
  void Wait(std::uint32_t ms, std::int64_t) override { ::Sleep(ms); }
  // Sleep takes whole milliseconds: a part of one is rounded up, never down.
  void WaitNs(std::int64_t ns, std::int64_t) override {
    if (!waker_.Enter(cut_, &cutShort_)) return;
    SleepMs(static_cast<DWORD>(std::max<std::int64_t>(ns, 0) / 1'000'000 + (ns % 1'000'000 > 0 ? 1 : 0)), cut_,
            &cutShort_);
    waker_.Leave();
  }
  bool WholeMillisecondsOnly() const override { return true; }
  void Cut() override {
    cut_.store(true);
    waker_.Wake();
  }

 private:
  TApcWaker waker_;
};

// SleepNs's relative wait on a timer of its own, which a cut sets to expire at once.
class ExactSleep final : public TWaitMethod {
 public:
  explicit ExactSleep(HANDLE timer) : timer_(timer) {}
  ~ExactSleep() override {
    if (timer_ != nullptr) CloseHandle(timer_);
  }
  const char* Name() const override { return "sleep"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    if (timer_ == nullptr) {
      NoteFailure("CreateWaitableTimer", "error " + std::to_string(error_));
      return;
    }
    if (ns <= 0) {
      ::Sleep(0);
      return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -((ns + 99) / 100);
    cutShort_ = WaitOnTimer(timer_, due, DeadlineTicks(ns, start), cut_);
  }
  void Cut() override {
    cut_.store(true);
    ExpireNow(timer_);
  }
  DWORD error_ = 0;

 private:
  HANDLE timer_;
};

class WaitableTimer final : public TWaitMethod {
 public:
  WaitableTimer(HANDLE timer, const char* name) : timer_(timer), name_(name) {}
  ~WaitableTimer() override { CloseHandle(timer_); }
  const char* Name() const override { return name_; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    // A relative due time in units of 100 ns, for what is left until the deadline.
    const std::int64_t left = DeadlineTicks(ns, start) - Now();
    LARGE_INTEGER due;
    due.QuadPart = -std::max<std::int64_t>(left * 10'000'000 / Frequency(), 1);
    cutShort_ = WaitOnTimer(timer_, due, DeadlineTicks(ns, start), cut_);
  }
  void Cut() override {
    cut_.store(true);
    ExpireNow(timer_);
  }

 private:
  HANDLE timer_;
  const char* name_;
};

class Spin final : public TWaitMethod {
 public:
  const char* Name() const override { return "spin"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    SpinUntil(DeadlineTicks(ns, start), cut_, &cutShort_);
  }
};

// Sleeps whole milliseconds up to the deadline minus a margin, then spins the rest;
// THybridMargin says how long the margin is.
class Hybrid final : public TWaitMethod {
 public:
  explicit Hybrid(std::int64_t fixedMarginUs) : margin_(fixedMarginUs, kInitialMarginUs, kLargestMarginUs) {}
  const char* Name() const override { return "hybrid"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    const std::int64_t deadline = DeadlineTicks(ns, start);
    cutShort_ = false;
    std::int64_t now = Now();
    if (now == 0 || !waker_.Enter(cut_, &cutShort_)) return;
    const auto leftNs = static_cast<std::int64_t>(static_cast<long double>(deadline - now) * 1e9L / Frequency());
    const std::int64_t wakeAt =
        deadline - static_cast<std::int64_t>(static_cast<long double>(margin_.MarginNs(leftNs)) * Frequency() / 1e9L);
    bool recorded = false;
    // Sleep can end a little before the milliseconds it was given: it sleeps again while a
    // whole one is left before the margin, so the spin stays within the margin and a part
    // of a millisecond.
    for (std::int64_t sleepMs = 0; now != 0 && (sleepMs = (wakeAt - now) * 1000 / Frequency()) > 0;) {
      const std::int64_t asked = now + sleepMs * Frequency() / 1000;
      if (!SleepMs(static_cast<DWORD>(sleepMs), cut_, &cutShort_)) {
        waker_.Leave();
        return;
      }
      now = Now();
      if (!recorded && now != 0) margin_.RecordLatenessUs((now - asked) * 1'000'000 / Frequency());
      recorded = true;
    }
    SpinUntil(deadline, cut_, &cutShort_);
    waker_.Leave();
  }
  void Cut() override {
    cut_.store(true);
    waker_.Wake();
  }

 private:
  TApcWaker waker_;
  // The same start as on every system; Sleep rounds to the timer's period, up to 15.6 ms,
  // so the margin may grow further before it stops.
  static constexpr std::int64_t kInitialMarginUs = 500;
  static constexpr std::int64_t kLargestMarginUs = 20'000;
  THybridMargin margin_;
};

}  // namespace

std::unique_ptr<TWaitMethod> CreatePlainSleep() {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  auto method = std::make_unique<ExactSleep>(timer);
  if (timer == nullptr) method->error_ = GetLastError();
  return method;
}

std::vector<std::string> WaitMethodNames() { return {"sleep", "waitable-timer", "high-res-timer", "spin", "hybrid"}; }

std::unique_ptr<TWaitMethod> CreateWaitMethod(const std::string& name, const WaitOptions& options,
                                              std::string* whyNot) {
  if (name == "sleep") return std::make_unique<PlainSleep>();
  if (name == "waitable-timer" || name == "high-res-timer") {
    const DWORD flags = name == "high-res-timer" ? CREATE_WAITABLE_TIMER_HIGH_RESOLUTION : 0;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
      // Windows 10 1803 and later have high-resolution timers; earlier ones refuse the flag.
      if (whyNot != nullptr) *whyNot = "CreateWaitableTimerEx failed with error " + std::to_string(GetLastError());
      return nullptr;
    }
    return std::make_unique<WaitableTimer>(timer, name == "high-res-timer" ? "high-res-timer" : "waitable-timer");
  }
  if (name == "spin") return std::make_unique<Spin>();
  if (name == "hybrid") return std::make_unique<Hybrid>(options.spinMarginUs);
  if (whyNot != nullptr) *whyNot = "not a way to wait on this system";
  return nullptr;
}


}  // namespace platform
