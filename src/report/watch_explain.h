// Why a watch's samples were late: every probed sample's split summed as the watch goes,
// as a run's explanation is, with its advice once the watch has ended.
#pragma once

#include <string>
#include <vector>

#include "measure/watch.h"
#include "report/explain.h"
#include "report/system_info.h"

namespace report {

class TWatchExplainer final : public measure::TSampleSink {
 public:
  // method: the watch's way to wait ("" for its plain sleep).
  TWatchExplainer(const std::string& method, bool hiRes);
  // On the watch's thread; no allocation once five samples are kept.
  void Probed(const platform::SampleEvidence& evidence, std::int64_t requestedNs, std::int64_t overshootNs) override;
  // Once the watch has ended: the sums, the five latest samples, the sources the probe
  // could not read, and the advice.
  Explanation Result(const platform::GrantedEnvironment& granted, const std::vector<Setting>& settings,
                     const std::vector<platform::ProbeSource>& sources,
                     const std::vector<std::string>& idleStateNames) const;

 private:
  Explanation x_;
  std::vector<ExplainedSample> latest_;  // at most five
};

}  // namespace report
