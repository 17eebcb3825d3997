// What the system saw around one sample, from counters that any user may read: how long
// the thread waited runnable but not running, its context switches, the CPU it ran on,
// the interrupts and idle states of that CPU, and the timer settings in force. The
// sampling run reads a probe just before its first counter reading and just after its
// second, so that the measured time holds nothing but the wait. The counter whose value is
// charged as time (the run-queue wait) is read last before the sample and first after it. One backend file per
// operating system (probe_posix.cpp, probe_windows.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The thread that ran most on the CPU where a sample waited runnable, named when its
// run-queue wait was long (POSIX, from /proc, which any user may read): who held the CPU.
struct CpuHolder {
  int pid = -1, tid = -1;  // -1: none named
  char name[16] = {};      // the thread's name, as the kernel keeps it (at most 15 bytes)
  int policy = -1;         // SCHED_OTHER, SCHED_FIFO, ...
  int rtPriority = 0;      // its real-time priority (1 to 99), 0 for a normal thread
  int nice = 0;
  int cpu = -1;
  std::int64_t ranNs = -1;   // its time on cpu since the probe's previous look
  std::int64_t spanNs = -1;  // the time since that look
};

// Differences between the probe's two readings for one sample. A field the system does
// not give (a file it lacks or refuses) is -1 (0 for the Windows resolutions), never 0:
// the probe's Sources say why.
struct SampleEvidence {
  std::int64_t runQueueWaitNs = -1;       // runnable but not running
  // The most of runQueueWaitNs that can lie outside the sample: the time from just before
  // the probe's run-queue reading to the sample's first counter reading, plus the time from
  // its second counter reading to just after the probe's second run-queue reading (-1:
  // not measured), or 0 where the thread's switches show that none of it can (OutsideNs).
  // The reads around it are ordered so that nothing else lies in between.
  std::int64_t outsideNs = -1;
  // Tasks running or runnable on any CPU besides this thread, just after the sample (POSIX:
  // /proc/loadavg). A task the thread's wake-up preempted is among them, and so 0 says no
  // wake-up of this sample's waited uncounted for the switch (the kernel counts no wait
  // for a switch that a preempting wake-up asks for).
  std::int64_t othersRunnable = -1;
  // The time other tasks ran on cpuBefore during the sample (POSIX: the cgroup v1 cpuacct
  // root's usage of that CPU, less this thread's), -1 where it is not known. 0 says nothing
  // was there for the wake-up to preempt.
  std::int64_t othersRanNs = -1;
  std::int64_t involuntarySwitches = -1;  // preempted
  std::int64_t voluntarySwitches = -1;    // blocked, as a sleep does
  int cpuBefore = -1, cpuAfter = -1;      // different: the thread migrated
  std::int64_t interrupts = -1;           // on cpuBefore, all sources
  std::int64_t timerInterrupts = -1;      // on cpuBefore, its local timer's alone (the LOC row)
  // cpuBefore's tick: its period, and how long before the sample's first counter reading
  // it last fell due (0 to the period); -1 each where the tick's times were not confirmed.
  std::int64_t tickPeriodNs = -1;
  std::int64_t tickPhaseNs = -1;
  std::int64_t softirqs = -1;             // on cpuBefore
  // The deepest idle state cpuBefore entered during the sample (-1: none), and its declared
  // exit latency in microseconds: 0 when none was entered, -1 where there are no idle
  // states to read.
  int idleState = -1;
  std::int64_t idleExitLatencyUs = -1;
  std::int64_t timerSlackNs = -1;          // in force during the sample
  int schedPolicy = -1;                    // POSIX: SCHED_OTHER, SCHED_FIFO, ... (-1: not read)
  int niceValue = -1000;                   // POSIX: the thread's nice value (-1000: not read)
  std::uint32_t resolutionBefore = 0;      // Windows: the timer resolution, 100 ns units
  std::uint32_t resolutionAfter = 0;
  std::int64_t cycles = -1;                // Windows: the thread's cycle time
  int windowVisible = -1;                  // Windows: 1 if one of this process's windows was visible
  CpuHolder holder;                        // after a long run-queue wait: who held the CPU
};

// How much of a sample's counted run-queue wait may lie outside it, given the time
// between the probe's run-queue readings and the sample's counter readings (windowNs) and
// what the thread did between the probe's readings: the times it came onto a CPU, and its
// voluntary and involuntary switches (-1 each: not read). The kernel adds a wait when the
// thread comes back onto its CPU. A thread that blocked once and was never preempted came
// back once, from the block, which lies within the wait: all that was counted lies within
// the sample, and nothing is outside. Otherwise a preemption may have fallen in the window,
// and as much as the window may lie outside.
inline std::int64_t OutsideNs(std::int64_t windowNs, std::int64_t arrivals, std::int64_t voluntary,
                              std::int64_t involuntary) {
  if (arrivals == 1 && voluntary == 1 && involuntary == 0) return 0;
  return windowNs;
}

