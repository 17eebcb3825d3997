// The long run: one requested wait (or 0 to 69 ms in turn) repeated for a duration, a
// number of samples, or until it is asked to stop, on a worker thread at the highest
// normal priority. Every overshoot goes into fixed-size histograms, a bounded list of
// intervals and a bounded list of spikes, so that memory does not grow with the length of
// the watch.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measure/histogram.h"
#include "measure/worker.h"
#include "platform/kernel_tracer.h"
#include "platform/platform.h"
#include "platform/probe.h"

namespace measure {

// Told of every probed sample of a wait over 0, on the watch's thread, outside the timed
// interval: what a split over the whole watch is summed from.
class TSampleSink {
 public:
  virtual ~TSampleSink() = default;
  virtual void Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) = 0;
};

struct WatchOptions {
  bool hiRes = false;
  std::int64_t periodNs = 1'000'000;  // the requested wait
  bool sweep = false;                 // instead: 0, 1, ..., 69 ms, over and over
  // On a fixed grid: the k-th deadline is k periods after the first reading, as a frame or
  // control loop keeps time, and each wait lasts what is left to the next deadline; its
  // overshoot is its lateness past that deadline. A wake-up after the deadline beyond is a
  // missed period: the deadlines it passed are skipped, and counted. Not with sweep.
  bool grid = false;
  // The CPU the watch's thread is kept on, from before its first sample; -1: where the
  // system puts it.
  int cpu = -1;
  std::int64_t durationNs = -1;       // stop after this long; -1: no limit
  std::int64_t maxSamples = -1;       // stop after this many; -1: no limit
  std::int64_t intervalNs = 300'000'000'000;  // 5 minutes
  std::int64_t thresholdNs = -1;      // a spike: an overshoot above this; -1: none kept
  platform::TProbe* probe = nullptr;  // read around each sample, for the spikes' evidence
  TSampleSink* sink = nullptr;        // with a probe: told of each sample; read once the watch has ended
  // With a threshold: the kernel's tracer follows the watch's thread, and the events around
  // each spike that is the worst so far are kept (outside the timed interval), from
  // kTraceBeforeNs before its wait began to kTraceAfterNs after it ended. nullptr: none.
  platform::TKernelTracer* tracer = nullptr;
  // The way to wait; nullptr: the plain sleep of the exact period (platform::SleepNs).
  platform::TWaitMethod* method = nullptr;
  // Every sample as a line "requested_ns overshoot_ns", for checking the histogram against
  // the samples themselves; written after the sample, buffered. nullptr: none.
  std::FILE* raw = nullptr;
  // Lateness budgets (a use's deadline past each period's start): the periods that missed
  // each are counted, in all and per minute of the watch. On a grid a skipped deadline is a
  // missed period for every budget.
  std::vector<std::int64_t> budgetsNs;
};

// The periods that missed one budget, in all and in each minute since the watch began.
struct BudgetCount {
  std::int64_t budgetNs = 0;
  std::uint64_t missed = 0;
  std::vector<std::uint64_t> missedByMinute;
};

struct WatchInterval {
  std::int64_t startNs = 0, endNs = 0;  // since the watch began
  std::uint64_t count = 0;
  std::int64_t p99Ns = 0, maxNs = 0;
};

struct WatchSpike {
  std::int64_t atNs = 0;  // when it began, since the watch began
  std::int64_t requestedNs = 0;
  std::int64_t overshootNs = 0;
  int cpu = -1;  // the CPU the watch was kept on; -1: not kept on one
  bool probed = false;
  platform::SampleEvidence evidence;
};

// The kernel's events around the worst spike, with a tracer.
struct WatchTrace {
  std::int64_t atNs = -1;         // when its wait began, since the watch began; -1: none kept
  std::int64_t overshootNs = 0;
  std::int64_t fromMonoNs = 0, toMonoNs = 0;  // the span kept, on the trace's clock (mono)
  std::string events;             // tracefs's lines
  std::string failure;            // why they could not be read ("" if they were)
};

inline constexpr std::int64_t kTraceBeforeNs = 2'000'000;  // what led to the wait
inline constexpr std::int64_t kTraceAfterNs = 100'000;
inline constexpr std::size_t kKeptTraceBytes = 1 << 20;     // a span of more is cut at its end

inline constexpr std::size_t kKeptIntervals = 288;  // a day of 5-minute intervals
inline constexpr std::size_t kKeptSpikes = 100;     // the first ones, and as many of the worst

