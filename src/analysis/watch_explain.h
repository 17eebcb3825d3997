// Why a watch's samples were late: every probed sample's split summed as the watch goes,
// as a run's explanation is, with its advice once the watch has ended.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "measure/watch.h"
#include "analysis/explain.h"
#include "platform/system_info.h"

namespace report {

// The worst waits an explainer keeps for its tail: a 1 kHz watch's worst 1% of 200 s.
inline constexpr std::size_t kTailKept = 2000;

class TWatchExplainer final : public measure::TSampleSink {
 public:
  // method: the watch's way to wait ("" for its plain sleep); thresholdNs: the watch's
  // spikes, whose tail is explained apart (-1: the worst 1% are).
  TWatchExplainer(const std::string& method, bool hiRes, std::int64_t thresholdNs = -1);
  // On the watch's thread; no allocation (the kept samples' room is taken at the start).
  void Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) override;
  // Once the watch has ended: the sums, the five latest samples, the sources the probe
  // could not read, and the advice.
  Explanation Result(const platform::GrantedEnvironment& granted, const std::vector<Setting>& settings,
                     const std::vector<platform::ProbeSource>& sources,
                     const std::vector<std::string>& idleStateNames) const;

 private:
  Explanation x_;
  std::vector<ExplainedSample> latest_;  // at most five
  std::int64_t thresholdNs_;
  std::vector<ExplainedSample> worst_;   // a min-heap of at most kTailKept, over the threshold if one is given
  std::int64_t overThreshold_ = 0;       // waits over the threshold, kept or not
};

// With a thread on each CPU: each sample goes to its CPU's explainer and, under a lock that
// the CPUs' sinks share, to the whole watch's.
class TCpuSampleSink final : public measure::TSampleSink {
 public:
  TCpuSampleSink(TWatchExplainer* own, TWatchExplainer* whole, std::mutex* wholeLock)
      : own_(own), whole_(whole), wholeLock_(wholeLock) {}
  void Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) override {
    own_->Probed(evidence, requestedNs, overshootNs);
    std::lock_guard lock(*wholeLock_);
    whole_->Probed(evidence, requestedNs, overshootNs);
  }

 private:
  TWatchExplainer* own_;
  TWatchExplainer* whole_;
  std::mutex* wholeLock_;
};

// A check's misses: each probed sample goes to the explainer of every use whose budget it
// missed, so that each explains its own misses alone; the watches of several CPUs share
// it, under its lock.
class TMissSink final : public measure::TSampleSink {
 public:
  struct Budget {
    TWatchExplainer* explainer;
    std::int64_t budgetNs;
  };
  explicit TMissSink(std::vector<Budget> budgets) : budgets_(std::move(budgets)) {}
  void Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) override {
    std::lock_guard lock(mutex_);
    for (const Budget& b : budgets_) {
      if (overshootNs > b.budgetNs) b.explainer->Probed(evidence, requestedNs, overshootNs);
    }
  }

 private:
  std::vector<Budget> budgets_;
  std::mutex mutex_;
};

}  // namespace report
