// The ways a Windows thread can wait for a time: Sleep, a waitable timer, a
// high-resolution waitable timer where the system has one, spinning on the performance
// counter, and a hybrid that sleeps most of the way and spins the rest.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/hybrid_margin.h"
#include "platform/spin_pause.h"
#include "platform/timer_resolution_windows.h"

#include <windows.h>
#include <mmsystem.h>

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

// The counter in ns, or 0 if it cannot be read (the failure is noted).
std::int64_t NowNs() {
  std::int64_t now = 0;
  if (!QueryPerformanceCounter(&now)) {
    NoteFailure("QueryPerformanceCounter", "error " + std::to_string(GetLastError()));
    return 0;
  }
  return static_cast<std::int64_t>(static_cast<long double>(now) * 1e9L / Frequency());
}

// Sleeps on a waitable timer to the deadline minus a margin, then spins the rest, through
// the same loop as on every system (HybridWaitUntil). The timer is a high-resolution one
// where the system has it (Windows 10 1803 on), whose wake-ups are late by tens to
// hundreds of microseconds, so the margin is capped at a few hundred; elsewhere a plain
// timer, with a 1 ms timer period held while the method lives, so that its wake-ups come
// within a period or two. Sleep's whole milliseconds on the default 15.6 ms tick would
// need a margin of a whole tick, spun in every wait.
class Hybrid final : public TWaitMethod {
 public:
  Hybrid(HANDLE timer, bool highResolution, std::int64_t fixedMarginUs)
      : timer_(timer),
        heldPeriod_(!highResolution),
        margin_(fixedMarginUs, Limits(highResolution).initialUs, Limits(highResolution).largestUs) {}
  ~Hybrid() override {
    CloseHandle(timer_);
    if (heldPeriod_ && ::timeEndPeriod(1) == TIMERR_NOERROR) CountTimerPeriodRequest(-1);
  }
  const char* Name() const override { return "hybrid"; }
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    cutShort_ = false;
    const std::int64_t deadlineNs =
        static_cast<std::int64_t>(static_cast<long double>(start) * 1e9L / Frequency()) + ns;
    HybridWaitUntil(
        deadlineNs, margin_, NowNs, [this](std::int64_t at) { return SleepUntil(at); },
        // The spin ends at the deadline in the counter's own ticks, as the other methods'.
        [this, deadline = DeadlineTicks(ns, start)](std::int64_t) { SpinUntil(deadline, cut_, &cutShort_); });
  }
  void Cut() override {
    cut_.store(true);
    ExpireNow(timer_);
  }

 private:
  static THybridLimits Limits(bool highResolution) {
    return highResolution ? kHighResolutionTimerHybrid : kMillisecondPeriodHybrid;
  }
  // False if a cut ended the sleep or a call failed (noted): the wait ends there.
  bool SleepUntil(std::int64_t atNs) {
    const std::int64_t now = NowNs();
    if (now == 0) return false;
    LARGE_INTEGER due;
    due.QuadPart = -std::max<std::int64_t>((atNs - now + 99) / 100, 1);  // relative, in 100 ns
    if (!SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      NoteFailure("SetWaitableTimer", "error " + std::to_string(GetLastError()));
      return false;
    }
    // A cut sets the flag before it expires the timer: one set before ours is seen here.
    if (!cut_.load() && WaitForSingleObject(timer_, INFINITE) != WAIT_OBJECT_0) {
      NoteFailure("WaitForSingleObject", "error " + std::to_string(GetLastError()));
      return false;
    }
    cutShort_ = cut_.load();
    return !cutShort_;
  }

  HANDLE timer_;
  bool heldPeriod_;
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
  if (name == "hybrid") {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    const bool highResolution = timer != nullptr;
    if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
      if (whyNot != nullptr) *whyNot = "CreateWaitableTimerEx failed with error " + std::to_string(GetLastError());
      return nullptr;
    }
    if (!highResolution) {
      if (::timeBeginPeriod(1) != TIMERR_NOERROR) {
        CloseHandle(timer);
        if (whyNot != nullptr) *whyNot = "timeBeginPeriod(1) was refused, and the system has no high-resolution timer";
        return nullptr;
      }
      CountTimerPeriodRequest(+1);
    }
    return std::make_unique<Hybrid>(timer, highResolution, options.spinMarginUs);
  }
  if (whyNot != nullptr) *whyNot = "not a way to wait on this system";
  return nullptr;
}


}  // namespace platform
