// A watch as the JSON document programs and the window read.
#include "document/documents.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "document/evidence_json.h"
#include "platform/safe_text.h"
#include "render/formats.h"
#include "render/watch_table.h"
#include "document/schema.h"

namespace report {
namespace {

using measure::OvershootHistogram;

// Builds the JSON document of a watch from its report: WatchJson writes the whole-watch object and
// calls the helpers above it for the parts. OvershootJson, HistogramJson and IntervalsJson serve
// the whole watch and, through CpuJson, each CPU's own state, so both levels have the same shape.
// Times are held in nanoseconds and divided into the unit of the key. Absence is told in two ways
// that a reader must handle: some keys are written as null, others, such as a spike's cpu or
// evidence, are left out.
nlohmann::ordered_json SpikeJson(const WatchReport& r, const measure::WatchSpike& s,
                                 const std::vector<std::string>& idleNames) {
  nlohmann::ordered_json j = {{"at_s", static_cast<double>(s.atNs) / 1e9},
                              {"requested_ms", static_cast<double>(s.requestedNs) / 1e6},
                              {key::kOvershootUs, static_cast<double>(s.overshootNs) / 1e3}};
  if (s.cpu >= 0) j[key::kCpu] = s.cpu;
  if (s.probed) {
    j["evidence"] = EvidenceJson(s.evidence, idleNames);
    j["attribution"] = AttributionJson(SpikeAttribution(r, s));
  }
  return j;
}

// With no samples the figures are null, but the keys and the list of quantiles stay, so the object
// has the same shape for an empty histogram.
nlohmann::ordered_json OvershootJson(const OvershootHistogram& h) {
  using nlohmann::ordered_json;
  ordered_json overshoot = {{"min", h.Count() ? ordered_json(h.MinNs() / 1e3) : ordered_json()},
                            {"mean", h.Count() ? ordered_json(h.MeanNs() / 1e3) : ordered_json()},
                            {key::kMax, h.Count() ? ordered_json(h.MaxNs() / 1e3) : ordered_json()}};
  ordered_json quantiles = ordered_json::array();
  for (const Quantile& q : kQuantiles) {
    // Read even when the histogram is empty; the us field then hides it behind null. The width is
    // looked up 1 ns below a positive v because bins include their upper bound: 1,000,000 ns
    // closes the last 1 us bin, and 999,999 lies inside it, where the wider bins have not begun.
    const std::int64_t v = h.QuantileNs(q.fraction);
    quantiles.push_back({{key::kQuantile, q.name},
                         {"us", h.Count() ? ordered_json(v / 1e3) : ordered_json()},
                         // An early wait's bin is that of how early it was.
                         {"bin_width_us", OvershootHistogram::WidthAtNs(v > 0 ? v - 1 : -v) / 1e3}});
  }
  overshoot[key::kQuantiles] = std::move(quantiles);
  overshoot["quantile_rule"] =
      "nearest rank over the histogram: the upper bound of the bin that holds the rank, at most the exact maximum; "
      "never below the exact quantile, at most one bin width above it";
  return overshoot;
}

nlohmann::ordered_json HistogramJson(const OvershootHistogram& h) {
  using nlohmann::ordered_json;
  ordered_json bins = ordered_json::array();
  for (int bin = 0; bin < OvershootHistogram::kBins; ++bin) {
    // Empty bins are left out to keep the document short, so a reader must take a missing bin as a
    // count of 0 and place bins by from_us and to_us, not by their position in the list.
    if (h.BinCount(bin) == 0) continue;
    bins.push_back({{key::kFromUs, OvershootHistogram::LowerNs(bin) / 1e3},
                    {key::kToUs, OvershootHistogram::UpperNs(bin) / 1e3},
                    {key::kCount, h.BinCount(bin)}});
  }
  // Waits outside the bins are counted apart, in below_0 and above_top, so adding up the bins
  // alone can give less than the number of samples.
  return {{"layout", "1 us bins from 0 to 1 ms, then 32 per doubling to 16.384 s; (from, to], 0 in the first"},
          {key::kBelow0, h.Below()},
          {key::kAboveTop, h.Above()},
          {key::kBins, std::move(bins)}};
}

nlohmann::ordered_json IntervalsJson(const measure::WatchState& s) {
  nlohmann::ordered_json intervals = nlohmann::ordered_json::array();
  for (const measure::WatchInterval& i : s.intervals) {
    // The fields are integers in the state or already scaled by a double divisor here, so an
    // interval from 1,500,000,000 ns starts at 1.5 s.
    intervals.push_back({{key::kFromS, i.startNs / 1e9},
                         {key::kToS, i.endNs / 1e9},
                         {key::kSamples, i.count},
                         {key::kP99Us, i.p99Ns / 1e3},
                         {key::kMaxUs, i.maxNs / 1e3}});
  }
  return intervals;
}

// One CPU's own watch, of a watch with a thread on each CPU.
// A watch's explanation: its worst waits are the spikes, with their evidence and split.
nlohmann::ordered_json WatchExplanationJson(const Explanation& x) {
  // Starts from the explanation shared with other documents and takes out the keys that do not fit
  // a watch; erasing a key that is not there does nothing.
  nlohmann::ordered_json explanation = ExplanationJson(x);
  explanation.erase(key::kRuns);
  explanation.erase("latest");
  if (!x.tail.empty()) {
    // The tail is itself an Explanation, so the same function writes it and strips the same keys;
    // the recursion ends at one whose own tail is empty. The front entry is the one written.
    nlohmann::ordered_json tail = WatchExplanationJson(x.tail.front());
    // One of the two fields tells how the tail was chosen and the other is null: a threshold of 50
    // gives threshold_us 50 and worst_percent null, a negative one gives null and 1.
    tail["threshold_us"] = x.tailThresholdUs >= 0 ? nlohmann::ordered_json(x.tailThresholdUs) : nlohmann::ordered_json();
    tail["worst_percent"] = x.tailThresholdUs >= 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(1);
    tail["waits"] = x.tailWaits;
    explanation["tail"] = std::move(tail);
  }
  return explanation;
}

// The state comes from c, but grid and threshold come from r, since the options belong to the
// watch as a whole. The rank is the caller's, because it depends on the other CPUs.
nlohmann::ordered_json CpuJson(const WatchReport& r, const CpuWatch& c, std::size_t rank) {
  using nlohmann::ordered_json;
  const measure::WatchState& s = c.state;
  const OvershootHistogram& h = s.total;
  // The check for 0 samples keeps the division from yielding NaN or infinity. With 5,000,000 ns
  // busy over 1,000 samples, 5,000 us / 1,000 gives 5 us per sample.
  ordered_json j = {{key::kCpu, c.cpu},
                    {"rank", rank},
                    {key::kSamples, h.Count()},
                    {key::kElapsedS, static_cast<double>(s.elapsedNs) / 1e9},
                    {"loop_us_per_sample", h.Count() == 0 ? ordered_json()
                                                          : ordered_json(static_cast<double>(s.busyNs) / 1e3 /
                                                                         static_cast<double>(h.Count()))},
                    {"cpu_percent", CpuPercent(s) < 0 ? ordered_json() : ordered_json(CpuPercent(s))}};
  if (!s.failure.empty()) j["failure"] = s.failure;
  if (s.movedToCpu >= 0) j["moved_to_cpu"] = s.movedToCpu;
  if (r.options.grid) {
    j["missed_periods"] = s.missedPeriods;
    j["periods_passed_by_looks"] = s.periodsPassedByLooks;
  }
  // Without a threshold the key is left out here, while the whole watch's spikes object is written
  // regardless, with over_us null.
  if (r.options.thresholdNs >= 0) j[key::kSpikes] = s.spikeCount;
  j[key::kOvershootUs] = OvershootJson(h);
  j[key::kHistogram] = HistogramJson(h);
  j[key::kIntervals] = IntervalsJson(s);
  j["intervals_done"] = s.intervalsDone;
  if (c.explanation) j["explanation"] = WatchExplanationJson(*c.explanation);
  return j;
}

}  // namespace

std::string WatchJson(const WatchReport& r) {
  using nlohmann::ordered_json;
  const measure::WatchState& s = r.state;
  const OvershootHistogram& h = s.total;
  ordered_json doc;
  doc[key::kProgram] = "napwatch-cli";
  doc["version"] = NAPWATCH_VERSION;
  // This assigns the whole watch object, so the fields added one by one below, down to granted
  // near the end, must come after it or they would be lost.
  doc["watch"] = {{key::kMode, ModeName(r.options.hiRes)},
                  {key::kPeriodMs, r.options.sweep ? ordered_json("sweep 0 to 69")
                                                : ordered_json(static_cast<double>(r.options.periodNs) / 1e6)},
                  {key::kMethod, r.options.method == nullptr ? ordered_json() : ordered_json(r.options.method->Name())},
                  {"interval_s", static_cast<double>(r.options.intervalNs) / 1e9},
                  {key::kThresholdUs, r.options.thresholdNs < 0 ? ordered_json()
                                                             : ordered_json(static_cast<double>(r.options.thresholdNs) / 1e3)},
                  {"started_unix_ms", r.startedAtUnixMs},
                  {"written_unix_ms", r.writtenAtUnixMs},
                  {"finished", r.finished},
                  {"stopped_by", StoppedBy(r)},
                  {"failure", s.failure.empty() ? ordered_json() : ordered_json(s.failure)},
                  {key::kElapsedS, static_cast<double>(s.elapsedNs) / 1e9},
                  {key::kSamples, h.Count()},
                  {"loop_us_per_sample", h.Count() == 0 ? ordered_json()
                                                        : ordered_json(static_cast<double>(s.busyNs) / 1e3 /
                                                                       static_cast<double>(h.Count()))},
                  {"cpu_percent", CpuPercent(s) < 0 ? ordered_json() : ordered_json(CpuPercent(s))}};
  if (!s.cpuSource.empty()) doc["watch"]["cpu_source"] = s.cpuSource;
  doc["watch"]["grid"] = r.options.grid;
  // memory_locked appears when a lock was asked for, so a missing key differs from false. An empty
  // memoryNotLocked means the lock held; otherwise it carries the reason.
  if (r.memoryLockAsked) {
    doc["watch"]["memory_locked"] = r.memoryNotLocked.empty();
    if (!r.memoryNotLocked.empty()) doc["watch"]["memory_not_locked"] = r.memoryNotLocked;
  }
  // Without a failure the file's samples are the histogram's count, and exact. After a failure
  // rawSamples is given instead, and samples_exact is true just when rawCounted is set.
  if (!r.rawFile.empty()) {
    // The raw file is part of the result: a reader of the report learns whether it is whole.
    doc["watch"]["raw"] = {{"file", platform::SafeText(r.rawFile)},
                           {"failure", s.rawFailure.empty() ? ordered_json() : ordered_json(s.rawFailure)},
                           {key::kSamples, s.rawFailure.empty() ? h.Count() : s.rawSamples},
                           {"samples_exact", s.rawFailure.empty() || r.rawCounted}};
  }
  if (r.options.grid) {
    doc["watch"]["missed_periods"] = s.missedPeriods;
    doc["watch"]["periods_passed_by_looks"] = s.periodsPassedByLooks;
  }
  doc[key::kOvershootUs] = OvershootJson(h);
  doc[key::kHistogram] = HistogramJson(h);
  doc[key::kIntervals] = IntervalsJson(s);
  doc["intervals_done"] = s.intervalsDone;
  if (!r.cpus.empty()) {
    // Each CPU's own watch, in CPU order, with its place among them (1: the quietest).
    const std::vector<const CpuWatch*> ranked = QuietestFirst(r.cpus);
    ordered_json cpus = ordered_json::array();
    for (const CpuWatch& c : r.cpus) {
      // The search compares addresses, so c must be a reference into r.cpus; a copy would not be
      // found and would rank one past the last. If ranked holds the third, first and second CPU,
      // the first is at index 1 and gets rank 2.
      const std::size_t rank = static_cast<std::size_t>(std::find(ranked.begin(), ranked.end(), &c) - ranked.begin()) + 1;
      cpus.push_back(CpuJson(r, c, rank));
    }
    doc[key::kCpus] = std::move(cpus);
  }
  ordered_json first = ordered_json::array(), worst = ordered_json::array();
  for (const measure::WatchSpike& spike : s.firstSpikes) first.push_back(SpikeJson(r, spike, r.idleStateNames));
  for (const measure::WatchSpike& spike : s.worstSpikes) worst.push_back(SpikeJson(r, spike, r.idleStateNames));
  // count is the state's own counter and not the length of either list, so the two need not agree.
  doc[key::kSpikes] = {{"over_us", r.options.thresholdNs < 0 ? ordered_json() : ordered_json(r.options.thresholdNs / 1e3)},
                   {key::kCount, s.spikeCount},
                   {"worst", std::move(worst)},
                   {"first", std::move(first)}};
  if (!r.traceFile.empty()) {
    const measure::WatchTrace& t = s.worstTrace;
    ordered_json trace = {{"file", platform::SafeText(r.traceFile)}};
    // A negative atNs means no wait has a trace: the file is still named and a failure still told,
    // but the times and the event count are left out.
    if (t.atNs >= 0) {
      trace["at_s"] = t.atNs / 1e9;
      trace[key::kOvershootUs] = t.overshootNs / 1e3;
      trace["from_mono_s"] = t.fromMonoNs / 1e9;
      trace["to_mono_s"] = t.toMonoNs / 1e9;
      // Counts line ends, so two full lines give 2 and a last line without its newline is not
      // counted.
      trace["events"] = static_cast<std::uint64_t>(std::count(t.events.begin(), t.events.end(), '\n'));
    }
    if (!t.failure.empty()) trace["failure"] = platform::SafeText(t.failure);
    // Has to follow the assignment of the spikes object above, which would otherwise replace it.
    doc[key::kSpikes]["worst_trace"] = std::move(trace);
  }
  ordered_json settings = ordered_json::object();
  for (const Setting& item : r.settings) {
    settings[item.key] = item.unreadable.empty() ? ordered_json(item.value) : ordered_json{{"unreadable", item.unreadable}};
  }
  doc[key::kSettings] = std::move(settings);
  if (r.grantedRead) doc["watch"]["granted"] = GrantedJson(r.granted, r.options.hiRes);
  if (r.explanation) doc["explanation"] = WatchExplanationJson(*r.explanation);
  // As this throws on text that is not valid UTF-8, strings added to the document need to be valid
  // before they get here.
  return doc.dump(2) + "\n";
}

std::string RenderWatch(Format format, const WatchReport& report) {
  // Csv has no form of its own here and shares the table, which is returned after the switch so
  // that the function has a result for whatever value format holds.
  switch (format) {
    case Format::Json: return WatchJson(report);
    case Format::OpenMetrics: return WatchOpenMetrics(report);
    case Format::Csv:
    case Format::Table: break;
  }
  return WatchTable(report);
}

}  // namespace report
