// A check as the JSON document programs read.
#include "document/documents.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "document/schema.h"
#include "platform/safe_text.h"
#include "render/check_table.h"

namespace report {
namespace {

using nlohmann::ordered_json;

// The words here are what programs match on, so renaming an enumerator leaves the document
// unchanged as long as its string stays. A budget marked Own reads "use", not "own".
const char* BudgetFromKey(analysis::BudgetFrom from) {
  switch (from) {
    case analysis::BudgetFrom::KindDefault: return "default";
    case analysis::BudgetFrom::Own: return "use";
    case analysis::BudgetFrom::Work: return "work";
    case analysis::BudgetFrom::Budget: return "budget";
  }
  // Reached only by a value outside the four enumerators, which then reads like KindDefault.
  return "default";
}

}  // namespace

// Builds the uses and the settings first, then moves both into the document behind the check's own
// facts. ordered_json writes members in the order they were added, so the order of the statements
// is the order in the output.
std::string CheckJson(const analysis::CheckReport& r) {
  ordered_json uses = ordered_json::array();
  for (const analysis::CheckedUse& c : r.uses) {
    // Times are held in nanoseconds and divided into the unit that ends each name: a periodNs of
    // 2,500,000 gives 2.5 ms, a budgetNs of 500,000 gives 500 us. needed_periods is a number only
    // for CannotTellYet with both neededPeriods and periods above zero; otherwise it is null, so
    // the member is present in every use.
    ordered_json use = {
        {"use", c.use.text},
        {"kind", analysis::UseKindName(c.use.kind)},
        {key::kPeriodMs, static_cast<double>(c.use.periodNs) / 1e6},
        {"budget_us", static_cast<double>(c.use.budgetNs) / 1e3},
        {"budget_from", BudgetFromKey(c.use.budgetFrom)},
        {"target_rate", c.use.targetRate},
        {"target_from", c.use.targetFrom == analysis::TargetFrom::Given ? "at_most" : "default"},
        {"confidence", c.confidence},
        {"periods", c.periods},
        {"missed", c.missed},
        {"rate_lower", c.bounds.lower},
        {"rate_upper", c.bounds.upper},
        {"verdict", VerdictName(c.verdict)},
        // Only where the watch was too short to tell: the periods a watch would need.
        {"needed_periods", c.verdict != analysis::Verdict::CannotTellYet || c.neededPeriods == 0 || c.periods == 0
                               ? ordered_json()
                               : ordered_json(c.neededPeriods)},
        {"summary", CheckedUseLine(c)},
        {"measured_s", static_cast<double>(c.measuredNs) / 1e9},
        {"p99_us", static_cast<double>(c.p99Ns) / 1e3},
        {"max_us", static_cast<double>(c.maxNs) / 1e3},
        {"periods_by_minute", c.periodsByMinute},
        {"missed_by_minute", c.missedByMinute},
        {"periods_passed_by_looks", c.periodsPassedByLooks}};
    // Null means clustering was not judged, which differs from an object whose clustered is false.
    use["clustering"] = c.clusteringJudged ? ordered_json{{"worst_minute", c.clustering.worstMinute},
                                                          {"worst_missed", c.clustering.worstMisses},
                                                          {"chance", c.clustering.chance},
                                                          {"clustered", c.clustering.clustered}}
                                           : ordered_json();
    uses.push_back(std::move(use));
  }
  ordered_json settings = ordered_json::object();
  for (const platform::Setting& s : r.settings) {
    // A reason in unreadable wins over value, and both come out as strings. A key that occurs
    // twice keeps its first place but takes the later value.
    settings[s.key] = s.unreadable.empty() ? ordered_json(platform::SafeText(s.value))
                                           : ordered_json("unreadable (" + platform::SafeText(s.unreadable) + ")");
  }
  ordered_json doc;
  doc[key::kProgram] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  // An empty method or failure and a negative cpu become null. CPU 0 is a real number here, hence
  // the test for below zero.
  doc["check"] = {{key::kMethod, r.method.empty() ? ordered_json() : ordered_json(r.method)},
                  {key::kMode, r.hiRes ? "hires" : "default"},
                  {key::kCpu, r.cpu < 0 ? ordered_json() : ordered_json(r.cpu)},
                  {"duration_s", static_cast<double>(r.durationNs) / 1e9},
                  {"turn_s", static_cast<double>(r.sliceNs) / 1e9},
                  {"interrupted", r.interrupted},
                  {"failure", r.failure.empty() ? ordered_json() : ordered_json(r.failure)},
                  {"written_at_unix_ms", r.writtenAtUnixMs}};
  doc["uses"] = std::move(uses);
  doc[key::kSettings] = std::move(settings);
  return doc.dump(2) + "\n";
}

// Csv has no form of its own for a check and gets the table, as does a value outside the
// enumerators.
std::string RenderCheck(Format format, const analysis::CheckReport& report) {
  switch (format) {
    case Format::Json: return CheckJson(report);
    case Format::OpenMetrics: return CheckOpenMetrics(report);
    case Format::Csv:
    case Format::Table: break;
  }
  return CheckTable(report);
}

}  // namespace report
