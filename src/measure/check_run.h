// The watches a check makes: one on a fixed grid for each distinct period, taken in turns
// (a turn of each period, then the next round) until the time asked for is spent, so that
// every period sees the same stretch of the machine's life, not one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "measure/watch.h"
#include "measure/worker.h"

namespace measure {

struct CheckPeriod {
  std::int64_t periodNs = 0;
  std::vector<std::int64_t> budgetsNs;  // of the uses with this period
};

struct CheckOptions {
  WatchOptions watch;                 // the way to wait, the mode, the CPU; its period and limits are set per turn
  std::vector<CheckPeriod> periods;
  std::int64_t durationNs = 60'000'000'000;  // in all, shared by the periods
  std::int64_t turnNs = 60'000'000'000;      // the longest turn of one period
};

// The turn each period takes, at most turnNs, so that the periods share the duration evenly:
// a whole minute where the duration allows, for the per-minute count of misses.
std::int64_t TurnNs(std::int64_t durationNs, std::size_t periods, std::int64_t longestNs);

class TCheckRun final : public TWorker {
 public:
  explicit TCheckRun(const CheckOptions& options);
  ~TCheckRun() override;
  // Each period's watch so far (its finished turns), in the order of options.periods, and
  // the time spent in all.
  std::vector<WatchState> Snapshot(std::int64_t* spentNs = nullptr) const;
  std::int64_t TurnNs() const { return turnNs_; }

 protected:
  void Execute() override;
  void OnStopRequested() override;

 private:
  CheckOptions options_;
  std::int64_t turnNs_;
  mutable std::mutex mutex_;
  std::vector<WatchState> states_;
  std::int64_t spentNs_ = 0;
  TWatch* current_ = nullptr;  // the turn under way, under mutex_
};

}  // namespace measure
