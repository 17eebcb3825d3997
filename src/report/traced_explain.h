// The kernel tracer's split in the documents: a sample's parts as JSON, and the lines the
// explanation table gives for runs recorded with the tracer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/explain.h"
#include "analysis/kernel_trace.h"

namespace report {

// {"way_in_us": ..., ..., "run_queue_us": ..., "holder": {...} or null}; null where the
// trace did not split the sample.
nlohmann::ordered_json TracedSplitJson(const TracedSplit& split);

// The explanation's tracer figures: samples, split, each part's total and share, and how
// often the counters' largest part was the trace's.
nlohmann::ordered_json TracedExplanationJson(const Explanation& x);

// The same for the table, each line starting with "# "; "" for an explanation without
// traced runs.
std::string TracedExplanationText(const Explanation& x);

}  // namespace report
