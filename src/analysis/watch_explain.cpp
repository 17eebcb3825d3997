/*
 * Adds each probed sample of a watch to running sums and keeps the five with the largest overshoot
 * beside them. Probed does this sample by sample, and Result then finishes a copy with what needs
 * the whole watch, leaving the sums and the heap as they were. Nothing here takes a lock, so
 * threads that share an explainer must bring their own.
 */
#include "analysis/watch_explain.h"

#include <algorithm>
#include <cmath>

namespace report {
namespace {

constexpr std::size_t kLatest = 5;

// Used as the heap's order, greater-than puts the smallest overshoot at the front; used in
// std::sort, it runs from the latest down.
bool Later(const ExplainedSample& a, const ExplainedSample& b) {
  return a.attribution.overshootUs > b.attribution.overshootUs;
}

}  // namespace

TWatchExplainer::TWatchExplainer(const std::string& method, bool hiRes) {
  x_.method = method;
  x_.hiRes = hiRes;
  x_.runs = 1;
  x_.measured.fill(true);
  latest_.reserve(kLatest);
}

void TWatchExplainer::Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) {
  ExplainedSample s;
  // Rounded down to whole milliseconds and capped before the cast, so that it fits an int: 2.5 ms
  // becomes 2.
  s.sleepMs = static_cast<int>(std::min<std::int64_t>(requestedNs / 1'000'000, 1'000'000));
  s.evidence = evidence;
  s.attribution = Attribute(evidence, requestedNs, x_.method, static_cast<double>(overshootNs) / 1e3);
  AddSample(s, &x_);
  // The latest five: a min-heap on the overshoot, its root the mildest of them.
  if (latest_.size() < kLatest) {
    latest_.push_back(s);
    std::push_heap(latest_.begin(), latest_.end(), Later);
  } else if (Later(s, latest_.front())) {
    // pop_heap moves the mildest to the back, where the new sample overwrites it. A sample that
    // merely ties with the mildest is dropped.
    std::pop_heap(latest_.begin(), latest_.end(), Later);
    latest_.back() = s;
    std::push_heap(latest_.begin(), latest_.end(), Later);
  }
}

Explanation TWatchExplainer::Result(const platform::GrantedEnvironment& granted, const std::vector<Setting>& settings,
                                    const std::vector<platform::ProbeSource>& sources,
                                    const std::vector<std::string>& idleStateNames) const {
  Explanation x = x_;
  x.latest = latest_;
  std::sort(x.latest.begin(), x.latest.end(), Later);
  for (const platform::ProbeSource& source : sources) {
    if (!source.absentWhy.empty()) x.absent.push_back(source);
  }
  x.idleStateNames = idleStateNames;
  x.advice = Advise(x, granted, settings);
  return x;
}

}  // namespace report
