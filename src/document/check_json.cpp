// A check as the JSON document programs read.
#include "document/documents.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "document/evidence_json.h"
#include "document/schema.h"
#include "platform/safe_text.h"
#include "render/check_table.h"

namespace report {
namespace {

using nlohmann::ordered_json;

// With no default label, a compiler that checks enum switches can point out an enumerator added
// later; the return after the switch answers a value outside the four.
const char* BudgetFromKey(analysis::BudgetFrom from) {
  switch (from) {
    case analysis::BudgetFrom::KindDefault: return "default";
    case analysis::BudgetFrom::Own: return "use";
    case analysis::BudgetFrom::Work: return "work";
    case analysis::BudgetFrom::Budget: return "budget";
  }
  return "default";
}

// Writes one side of a trial: UseFixesJson calls it for the tried fix and again for its baseline,
// so both carry the same keys. needed_periods is a number when the verdict is CannotTellYet and
// neededPeriods is not 0, otherwise null. Times come in nanoseconds and leave in microseconds: a
// p99Ns of 1,500 gives 1.5.
ordered_json FixedJson(const analysis::FixedUse& f) {
  // nlohmann makes an object of a braced list when each element is a pair that starts with a
  // string; one element of another shape would turn the whole into an array.
  return {{"periods", f.periods},
          {"missed", f.missed},
          {"rate_lower", f.bounds.lower},
          {"rate_upper", f.bounds.upper},
          {"verdict", VerdictName(f.verdict)},
          {"needed_periods", f.verdict != analysis::Verdict::CannotTellYet || f.neededPeriods == 0
                                 ? ordered_json()
                                 : ordered_json(f.neededPeriods)},
          {"p99_us", static_cast<double>(f.p99Ns) / 1e3},
          {"max_us", static_cast<double>(f.maxNs) / 1e3}};
}

// A negative percentage becomes null, while 0 stays a number.
ordered_json Percent(double p) { return p < 0 ? ordered_json() : ordered_json(p); }

// Keeps the order of f.ranked, so that f.holding and f.helping, which CheckJson uses as indexes
// into that list, also point at the matching entries of this array.
ordered_json UseFixesJson(const analysis::UseFixes& f) {
  ordered_json ranked = ordered_json::array();
  for (const analysis::UseFix& fix : f.ranked) {
    ordered_json one = {{"name", fix.candidate.name},
                        {"what", fix.candidate.what},
                        {"needs", fix.candidate.needs.empty() ? ordered_json() : ordered_json(fix.candidate.needs)},
                        {"permanent", fix.candidate.permanent},
                        {"pairs", fix.pairs}};
    // Merges the tried figures flat beside the name, while the baseline's stay nested under their
    // own key. update overwrites equal keys, so a field added to FixedJson must not be called
    // "name", "what", "needs", "permanent" or "pairs".
    one.update(FixedJson(fix.tried));
    one["baseline"] = FixedJson(fix.baseline);
    one["fewer_misses"] = fix.fewerMisses;
    one["tail_stays"] = fix.tailStays;
    one["cpu_percent"] = Percent(fix.cpuPercent);
    one["baseline_cpu_percent"] = Percent(fix.baselineCpuPercent);
    ranked.push_back(std::move(one));
  }
  return ranked;
}

// Holds what belongs to the trials as a whole; the ranked fixes of each use are written into that
// use by CheckJson. pinned_cpu tests for a negative number, as CPU 0 is a real CPU.
ordered_json FixReportJson(const analysis::FixReport& x) {
  ordered_json survey = ordered_json::array();
  for (const measure::SurveyedCpu& c : x.survey) {
    // A CPU without samples gets 0.0 for both times and its histogram is not asked for a quantile;
    // "samples" tells such a 0.0 from a measured one.
    survey.push_back({{key::kCpu, c.cpu},
                      {"samples", c.total.Count()},
                      {"p99_9_us", c.total.Count() ? static_cast<double>(c.total.QuantileNs(0.999)) / 1e3 : 0.0},
                      {"max_us", c.total.Count() ? static_cast<double>(c.total.MaxNs()) / 1e3 : 0.0},
                      {"missed_periods", c.missedPeriods}});
  }
  ordered_json notTried = ordered_json::array();
  for (const measure::TuneCandidate& c : x.notTried) {
    notTried.push_back({{"name", c.name}, {"what", c.what}, {"why", c.notTried}});
  }
  return {{"baseline_method", x.baselineMethod},
          {key::kMode, x.hiRes ? "hires" : "default"},
          {"run_s", static_cast<double>(x.runNs) / 1e9},
          {"rounds", x.rounds},
          {"elapsed_s", static_cast<double>(x.elapsedNs) / 1e9},
          {"survey", std::move(survey)},
          {"pinned_cpu", x.pinnedCpu < 0 ? ordered_json() : ordered_json(x.pinnedCpu)},
          {"hybrid_margin_us", x.hybrid.usedUs < 0 ? ordered_json() : ordered_json(x.hybrid.usedUs)},
          {"not_tried", std::move(notTried)},
          {"interrupted", x.interrupted},
          {"failure", x.failure.empty() ? ordered_json() : ordered_json(x.failure)},
          {"state_before", x.stateBefore},
          {"state_after", x.stateAfter}};
}

}  // namespace

// Builds the uses first, then the settings, then joins them under the document's header, which
// fixes the order of the keys in the text. Fixes and per-CPU results are matched to a use by
// position, so r.fixes->uses and each list in r.cpuUses must follow the order of r.uses.
std::string CheckJson(const analysis::CheckReport& r) {
  ordered_json uses = ordered_json::array();
  for (const analysis::CheckedUse& c : r.uses) {
    // needed_periods also stays null when no period was measured at all. The units follow the key:
    // a periodNs of 10,000,000 is written as 10 in the period's milliseconds.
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
        {"periods_passed_by_looks", c.periodsPassedByLooks},
        {"loop_us_per_sample", c.loopNsPerSample / 1e3}};
    // Null says that clustering was not judged, which differs from a judged use whose "clustered"
    // is false.
    use["clustering"] = c.clusteringJudged ? ordered_json{{"worst_minute", c.clustering.worstMinute},
                                                          {"worst_missed", c.clustering.worstMisses},
                                                          {"chance", c.clustering.chance},
                                                          {"clustered", c.clustering.clustered}}
                                           : ordered_json();
    // c is pushed at the end of the loop body, so uses.size() is still its own index here: for the
    // third use it is 2 and picks fixes->uses[2]. A use beyond the fixes' list gets no fix keys.
    if (r.fixes && uses.size() < r.fixes->uses.size()) {
      const analysis::UseFixes& f = r.fixes->uses[uses.size()];
      // holding and helping are indexes into f.ranked, negative for no such fix; any other value
      // must lie within the list.
      use["fix_holding"] = f.holding < 0 ? ordered_json() : ordered_json(f.ranked[static_cast<std::size_t>(f.holding)].candidate.name);
      use["fix_helping"] = f.helping < 0 ? ordered_json() : ordered_json(f.ranked[static_cast<std::size_t>(f.helping)].candidate.name);
      use["fixes"] = UseFixesJson(f);
    }
    if (c.missesMadeOf) use["misses_made_of"] = ExplanationJson(*c.missesMadeOf);
    if (!r.cpuUses.empty()) {
      ordered_json byCpu = ordered_json::array();
      const std::size_t u = uses.size();
      // cpuUses[k] belongs to the CPU numbered r.cpus[k]; the loop ends with the shorter of the
      // two lists.
      for (std::size_t k = 0; k < r.cpuUses.size() && k < r.cpus.size(); ++k) {
        // A CPU with no result for this use is left out. The entries after it stay correct, since
        // each carries its CPU's number.
        if (u >= r.cpuUses[k].size()) continue;
        const analysis::CheckedUse& own = r.cpuUses[k][u];
        byCpu.push_back({{key::kCpu, r.cpus[k]},
                         {"periods", own.periods},
                         {"missed", own.missed},
                         {"rate_lower", own.bounds.lower},
                         {"rate_upper", own.bounds.upper},
                         {"verdict", VerdictName(own.verdict)},
                         {"needed_periods", own.verdict != analysis::Verdict::CannotTellYet || own.neededPeriods == 0 ||
                                                    own.periods == 0
                                                ? ordered_json()
                                                : ordered_json(own.neededPeriods)},
                         {"p99_us", static_cast<double>(own.p99Ns) / 1e3},
                         {"max_us", static_cast<double>(own.maxNs) / 1e3}});
      }
      use["by_cpu"] = std::move(byCpu);
    }
    // Must stay the last step of the body: a push any earlier would shift the index that the fixes
    // and the per-CPU results are found by.
    uses.push_back(std::move(use));
  }
  ordered_json settings = ordered_json::object();
  // Each setting is one string, its value or "unreadable (why)". A key that occurs twice keeps the
  // later value.
  for (const platform::Setting& s : r.settings) {
    settings[s.key] = s.unreadable.empty() ? ordered_json(platform::SafeText(s.value))
                                           : ordered_json("unreadable (" + platform::SafeText(s.unreadable) + ")");
  }
  ordered_json doc;
  doc[key::kProgram] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  doc["check"] = {{key::kMethod, r.method.empty() ? ordered_json() : ordered_json(r.method)},
                  {key::kMode, r.hiRes ? "hires" : "default"},
                  {key::kCpu, r.cpu < 0 ? ordered_json() : ordered_json(r.cpu)},
                  {"cpus", r.cpus.empty() ? ordered_json() : ordered_json(r.cpus)},
                  {"duration_s", static_cast<double>(r.durationNs) / 1e9},
                  {"turn_s", static_cast<double>(r.sliceNs) / 1e9},
                  {"interrupted", r.interrupted},
                  {"failure", r.failure.empty() ? ordered_json() : ordered_json(r.failure)},
                  {"written_at_unix_ms", r.writtenAtUnixMs}};
  doc["uses"] = std::move(uses);
  if (r.fixes) doc["fix"] = FixReportJson(*r.fixes);
  doc[key::kSettings] = std::move(settings);
  // dump throws for a string that is not valid UTF-8, so text added to the document has to be
  // UTF-8.
  return doc.dump(2) + "\n";
}

// Csv has no form of its own here and leaves the switch with Table, as would a value outside the
// enum.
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
