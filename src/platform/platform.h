// The services a sleep measurement relies on: sleep, a monotonic high-resolution
// counter, thread priority, the timer device's period and a thread class. One backend
// file per operating system implements them (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The timer device's capabilities, in milliseconds: 8 bytes, minimum period first.
struct TIMECAPS {
  std::uint32_t wPeriodMin;
  std::uint32_t wPeriodMax;
};
static_assert(sizeof(TIMECAPS) == 8);

inline constexpr std::uint32_t TIMERR_NOERROR = 0;
inline constexpr std::uint32_t TIMERR_NOCANDO = 97;

// Thread priority levels of the thread class, lowest to highest.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Blocks the calling thread for about ms milliseconds; 0 gives up the rest of the
// time slice and returns at once when nothing else is ready.
void Sleep(std::uint32_t ms);

// Blocks the calling thread for about ns nanoseconds, as Sleep does for whole milliseconds
// (a relative sleep on Linux, a waitable timer on Windows); 0 gives up the time slice.
void SleepNs(std::int64_t ns);

// Reads the monotonic high-resolution counter; false if there is none.
bool QueryPerformanceCounter(std::int64_t* count);

// The counter's ticks per second; false (and 0) if there is no counter.
bool QueryPerformanceFrequency(std::int64_t* frequency);

// Fills caps with the timer device's minimum and maximum period; size must be 8.
std::uint32_t timeGetDevCaps(TIMECAPS* caps, std::uint32_t size);

// Asks that the system timer run with the given period until the matching
// timeEndPeriod; a period outside the capabilities is refused and changes nothing.
std::uint32_t timeBeginPeriod(std::uint32_t period);

// Gives back a request of timeBeginPeriod with the same period.
std::uint32_t timeEndPeriod(std::uint32_t period);

inline constexpr int kUnknownNice = -1000;  // below any real nice value
inline constexpr int kUnknownPriority = -1000;

// The system timer's resolution as Windows reports it, in units of 100 ns; all zero
// where it could not be read. A coarser resolution is a larger number.
struct TimerResolution {
  std::uint32_t coarsest = 0;  // the largest interval the timer may run at
  std::uint32_t finest = 0;    // the smallest
  std::uint32_t current = 0;
  bool known() const { return current != 0; }
};

// Windows: the period in force for a process's own timers, in 100 ns (0 where unknown).
// From Windows 10 2004 on (perProcess), a process's timers follow its own request, and
// one that holds none gets the default period (the coarsest) whatever other processes
// have asked for, though NtQueryTimerResolution reports the finest that any has; before,
// the current one is every process's.
inline std::uint32_t PeriodInForce(bool perProcess, int heldRequests, const TimerResolution& r) {
  return perProcess && heldRequests <= 0 ? r.coarsest : r.current;
}

// What the platform actually granted, read back from the system by the thread that
// made the last priority request, and updated by its period requests.
struct GrantedEnvironment {
  int requestedPriority = THREAD_PRIORITY_NORMAL;
  bool priorityGranted = false;    // the requested level took effect
  int niceValue = kUnknownNice;    // POSIX: the thread's nice value as read back
  int schedulingPolicy = -1;       // POSIX: SCHED_OTHER, SCHED_FIFO, ... (-1: unknown)
  std::int64_t timerSlackNs = -1;  // POSIX: the thread's timer slack as read back (-1: unknown)
  bool periodRequested = false;
  bool periodGranted = false;
  int periodRequests = 0;          // timeBeginPeriod calls since the priority request
  int periodReleases = 0;          // timeEndPeriod calls that gave a request back
  int threadPriority = kUnknownPriority;  // Windows: GetThreadPriority read back
  std::uint32_t priorityClass = 0;        // Windows: GetPriorityClass (0: unknown)
  TimerResolution resolutionBefore;       // Windows: before the period request
  TimerResolution resolutionHeld;         // Windows: while the period is held
  // Windows 10 2004 and later: the timer resolution read is the system's, set by whichever
  // process asked for the finest; a process that did not ask is not given it.
  bool timerPeriodPerProcess = false;
};