// What a watch has seen so far; read under the watch's lock, or once it has ended.
struct WatchState {
  OvershootHistogram total;
  std::deque<WatchInterval> intervals;  // the latest kKeptIntervals
  std::uint64_t intervalsDone = 0;
  std::uint64_t spikeCount = 0;
  std::vector<WatchSpike> firstSpikes;  // in order, at most kKeptSpikes
  std::vector<WatchSpike> worstSpikes;  // a min-heap on overshoot, at most kKeptSpikes
  std::int64_t elapsedNs = 0;           // from the first sample's start to the last's end
  std::int64_t busyNs = 0;              // the loop's own time: elapsed minus the measured waits
  std::uint64_t missedPeriods = 0;      // on a grid: the deadlines skipped because a wake-up came after them
  // On a grid with a probe or a tracer: the deadlines that passed while the watch itself
  // looked (for the CPU's holder, at the kernel's events) between two waits; not measured.
  std::uint64_t periodsPassedByLooks = 0;
  // With a method: the worker's CPU time over the watch, once it has ended; -1 otherwise
  // or where the system cannot tell.
  std::int64_t cpuNs = -1;
  std::string cpuSource;                // how the system counted it, where it has ways to choose
  std::string failure;                  // the system call that failed, which ends the watch
  // Why the raw samples could no longer be written ("" while they can), and how many had
  // been given to the file before: at most that many are in it.
  std::string rawFailure;
  std::uint64_t rawSamples = 0;
  bool interrupted = false;             // stopped by a request, not by its limits
  // A thread kept on a CPU that found itself on another (the CPU was taken offline, or its
  // affinity was changed): the CPU it ran on, and its watch ended there, the sample it was
  // moved in not counted; -1 while it stays.
  int movedToCpu = -1;
  WatchTrace worstTrace;                // with a tracer: the events around the worst spike
  // With budgets: the periods in each minute (each sample and the deadlines it skipped),
  // and each budget's misses.
  std::vector<std::uint64_t> periodsByMinute;
  std::vector<BudgetCount> budgets;
};

// One watch on a thread of its own. Start, then poll Snapshot; RequestStop ends it early
// with everything it has measured.
class TWatch final : public TWorker {
 public:
  explicit TWatch(const WatchOptions& options);
  ~TWatch() override;
  // A copy of the state now, and how many intervals have closed.
  WatchState Snapshot() const;
  std::uint64_t IntervalsDone() const;

 protected:
  void Execute() override;
  void OnStopRequested() override;

 private:
  // Under the lock: the sample into the whole watch's histogram and spikes.
  void RecordLocked(std::int64_t startNs, std::int64_t requestedNs, std::int64_t overshootNs, bool probed,
                    const platform::SampleEvidence& evidence);
  // Under the lock: a sample that began at startNs, late by overshootNs, which skipped that
  // many deadlines, counted against each budget.
  void CountBudgetsLocked(std::int64_t startNs, std::int64_t overshootNs, std::uint64_t skipped);
  // Under the lock: the interval in progress joins the kept ones, ending at endNs.
  void CloseIntervalLocked(std::int64_t endNs);

  WatchOptions options_;
  // The plain sleep, where no method was given: a stop must be able to end it too.
  std::unique_ptr<platform::TWaitMethod> plainSleep_;
  platform::TWaitMethod* wait_;  // the method, or the plain sleep
  mutable std::mutex mutex_;
  WatchState state_;
  OvershootHistogram interval_;  // the interval in progress; the worker's alone
  WatchInterval current_;
};

// Watches of one kind run side by side (a thread on each CPU) as one: the histograms
// added, the samples' loop time and missed periods summed, the first spikes of all in the
// order they began and the worst of all. Intervals and CPU time stay each watch's own (the
// whole has none); the elapsed time is the longest; the first failure is kept.
WatchState MergedWatch(const std::vector<WatchState>& each);

// A watch taken in turns (a check's slices of one period between another's): the next
// turn's samples added to the whole as if it went on, its minutes after the whole's, its
// time added; the first failure kept, the worst spikes of all.
void AppendTurn(WatchState* whole, const WatchState& next);

// Of two CPUs' watches, whether the first is the quieter: the lower p99.9, then the lower
// maximum, then the lower CPU; one without samples is never the quieter of one with.
bool QuieterCpu(const OvershootHistogram& a, int cpuA, const OvershootHistogram& b, int cpuB);

// The requested wait of sample n of a watch.
std::int64_t WatchRequestNs(const WatchOptions& options, std::uint64_t n);

}  // namespace measure
