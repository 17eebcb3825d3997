// Linux probe: the thread's schedstat and rusage, the CPU it runs on, that CPU's rows of
// /proc/interrupts and /proc/softirqs, its cpuidle states, and the timer slack. Every file
// is opened once and re-read with pread; nothing is allocated per sample.
#include "platform/probe.h"

#include "platform/cpu_holders_posix.h"
#include "platform/proc_readers_posix.h"
#include "platform/safe_text.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

constexpr int kMaxIdleStates = 16;

// A CPU's idle states, opened the first time the thread runs on it.
struct CpuIdle {
  bool opened = false;
  int count = 0;
  std::array<int, kMaxIdleStates> usage{};
  std::array<std::int64_t, kMaxIdleStates> latencyUs{};
};

std::int64_t NowNs() {
  std::int64_t ticks = 0;
  QueryPerformanceCounter(&ticks);
  return ticks * 100;
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// ns as milliseconds, "4" or "3.333333", with a point whatever the C library's locale.
std::string FixedMs(std::int64_t ns) {
  std::string text = std::to_string(ns / 1'000'000);
  std::string fraction = std::to_string(1'000'000 + ns % 1'000'000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? text : text + "." + fraction;
}

struct Reading {
  int cpu = -1;
  // The CPU's time charged to every task, and this thread's own, read at one instant (the
  // thread's clock brings its own charge up to date first).
  std::int64_t cpuUsageNs = -1, ownCpuNs = -1;
  std::int64_t runQueueNs = -1;
  std::int64_t arrivals = -1;  // times the thread came onto a CPU (schedstat's timeslices)
  std::int64_t involuntary = -1, voluntary = -1;
  std::int64_t interrupts = -1, softirqs = -1;
  std::int64_t timerInterrupts = -1;
  std::array<std::int64_t, kMaxIdleStates> usage{};
};

class PosixProbe final : public TProbe {
 public:
  // root: where /proc and /sys are ("" for the system's own).
  PosixProbe(int lookShare, std::string root)
      : root_(std::move(root)),
        idleRoot_(root_ + "/sys/devices/system/cpu"),
        lookShare_(lookShare > 0 ? lookShare : kWatchLookShare) {}
  ~PosixProbe() override {
    if (schedstat_ >= 0) close(schedstat_);
    if (loadavg_ >= 0) close(loadavg_);
    if (usage_ >= 0) close(usage_);
    for (CpuIdle& cpu : idle_) {
      for (int k = 0; k < cpu.count; ++k) close(cpu.usage[static_cast<std::size_t>(k)]);
    }
  }

  void Open() override {
    const std::string schedstat = root_ + "/proc/thread-self/schedstat";
    schedstat_ = open(schedstat.c_str(), O_RDONLY | O_CLOEXEC);
    if (schedstat_ < 0) {
      sources_.push_back({"run-queue wait", Why(schedstat.c_str(), errno)});
    } else if (ReadRunQueueNs() < 0) {
      sources_.push_back({"run-queue wait", schedstat + ": no second field"});
      close(schedstat_);
      schedstat_ = -1;
    } else {
      sources_.push_back({"run-queue wait", ""});
    }
    rusage usage{};
    rusageOk_ = getrusage(RUSAGE_THREAD, &usage) == 0;
    sources_.push_back({"context switches", rusageOk_ ? "" : Why("getrusage(RUSAGE_THREAD)", errno)});
    cpuOk_ = sched_getcpu() >= 0;
    sources_.push_back({"CPU", cpuOk_ ? "" : Why("sched_getcpu", errno)});
    // x86's local timer row; other systems name theirs otherwise, and go without.
    sources_.push_back({"interrupts", interrupts_.Open((root_ + "/proc/interrupts").c_str(), "LOC")});
    sources_.push_back({"softirqs", softirqs_.Open((root_ + "/proc/softirqs").c_str())});
    sources_.push_back({"idle states", OpenIdle()});
    sources_.push_back({"other tasks on the CPU", OpenUsage()});
    const std::string loadavg = root_ + "/proc/loadavg";
    loadavg_ = open(loadavg.c_str(), O_RDONLY | O_CLOEXEC);
    sources_.push_back({"runnable tasks", loadavg_ < 0 ? Why(loadavg.c_str(), errno) : ReadRunning() < 1
                                                             ? loadavg + ": no count of runnable tasks"
                                                             : ""});
    slackOk_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) >= 0;
    sources_.push_back({"timer slack", slackOk_ ? "" : Why("prctl(PR_GET_TIMERSLACK)", errno)});
    sources_.push_back({"tick times", ConfirmTickGrid()});
    sources_.push_back({"timer resolution", "Linux timers are not tick based, so no wait is rounded to a tick"});
    // Every thread's time so far, for the first long run-queue wait to count from.
    holders_ = std::make_unique<TCpuHolders>(root_ + "/proc", static_cast<int>(gettid()));
    openedAtNs_ = NowNs();
    sources_.push_back({"CPU holder", holders_->Look(openedAtNs_) ? "" : root_ + "/proc: no thread's schedstat readable"});
  }

  // The CPU's tables first, then the switches, then the run-queue wait, last before the
  // sample: a preemption between that reading and the sample's first counter reading is
  // bounded by the time between them, which After states.
  void Before() override {
    before_ = Reading{};
    before_.cpu = cpuOk_ ? sched_getcpu() : -1;
    ReadUsage(&before_, before_.cpu);
    ReadCpuTables(&before_, before_.cpu);
    ReadSwitches(&before_);
    QueryPerformanceCounter(&runQueueReadBefore_);
    if (schedstat_ >= 0) before_.runQueueNs = ReadRunQueueNs(&before_.arrivals);
  }

  // The mirror of Before: the run-queue wait first, then the switches, then the rest.
  void After(SampleEvidence* e, std::int64_t begin, std::int64_t end) override {
    Reading after;
    if (schedstat_ >= 0) after.runQueueNs = ReadRunQueueNs(&after.arrivals);
    std::int64_t runQueueReadAfter = 0;
    QueryPerformanceCounter(&runQueueReadAfter);
    ReadSwitches(&after);
    const std::int64_t running = ReadRunning();
    after.cpu = cpuOk_ ? sched_getcpu() : -1;
    ReadUsage(&after, before_.cpu);
    ReadCpuTables(&after, before_.cpu);
    *e = SampleEvidence{};
    e->othersRunnable = running > 0 ? running - 1 : -1;
    if (before_.cpuUsageNs >= 0 && after.cpuUsageNs >= 0 && before_.ownCpuNs >= 0 && after.ownCpuNs >= 0 &&
        after.cpu == before_.cpu) {
      e->othersRanNs = std::max<std::int64_t>(
          0, (after.cpuUsageNs - before_.cpuUsageNs) - (after.ownCpuNs - before_.ownCpuNs));
    }
    if (before_.involuntary >= 0 && after.involuntary >= 0) {
      e->involuntarySwitches = after.involuntary - before_.involuntary;
      e->voluntarySwitches = after.voluntary - before_.voluntary;
    }
    if (before_.runQueueNs >= 0 && after.runQueueNs >= 0) {
      e->runQueueWaitNs = after.runQueueNs - before_.runQueueNs;
      // The counter's ticks are 100 ns; one more on each side covers their truncation.
      const std::int64_t outsideTicks = (begin - runQueueReadBefore_) + (runQueueReadAfter - end) + 2;
      if (runQueueReadBefore_ > 0 && runQueueReadAfter > 0) {
        const std::int64_t arrivals =
            before_.arrivals >= 0 && after.arrivals >= 0 ? after.arrivals - before_.arrivals : -1;
        e->outsideNs = OutsideNs(std::max<std::int64_t>(outsideTicks, 0) * 100, arrivals, e->voluntarySwitches,
                                 e->involuntarySwitches);
      }
    }
    e->cpuBefore = before_.cpu;
    e->cpuAfter = after.cpu;
    if (before_.interrupts >= 0 && after.interrupts >= 0) e->interrupts = after.interrupts - before_.interrupts;
    if (before_.softirqs >= 0 && after.softirqs >= 0) e->softirqs = after.softirqs - before_.softirqs;
    if (before_.timerInterrupts >= 0 && after.timerInterrupts >= 0) {
      e->timerInterrupts = after.timerInterrupts - before_.timerInterrupts;
    }
    e->tickPhaseNs = grid_.PhaseNs(before_.cpu, begin * 100);
    if (e->tickPhaseNs >= 0) e->tickPeriodNs = grid_.periodNs;
    const CpuIdle* idle = IdleOf(before_.cpu);
    if (idle != nullptr) {
      e->idleExitLatencyUs = 0;
      for (int k = 0; k < idle->count; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (before_.usage[i] < 0 || after.usage[i] < 0) {
          e->idleExitLatencyUs = -1;  // a state that could not be read: the sample has no idle evidence
          e->idleState = -1;
          break;
        }
        // States are listed shallowest first; the deepest one entered bounds the exit.
        if (after.usage[i] > before_.usage[i] && idle->latencyUs[i] >= e->idleExitLatencyUs) {
          e->idleState = k;
          e->idleExitLatencyUs = idle->latencyUs[i];
        }
      }
    }
    if (slackOk_) {
      const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      e->timerSlackNs = slack < 0 ? -1 : slack;
    }
    // The kernel's rules for slack depend on them (a real-time thread has none).
    e->schedPolicy = sched_getscheduler(0);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) e->niceValue = nice;
    // Who held the CPU, after a long wait for it: a look at every thread, which costs
    // milliseconds, so the looks together take at most their share of the time.
    if (holders_ != nullptr && e->runQueueWaitNs > kHolderThresholdNs && after.cpu >= 0) {
      const std::int64_t start = NowNs();
      if (lookingNs_ <= kFreeLookingNs + (start - openedAtNs_) / lookShare_) {
        holders_->Holder(after.cpu, start, &e->holder);
        lookingNs_ += NowNs() - start;
      }
    }
  }

  std::vector<ProbeSource> Sources() const override { return sources_; }
  std::vector<std::string> IdleStateNames() const override { return idleNames_; }

 private:
  std::string OpenIdle() {
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    std::string path = idleRoot_ + "/cpu0/cpuidle";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return "no idle states to read (" + Why(path.c_str(), errno) + ")";
    for (int k = 0; k < kMaxIdleStates; ++k) {
      path = idleRoot_ + "/cpu0/cpuidle/state" + std::to_string(k) + "/name";
      std::FILE* file = std::fopen(path.c_str(), "re");
      if (file == nullptr) break;
      char name[64] = {};
      if (std::fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
      std::fclose(file);
      name[std::strcspn(name, "\n")] = '\0';
      idleNames_.emplace_back(SafeText(name));
    }
    if (idleNames_.empty()) return "no idle states declared under " + idleRoot_ + "/cpu0/cpuidle";
    idle_.resize(static_cast<std::size_t>(cpus > 0 ? cpus : 1));
    if (OpenIdleOf(0) == nullptr) return "cannot read the idle states' usage (" + Why(path.c_str(), errno) + ")";
    return {};
  }

  // The CPU's states, opened on first use; nullptr where there are none to read.
  const CpuIdle* IdleOf(int cpu) {
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= idle_.size()) return nullptr;
    CpuIdle& idle = idle_[static_cast<std::size_t>(cpu)];
    if (!idle.opened) return OpenIdleOf(cpu);
    return idle.count > 0 ? &idle : nullptr;
  }

  const CpuIdle* OpenIdleOf(int cpu) {
    CpuIdle& idle = idle_[static_cast<std::size_t>(cpu)];
    idle.opened = true;
    for (int k = 0; k < kMaxIdleStates && k < static_cast<int>(idleNames_.size()); ++k) {
      const std::string state = idleRoot_ + "/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(k);
      const int usage = open((state + "/usage").c_str(), O_RDONLY | O_CLOEXEC);
      if (usage < 0) break;
      const int latency = open((state + "/latency").c_str(), O_RDONLY | O_CLOEXEC);
      const std::int64_t latencyUs = latency < 0 ? -1 : ReadNumberFile(latency);
      if (latency >= 0) close(latency);
      if (latencyUs < 0) {
        close(usage);
        break;
      }
      idle.usage[static_cast<std::size_t>(k)] = usage;
      idle.latencyUs[static_cast<std::size_t>(k)] = latencyUs;
      idle.count = k + 1;
    }
    return idle.count > 0 ? &idle : nullptr;
  }

  // The run-queue wait, and the times the thread has come onto a CPU (-1 each where they
  // cannot be read), read at one instant.
  std::int64_t ReadRunQueueNs(std::int64_t* arrivals = nullptr) {
    char text[96];
    const long length = ReadWhole(schedstat_, text, sizeof text);
    if (length <= 0) return -1;
    // "on-CPU ns  run-queue ns  timeslices"
    const char* p = text;
    const char* end = text + length;
    while (p < end && *p != ' ') ++p;
    const std::int64_t waited = LeadingNumber(p, end);
    if (arrivals != nullptr) {
      while (p < end && *p == ' ') ++p;
      while (p < end && *p != ' ') ++p;
      *arrivals = waited < 0 ? -1 : LeadingNumber(p, end);
    }
    return waited;
  }

  std::string OpenUsage() {
    const std::string path = CpuacctUsagePath(root_);
    if (path.empty()) {
      return "no cgroup v1 cpuacct hierarchy mounted at its root, so a task running anywhere counts as one the "
             "wake-up may have preempted";
    }
    usage_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A mount point is the system's text, and may hold any byte.
    if (usage_ < 0) return Why(SafeText(path).c_str(), errno);
    Reading probe;
    ReadUsage(&probe, cpuOk_ ? sched_getcpu() : 0);
    if (probe.cpuUsageNs < 0) {
      close(usage_);
      usage_ = -1;
      return SafeText(path) + ": no count for this CPU";
    }
    return {};
  }

  // The CPU's usage by every task and this thread's own CPU time; -1 each where unknown.
  void ReadUsage(Reading* r, int cpu) {
    if (usage_ < 0 || cpu < 0) return;
    r->ownCpuNs = ThreadCpuTimeNs();
    char text[8192];
    const long length = ReadWhole(usage_, text, sizeof text);
    if (length <= 0 || r->ownCpuNs < 0) return;
    // One count per possible CPU, in order.
    const char* p = text;
    const char* end = text + length;
    for (int k = 0; k < cpu && p < end; ++k) {
      while (p < end && *p == ' ') ++p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    r->cpuUsageNs = LeadingNumber(p, end);
  }

  // The tasks running or runnable on every CPU, this thread among them: /proc/loadavg's
  // fourth field, "1/219"; -1 where it cannot be read.
  std::int64_t ReadRunning() {
    if (loadavg_ < 0) return -1;
    char text[128];
    const long length = ReadWhole(loadavg_, text, sizeof text);
    if (length <= 0) return -1;
    return RunningInLoadavg(text, static_cast<std::size_t>(length));
  }

  void ReadSwitches(Reading* r) {
    if (!rusageOk_) return;
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
      r->involuntary = usage.ru_nivcsw;
      r->voluntary = usage.ru_nvcsw;
    }
  }

  // The interrupts, softirqs and idle states of cpu.
  void ReadCpuTables(Reading* r, int cpu) {
    r->interrupts = interrupts_.Total(cpu, &r->timerInterrupts);
    r->softirqs = softirqs_.Total(cpu);
    r->usage.fill(-1);
    const CpuIdle* idle = IdleOf(cpu);
    if (idle != nullptr) {
      for (int k = 0; k < idle->count; ++k) {
        r->usage[static_cast<std::size_t>(k)] = ReadNumberFile(idle->usage[static_cast<std::size_t>(k)]);
      }
    }
  }

  // The tick's times, where the kernel puts them (TickGrid), confirmed on this thread's CPU
  // by spinning across two of them and seeing the spin paused at each: a timer that no tick
  // and no other timer interrupt can fire sooner fires at the end of its slack. "" once
  // confirmed, else why not; grid_ is set only then.
  std::string ConfirmTickGrid() {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return Why("clock_getres(CLOCK_MONOTONIC_COARSE)", errno);
    // The coarse clocks' resolution is the tick's period.
    const std::int64_t period = resolution.tv_sec * 1'000'000'000LL + resolution.tv_nsec;
    if (period < 1'000'000 || period > 10'000'000) {
      return "a tick of " + std::to_string(period) + " ns is none the kernel has (100 to 1000 Hz)";
    }
    TickGrid grid{period, ThisKernelsTickSkewNs(root_, period)};
    // The grid is the kernel's, the same for every probe: once seen, later probes (each run
    // of --runs, each CPU's watch) take it without spinning again.
    static std::mutex confirmedLock;
    static TickGrid confirmed;
    {
      std::lock_guard<std::mutex> lock(confirmedLock);
      if (confirmed.periodNs == grid.periodNs && confirmed.skewPerCpuNs == grid.skewPerCpuNs) {
        grid_ = grid;
        return {};
      }
    }
    const std::string ms = FixedMs(period);
    std::vector<SpinGap> gaps;
    gaps.reserve(256);
    // A busy machine may move the thread while it spins: it tries three times.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int cpu = cpuOk_ ? sched_getcpu() : -1;
      if (cpu < 0) return "the thread's CPU is not known";
      gaps.clear();
      const std::int64_t from = MonotonicNs();
      // To the second due time after the first that lies wholly after the start.
      std::int64_t due = from - grid.PhaseNs(cpu, from) + period;
      if (due - 5'000 < from) due += period;
      const std::int64_t until = due + period + 51'000;
      // Only the pauses near the two due times are kept: a pause is a step between two
      // readings four times the shortest one or more (and 300 ns at least), which holds in
      // a build whose every step is slow (a sanitizer's) too.
      auto nearADue = [due, period](std::int64_t a, std::int64_t b) {
        return (a <= due + 50'000 && b >= due - 5'000) || (a <= due + period + 50'000 && b >= due + period - 5'000);
      };
      std::int64_t last = from, now = from, shortest = 1'000'000;
      while (now < until) {
        now = MonotonicNs();
        const std::int64_t step = now - last;
        if (step > 0 && step < shortest) shortest = step;
        if (step > std::max<std::int64_t>(300, 4 * shortest) && nearADue(last, now) && gaps.size() < gaps.capacity()) {
          gaps.push_back({last, now});
        }
        last = now;
      }
      if (sched_getcpu() != cpu) {
        why = "the thread moved to another CPU each of the three times the tick's times were checked";
        continue;
      }
      if (!GapsFollowTheGrid(gaps, from, now, grid, cpu)) {
        return "the tick did not pause a spinning thread where the kernel puts it (every " + ms +
               " ms on CLOCK_MONOTONIC), so timer slack stays a bound";
      }
      why.clear();
      break;
    }
    if (!why.empty()) return why;
    {
      std::lock_guard<std::mutex> lock(confirmedLock);
      confirmed = grid;
    }
    grid_ = grid;
    return {};
  }

  std::string root_;      // where /proc and /sys are: "" for the system's own
  std::string idleRoot_;  // the CPUs' folders, each with its cpuidle
  int schedstat_ = -1;
  int loadavg_ = -1;
  int usage_ = -1;  // cpuacct.usage_percpu
  bool rusageOk_ = false, cpuOk_ = false, slackOk_ = false;
  TCpuColumns interrupts_, softirqs_;
  std::vector<CpuIdle> idle_;
  std::vector<std::string> idleNames_;
  std::vector<ProbeSource> sources_;
  Reading before_;
  std::int64_t runQueueReadBefore_ = 0;  // the counter just before Before's run-queue reading
  std::unique_ptr<TCpuHolders> holders_;
  TickGrid grid_;  // periodNs -1 until the spin in Open confirmed it
  static constexpr std::int64_t kFreeLookingNs = 20'000'000;  // before the share applies
  int lookShare_;
  std::int64_t openedAtNs_ = 0, lookingNs_ = 0;
};

}  // namespace

std::unique_ptr<TProbe> CreateProbe(int lookShare) { return std::make_unique<PosixProbe>(lookShare, ""); }

std::unique_ptr<TProbe> CreateProbeBelow(const std::string& root, int lookShare) {
  return std::make_unique<PosixProbe>(lookShare, root);
}

}  // namespace platform
