#include "measure/watch.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <cerrno>

#include "platform/failure.h"

namespace measure {
namespace {

bool WorseFirst(const WatchSpike& a, const WatchSpike& b) { return a.overshootNs > b.overshootNs; }

}  // namespace

bool QuieterCpu(const OvershootHistogram& a, int cpuA, const OvershootHistogram& b, int cpuB) {
  auto key = [](const OvershootHistogram& h, int cpu) {
    return std::make_tuple(h.Count() == 0, h.Count() ? h.QuantileNs(0.999) : 0, h.Count() ? h.MaxNs() : 0, cpu);
  };
  return key(a, cpuA) < key(b, cpuB);
}

void AppendTurn(WatchState* whole, const WatchState& next) {
  const std::int64_t offsetNs = whole->elapsedNs;
  whole->total.Add(next.total);
  whole->spikeCount += next.spikeCount;
  for (WatchSpike spike : next.worstSpikes) {
    spike.atNs += offsetNs;
    whole->worstSpikes.push_back(spike);
  }
  std::stable_sort(whole->worstSpikes.begin(), whole->worstSpikes.end(), WorseFirst);
  if (whole->worstSpikes.size() > kKeptSpikes) whole->worstSpikes.resize(kKeptSpikes);
  whole->elapsedNs += next.elapsedNs;
  whole->busyNs += next.busyNs;
  whole->missedPeriods += next.missedPeriods;
  whole->periodsPassedByLooks += next.periodsPassedByLooks;
  if (whole->failure.empty()) whole->failure = next.failure;
  if (whole->movedToCpu < 0) whole->movedToCpu = next.movedToCpu;
  whole->interrupted = whole->interrupted || next.interrupted;
  if (whole->budgets.empty()) {
    for (const BudgetCount& b : next.budgets) whole->budgets.push_back({b.budgetNs, 0, {}});
  }
  whole->periodsByMinute.insert(whole->periodsByMinute.end(), next.periodsByMinute.begin(), next.periodsByMinute.end());
  for (std::size_t i = 0; i < next.budgets.size() && i < whole->budgets.size(); ++i) {
    BudgetCount& b = whole->budgets[i];
    b.missed += next.budgets[i].missed;
    b.missedByMinute.resize(whole->periodsByMinute.size() - next.periodsByMinute.size(), 0);
    b.missedByMinute.insert(b.missedByMinute.end(), next.budgets[i].missedByMinute.begin(),
                            next.budgets[i].missedByMinute.end());
  }
}

namespace {

void AddByMinute(std::vector<std::uint64_t>* sum, const std::vector<std::uint64_t>& more) {
  if (sum->size() < more.size()) sum->resize(more.size(), 0);
  for (std::size_t m = 0; m < more.size(); ++m) (*sum)[m] += more[m];
}

}  // namespace

WatchState MergedWatch(const std::vector<WatchState>& each) {
  WatchState whole;
  for (const WatchState& s : each) {
    whole.total.Add(s.total);
    whole.spikeCount += s.spikeCount;
    whole.firstSpikes.insert(whole.firstSpikes.end(), s.firstSpikes.begin(), s.firstSpikes.end());
    whole.worstSpikes.insert(whole.worstSpikes.end(), s.worstSpikes.begin(), s.worstSpikes.end());
    whole.elapsedNs = std::max(whole.elapsedNs, s.elapsedNs);
    whole.busyNs += s.busyNs;
    whole.missedPeriods += s.missedPeriods;
    whole.periodsPassedByLooks += s.periodsPassedByLooks;
    if (whole.cpuSource.empty()) whole.cpuSource = s.cpuSource;
    if (whole.failure.empty()) whole.failure = s.failure;
    whole.interrupted = whole.interrupted || s.interrupted;
    if (whole.budgets.empty()) {
      for (const BudgetCount& b : s.budgets) whole.budgets.push_back({b.budgetNs, 0, {}});
    }
    AddByMinute(&whole.periodsByMinute, s.periodsByMinute);
    for (std::size_t i = 0; i < s.budgets.size() && i < whole.budgets.size(); ++i) {
      whole.budgets[i].missed += s.budgets[i].missed;
      AddByMinute(&whole.budgets[i].missedByMinute, s.budgets[i].missedByMinute);
    }
  }
  std::stable_sort(whole.firstSpikes.begin(), whole.firstSpikes.end(),
                   [](const WatchSpike& a, const WatchSpike& b) { return a.atNs < b.atNs; });
  if (whole.firstSpikes.size() > kKeptSpikes) whole.firstSpikes.resize(kKeptSpikes);
  std::stable_sort(whole.worstSpikes.begin(), whole.worstSpikes.end(), WorseFirst);
  if (whole.worstSpikes.size() > kKeptSpikes) whole.worstSpikes.resize(kKeptSpikes);
  return whole;
}

std::int64_t WatchRequestNs(const WatchOptions& options, std::uint64_t n) {
  return options.sweep ? static_cast<std::int64_t>(n % 70) * 1'000'000 : options.periodNs;
}

TWatch::TWatch(const WatchOptions& options)
    : options_(options),
      plainSleep_(options.method == nullptr ? platform::CreatePlainSleep() : nullptr),
      wait_(options.method != nullptr ? options.method : plainSleep_.get()) {
  for (const std::int64_t budget : options.budgetsNs) state_.budgets.push_back({budget, 0, {}});
}

TWatch::~TWatch() { End(); }

void TWatch::OnStopRequested() { wait_->Cut(); }

WatchState TWatch::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t TWatch::IntervalsDone() const {
  std::lock_guard lock(mutex_);
  return state_.intervalsDone;
}

void TWatch::RecordLocked(std::int64_t startNs, std::int64_t requestedNs, std::int64_t overshootNs, bool probed,
                          const platform::SampleEvidence& evidence) {
  state_.total.Record(overshootNs);
  if (options_.thresholdNs >= 0 && overshootNs > options_.thresholdNs) {
    ++state_.spikeCount;
    const WatchSpike spike{startNs, requestedNs, overshootNs, options_.cpu, probed, evidence};
    if (state_.firstSpikes.size() < kKeptSpikes) state_.firstSpikes.push_back(spike);
    // The worst kept: a min-heap on the overshoot (the root is the mildest of them).
    auto& worst = state_.worstSpikes;
    if (worst.size() < kKeptSpikes) {
      worst.push_back(spike);
      std::push_heap(worst.begin(), worst.end(), WorseFirst);
    } else if (overshootNs > worst.front().overshootNs) {
      std::pop_heap(worst.begin(), worst.end(), WorseFirst);
      worst.back() = spike;
      std::push_heap(worst.begin(), worst.end(), WorseFirst);
    }
  }
}

void TWatch::CountBudgetsLocked(std::int64_t startNs, std::int64_t overshootNs, std::uint64_t skipped) {
  constexpr std::int64_t kMinuteNs = 60'000'000'000;
  const auto minute = static_cast<std::size_t>(std::max<std::int64_t>(startNs, 0) / kMinuteNs);
  // Once a minute, outside the timed interval: a minute's count for each budget.
  if (state_.periodsByMinute.size() <= minute) {
    state_.periodsByMinute.resize(minute + 1, 0);
    for (BudgetCount& b : state_.budgets) b.missedByMinute.resize(minute + 1, 0);
  }
  state_.periodsByMinute[minute] += 1 + skipped;
  for (BudgetCount& b : state_.budgets) {
    const std::uint64_t missed = (overshootNs > b.budgetNs ? 1 : 0) + skipped;
    b.missed += missed;
    b.missedByMinute[minute] += missed;
  }
}

void TWatch::CloseIntervalLocked(std::int64_t endNs) {
  current_.endNs = endNs;
  current_.count = interval_.Count();
  current_.p99Ns = interval_.QuantileNs(0.99);
  current_.maxNs = interval_.MaxNs();
  interval_.Reset();
  state_.intervals.push_back(current_);
  if (state_.intervals.size() > kKeptIntervals) state_.intervals.pop_front();
  ++state_.intervalsDone;
  current_ = WatchInterval{};
  current_.startNs = endNs;
}

void TWatch::Execute() {
  platform::TakeFailure();
  if (options_.cpu >= 0) {
    // On its CPU before anything is measured; a watch that cannot be kept there measures
    // nothing rather than another CPU's lateness under its name.
    const std::string refused = platform::PinCurrentThread(options_.cpu);
    if (!refused.empty()) {
      {
        std::lock_guard lock(mutex_);
        state_.failure = refused;
      }
      Finished();
      return;
    }
  }
  SetPriority(platform::THREAD_PRIORITY_TIME_CRITICAL);
  platform::TIMECAPS caps{};
  platform::timeGetDevCaps(&caps, sizeof caps);
  if (options_.hiRes) platform::timeBeginPeriod(caps.wPeriodMin);
  if (options_.probe != nullptr) options_.probe->Open();
  if (options_.tracer != nullptr) options_.tracer->Follow();
  std::int64_t frequency = 0;
  platform::QueryPerformanceFrequency(&frequency);
  if (frequency <= 0) frequency = 1;
  // A tick count as nanoseconds, without overflow for any span a watch may have.
  auto toNs = [frequency](std::int64_t ticks) {
    return static_cast<std::int64_t>(static_cast<long double>(ticks) * 1e9L / static_cast<long double>(frequency));
  };
  platform::Sleep(1);

  const std::int64_t cpuAtStart = options_.method != nullptr ? platform::ThreadCpuTimeNs() : -1;
  std::int64_t first = 0;
  platform::QueryPerformanceCounter(&first);
  std::int64_t waitedNs = 0, lastEndNs = 0;
  current_.startNs = 0;
  std::int64_t intervalEnd = options_.intervalNs;
  std::int64_t deadlineNs = options_.periodNs;  // on the grid: the next deadline, since the first reading
  platform::SampleEvidence evidence;
  bool rawWriting = options_.raw != nullptr;
  std::int64_t tracedNs = -1;  // the overshoot of the spike whose events are kept
  for (std::uint64_t n = 0; !StopRequested(); ++n) {
    if (options_.maxSamples >= 0 && n >= static_cast<std::uint64_t>(options_.maxSamples)) break;
    std::int64_t requested = WatchRequestNs(options_, n);
    // No wait is begun that would end after the duration: the watch ends within it.
    if (options_.durationNs >= 0 && (options_.grid ? deadlineNs : lastEndNs + requested) > options_.durationNs) break;
    std::int64_t begin = 0, end = 0;
    // As in a run: the probe outside the two counter readings, nothing but the wait inside.
    if (options_.probe != nullptr) options_.probe->Before();
    platform::QueryPerformanceCounter(&begin);
    // On the grid, what is left to the deadline, reckoned from this reading.
    if (options_.grid) {
      const std::int64_t leftNs = deadlineNs - toNs(begin - first);
      // The watch's own looks between two waits (the probe's look for the CPU's holder, the
      // tracer's read) can outlast what was left of a period: that deadline's lateness would
      // be theirs, not the system's. It is not measured; it and those it passed are skipped,
      // and counted apart.
      if (leftNs < 0 && (options_.probe != nullptr || options_.tracer != nullptr)) {
        const auto passed = static_cast<std::uint64_t>(-leftNs / options_.periodNs) + 1;
        deadlineNs += static_cast<std::int64_t>(passed) * options_.periodNs;
        std::lock_guard lock(mutex_);
        state_.periodsPassedByLooks += passed;
        --n;  // no sample was taken
        continue;
      }
      requested = std::max<std::int64_t>(leftNs, 0);
    }
    wait_->WaitNs(requested, begin);
    platform::QueryPerformanceCounter(&end);
    if (options_.probe != nullptr) options_.probe->After(&evidence, begin, end);
    // A sample of a CPU is one its thread ended on that CPU; once moved, none after is.
    if (options_.cpu >= 0) {
      if (const int on = platform::CurrentCpu(); on >= 0 && on != options_.cpu) {
        std::lock_guard lock(mutex_);
        state_.movedToCpu = on;
        break;
      }
    }
    // A wait that a stop cut short measured nothing; the time it took is still the watch's.
    if (wait_->CutShort()) {
      std::lock_guard lock(mutex_);
      state_.elapsedNs = std::max(state_.elapsedNs, toNs(end - first));
      break;
    }
    const std::string failed = platform::TakeFailure();
    if (!failed.empty()) {
      std::lock_guard lock(mutex_);
      state_.failure = failed;
      break;
    }
    const std::int64_t startNs = toNs(begin - first);
    const std::int64_t durNs = toNs(end - begin);
    lastEndNs = toNs(end - first);
    std::int64_t overshoot = durNs - requested;
    std::uint64_t missed = 0;
    if (options_.grid) {
      // The lateness is the wake-up's distance from the deadline, whatever the loop's own
      // time before the wait took from it; a wake-up after the next deadline skips it.
      overshoot = lastEndNs - deadlineNs;
      missed = static_cast<std::uint64_t>(std::max<std::int64_t>(overshoot, 0) / options_.periodNs);
      deadlineNs += static_cast<std::int64_t>(missed + 1) * options_.periodNs;
    }
    waitedNs += durNs;
    interval_.Record(overshoot);
    // A raw file that cannot be written (a full disk) is given up, and the watch goes on:
    // its report is the result, and the file says up to where it holds every sample.
    std::string rawFailed;
    if (rawWriting &&
        std::fprintf(options_.raw, "%lld %lld\n", static_cast<long long>(requested),
                     static_cast<long long>(overshoot)) < 0) {
      rawFailed = std::strerror(errno);
      rawWriting = false;
    }
    if (options_.probe != nullptr && options_.sink != nullptr && requested > 0) {
      options_.sink->Probed(evidence, requested, overshoot);
    }
    // The worst spike so far: the kernel's events around it, read now, before the next wait
    // (the time it takes is the loop's own, outside every timed interval).
    if (options_.tracer != nullptr && options_.thresholdNs >= 0 && overshoot > options_.thresholdNs &&
        overshoot > tracedNs) {
      tracedNs = overshoot;
      WatchTrace trace;
      trace.atNs = startNs;
      trace.overshootNs = overshoot;
      trace.fromMonoNs = toNs(begin) - kTraceBeforeNs;
      trace.toMonoNs = toNs(end) + kTraceAfterNs;
      trace.events = options_.tracer->Events(trace.fromMonoNs, trace.toMonoNs, &trace.failure);
      if (trace.events.size() > kKeptTraceBytes) {
        trace.events.resize(trace.events.rfind('\n', kKeptTraceBytes - 1) + 1);
      }
      std::lock_guard lock(mutex_);
      state_.worstTrace = std::move(trace);
    }
    // One lock a sample, taken after the second counter reading: the sample, the interval
    // it may close, and the time so far.
    std::lock_guard lock(mutex_);
    RecordLocked(startNs, requested, overshoot, options_.probe != nullptr, evidence);
    // An interval closes with the first sample that ends after it.
    if (lastEndNs >= intervalEnd) {
      CloseIntervalLocked(lastEndNs);
      while (intervalEnd <= lastEndNs) intervalEnd += options_.intervalNs;
    }
    state_.missedPeriods += missed;
    if (!state_.budgets.empty()) CountBudgetsLocked(startNs, overshoot, missed);
    state_.elapsedNs = lastEndNs;
    state_.busyNs = lastEndNs - waitedNs;
    if (!rawFailed.empty()) {
      state_.rawFailure = rawFailed;
      state_.rawSamples = n;  // those before this one; the last buffer's may be lost too
    }
  }
  const std::int64_t cpuAtEnd = options_.method != nullptr ? platform::ThreadCpuTimeNs() : -1;
  // The recording stops with the watch; what it held beyond the kept span is not needed.
  if (options_.tracer != nullptr) {
    const std::string failed = options_.tracer->Take().failure;
    std::lock_guard lock(mutex_);
    if (state_.worstTrace.failure.empty() && state_.worstTrace.events.empty()) state_.worstTrace.failure = failed;
  }
  // The interval in progress is kept too, however short: a stopped watch loses nothing.
  {
    std::lock_guard lock(mutex_);
    if (interval_.Count() > 0) CloseIntervalLocked(lastEndNs);
    state_.interrupted = StopRequested();
    if (cpuAtStart >= 0 && cpuAtEnd >= cpuAtStart) {
      state_.cpuNs = cpuAtEnd - cpuAtStart;
      state_.cpuSource = platform::ThreadCpuTimeSource();
    }
    std::sort_heap(state_.worstSpikes.begin(), state_.worstSpikes.end(), WorseFirst);
  }
  if (options_.hiRes) platform::timeEndPeriod(caps.wPeriodMin);
  Finished();
}

}  // namespace measure
