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

TWatchExplainer::TWatchExplainer(const std::string& method, bool hiRes, std::int64_t thresholdNs)
    : thresholdNs_(thresholdNs) {
  x_.method = method;
  x_.hiRes = hiRes;
  x_.runs = 1;
  x_.measured.fill(true);
  latest_.reserve(kLatest);
  worst_.reserve(kTailKept);
}

namespace {

// Into a min-heap on the overshoot of at most limit, its root the mildest kept.
void Keep(std::vector<ExplainedSample>* heap, const ExplainedSample& s, std::size_t limit) {
  if (heap->size() < limit) {
    heap->push_back(s);
    std::push_heap(heap->begin(), heap->end(), Later);
  } else if (Later(s, heap->front())) {
    std::pop_heap(heap->begin(), heap->end(), Later);
    heap->back() = s;
    std::push_heap(heap->begin(), heap->end(), Later);
  }
}

// Too few to say what a tail is made of.
constexpr std::size_t kFewestInTail = 5;

}  // namespace

void TWatchExplainer::Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) {
  ExplainedSample s;
  s.sleepMs = static_cast<int>(std::min<std::int64_t>(requestedNs / 1'000'000, 1'000'000));
  s.evidence = evidence;
  s.attribution = Attribute(evidence, requestedNs, x_.method, static_cast<double>(overshootNs) / 1e3);
  AddSample(s, &x_);
  // The latest five, and the worst for the tail.
  Keep(&latest_, s, kLatest);
  if (thresholdNs_ < 0 || overshootNs > thresholdNs_) {
    if (thresholdNs_ >= 0) ++overThreshold_;
    Keep(&worst_, s, kTailKept);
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
  // The tail: the waits over the threshold, or the worst 1%, explained apart, where there
  // are enough of them and they are not the whole watch.
  std::vector<ExplainedSample> worst = worst_;
  std::sort(worst.begin(), worst.end(), Later);
  const auto samples = static_cast<std::size_t>(x.samples);
  const std::size_t waits = thresholdNs_ >= 0 ? static_cast<std::size_t>(overThreshold_) : (samples + 99) / 100;
  worst.resize(std::min(worst.size(), waits));
  if (worst.size() >= kFewestInTail && waits < samples) {
    Explanation t;
    t.method = x.method;
    t.hiRes = x.hiRes;
    t.runs = 1;
    t.measured.fill(true);
    for (const ExplainedSample& w : worst) AddSample(w, &t);
    t.latest.assign(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(std::min(worst.size(), kLatest)));
    t.absent = x.absent;
    t.idleStateNames = x.idleStateNames;
    t.advice = Advise(t, granted, settings);
    x.tail.push_back(std::move(t));
    x.tailThresholdUs = thresholdNs_ >= 0 ? static_cast<double>(thresholdNs_) / 1e3 : -1;
    x.tailWaits = static_cast<std::int64_t>(waits);
  }
  return x;
}

}  // namespace report
