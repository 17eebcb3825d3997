// An explanation as the tables end with it: each cause's share, the sources not measured,
// the largest part sample by sample, the latest wake-ups and who held the CPU in them (for
// runs), the tracer's split where there is one, and what to change.
#pragma once

#include <string>

#include "analysis/explain.h"

namespace report {

// heading: "why late: default timing, 1 run, 69 samples of 1 to 69 ms"; every line starts
// with "#". withLatest: the latest wake-ups, by run and sleep, with their holders.
std::string ExplanationText(const Explanation& x, const std::string& heading, bool withLatest);

// The kernel tracer's split for the table, each line starting with "# "; "" for an
// explanation without traced runs.
std::string TracedExplanationText(const Explanation& x);

}  // namespace report
