// What a tune found, as the JSON document programs read.
#include "document/documents.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "render/formats.h"
#include "render/tune_table.h"
#include "document/schema.h"

namespace report {
namespace {

// Turns a tune's report and its analysis into one JSON text, converting nanoseconds to the unit
// that a key names. RenderTune runs AnalyseTune once and hands the result to TuneJson or to
// TuneTable, so both forms rest on the same judgement. Keys come out in the order they are first
// assigned, because ordered_json keeps insertion order. A missing figure is written as null: NaN
// through Number, and a negative or empty marker through a conditional that yields a default-made
// ordered_json.
nlohmann::ordered_json Number(double v) { return std::isnan(v) ? nlohmann::ordered_json() : nlohmann::ordered_json(v); }

}  // namespace

// a must be the analysis of this same r: the ranking, the best picks and the summary come from a,
// the options, state and settings from r, and nothing here checks that they belong together.
std::string TuneJson(const TuneReport& r, const TuneAnalysis& a) {
  using nlohmann::ordered_json;
  const measure::TuneState& s = r.state;
  ordered_json doc;
  // LoadRunsDocument accepts this program name, but a tune has no environment object, so compare
  // still refuses it, with "it has no counter frequency".
  doc[key::kProgram] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  ordered_json waits = ordered_json::array();
  // The cast comes before the division, so parts of a millisecond survive: 1,500,000 ns becomes
  // 1.5.
  for (const std::int64_t ns : r.options.waitsNs) waits.push_back(static_cast<double>(ns) / 1e6);
  doc["tune"] = {{"baseline", "the plain sleep, default timing, as the process is"},
                 {"waits_ms", waits},
                 {"samples_per_wait", r.options.samplesPerWait},
                 {"rounds", s.rounds},
                 {key::kElapsedS, static_cast<double>(s.elapsedNs) / 1e9},
                 {"error_rate", kErrorRate},
                 {"interrupted", s.interrupted},
                 {"failure", s.failure.empty() ? ordered_json() : ordered_json(s.failure)},
                 {"state_before", s.stateBefore},
                 {"state_after", s.stateAfter},
                 {"system_before", s.systemBefore},
                 {"system_after", s.systemAfter}};
  // With no steps tried this stays an empty list, whereas a survey that was not made is written as
  // null further down.
  ordered_json steps = ordered_json::array();
  for (const measure::HybridStep& step : s.hybrid.steps) {
    steps.push_back({{"margin_us", step.marginUs},
                     {key::kSamples, step.samples},
                     {"late", step.late},
                     {"p99_lateness_us", static_cast<double>(step.p99LatenessNs) / 1e3},
                     {"cpu_percent", step.cpuPercent}});
  }
  // A negative margin means there is none and becomes null; 0 is a margin like another and is
  // written as 0.
  doc["hybrid_margin"] = {{"target_p99_us", static_cast<double>(r.options.targetLatenessNs) / 1e3},
                          {"margin_us", s.hybrid.marginUs < 0 ? ordered_json() : ordered_json(s.hybrid.marginUs)},
                          {"used_margin_us", s.hybrid.usedUs < 0 ? ordered_json() : ordered_json(s.hybrid.usedUs)},
                          {"tried", steps}};
  if (s.survey.empty()) {
    doc["cpu_survey"] = nullptr;
  } else {
    ordered_json cpus = ordered_json::array();
    // The entries keep the order of s.survey, and the order text below states that order as a
    // fact, so sorting differently here would make the text false.
    for (const measure::SurveyedCpu& c : s.survey) {
      const measure::OvershootHistogram& h = c.total;
      // A CPU without samples keeps its entry, with samples 0 and null figures, so that an empty
      // histogram's quantile is not taken for a measured one.
      const bool any = h.Count() > 0;
      cpus.push_back({{key::kCpu, c.cpu},
                      {key::kSamples, h.Count()},
                      {"p50_us", any ? ordered_json(h.QuantileNs(0.5) / 1e3) : ordered_json()},
                      {"p99_9_us", any ? ordered_json(h.QuantileNs(0.999) / 1e3) : ordered_json()},
                      {key::kMaxUs, any ? ordered_json(h.MaxNs() / 1e3) : ordered_json()},
                      {"missed_periods", c.missedPeriods}});
    }
    doc["cpu_survey"] = {{key::kPeriodMs, r.options.surveyPeriodNs / 1e6},
                         {key::kElapsedS, static_cast<double>(s.surveyNs) / 1e9},
                         {"order", "the quietest first: by p99.9, then the maximum"},
                         {"pinned_cpu", s.pinnedCpu < 0 ? ordered_json() : ordered_json(s.pinnedCpu)},
                         {key::kCpus, cpus}};
  }
  ordered_json ranked = ordered_json::array();
  for (const TunedCandidate& c : a.ranked) {
    ordered_json perWait = ordered_json::array();
    for (const TunedWait& w : c.waits) {
      // Two numbers in braces make a JSON array, so a judged interval reads [low, high]; one that
      // was not judged is null.
      perWait.push_back({{"wait_ms", w.waitMs},
                         {"median_us", Number(w.triedMedianUs)},
                         {"baseline_median_us", Number(w.baselineMedianUs)},
                         {"shift_us", Number(w.shiftUs)},
                         {"interval_us", w.interval.judged ? ordered_json{w.interval.low, w.interval.high} : ordered_json()},
                         {"verdict", w.verdict},
                         {key::kP99Us, Number(w.triedP99Us)},
                         {"baseline_p99_us", Number(w.baselineP99Us)}});
    }
    ranked.push_back({{"name", c.candidate.name},
                      {"what", c.candidate.what},
                      {"verdict", c.verdict},
                      {"median_shift_us", c.scoreUs},
                      {"pairs", c.pairs},
                      {"p99_twice_baseline_waits", c.tailTwiceWaits},
                      {"p99_not_lower_waits", c.tailStaysWaits},
                      {"cpu_percent", c.cpuPercent < 0 ? ordered_json() : ordered_json(c.cpuPercent)},
                      {"baseline_cpu_percent", c.baselineCpuPercent < 0 ? ordered_json() : ordered_json(c.baselineCpuPercent)},
                      {"needs", c.candidate.needs.empty() ? ordered_json() : ordered_json(c.candidate.needs)},
                      {"permanent", c.candidate.permanent},
                      {"waits", perWait}});
  }
  doc["ranked"] = std::move(ranked);
  ordered_json notTried = ordered_json::array();
  for (const TunedCandidate& c : a.notTried) {
    notTried.push_back({{"name", c.candidate.name}, {"what", c.candidate.what}, {"why", c.candidate.notTried},
                        {"needs", c.candidate.needs.empty() ? ordered_json() : ordered_json(c.candidate.needs)}});
  }
  doc["not_tried"] = std::move(notTried);
  doc["best_without_privilege"] = a.bestWithoutPrivilege.empty() ? ordered_json() : ordered_json(a.bestWithoutPrivilege);
  doc["best_overall"] = a.bestOverall.empty() ? ordered_json() : ordered_json(a.bestOverall);
  doc["summary"] = TuneSummaryLine(a);
  ordered_json settings = ordered_json::object();
  // A setting is its text, or an object with the reason under "unreadable": the two shapes that
  // RunsReader tells apart in a runs document. If a key came twice, the later value would replace
  // the earlier one.
  for (const Setting& item : r.settings) {
    settings[item.key] = item.unreadable.empty() ? ordered_json(item.value) : ordered_json{{"unreadable", item.unreadable}};
  }
  doc[key::kSettings] = std::move(settings);
  // dump throws on a string that is not valid UTF-8, so the texts put into doc must be valid by
  // now.
  return doc.dump(2) + "\n";
}

std::string RenderTune(Format format, const TuneReport& report) {
  // Formats other than Json get the table here, Csv and OpenMetrics included.
  const TuneAnalysis analysis = AnalyseTune(report.options, report.state);
  return format == Format::Json ? TuneJson(report, analysis) : TuneTable(report, analysis);
}

}  // namespace report
