// Every output of every command, by format: the JSON and CSV documents are written here,
// the table and OpenMetrics in render/, and these pick among them.
#pragma once

#include <string>
#include <vector>

#include "analysis/check.h"
#include "analysis/compare.h"
#include "analysis/statistics.h"
#include "analysis/tune_ranking.h"
#include "analysis/watch_summary.h"
#include "render/formats.h"

namespace report {

// A run's results in the format asked for.
std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary);
std::string RenderJson(const Environment& env, const std::vector<RunResult>& runs,
                       const std::vector<SummaryRow>& summary);
std::string RenderCsv(const Environment& env, const std::vector<RunResult>& runs, const std::vector<SummaryRow>& summary);

// A watch: the table, JSON or OpenMetrics (CSV gives the table).
std::string RenderWatch(Format format, const WatchReport& report);
std::string WatchJson(const WatchReport& report);

// A tune: the table or JSON.
std::string RenderTune(Format format, const TuneReport& report);
std::string TuneJson(const TuneReport& report, const TuneAnalysis& analysis);

// A comparison: the table, CSV or JSON.
std::string RenderComparison(Format format, const Comparison& comparison);
std::string CompareJson(const Comparison& comparison);
std::string CompareCsv(const Comparison& comparison);

// A check: the table, JSON or OpenMetrics (CSV gives the table).
std::string RenderCheck(Format format, const analysis::CheckReport& report);
std::string CheckJson(const analysis::CheckReport& report);

}  // namespace report
