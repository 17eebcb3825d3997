// One sample's evidence and split, and what the system granted the thread, as the JSON
// documents write them (a run's samples, a watch's spikes): absent fields as null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/probe.h"
#include "analysis/attribution.h"
#include "analysis/explain.h"

namespace report {

nlohmann::ordered_json EvidenceJson(const platform::SampleEvidence& evidence, const std::vector<std::string>& idleNames);

// A sample's split: "overshoot_us", a field per cause, "largest".
nlohmann::ordered_json AttributionJson(const Attribution& attribution);

// An explanation: each cause's share, the sources not measured, the latest samples with
// their evidence and split, holders looked for and named, the tracer's figures, the advice.
nlohmann::ordered_json ExplanationJson(const Explanation& explanation);

// {"way_in_us": ..., ..., "run_queue_us": ..., "holder": {...} or null}; null where the
// trace did not split the sample.
nlohmann::ordered_json TracedSplitJson(const TracedSplit& split);

// The explanation's tracer figures: samples, split, each part's total and share, and how
// often the counters' largest part was the trace's.
nlohmann::ordered_json TracedExplanationJson(const Explanation& x);

// What the system granted the measuring thread, read back from inside it.
nlohmann::ordered_json GrantedJson(const platform::GrantedEnvironment& granted, bool hiRes);

}  // namespace report