// The latest record, process-wide.
GrantedEnvironment LastGrantedEnvironment();

// Asks the system to honour this process's timer-period requests even while it has no
// visible window (Windows 11 may otherwise ignore them). False where the system has no
// such setting or refused it.
bool KeepTimerRequestsWhenHidden();

// Locks what the process has mapped now in RAM for a long measurement (call it once the
// measuring thread runs), so that a page its loop uses is not taken away and faulted back
// in; later mappings are not locked, so a lock limit never makes them fail: "" if it was locked,
// otherwise why not (the system's refusal, with the limit that caused it). UnlockMemory
// gives it back.
std::string LockMemory();
void UnlockMemory();

// The CPUs this process may run on, in order (empty where the system cannot say).
std::vector<int> AllowedCpus();
// Keeps the calling thread on one CPU from now on: "" if it was done, otherwise the
// failed call and why ("sched_setaffinity: Invalid argument").
std::string PinCurrentThread(int cpu);
// The CPU the calling thread runs on now; -1 where the system cannot say.
int CurrentCpu();

// A way to wait for a requested time: one of the system's waiting primitives. The
// sampling run calls Wait between its two counter readings and knows no more of it.
class TWaitMethod {
 public:
  virtual ~TWaitMethod() = default;
  virtual const char* Name() const = 0;
  // Waits about ns nanoseconds from start, a counter reading taken just before the call.
  virtual void WaitNs(std::int64_t ns, std::int64_t start) = 0;
  // The same for whole milliseconds, as a run asks; a method whose system call takes
  // milliseconds calls it with ms as it stands.
  virtual void Wait(std::uint32_t ms, std::int64_t start) { WaitNs(static_cast<std::int64_t>(ms) * 1'000'000, start); }
  // True for a method that can only wait whole milliseconds (WaitNs rounds up).
  virtual bool WholeMillisecondsOnly() const { return false; }
  // Ends the wait in progress within a few milliseconds and makes every later WaitNs
  // return at once; safe to call from any thread.
  virtual void Cut() { cut_.store(true); }
  // Whether the latest WaitNs returned before its time because of Cut: it measured
  // nothing. Read on the waiting thread.
  bool CutShort() const { return cutShort_; }

 protected:
  std::atomic<bool> cut_{false};
  bool cutShort_ = false;  // the waiting thread's own
};

struct WaitOptions {
  // hybrid: the time before the deadline at which sleeping ends and spinning begins;
  // below 0, it adapts during the run to the lateness the sleeps have shown.
  std::int64_t spinMarginUs = -1;
};

// This system's ways to wait, in a fixed order; "sleep" (Sleep itself) comes first.
std::vector<std::string> WaitMethodNames();

// The plain sleep of an exact time (SleepNs), as a method that Cut can end.
std::unique_ptr<TWaitMethod> CreatePlainSleep();

// A new method; nullptr, and why in whyNot, if the name is unknown or the system lacks it.
std::unique_ptr<TWaitMethod> CreateWaitMethod(const std::string& name, const WaitOptions& options,
                                              std::string* whyNot);

// The calling thread's CPU time in nanoseconds; -1 where it cannot be read.
std::int64_t ThreadCpuTimeNs();
// How ThreadCpuTimeNs counts, where a system has more than one way ("" otherwise): a
// report says it beside the figure.
std::string ThreadCpuTimeSource();

// A thread whose body is Execute. Objects are created with new and started with
// Start once they are fully constructed; with FreeOnTerminate set, the object deletes
// itself when the body returns, otherwise its owner calls WaitFor before deleting it.
class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts the body on a new thread; call once, after construction.
  void Start();

  // Waits until the body has returned; not for an object that frees itself.
  void WaitFor();

 protected:
  TThread();
  virtual void Execute() = 0;

  // Sets the priority level of this object's thread; call it from the body.
  void SetPriority(int level);

  bool FreeOnTerminate = false;

 private:
  static void RunBody(TThread* self);
  struct Native;
  Native* native_ = nullptr;
};

}  // namespace platform
