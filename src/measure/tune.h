// What each setting buys on this machine: a baseline (the plain sleep, as the process is)
// against each setting the process can apply, one at a time, in pairs of runs (baseline,
// then setting) whose order among the settings turns every round, so that a drift of the
// machine falls on all alike; then the best two together. Each run waits a few requested
// times a few times each on a worker thread; the settings are applied to that thread and
// undone after each run. The hybrid wait's margin is found first, by measurement.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "measure/histogram.h"
#include "measure/worker.h"
#include "platform/platform.h"
#include "platform/tuning.h"

namespace measure {

// A candidate: settings of the system's, a way to wait, or both.
struct TuneCandidate {
  std::string name;  // "slack-1ns", "hybrid", "slack-1ns+hybrid"
  std::string what;
  std::string needs;      // privilege or file; "" for none
  std::string permanent;  // how to keep it
  std::vector<std::string> settings;  // applied in this order, undone in the reverse
  std::string method;                 // a way to wait; "" for the baseline's plain sleep
  std::string notTried;               // why it was not tried ("" if it was)
};

struct TuneRun {
  std::vector<std::vector<std::int64_t>> overshootNs;  // per requested wait, per sample
  // On a grid: per period, the deadlines that late wake-ups passed (each a missed period).
  std::vector<std::uint64_t> skipped;
  std::int64_t cpuNs = -1;                             // the worker's CPU time in the run
  std::int64_t waitedNs = 0;                           // the measured waits, summed
};

struct TuneResult {
  TuneCandidate candidate;
  std::vector<TuneRun> baseline, tried;  // pair i: baseline[i], then tried[i]
};

struct HybridStep {
  std::int64_t marginUs = 0;
  int samples = 0;                 // measured; fewer than kCalibrationSamples if it failed early
  int late = 0;                    // of them later than the target
  std::int64_t p99LatenessNs = 0;  // nearest rank over the step's samples
  double cpuPercent = 0;           // of the time waited
};

struct HybridCalibration {
  std::vector<HybridStep> steps;  // in the order tried
  std::int64_t marginUs = -1;     // the smallest margin that met the target; -1: none did
  // The margin the hybrid candidate runs with: the one that met the target, or, if none
  // did, the one that came closest, with the smallest share of waits later than the target
  // (on a core shared with a busy thread a long spin is preempted, so the largest margin
  // can be the worst); -1, the adaptive margin, if no step was measured.
  std::int64_t usedUs = -1;
};

struct TuneOptions {
  std::vector<std::int64_t> waitsNs{1'000'000, 2'000'000, 5'000'000, 10'000'000, 16'667'000};
  int samplesPerWait = 5;                    // samples of each wait in one run
  int pairs = -1;                            // pairs a candidate; -1: as the budget allows
  std::int64_t budgetNs = 180'000'000'000;   // 3 minutes
  std::int64_t targetLatenessNs = 10'000;    // the hybrid margin's target, p99
  bool combine = true;                       // the best two together at the end
  // Before the rest, a watch on each of these CPUs at once, a thread kept on each, waiting
  // surveyPeriodNs on a fixed grid for surveyNs; the setting that pins the thread then pins
  // it to the quietest of them, as watch --cpus ranks them. Empty: no survey, and the pin
  // is to the CPU the thread runs on.
  std::vector<int> surveyCpus;
  std::int64_t surveyNs = 10'000'000'000;
  std::int64_t surveyPeriodNs = 1'000'000;
  platform::TTuning* tuning = nullptr;       // the system's settings (platform::CreateTuning)
  // A check's fixes: instead of the requested waits, each run keeps a fixed grid at each of
  // waitsNs (the uses' periods) in turn for gridRunNs, as a frame or control loop keeps
  // time; a sample is a wake-up's lateness past its deadline, and a wake-up after the next
  // deadline skips it (counted in TuneRun::skipped). samplesPerWait is then not used. 0: the
  // requested waits, as tune waits them.
  std::int64_t gridRunNs = 0;
  // On a grid: per period, the budget whose misses rank the candidates (the tightest of
  // the period's uses), for the choice of the best two to try together.
  std::vector<std::int64_t> gridBudgetsNs;
  int cpu = -1;          // the worker kept on this CPU from its start; -1: where the system puts it
  bool hiRes = false;    // the timer's finest period requested for the whole tune
  std::string baselineMethod = "sleep";  // how the baseline waits
};

// Of one run's samples of period w on a grid, those later than budgetNs with the deadlines
// skipped, and all of them with the deadlines skipped.
struct GridCount {
  std::uint64_t periods = 0, missed = 0;
};
GridCount CountGrid(const std::vector<TuneRun>& runs, std::size_t w, std::int64_t budgetNs);

// The margins tried for the hybrid wait, smallest first, and the samples (the requested
// waits in turn) that a margin must pass: it passes if at most 1% of them are later than
// the target, and fails as soon as more are, so that a margin far too small costs a few
// waits. 500 and not 100: with 100, one late wake-up more or less decides, and three
// tunes of one machine chose 200, 1000 and 2000 us.
inline constexpr std::int64_t kHybridMarginsUs[] = {0, 10, 20, 50, 100, 200, 500, 1'000, 2'000, 5'000};
inline constexpr int kCalibrationSamples = 500;

// One margin's step of that search. Its errors, from the binomial: a margin that leaves
// 2% of waits later than the target passes 6.5 times in 100; one that leaves 0.5% fails
// 4.2 times in 100 (1%: passes 62 in 100, the edge of the target itself).
class TMarginStep {
 public:
  explicit TMarginStep(std::int64_t targetNs) : targetNs_(targetNs) {}
  void Add(std::int64_t latenessNs) {
    ++samples_;
    if (latenessNs > targetNs_) ++late_;
  }
  bool Failed() const { return late_ > kCalibrationSamples / 100; }
  bool Passed() const { return samples_ >= kCalibrationSamples && !Failed(); }
  bool Done() const { return Failed() || Passed(); }
  int Late() const { return late_; }

 private:
  std::int64_t targetNs_;
  int samples_ = 0, late_ = 0;
};

// One CPU's watch in the survey.
struct SurveyedCpu {
  int cpu = -1;
  OvershootHistogram total;       // lateness past each deadline of the grid
  std::uint64_t missedPeriods = 0;
};

struct TuneState {
  std::vector<TuneResult> results;  // every candidate, tried or not, in the system's order
  std::vector<SurveyedCpu> survey;  // with surveyCpus: each CPU's watch, the quietest first
  std::int64_t surveyNs = 0;        // how long the survey took (so far, while surveying)
  bool surveying = false;           // the survey goes on
  int pinnedCpu = -1;               // where the pin setting pinned: the quietest; -1: where it ran
  HybridCalibration hybrid;
  std::string stateBefore, stateAfter;  // platform::TuningStateText on the worker
  std::string systemBefore, systemAfter;  // platform::SystemTuningStateText, the same
  std::string failure;                  // a system call that failed: no measurement
  bool interrupted = false;
  int rounds = 0;                       // rounds of single settings done
  std::int64_t elapsedNs = 0;
};

// How long a run of these options takes, about: its waits and a little more each.
std::int64_t RunEstimateNs(const TuneOptions& options);

// The nearest-rank quantile: the value at rank ceil(fraction n) of the sorted values (at
// least the first); 0 for none.
std::int64_t NearestRank(std::vector<std::int64_t> values, double fraction);
// The longest the hybrid margin's search can take: every margin passing, or failing at its
// last sample.
std::int64_t CalibrationEstimateNs(const TuneOptions& options);

class TTune final : public TWorker {
 public:
  explicit TTune(const TuneOptions& options) : options_(options) {}
  ~TTune() override;
  TuneState Snapshot() const;

 protected:
  void Execute() override;

 private:
  std::int64_t TimedWaitNs(platform::TWaitMethod* method, std::int64_t waitNs) const;
  // Everything Execute does between the worker's settings and its end.
  void Body(std::int64_t start);
  TuneRun Measure(platform::TWaitMethod* method, int samplesPerWait);
  // A run on the grid (options_.gridRunNs of each period in turn).
  TuneRun MeasureGrid(platform::TWaitMethod* method);
  HybridCalibration Calibrate(std::int64_t deadlineNs);
  // The survey of options_.surveyCpus into state_; false if a watch could not be started
  // or a system call failed (state_.failure says which).
  bool Survey();
  std::int64_t NowNs() const;

  TuneOptions options_;
  std::int64_t frequency_ = 1;
  mutable std::mutex mutex_;
  TuneState state_;
};

// The median over runs of each run's median overshoot of requested wait w, and the same
// for the tried side; the building blocks of the verdicts.
std::vector<double> RunMediansUs(const std::vector<TuneRun>& runs, std::size_t wait);

// The worker's CPU time over the runs as a percentage of the time they waited; -1 where a
// run's CPU time is not known or nothing was waited.
double CpuPercent(const std::vector<TuneRun>& runs);

}  // namespace measure
