#include "measure/check_run.h"

#include <algorithm>

namespace measure {

std::int64_t TurnNs(std::int64_t durationNs, std::size_t periods, std::int64_t longestNs) {
  if (periods == 0) return 0;
  return std::max<std::int64_t>(1, std::min(longestNs, durationNs / static_cast<std::int64_t>(periods)));
}

TCheckRun::TCheckRun(const CheckOptions& options)
    : options_(options), turnNs_(measure::TurnNs(options.durationNs, options.periods.size(), options.turnNs)) {
  for (const CheckPeriod& p : options_.periods) {
    WatchState s;
    for (const std::int64_t budget : p.budgetsNs) s.budgets.push_back({budget, 0, {}});
    states_.push_back(std::move(s));
  }
}

TCheckRun::~TCheckRun() { End(); }

std::vector<WatchState> TCheckRun::Snapshot(std::int64_t* spentNs) const {
  std::lock_guard lock(mutex_);
  if (spentNs != nullptr) *spentNs = spentNs_;
  return states_;
}

TuneState TCheckRun::FixSnapshot(bool* fixing) const {
  std::lock_guard lock(mutex_);
  if (fixing != nullptr) *fixing = fixing_;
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
  if (current_ != nullptr) current_->RequestStop();
}

void TCheckRun::Fix() {
  {
    std::lock_guard lock(mutex_);
    fix_ = std::make_unique<TTune>(options_.fixOptions);
    current_ = fix_.get();
    fixing_ = true;
  }
  if (StopRequested()) fix_->RequestStop();
  try {
    fix_->Begin();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    fixing_ = false;
    fixState_.failure = e.what();
    return;
  }
  fix_->End();
  std::lock_guard lock(mutex_);
  current_ = nullptr;
  fixState_ = fix_->Snapshot();
  fixing_ = false;
}

void TCheckRun::Execute() {
  const std::size_t m = options_.periods.size();
  // Each period's share of the duration, and what of it is spent.
  const std::int64_t shareNs = m == 0 ? 0 : options_.durationNs / static_cast<std::int64_t>(m);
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
      // A probe opens on the thread it reads: each turn's thread has its own.
      std::unique_ptr<platform::TProbe> probe;
      if (options_.periods[i].sink != nullptr) {
        probe = platform::CreateProbe(platform::kWatchLookShare);
        o.probe = probe.get();
        o.sink = options_.periods[i].sink;
      }
      TWatch turn(o);
      {
        std::lock_guard lock(mutex_);
        current_ = &turn;
      }
      // A stop asked between the check of StopRequested and here reaches the turn too.
      if (StopRequested()) turn.RequestStop();
      try {
        turn.Begin();
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
        states_[i].failure = e.what();
        failed = true;
        break;
      }
      turn.End();
      const WatchState done = turn.Snapshot();
      std::lock_guard lock(mutex_);
      current_ = nullptr;
      if (probe != nullptr) probe_ = std::move(probe);
      AppendTurn(&states_[i], done);
      // The turn had its slot, whatever its last wake-up took beyond it: a grid begins no
      // wait whose deadline falls after the slot's end.
      spent[i] += o.durationNs;
      spentNs_ += done.elapsedNs;
      if (!done.failure.empty() || done.movedToCpu >= 0) failed = true;
    }
    if (!any) break;
  }
  if (!failed && !StopRequested() && options_.fix) Fix();
  if (StopRequested()) {
    std::lock_guard lock(mutex_);
    for (WatchState& s : states_) s.interrupted = true;
  }
  Finished();
}

}  // namespace measure
