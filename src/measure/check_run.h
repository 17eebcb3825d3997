// The watches a check makes: one on a fixed grid for each distinct period, taken in turns
// (a turn of each period, then the next round) until the time asked for is spent, so that
// every period sees the same stretch of the machine's life, not one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "measure/tune.h"
#include "measure/watch.h"
#include "measure/worker.h"
#include "platform/probe.h"

namespace measure {

struct CheckPeriod {
  std::int64_t periodNs = 0;
  std::vector<std::int64_t> budgetsNs;  // of the uses with this period
  // Told of every probed sample of this period's turns (each turn its own probe, opened on
  // its thread); nullptr: the turns are not probed.
  TSampleSink* sink = nullptr;
};

struct CheckOptions {
  WatchOptions watch;                 // the way to wait, the mode, the CPU; its period and limits are set per turn
  // Each turn a watch on each of these CPUs at once, a thread kept on each; empty: the one
  // watch, on watch.cpu.
  std::vector<int> cpus;
  std::vector<CheckPeriod> periods;
  std::int64_t durationNs = 60'000'000'000;  // in all, shared by the periods
  std::int64_t turnNs = 60'000'000'000;      // the longest turn of one period
  // Once the turns are done (not stopped, nothing failed): what would make the uses hold,
  // tune's pairs on the periods' grid (TuneOptions::gridRunNs); false: no such step.
  bool fix = false;
  TuneOptions fixOptions;
};

// The turn each period takes, at most turnNs, so that the periods share the duration evenly:
// a whole minute where the duration allows, for the per-minute count of misses.
std::int64_t TurnNs(std::int64_t durationNs, std::size_t periods, std::int64_t longestNs);

class TCheckRun final : public TWorker {
 public:
  explicit TCheckRun(const CheckOptions& options);
  ~TCheckRun() override;
  // Each period's watch so far (its finished turns), in the order of options.periods, and
  // the time spent in all; with several CPUs, their watches as one (MergedWatch).
  std::vector<WatchState> Snapshot(std::int64_t* spentNs = nullptr) const;
  // Each CPU's own, in the order of options.cpus, each in the order of the periods.
  std::vector<std::vector<WatchState>> CpuSnapshots() const;
  std::int64_t TurnNs() const { return turnNs_; }
  // The fixes' tune so far; fixing: it goes on now.
  TuneState FixSnapshot(bool* fixing = nullptr) const;
  // The sources the turns' probes could read, and the idle states' names: the last turn's.
  std::vector<platform::ProbeSource> ProbeSources() const;
  std::vector<std::string> IdleStateNames() const;

 protected:
  void Execute() override;
  void OnStopRequested() override;

 private:
  // The fixes' tune, on a thread of its own, waited for.
  void Fix();
  CheckOptions options_;
  std::int64_t turnNs_;
  mutable std::mutex mutex_;
  std::vector<std::vector<WatchState>> states_;  // per CPU (one without cpus), per period
  std::int64_t spentNs_ = 0;
  std::vector<TWorker*> current_;  // the turn's watches or the tune under way, under mutex_
  std::unique_ptr<platform::TProbe> probe_;  // the last turn's, once it has ended, under mutex_
  std::unique_ptr<TTune> fix_;               // under mutex_
  bool fixing_ = false;
  TuneState fixState_;                       // once the tune has ended
};

}  // namespace measure
