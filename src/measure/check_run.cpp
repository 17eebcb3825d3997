/*
 * Splits a duration evenly among the periods and spends it in rounds, each round giving every
 * unfinished period one turn. Execute runs on the worker's thread: for each turn it begins one
 * watch per CPU, waits for them all, then folds their results into states_, indexed by CPU and
 * then by period. The snapshot methods may be called meanwhile; mutex_ guards what they share with
 * Execute, and it is not held while a turn or the tune runs. A stop reaches the running workers
 * through current_.
 */
#include "measure/check_run.h"

#include <algorithm>

namespace measure {

// Sixty seconds over four periods with a longest turn of 10 s gives 10 s; with a longest of 60 s
// it gives 15 s. The floor of 1 ns keeps Execute's loop advancing even if longestNs is zero.
std::int64_t TurnNs(std::int64_t durationNs, std::size_t periods, std::int64_t longestNs) {
  if (periods == 0) return 0;
  return std::max<std::int64_t>(1, std::min(longestNs, durationNs / static_cast<std::int64_t>(periods)));
}

TCheckRun::TCheckRun(const CheckOptions& options)
    : options_(options), turnNs_(measure::TurnNs(options.durationNs, options.periods.size(), options.turnNs)) {
  // Without a CPU list there is still one row, and Execute takes its number of watches per turn
  // from this size.
  states_.resize(std::max<std::size_t>(options_.cpus.size(), 1));
  for (std::vector<WatchState>& cpu : states_) {
    for (const CheckPeriod& p : options_.periods) {
      WatchState s;
      for (const std::int64_t budget : p.budgetsNs) s.budgets.push_back({budget, 0, {}});
      cpu.push_back(std::move(s));
    }
  }
}

// Called here because the members that Execute uses would already be gone by the time the base's
// destructor runs.
TCheckRun::~TCheckRun() { End(); }

std::vector<WatchState> TCheckRun::Snapshot(std::int64_t* spentNs) const {
  std::lock_guard lock(mutex_);
  if (spentNs != nullptr) *spentNs = spentNs_;
  if (states_.size() == 1) return states_.front();
  std::vector<WatchState> merged;
  for (std::size_t p = 0; p < options_.periods.size(); ++p) {
    std::vector<WatchState> each;
    // Turns the table round: row p of every CPU is gathered to be merged into one.
    for (const std::vector<WatchState>& cpu : states_) each.push_back(cpu[p]);
    merged.push_back(MergedWatch(each));
  }
  return merged;
}

std::vector<std::vector<WatchState>> TCheckRun::CpuSnapshots() const {
  std::lock_guard lock(mutex_);
  return states_;
}

TuneState TCheckRun::FixSnapshot(bool* fixing) const {
  std::lock_guard lock(mutex_);
  if (fixing != nullptr) *fixing = fixing_;
  // While the tune runs its live state is read; afterwards the stored copy, which also holds the
  // message if it could not begin.
  return fixing_ && fix_ != nullptr ? fix_->Snapshot() : fixState_;
}

std::vector<platform::ProbeSource> TCheckRun::ProbeSources() const {
  std::lock_guard lock(mutex_);
  return probe_ != nullptr ? probe_->Sources() : std::vector<platform::ProbeSource>{};
}

std::vector<std::string> TCheckRun::IdleStateNames() const {
  std::lock_guard lock(mutex_);
  return probe_ != nullptr ? probe_->IdleStateNames() : std::vector<std::string>{};
}

void TCheckRun::OnStopRequested() {
  std::lock_guard lock(mutex_);
  // The pointers are valid under the lock, since Execute clears current_ before the turn's watches
  // are destroyed.
  for (TWorker* worker : current_) worker->RequestStop();
}

void TCheckRun::Fix() {
  {
    std::lock_guard lock(mutex_);
    fix_ = std::make_unique<TTune>(options_.fixOptions);
    current_ = {fix_.get()};
    fixing_ = true;
  }
  // A stop that came before current_ was set found no tune to pass it to, so it is asked again
  // here.
  if (StopRequested()) fix_->RequestStop();
  try {
    fix_->Begin();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    current_.clear();
    fixing_ = false;
    fixState_.failure = e.what();
    return;
  }
  fix_->End();
  std::lock_guard lock(mutex_);
  current_.clear();
  fixState_ = fix_->Snapshot();
  fixing_ = false;
}

void TCheckRun::Execute() {
  const std::size_t m = options_.periods.size();
  // Each period's share of the duration, and what of it is spent.
  const std::int64_t shareNs = m == 0 ? 0 : options_.durationNs / static_cast<std::int64_t>(m);
  // With 60 s, two periods and turns of 20 s, each share is 30 s: both get 20 s, then both get 10
  // s.
  std::vector<std::int64_t> spent(m, 0);
  bool failed = false;
  while (!failed && !StopRequested()) {
    bool any = false;
    for (std::size_t i = 0; i < m && !failed && !StopRequested(); ++i) {
      const std::int64_t left = shareNs - spent[i];
      if (left <= 0) continue;
      any = true;
      WatchOptions o = options_.watch;
      o.periodNs = options_.periods[i].periodNs;
      o.budgetsNs = options_.periods[i].budgetsNs;
      o.grid = true;
      o.sweep = false;
      o.durationNs = std::min(turnNs_, left);
      o.maxSamples = -1;
      // The turn's watches, one on each CPU at once; a probe opens on the thread it reads,
      // so each has its own.
      const std::size_t n = states_.size();
      std::vector<std::unique_ptr<platform::TProbe>> probes(n);
      std::vector<std::unique_ptr<TWatch>> turn;
      for (std::size_t k = 0; k < n; ++k) {
        WatchOptions own = o;
        if (!options_.cpus.empty()) own.cpu = options_.cpus[k];
        if (options_.periods[i].sink != nullptr) {
          probes[k] = platform::CreateProbe(platform::kWatchLookShare);
          own.probe = probes[k].get();
          own.sink = options_.periods[i].sink;
        }
        turn.push_back(std::make_unique<TWatch>(own));
      }
      {
        std::lock_guard lock(mutex_);
        for (const std::unique_ptr<TWatch>& watch : turn) current_.push_back(watch.get());
      }
      // A stop asked between the check of StopRequested and here reaches the turn too.
      if (StopRequested()) {
        for (const std::unique_ptr<TWatch>& watch : turn) watch->RequestStop();
      }
      std::string notStarted;
      for (const std::unique_ptr<TWatch>& watch : turn) {
        try {
          watch->Begin();
        } catch (const std::exception& e) {
          notStarted = e.what();
          break;
        }
      }
      // A watch that could not start ends the check; those that did are stopped and kept.
      if (!notStarted.empty()) {
        for (const std::unique_ptr<TWatch>& watch : turn) watch->RequestStop();
      }
      for (const std::unique_ptr<TWatch>& watch : turn) watch->End();
      std::lock_guard lock(mutex_);
      current_.clear();
      std::int64_t longestNs = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const WatchState done = turn[k]->Snapshot();
        // With several CPUs each move replaces the one before, so the last CPU's probe remains.
        if (probes[k] != nullptr) probe_ = std::move(probes[k]);
        AppendTurn(&states_[k][i], done);
        // The watches ran side by side, so the turn counts as its longest, not their sum.
        longestNs = std::max(longestNs, done.elapsedNs);
        if (!done.failure.empty() || done.movedToCpu >= 0) failed = true;
      }
      if (!notStarted.empty()) {
        // Recorded in the first CPU's row whichever watch failed, and after AppendTurn has merged
        // the turn.
        states_.front()[i].failure = notStarted;
        failed = true;
      }
      // The turn had its slot, whatever its last wake-up took beyond it: a grid begins no
      // wait whose deadline falls after the slot's end.
      spent[i] += o.durationNs;
      spentNs_ += longestNs;
    }
    // No period had time left in this round, or there are no periods.
    if (!any) break;
  }
  if (!failed && !StopRequested() && options_.fix) Fix();
  if (StopRequested()) {
    std::lock_guard lock(mutex_);
    for (std::vector<WatchState>& cpu : states_) {
      // Marks every period, even those whose share was fully spent.
      for (WatchState& s : cpu) s.interrupted = true;
    }
  }
  Finished();
}

}  // namespace measure
