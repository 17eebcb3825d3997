// What a tune found as people read it.
#pragma once

#include <string>

#include "analysis/tune_ranking.h"

namespace report {

// The table: the settings tried, ranked, of at most 100 columns.
std::string TuneTable(const TuneReport& report, const TuneAnalysis& analysis);

// The line that ends it, and the JSON's summary: the best setting without privilege and the
// best of all.
std::string TuneSummaryLine(const TuneAnalysis& analysis);

}  // namespace report
