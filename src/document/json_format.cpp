// JSON: the samples, the summary, the environment and the explanation in one document,
// the one that compare and the window's chart read back.
#include "render/formats.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "document/evidence_json.h"
#include "analysis/explain.h"
#include "platform/system_info.h"
#include "render/explanation_text.h"
#include "document/schema.h"

namespace report {
namespace {

// Rounded to the nanosecond: finer digits would be noise of the double arithmetic.
nlohmann::ordered_json StatsJson(const Stats& s, double scaleToNs) {
  // scaleToNs is the number of nanoseconds in the value's unit: 1e6 for milliseconds, 1e3 for
  // microseconds. 1.23456789 ms becomes 1,234,567.89, then 1,234,568, then 1.234568. A value that
  // is not finite is null, since JSON cannot hold it.
  auto value = [scaleToNs](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * scaleToNs) / scaleToNs) : nlohmann::ordered_json();
  };
  return {{"min", value(s.min)}, {"median", value(s.median)}, {key::kP99, value(s.p99)}, {key::kMax, value(s.max)}};
}

}  // namespace

// Writes the given runs and summary, and works out the attribution of each probed sample, the
// ranking of methods and the explanations itself from the same runs. Sections that do not apply
// are left out, so a reader must expect absent keys as well as nulls.
std::string RenderJson(const Environment& env, const std::vector<RunResult>& runs,
                       const std::vector<SummaryRow>& summary) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc[key::kProgram] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  doc[key::kEnvironment] = {
      {"kernel", env.kernel},
      {"clock_source", env.clockSource},
      {key::kCounterFrequency, env.counterFrequency},
      {"timer_period_ms", {{"min", env.timeCaps.wPeriodMin}, {key::kMax, env.timeCaps.wPeriodMax}}},
      {"timer_slack_ns", env.defaultTimerSlackNs < 0 ? ordered_json() : ordered_json(env.defaultTimerSlackNs)},
  };
  if (TimerHasPeriods()) doc[key::kEnvironment]["timer_requests_kept_when_hidden"] = env.keepsTimerRequestsWhenHidden;
  if (!env.cpuTimeSource.empty()) doc[key::kEnvironment]["cpu_source"] = env.cpuTimeSource;
  if (!env.settings.empty()) {
    // A value per item, or why it could not be read.
    ordered_json settings = ordered_json::object();
    for (const Setting& item : env.settings) {
      // A readable setting is a string and an unreadable one an object, so the value's type tells
      // them apart.
      settings[item.key] = item.unreadable.empty() ? ordered_json(item.value) : ordered_json{{"unreadable", item.unreadable}};
    }
    doc[key::kSettings] = std::move(settings);
  }
  // This one flag decides on the method keys of samples, runs, summary and explanations, so they
  // appear together or not at all. With methods in use, the list of unavailable ones is written
  // even when empty.
  const bool methods = WithMethods(runs);
  if (methods || !env.unavailableMethods.empty()) {
    ordered_json lacking = ordered_json::array();
    for (const auto& [method, why] : env.unavailableMethods) lacking.push_back({{key::kMethod, method}, {"why", why}});
    doc[key::kEnvironment]["methods_not_available"] = std::move(lacking);
  }
  ordered_json runList = ordered_json::array();
  for (const RunResult& run : runs) {
    const platform::GrantedEnvironment& g = run.granted;
    ordered_json samples = ordered_json::array();
    // The index i runs through samples, cpuNs, evidence and tracedSplit alike; each list that the
    // run's flags call for must hold SampleCount entries.
    for (int i = 0; i < SampleCount; ++i) {
      const TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      // A float stored directly would be widened to double and print its noise, 0.1f as
      // 0.10000000149011612; parsing its short text gives 0.1. The finite test comes first because
      // parse throws on text such as "nan".
      ordered_json sample = {{key::kN, i},
                         {"begin", s.BeginCount},
                         {"end", s.EndCount},
                         {key::kDur, s.DurCount},
                         {key::kSleepMs, s.SleepMs},
                         // A float's shortest exact text, read back as a number.
                         {"actual_ms", std::isfinite(s.ActualMs) ? ordered_json::parse(ExactFloat(s.ActualMs))
                                                                  : ordered_json()}};
      if (methods) {
        const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
        sample[key::kMethod] = run.method;
        sample["cpu_ns"] = cpu < 0 ? ordered_json() : ordered_json(cpu);
      }
      if (run.probed) {
        sample["evidence"] = EvidenceJson(run.evidence[static_cast<std::size_t>(i)], run.idleStateNames);
        sample["attribution"] = AttributionJson(AttributeSample(run, i, env.counterFrequency));
      }
      // An absent key means that the run was not traced, a null that the trace could not split
      // this sample.
      if (run.traced) sample["traced"] = TracedSplitJson(run.tracedSplit[static_cast<std::size_t>(i)]);
      samples.push_back(std::move(sample));
    }
    ordered_json granted = GrantedJson(g, run.hiRes);
    ordered_json entry = {{key::kRun, run.run}, {key::kMode, ModeName(run.hiRes)}};
    if (methods) entry[key::kMethod] = run.method;
    entry["granted"] = std::move(granted);
    if (run.probed) {
      // Lists each source, with "absent" null for one that worked; the explanation's
      // "not_measured" list holds just the absent ones.
      ordered_json sources = ordered_json::array();
      for (const platform::ProbeSource& source : run.probeSources) {
        sources.push_back({{"source", source.name},
                           {"absent", source.absentWhy.empty() ? ordered_json() : ordered_json(source.absentWhy)}});
      }
      entry["probe"] = {{"sources", std::move(sources)}, {"idle_states", run.idleStateNames}};
    }
    entry[key::kSamples] = std::move(samples);
    runList.push_back(std::move(entry));
  }
  doc[key::kRuns] = std::move(runList);
  ordered_json summaryList = ordered_json::array();
  for (const SummaryRow& s : summary) {
    ordered_json row = {{key::kMode, ModeName(s.hiRes)}};
    if (methods) row[key::kMethod] = s.method;
    row[key::kSleepMs] = s.sleepMs;
    row[key::kRuns] = s.count;
    // Both scales round to the nanosecond; they differ because one column is in milliseconds and
    // the other in microseconds.
    row["actual_ms"] = StatsJson(s.actualMs, 1e6);
    row[key::kOvershootUs] = StatsJson(s.overshootUs, 1e3);
    summaryList.push_back(std::move(row));
  }
  doc["summary"] = std::move(summaryList);
  if (methods) {
    ordered_json ranking = ordered_json::array();
    // The order of RankMethods is kept, so an entry's place in the list is its rank.
    for (const MethodSummary& m : RankMethods(runs, env.counterFrequency)) {
      auto value = [](double v) { return std::isfinite(v) ? ordered_json(std::round(v * 1000) / 1000) : ordered_json(); };
      ranking.push_back({{key::kMethod, m.method},
                         {key::kMode, ModeName(m.hiRes)},
                         {key::kSamples, m.samples},
                         {key::kOvershootUs, StatsJson(m.overshootUs, 1e3)},
                         {"cpu_percent", value(m.cpuPercent)}});
    }
    doc["methods"] = std::move(ranking);
  }
  if (WithProbe(runs)) {
    ordered_json explanation = ordered_json::array();
    for (const Explanation& x : Explain(runs, env.counterFrequency, env.settings)) {
      ordered_json entry = ExplanationJson(x);
      // ExplanationJson always sets the method; it is removed here so that a document without
      // methods does not mention one in this section alone.
      if (!methods) entry.erase(key::kMethod);
      explanation.push_back(std::move(entry));
    }
    doc["explanation"] = std::move(explanation);
  }
  return doc.dump(2) + "\n";
}

}  // namespace report