// Where a CPU's tick falls due: the kernel lines every CPU's tick up on multiples of its
// period on CLOCK_MONOTONIC, each CPU later by its share of half a period where the kernel
// skews the ticks (skew_tick=1). periodNs is -1 where the times are not known.
struct TickGrid {
  std::int64_t periodNs = -1;
  std::int64_t skewPerCpuNs = 0;
  // How long before atNs (CLOCK_MONOTONIC) the cpu's tick last fell due; -1 if unknown.
  std::int64_t PhaseNs(int cpu, std::int64_t atNs) const {
    if (periodNs <= 0 || cpu < 0 || atNs < 0) return -1;
    const std::int64_t r = (atNs - skewPerCpuNs * cpu) % periodNs;
    return r < 0 ? r + periodNs : r;
  }
};

// A time the spinning thread did not run: the gap between two readings of the clock.
struct SpinGap {
  std::int64_t fromNs = 0, toNs = 0;
};

// Whether a spin from fromNs to toNs on cpu saw the tick where the grid puts it: a gap
// that overlaps the first 50 us after each time the tick fell due (or the 5 us before it:
// a virtual machine's timer may fire a little early), for at least two of them.
inline bool GapsFollowTheGrid(const std::vector<SpinGap>& gaps, std::int64_t fromNs, std::int64_t toNs,
                              const TickGrid& grid, int cpu) {
  constexpr std::int64_t kEarlyNs = 5'000, kLateNs = 50'000;
  const std::int64_t phase = grid.PhaseNs(cpu, fromNs);
  if (phase < 0) return false;
  int seen = 0;
  // Each due time whose whole neighbourhood the spin covered.
  for (std::int64_t due = fromNs - phase + grid.periodNs; due + kLateNs <= toNs; due += grid.periodNs) {
    if (due - kEarlyNs < fromNs) continue;
    const bool paused = std::any_of(gaps.begin(), gaps.end(), [&](const SpinGap& g) {
      return g.fromNs <= due + kLateNs && g.toNs >= due - kEarlyNs;
    });
    if (!paused) return false;
    ++seen;
  }
  return seen >= 2;
}

// The POSIX probe's reading of the text it reads (defined in proc_readers_posix.cpp):
// /proc/interrupts or /proc/softirqs below its header: the sum of one CPU's column over the
// rows with a count in every column, and the count of the row labelled row (-1 if none).
void SumCpuColumn(const char* text, std::size_t length, int column, int columns, const std::string& row,
                  std::int64_t* total, std::int64_t* rowCount);
// /proc/loadavg's tasks running or runnable ("0.95 1.71 1.46 2/223 3401" gives 2), -1 if none.
std::int64_t RunningInLoadavg(const char* text, std::size_t length);
// The CPUs in a list such as /sys/devices/system/cpu/possible's "0-14" or "0,2-3"; -1 if
// it is not one.
int CountCpuList(const std::string& list);
// From the kernel's command line and its possible CPUs: how much later each CPU's tick
// falls due than the one before it's (half a period shared out, with skew_tick=1), else 0.
std::int64_t TickSkewPerCpuNs(const std::string& cmdline, const std::string& possible, std::int64_t periodNs);

// A run-queue wait longer than this has its holder looked for.
inline constexpr std::int64_t kHolderThresholdNs = 100'000;

// One source of evidence and, if the system does not give it, why ("" if it does).
struct ProbeSource {
  std::string name;
  std::string absentWhy;
};

// Counters opened once and read without allocating, twice per sample.
class TProbe {
 public:
  virtual ~TProbe() = default;
  // Opens what it reads, for the calling thread: call it on the thread to be probed,
  // before the samples. What cannot be opened is named in Sources, never an error.
  virtual void Open() = 0;
  // Just before a sample's first counter reading.
  virtual void Before() = 0;
  // Just after its second: the differences since Before. begin and end are the sample's
  // two counter readings, which bound the time the charged counters may hold beyond it.
  virtual void After(SampleEvidence* evidence, std::int64_t begin, std::int64_t end) = 0;
  // Every source this system's probe knows, after Open.
  virtual std::vector<ProbeSource> Sources() const = 0;
  // Names of the idle states by index ("POLL", "C1", ...); empty without idle states.
  virtual std::vector<std::string> IdleStateNames() const = 0;
};

// How much of its time a probe may spend looking for who held the CPU (a look reads every
// thread's counters, some milliseconds): a run's samples are over in seconds, so its looks
// may take a quarter of them and name the holder after nearly every long wait; a watch
// goes on for hours at its own period, and its looks keep to a twentieth.
inline constexpr int kRunLookShare = 4;
inline constexpr int kWatchLookShare = 20;

// The system's probe; its looks for a holder take at most 1/lookShare of its time.
std::unique_ptr<TProbe> CreateProbe(int lookShare = kRunLookShare);

// POSIX only, for tests: the system's probe reading what it reads in /proc and /sys from
// the folders of those names below root, where a test lays out scripted files.
std::unique_ptr<TProbe> CreateProbeBelow(const std::string& root, int lookShare = kRunLookShare);

}  // namespace platform
