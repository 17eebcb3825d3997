/*
 * Carries out a tune on one worker thread and computes the figures its results are judged by.
 * Execute prepares the thread (CPU, priority, timer period) and calls Body, which lists the
 * candidates, surveys CPUs if asked, searches the hybrid margin, measures rounds of baseline and
 * candidate pairs, and may end with a pair of candidates combined. Each run goes through Measure,
 * which passes it to MeasureGrid when gridRunNs is set. Body works on its own results vector and
 * copies it into state_ under mutex_ between steps, so Snapshot can be called while a round is
 * being measured. A failed system call ends the tune, with its text in state_.failure.
 */
#include "measure/tune.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <chrono>
#include <memory>
#include <thread>

#include "measure/watch.h"
#include "platform/failure.h"

namespace measure {
namespace {

// Sorts its own copy, so the caller's order survives. An even count gives the mean of the middle
// two: {1, 2, 4, 9} gives 3. Empty input gives 0, which looks like a real median, so RunMediansUs
// leaves out empty runs beforehand.
double MedianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// How much a candidate bought so far: the median over waits of the difference of the
// medians of its runs and of its baselines (below 0: earlier wake-ups). On a grid, what
// a check judges by instead: the share of periods that missed their budget, its own less
// its baselines', summed over the periods (below 0: fewer misses).
double ScoreUs(const TuneResult& r, std::size_t waits, const TuneOptions& options) {
  // On a grid the score is a sum of shares, not microseconds; the sign has the same meaning in
  // both modes, and that is what Body's filter and sort rely on.
  if (options.gridRunNs > 0) {
    double score = 0;
    for (std::size_t w = 0; w < waits && w < options.gridBudgetsNs.size(); ++w) {
      const GridCount tried = CountGrid(r.tried, w, options.gridBudgetsNs[w]);
      const GridCount base = CountGrid(r.baseline, w, options.gridBudgetsNs[w]);
      // A period without data on either side adds nothing, which also keeps the divisions below
      // from dividing by 0.
      if (tried.periods == 0 || base.periods == 0) continue;
      // For example 4 misses in 1000 periods against 10 in 1000 for the baselines add 0.004 -
      // 0.010 = -0.006.
      score += static_cast<double>(tried.missed) / static_cast<double>(tried.periods) -
               static_cast<double>(base.missed) / static_cast<double>(base.periods);
    }
    return score;
  }
  std::vector<double> diffs;
  for (std::size_t w = 0; w < waits; ++w) {
    diffs.push_back(MedianOf(RunMediansUs(r.tried, w)) - MedianOf(RunMediansUs(r.baseline, w)));
  }
  // The median over the waits keeps one wait from deciding alone: differences of -400, -10 and 5
  // us score -10.
  return MedianOf(diffs);
}

}  // namespace

// Adds up all runs. A skipped deadline has no sample of its own, so it is added to both the
// periods and the misses: with a period of 1 ms, one wake-up 2.3 ms late is one sample and 2
// skipped deadlines, that is 3 periods, and 3 misses under a budget of 0.1 ms.
GridCount CountGrid(const std::vector<TuneRun>& runs, std::size_t w, std::int64_t budgetNs) {
  GridCount count;
  for (const TuneRun& run : runs) {
    if (w >= run.overshootNs.size()) continue;
    // Runs made by Measure leave skipped empty, so the index is checked before it is used.
    const std::uint64_t skipped = w < run.skipped.size() ? run.skipped[w] : 0;
    count.periods += run.overshootNs[w].size() + skipped;
    count.missed += skipped;
    // A lateness equal to the budget still meets it.
    for (const std::int64_t ns : run.overshootNs[w]) count.missed += ns > budgetNs ? 1 : 0;
  }
  return count;
}

// With 500 values and 0.99 the rank is 495, so the result is values[494]; with 10 values it is
// ceil(9.9) = 10, the largest. The fraction must not exceed 1, or the index would pass the end.
std::int64_t NearestRank(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  // A fraction of 0 gives rank 0; raising it to 1 keeps the unsigned subtraction from wrapping.
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// Runs without samples of this wait are left out, so the result can be shorter than runs, and its
// index i need not be pair i.
std::vector<double> RunMediansUs(const std::vector<TuneRun>& runs, std::size_t wait) {
  std::vector<double> medians;
  for (const TuneRun& run : runs) {
    if (wait >= run.overshootNs.size() || run.overshootNs[wait].empty()) continue;
    std::vector<double> us;
    for (const std::int64_t ns : run.overshootNs[wait]) us.push_back(static_cast<double>(ns) / 1e3);
    medians.push_back(MedianOf(us));
  }
  return medians;
}

// Divides the sums instead of averaging the runs' percentages, so longer runs weigh more: 1 ms of
// CPU in 10 ms and 9 ms in 30 ms give 10 / 40 = 25%, not 20%. One run with an unknown CPU time
// makes the whole result -1.
double CpuPercent(const std::vector<TuneRun>& runs) {
  std::int64_t cpu = 0, waited = 0;
  for (const TuneRun& run : runs) {
    if (run.cpuNs < 0) return -1;
    cpu += run.cpuNs;
    waited += run.waitedNs;
  }
  return waited <= 0 ? -1 : 100.0 * static_cast<double>(cpu) / static_cast<double>(waited);
}

// Covers one run, so a pair costs twice this. With the default options the five waits come to
// 34.667 ms, with 5 times 0.2 ms added 35.667 ms, and 5 samples of each make about 178 ms.
std::int64_t RunEstimateNs(const TuneOptions& options) {
  if (options.gridRunNs > 0) return options.gridRunNs * static_cast<std::int64_t>(options.waitsNs.size());
  std::int64_t ns = 0;
  // Each wait, and about 0.2 ms of lateness and loop a sample.
  for (const std::int64_t wait : options.waitsNs) ns += (wait + 200'000) * options.samplesPerWait;
  return ns;
}

// The mean cost of a wait, times the samples of a margin, times the number of margins. The default
// waits give 35.667 ms * 500 / 5 * 10, about 35.7 s.
std::int64_t CalibrationEstimateNs(const TuneOptions& options) {
  std::int64_t ns = 0;
  for (const std::int64_t wait : options.waitsNs) ns += wait + 200'000;
  // At least 1, so that an empty list of waits gives 0 and not a division by zero.
  const auto waits = static_cast<std::int64_t>(std::max<std::size_t>(options.waitsNs.size(), 1));
  return ns * kCalibrationSamples / waits * static_cast<std::int64_t>(std::size(kHybridMarginsUs));
}

// End is called here and not left to the base class: by the time a base destructor runs, mutex_,
// state_ and options_, which the worker uses, are already destroyed.
TTune::~TTune() { End(); }

// Returns a copy made under the lock. Body calls this too, so it must not be called with mutex_
// held: the mutex is not recursive.
TuneState TTune::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::int64_t TTune::NowNs() const {
  std::int64_t now = 0;
  platform::QueryPerformanceCounter(&now);
  // The product is formed in long double because it can exceed 64 bits: 10^10 ticks times 10^9 is
  // 10^19, above the largest int64. Execute must have read frequency_ first, or ticks would be
  // taken for seconds.
  return static_cast<std::int64_t>(static_cast<long double>(now) * 1e9L / static_cast<long double>(frequency_));
}

// One wait of waitNs, timed by the counter: how long it really took, in ns.
std::int64_t TTune::TimedWaitNs(platform::TWaitMethod* method, std::int64_t waitNs) const {
  std::int64_t begin = 0, end = 0;
  platform::QueryPerformanceCounter(&begin);
  // The reading that starts the timing is also the one handed to the method, so both count from
  // the same instant.
  method->WaitNs(waitNs, begin);
  platform::QueryPerformanceCounter(&end);
  return static_cast<std::int64_t>(static_cast<long double>(end - begin) * 1e9L / static_cast<long double>(frequency_));
}

TuneRun TTune::Measure(platform::TWaitMethod* method, int samplesPerWait) {
  // On a grid samplesPerWait has no effect; gridRunNs sets the length of the run.
  if (options_.gridRunNs > 0) return MeasureGrid(method);
  TuneRun run;
  run.overshootNs.resize(options_.waitsNs.size());
  // No stop request is looked at within this kind of run; the callers check between runs. Each run
  // is therefore complete, and a stop waits for the current one to end.
  const std::int64_t cpuBefore = platform::ThreadCpuTimeNs();
  // The requested waits in turn, so that each run sees every one of them at about the same time.
  for (int k = 0; k < samplesPerWait; ++k) {
    for (std::size_t w = 0; w < options_.waitsNs.size(); ++w) {
      const std::int64_t durNs = TimedWaitNs(method, options_.waitsNs[w]);
      // Negative if the method came back early.
      run.overshootNs[w].push_back(durNs - options_.waitsNs[w]);
      run.waitedNs += durNs;
    }
  }
  const std::int64_t cpuAfter = platform::ThreadCpuTimeNs();
  // Otherwise cpuNs keeps its -1, which CpuPercent passes on as unknown.
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore) run.cpuNs = cpuAfter - cpuBefore;
  return run;
}

TuneRun TTune::MeasureGrid(platform::TWaitMethod* method) {
  TuneRun run;
  const std::size_t n = options_.waitsNs.size();
  run.overshootNs.resize(n);
  run.skipped.assign(n, 0);
  auto toNs = [this](std::int64_t ticks) {
    return static_cast<std::int64_t>(static_cast<long double>(ticks) * 1e9L / static_cast<long double>(frequency_));
  };
  const std::int64_t cpuBefore = platform::ThreadCpuTimeNs();
  for (std::size_t w = 0; w < n && !StopRequested(); ++w) {
    // At least 1 ns, because the period is a divisor below.
    const std::int64_t periodNs = std::max<std::int64_t>(options_.waitsNs[w], 1);
    std::vector<std::int64_t>& lateness = run.overshootNs[w];
    // The samples' room taken before the first wait, so that the grid allocates nothing.
    lateness.reserve(static_cast<std::size_t>(options_.gridRunNs / periodNs) + 1);
    std::int64_t first = 0;
    platform::QueryPerformanceCounter(&first);
    // As a frame loop keeps time: the k-th deadline k periods after the first reading, each
    // wait what is left to the next; no wait begun whose deadline falls after the run.
    for (std::int64_t deadlineNs = periodNs; deadlineNs <= options_.gridRunNs && !StopRequested();) {
      std::int64_t begin = 0, end = 0;
      platform::QueryPerformanceCounter(&begin);
      // Measured against the grid and not against the last wake-up, so lateness does not add up:
      // after waking 0.3 ms late on a 1 ms grid, about 0.7 ms is left to wait.
      const std::int64_t leftNs = deadlineNs - toNs(begin - first);
      // If the deadline passed before the wait began, the wait is 0 and the time already lost
      // shows up as lateness.
      method->WaitNs(std::max<std::int64_t>(leftNs, 0), begin);
      platform::QueryPerformanceCounter(&end);
      // A wait that was cut short did not last until its deadline, so its wake-up is no sample.
      if (method->CutShort()) break;
      const std::int64_t late = toNs(end - first) - deadlineNs;
      // The deadlines passed, those within the run alone: every run of a pair holds the
      // same number of periods, whatever its last wake-up took beyond its end.
      const auto skipped = static_cast<std::uint64_t>(
          std::min(std::max<std::int64_t>(late, 0) / periodNs, (options_.gridRunNs - deadlineNs) / periodNs));
      // Goes to the first deadline not yet passed: on a 1 ms grid, waking 2.3 ms after the
      // deadline at 4 ms skips those at 5 and 6 and waits for 7.
      deadlineNs += static_cast<std::int64_t>(skipped + 1) * periodNs;
      lateness.push_back(late);
      run.skipped[w] += skipped;
      run.waitedNs += toNs(end - begin);
    }
  }
  const std::int64_t cpuAfter = platform::ThreadCpuTimeNs();
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore) run.cpuNs = cpuAfter - cpuBefore;
  return run;
}

// The hybrid margin: the smallest of the ladder whose p99 lateness, over
// kCalibrationSamples waits, meets the target. Ends early at deadlineNs (unless it is
// below 0), at a stop or at a failure, with the steps measured so far.
HybridCalibration TTune::Calibrate(std::int64_t deadlineNs) {
  HybridCalibration calibration;
  const std::size_t waits = options_.waitsNs.size();
  // Also guards the remainder by waits below. The caller gets usedUs -1, the adaptive margin.
  if (waits == 0) return calibration;
  for (const std::int64_t margin : kHybridMarginsUs) {
    // The deadline is checked between margins and not within one, so a step that has begun can run
    // past it.
    if (StopRequested() || (deadlineNs >= 0 && NowNs() >= deadlineNs)) break;
    platform::WaitOptions fixed;
    fixed.spinMarginUs = margin;
    std::string whyNot;
    auto hybrid = platform::CreateWaitMethod("hybrid", fixed, &whyNot);
    if (hybrid == nullptr) break;
    std::vector<std::int64_t> lateness;
    // Room for the longest step is taken up front, so that no reallocation falls between the timed
    // waits.
    lateness.reserve(kCalibrationSamples);
    TMarginStep verdict(options_.targetLatenessNs);
    std::int64_t waitedNs = 0;
    const std::int64_t cpuBefore = platform::ThreadCpuTimeNs();
    // The verdict ends the step at the sixth late wait, since 500 / 100 = 5 are allowed; a margin
    // that is late each time costs six waits.
    for (std::size_t k = 0; !verdict.Done() && !StopRequested(); ++k) {
      const std::int64_t waitNs = options_.waitsNs[k % waits];
      const std::int64_t durNs = TimedWaitNs(hybrid.get(), waitNs);
      lateness.push_back(durNs - waitNs);
      waitedNs += durNs;
      verdict.Add(durNs - waitNs);
    }
    const std::int64_t cpuAfter = platform::ThreadCpuTimeNs();
    // Leaves before the step is stored, so a step with a failed call cannot affect the choice of
    // margin.
    if (platform::tFailure[0] != '\0' || lateness.empty()) break;  // the caller takes the failure
    HybridStep step;
    step.marginUs = margin;
    step.samples = static_cast<int>(lateness.size());
    step.late = verdict.Late();
    // After an early end this covers few samples: with six, rank ceil(5.94) = 6 is the largest.
    // For a full step of 500, at most 5 late waits means the 495th value meets the target, so this
    // figure and the verdict agree.
    step.p99LatenessNs = NearestRank(lateness, 0.99);
    step.cpuPercent = cpuBefore < 0 || cpuAfter < cpuBefore || waitedNs <= 0
                          ? -1.0
                          : 100.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(waitedNs);
    calibration.steps.push_back(step);
    if (verdict.Passed()) {
      calibration.marginUs = margin;
      // The ladder rises, so the first margin to pass is the smallest, and larger ones would just
      // spin longer.
      break;
    }
  }
  calibration.usedUs = calibration.marginUs;
  if (calibration.usedUs < 0 && !calibration.steps.empty()) {
    // Compares shares and not counts, because failed steps stop at the same count: 6 late of 6 is
    // far worse than 6 late of 400. On a tie min_element keeps the first, the smaller margin. A
    // stored step has at least one sample, so the divisor is not 0.
    calibration.usedUs = std::min_element(calibration.steps.begin(), calibration.steps.end(),
                                          [](const HybridStep& a, const HybridStep& b) {
                                            return static_cast<double>(a.late) / a.samples <
                                                   static_cast<double>(b.late) / b.samples;
                                          })->marginUs;
  }
  return calibration;
}

// Runs on the tune's worker and blocks it until the watches are over. They are all built before
// the first one begins, so that their starts lie close together and they cover nearly the same
// stretch of time.
bool TTune::Survey() {
  const std::int64_t begin = NowNs();
  std::vector<std::unique_ptr<TWatch>> watches;
  for (const int cpu : options_.surveyCpus) {
    WatchOptions o;
    o.periodNs = options_.surveyPeriodNs;
    o.grid = true;
    o.cpu = cpu;
    o.durationNs = options_.surveyNs;
    watches.push_back(std::make_unique<TWatch>(o));
  }
  std::string failure;
  for (std::unique_ptr<TWatch>& watch : watches) {
    try {
      // An exception here is turned into a failure text, so that the watches already started are
      // still stopped and ended below.
      watch->Begin();
    } catch (const std::exception& error) {
      failure = error.what();
      break;
    }
  }
  auto running = [&watches] {
    return std::any_of(watches.begin(), watches.end(), [](const auto& w) { return w->Running(); });
  };
  {
    std::lock_guard lock(mutex_);
    state_.surveying = true;
  }
  while (failure.empty() && running()) {
    if (StopRequested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Locked after the sleep, so that a reader in Snapshot is not held up for those 20 ms.
    std::lock_guard lock(mutex_);
    state_.surveyNs = NowNs() - begin;
  }
  // All are asked to stop before the first is waited for, so they wind down together. Watches that
  // did not begin, because an earlier one failed, go through this and End as well.
  for (std::unique_ptr<TWatch>& watch : watches) watch->RequestStop();
  std::vector<SurveyedCpu> survey;
  for (std::size_t k = 0; k < watches.size(); ++k) {
    watches[k]->End();
    const WatchState s = watches[k]->Snapshot();
    // The first failure is kept. The watch's state is read after End, so that it is final.
    if (failure.empty() && !s.failure.empty()) failure = s.failure;
    survey.push_back({options_.surveyCpus[k], s.total, s.missedPeriods});
  }
  // Body takes the front entry as the CPU to pin to, so this order decides the pin.
  std::sort(survey.begin(), survey.end(), [](const SurveyedCpu& a, const SurveyedCpu& b) {
    return QuieterCpu(a.total, a.cpu, b.total, b.cpu);
  });
  std::lock_guard lock(mutex_);
  state_.survey = std::move(survey);
  state_.surveyNs = NowNs() - begin;
  state_.surveying = false;
  if (!failure.empty()) {
    state_.failure = failure;
    return false;
  }
  return true;
}

void TTune::Execute() {
  // Drops a failure left from before, which would otherwise be reported as this tune's.
  platform::TakeFailure();
  platform::QueryPerformanceFrequency(&frequency_);
  // Every conversion from ticks divides by this, so it must not be 0.
  if (frequency_ <= 0) frequency_ = 1;
  const std::int64_t start = NowNs();
  // A check's CPU holds for the baselines as for its own watches; a worker that cannot be
  // kept there measures nothing.
  if (options_.cpu >= 0) {
    if (const std::string refused = platform::PinCurrentThread(options_.cpu); !refused.empty()) {
      std::lock_guard lock(mutex_);
      state_.failure = refused;
      Finished();
      return;
    }
  }
  // A check's baselines are its watches as they ran, at the highest normal priority.
  if (options_.gridRunNs > 0) SetPriority(platform::THREAD_PRIORITY_TIME_CRITICAL);
  platform::TIMECAPS caps{};
  platform::timeGetDevCaps(&caps, sizeof caps);
  // The request must be matched by timeEndPeriod with the same value, hence one caps for both.
  if (options_.hiRes) platform::timeBeginPeriod(caps.wPeriodMin);
  // Body has several returns of its own; the release of the timer period and Finished stand here
  // so that they follow each of them.
  Body(start);
  if (options_.hiRes) platform::timeEndPeriod(caps.wPeriodMin);
  Finished();
}

void TTune::Body(std::int64_t start) {
  // Read before any setting is applied; the same texts are read again at the end, after the last
  // undo.
  const std::string before = platform::TuningStateText();
  const std::string systemBefore = platform::SystemTuningStateText();
  platform::TTuning* const tuning = options_.tuning;
  std::vector<TuneResult> results;
  for (const platform::TuningSetting& s : tuning != nullptr ? tuning->Settings() : std::vector<platform::TuningSetting>{}) {
    // The values follow the member order of TuneCandidate: name, what, needs, permanent, settings,
    // method, notTried. Most are strings, so reordering the struct would mix them up without a
    // compile error. Each candidate of this kind applies one setting, its own name.
    results.push_back({{s.name, s.what, s.needs, s.permanent, {s.name}, "", s.notTried}, {}, {}});
  }
  const std::vector<std::string> methods = platform::WaitMethodNames();
  if (std::find(methods.begin(), methods.end(), "high-res-timer") != methods.end()) {
    results.push_back({{"high-res-timer", "the high-resolution waitable timer", "",
                        "CreateWaitableTimerEx with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION", {}, "high-res-timer", ""},
                       {},
                       {}});
  }
  // A check's baselines are its own watches: a setting they have already is no fix.
  if (options_.gridRunNs > 0) {
    const platform::GrantedEnvironment granted = platform::LastGrantedEnvironment();
    for (TuneResult& r : results) {
      // A reason given by the system's settings is kept, not overwritten.
      if (!r.candidate.notTried.empty()) continue;
      if (r.candidate.name == "nice-20" && granted.niceValue == -20) {
        r.candidate.notTried = "the check's own thread already runs at nice -20";
      }
      if (r.candidate.name == "slack-1ns" && options_.hiRes) {
        r.candidate.notTried = "the check's hires mode already gives its thread a slack of 1 ns";
      }
    }
  }
  results.push_back({{"hybrid", "the hybrid wait: sleep, then spin the margin", "",
                      "napwatch-cli --method hybrid --spin-margin-us N; the sleep-then-spin loop in the README",
                      {}, "hybrid", ""},
                     {},
                     {}});
  {
    // Published before anything is measured, so that a reader sees the list of candidates from the
    // start.
    std::lock_guard lock(mutex_);
    state_.stateBefore = before;
    state_.systemBefore = systemBefore;
    state_.results = results;
  }
  // The quietest CPU of those surveyed is where the pin goes.
  if (!options_.surveyCpus.empty()) {
    if (!Survey()) {
      std::lock_guard lock(mutex_);
      state_.elapsedNs = NowNs() - start;
      state_.interrupted = StopRequested();
      return;
    }
    // One entry per surveyed CPU exists and the list was not empty, so front() is valid.
    const SurveyedCpu quietest = Snapshot().survey.front();
    // A CPU without a single sample says nothing about quiet, so the pin is then left as it was.
    if (!StopRequested() && quietest.total.Count() > 0 && tuning != nullptr && tuning->PinTo(quietest.cpu)) {
      // The settings are listed again after PinTo, to take over the text of the pin as it is now.
      for (const platform::TuningSetting& s : tuning->Settings()) {
        for (TuneResult& r : results) {
          if (r.candidate.name != s.name || s.name != "pin-cpu") continue;
          r.candidate.what = s.what;
          r.candidate.permanent = s.permanent;
        }
      }
      std::lock_guard lock(mutex_);
      state_.pinnedCpu = quietest.cpu;
      state_.results = results;
    }
  }
  std::string whyNot;
  // This one object waits for all baselines and for each candidate that brings no method of its
  // own.
  std::unique_ptr<platform::TWaitMethod> sleep = platform::CreateWaitMethod(options_.baselineMethod, {}, &whyNot);
  if (sleep == nullptr) {
    std::lock_guard lock(mutex_);
    state_.failure = options_.baselineMethod + " is not available here: " + whyNot;
    return;
  }
  auto failed = [this] {
    const std::string failure = platform::TakeFailure();
    if (failure.empty()) return false;
    std::lock_guard lock(mutex_);
    state_.failure = failure;
    return true;
  };
  // Runs parallel to results, index for index. A null entry means that the candidate waits with
  // the baseline's method.
  std::vector<std::unique_ptr<platform::TWaitMethod>> methodOf(results.size());

  // With a time budget, the margin's search may take a sixth of it.
  const HybridCalibration calibration = Calibrate(options_.pairs >= 0 ? -1 : NowNs() + options_.budgetNs / 6);
  bool ok = !failed();
  {
    std::lock_guard lock(mutex_);
    state_.hybrid = calibration;
  }
  for (std::size_t c = 0; c < results.size(); ++c) {
    const std::string& method = results[c].candidate.method;
    if (method.empty()) continue;
    platform::WaitOptions options;
    if (method == "hybrid") {
      options.spinMarginUs = calibration.usedUs;
    }
    methodOf[c] = platform::CreateWaitMethod(method, options, &whyNot);
    // A reason in notTried takes the candidate out of all rounds and out of the combination.
    if (methodOf[c] == nullptr) results[c].candidate.notTried = method + " is not available here: " + whyNot;
  }

  // One pair: the baseline, then the candidate with its settings on; false if it ended the tune.
  auto pair = [&](TuneResult& r, platform::TWaitMethod* method) {
    TuneRun base = Measure(sleep.get(), options_.samplesPerWait);
    if (failed()) return false;
    // Counts the settings that took effect, so that after a refusal just those are undone. tuning
    // can be null here without harm: settings come from it alone, so without it the list is empty.
    std::size_t applied = 0;
    for (const std::string& setting : r.candidate.settings) {
      const std::string refused = tuning->Apply(setting);
      if (!refused.empty()) {
        r.candidate.notTried = refused;
        break;
      }
      ++applied;
    }
    if (r.candidate.notTried.empty()) {
      TuneRun tried = Measure(method != nullptr ? method : sleep.get(), options_.samplesPerWait);
      // Both runs are stored together or not at all: after a refusal the baseline is dropped, so
      // that baseline[i] and tried[i] stay one pair.
      r.baseline.push_back(std::move(base));
      r.tried.push_back(std::move(tried));
    }
    while (applied > 0) tuning->Undo(r.candidate.settings[--applied]);
    // Checked after the undo, so that a failed measurement does not leave settings on the thread.
    return !failed();
  };

  // A fifth of the budget is kept for the combination: of 180 s, the rounds may use 144 s, counted
  // from the start and so including survey and calibration.
  const std::int64_t roundLimit = options_.combine ? options_.budgetNs * 4 / 5 : options_.budgetNs;
  std::int64_t roundNs = 0;
  int round = 0;
  while (ok && !StopRequested()) {
    // With a budget the first round runs in any case, and a further one if it would fit at the
    // length of the last: at 130 s with rounds of 12 s it goes on (142), at 142 s it stops (154 is
    // over 144).
    if (options_.pairs >= 0 ? round >= options_.pairs : (round > 0 && NowNs() - start + roundNs > roundLimit)) break;
    const std::int64_t roundStart = NowNs();
    const std::size_t n = results.size();
    for (std::size_t k = 0; k < n && ok && !StopRequested(); ++k) {
      // With 4 candidates, round 1 runs 1, 2, 3, 0.
      const std::size_t c = (k + static_cast<std::size_t>(round)) % n;  // each round starts one further on
      if (!results[c].candidate.notTried.empty()) continue;
      ok = pair(results[c], methodOf[c].get());
    }
    roundNs = NowNs() - roundStart;
    ++round;
    std::lock_guard lock(mutex_);
    state_.results = results;
    state_.rounds = round;
    state_.elapsedNs = NowNs() - start;
  }

  // The best two that each bought something, together (at most one way to wait).
  if (ok && options_.combine && !StopRequested()) {
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < results.size(); ++c) {
      if (results[c].candidate.notTried.empty() && !results[c].tried.empty() &&
          ScoreUs(results[c], options_.waitsNs.size(), options_) < 0) {
        order.push_back(c);
      }
    }
    // The lowest score, the largest gain, comes first.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ScoreUs(results[a], options_.waitsNs.size(), options_) <
             ScoreUs(results[b], options_.waitsNs.size(), options_);
    });
    if (order.size() >= 2) {
      // a and b refer into results, so nothing may be appended to it before their last use.
      const TuneCandidate& a = results[order[0]].candidate;
      std::size_t second = 1;
      while (second < order.size() && !a.method.empty() && !results[order[second]].candidate.method.empty()) ++second;
      if (second < order.size()) {
        const TuneCandidate& b = results[order[second]].candidate;
        TuneResult both;
        both.candidate.name = a.name + "+" + b.name;
        both.candidate.what = a.what + ", with " + b.what;
        both.candidate.needs = a.needs.empty() ? b.needs : b.needs.empty() ? a.needs : a.needs + "; " + b.needs;
        both.candidate.permanent = a.permanent + "; " + b.permanent;
        both.candidate.settings = a.settings;
        // The first candidate's settings are applied first and therefore undone last.
        both.candidate.settings.insert(both.candidate.settings.end(), b.settings.begin(), b.settings.end());
        both.candidate.method = a.method.empty() ? b.method : a.method;
        platform::TWaitMethod* method = a.method.empty() ? methodOf[order[second]].get() : methodOf[order[0]].get();
        // As many pairs as there were rounds, so that the combination rests on about as much data
        // as the single candidates.
        const int pairs = std::max(round, 1);
        for (int k = 0; k < pairs && ok && !StopRequested(); ++k) {
          // Under a budget the first pair runs regardless; each further one needs room for its two
          // runs.
          if (options_.pairs < 0 && k > 0 && NowNs() - start + 2 * RunEstimateNs(options_) > options_.budgetNs) break;
          ok = pair(both, method);
          // After a refusal another pair would spend a baseline run for nothing.
          if (!both.candidate.notTried.empty()) break;
        }
        // Appended even if it was refused, so that the reason is reported. It has no entry in
        // methodOf.
        results.push_back(std::move(both));
      }
    }
  }
  const std::string after = platform::TuningStateText();
  const std::string systemAfter = platform::SystemTuningStateText();
  // The results are copied once more because the combination came after the last round's copy. The
  // early returns above leave stateAfter and systemAfter empty.
  std::lock_guard lock(mutex_);
  state_.results = results;
  state_.rounds = round;
  state_.stateAfter = after;
  state_.systemAfter = systemAfter;
  state_.interrupted = StopRequested();
  state_.elapsedNs = NowNs() - start;
}

}  // namespace measure
