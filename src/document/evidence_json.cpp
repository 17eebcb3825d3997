/*
 * Turns the figures of one sample, one explanation or one thread's granted settings into JSON
 * fragments, which the document writers place where they need them. ExplanationJson reaches
 * furthest: it calls AttributionJson and EvidenceJson for each of the latest samples, HolderJson
 * for an advice that names a holder, and TracedExplanationJson when samples were traced. A figure
 * that could not be read mostly becomes null, and a few optional ones leave their key out, so that
 * 0 can stand as a measured value. The functions read their arguments and share no state, so they
 * need no order of calls.
 */
#include "document/evidence_json.h"
#include "platform/safe_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "render/advice_text.h"
#include "render/formats.h"
#include "render/sample_text.h"
#include "document/schema.h"

namespace report {
namespace {

// Rounds to three decimals, which for microseconds is the nanosecond: 12.34567 becomes 12,345.67,
// then 12,346, then 12.346.
nlohmann::ordered_json Rounded(double v) { return std::round(v * 1000) / 1000; }

// An unknown resolution is a JSON null in place of the object, so a reader must test for null
// before it looks for "finest".
nlohmann::ordered_json ResolutionJson(const platform::TimerResolution& r) {
  if (!r.known()) return nullptr;
  return {{"finest", r.finest}, {"coarsest", r.coarsest}, {"current", r.current}};
}

// Who held the CPU, as a sample's evidence and an advice's name it.
nlohmann::ordered_json HolderJson(const platform::CpuHolder& h) {
  // strnlen stops at the array's size, so a name that fills h.name without a terminating zero is
  // not read past its end. ran_ns is to be read against over_ns, the span it was counted over.
  return {{"pid", h.pid},
          {"tid", h.tid},
          {"name", platform::SafeText(std::string(h.name, strnlen(h.name, sizeof h.name)))},
          {"policy", HolderPolicyName(h.policy)},
          {"rt_priority", h.rtPriority},
          {"nice", h.nice},
          {key::kCpu, h.cpu},
          {"ran_ns", h.ranNs},
          {"over_ns", h.spanNs}};
}

}  // namespace

// Writes a "_us" key for each cause in kCauses, measured or not, so that samples can be compared
// key by key; an unmeasured part is null. The extra facts on timer slack and the run queue appear
// when their cause was measured, so their keys may be absent.
nlohmann::ordered_json AttributionJson(const Attribution& a) {
  // JSON has no NaN or infinity, so such a value becomes null; others are rounded to three
  // decimals.
  auto value = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 1000) / 1000) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j = {{key::kOvershootUs, value(a.overshootUs)}};
  for (const Cause c : kCauses) j[std::string(CauseKey(c)) + "_us"] = a.Measured(c) ? value(a.Part(c)) : nlohmann::ordered_json();
  if (a.Measured(Cause::TimerSlack)) j["timer_slack_used_in_full"] = a.slackInFull;
  // Whether the wake-up path may hold a wait behind another task that the kernel left uncounted.
  if (a.Measured(Cause::RunQueueWait)) j["uncounted_wait_possible"] = a.pathMayWait;
  // The part written above is the measured wait; this is its upper bound, taken from an array that
  // the Cause's own number indexes.
  if (a.Measured(Cause::RunQueueWait)) j["run_queue_wait_at_most_us"] = value(a.upperUs[static_cast<std::size_t>(Cause::RunQueueWait)]);
  // The first value is a placeholder: largest is read after LargestCause has returned true. When
  // it returns false, no cause is named and the key holds null.
  Cause largest = Cause::WakeUpPath;
  j["largest"] = LargestCause(a, &largest) ? nlohmann::ordered_json(CauseKey(largest)) : nlohmann::ordered_json();
  return j;
}

// Writes one explanation, keys in the order they are set here, since ordered_json keeps insertion
// order. The method is always written; RenderJson erases it again where its runs have no methods.
nlohmann::ordered_json ExplanationJson(const Explanation& x) {
  using nlohmann::ordered_json;
  ordered_json causes = ordered_json::array();
  for (const Cause c : kCauses) {
    // The cause's number is the index into measured, causeUs and largestCount alike, so a cause
    // added to kCauses needs a slot in each.
    const auto k = static_cast<std::size_t>(c);
    // Shares are fractions kept to four decimals: 0.123456 becomes 0.1235, which is 12.35 percent.
    // An unmeasured cause keeps its entry with nulls, so the list has one entry per cause.
    causes.push_back({{"cause", CauseKey(c)},
                      {"us", x.measured[k] ? ordered_json(std::round(x.causeUs[k] * 1000) / 1000) : ordered_json()},
                      {"share", x.measured[k] ? ordered_json(std::round(x.Share(c) * 10000) / 10000) : ordered_json()}});
  }
  ordered_json latest = ordered_json::array();
  for (const ExplainedSample& sample : x.latest) {
    // The sample's idle state is an index, so the explanation's list of names goes along for
    // EvidenceJson to look it up.
    latest.push_back({{key::kRun, sample.run},
                      {key::kSleepMs, sample.sleepMs},
                      {"attribution", AttributionJson(sample.attribution)},
                      {"evidence", EvidenceJson(sample.evidence, x.idleStateNames)}});
  }
  ordered_json absent = ordered_json::array();
  for (const platform::ProbeSource& source : x.absent) absent.push_back({{"source", source.name}, {"why", source.absentWhy}});
  ordered_json entry = {{key::kMode, ModeName(x.hiRes)}};
  entry[key::kMethod] = x.method;
  entry[key::kRuns] = x.runs;
  entry[key::kSamples] = x.samples;
  entry[key::kOvershootUs] = std::round(x.totalUs * 1000) / 1000;
  entry["causes"] = std::move(causes);
  entry["not_measured"] = std::move(absent);
  entry["latest"] = std::move(latest);
  // Samples by their largest part, where the measurement names one.
  ordered_json largest = ordered_json::object();
  // These are counts of samples, so a cause that was never the largest has 0 here. Samples without
  // a clear largest part are counted under "undecided".
  for (const Cause c : kCauses) largest[CauseKey(c)] = x.largestCount[static_cast<std::size_t>(c)];
  largest["undecided"] = x.undecided;
  entry["largest"] = std::move(largest);
  entry["timer_slack_used_in_full"] = {{key::kSamples, x.slackInFullSamples},
                                       {"of", x.slackSamples},
                                       {"us", std::round(x.slackInFullUs * 1000) / 1000}};
  // Samples that waited long for the CPU, and how many of them named who held it.
  // The wake-up path of waits whose CPU went idle (a virtual machine's host wakes it), and
  // of those whose CPU stayed busy.
  entry["idle_cpu"] = {{key::kSamples, x.idleCpuSamples},
                       {"wake_up_path_us", std::round(x.idleCpuPathUs * 1000) / 1000},
                       {"busy_samples", x.busyCpuSamples},
                       {"busy_wake_up_path_us", std::round(x.busyCpuPathUs * 1000) / 1000}};
  entry["holder_wanted"] = x.holderWanted;
  entry["holder_named"] = x.holderNamed;
  // Without a traced sample the key is left out, rather than written with zeros.
  if (x.traced > 0) entry["tracer"] = TracedExplanationJson(x);
  // The sentences as they always were, and beside them the records they are made from.
  nlohmann::ordered_json advice = nlohmann::ordered_json::array();
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // Each turn adds one sentence and one record, so advice[i] and advice_records[i] describe the
  // same advice; a skipped push in either list would break that pairing.
  for (const Advice& a : x.advice) {
    advice.push_back(AdviceText(a));
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const AdviceChange& c : a.changes) changes.push_back({{"what", c.what}, {"needs", c.needs}});
    nlohmann::ordered_json evidence = nlohmann::ordered_json::object();
    for (const auto& [name, value] : a.evidence) {
      // A count is written as a number, a setting as the text the system gave.
      std::int64_t count = 0;
      // Becomes a number when the whole text is one integer: "4096" gives 4096, while "10 ms"
      // stops at the space and stays text. So does a number too large for 64 bits, which
      // from_chars reports as an error. Leading zeros are lost: "007" gives 7.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      evidence[name] = !value.empty() && error == std::errc() && end == value.data() + value.size()
                           ? nlohmann::ordered_json(count)
                           : nlohmann::ordered_json(platform::SafeText(value));
    }
    // The holder and the timer's late share go into the same object as the named evidence and are
    // set after it, so an item named "holder" or "timer_late_share" would be overwritten.
    if (a.holder.tid >= 0) evidence["holder"] = HolderJson(a.holder);
    if (a.timerLateShare >= 0) evidence["timer_late_share"] = std::round(a.timerLateShare * 10000) / 10000;
    // cause is null for an advice that is tied to no cause, and share_at_least is null when the
    // lower bound is negative, its mark for none.
    records.push_back({{"kind", AdviceKey(a.kind)},
                       {"cause", a.cause ? nlohmann::ordered_json(CauseKey(*a.cause)) : nlohmann::ordered_json()},
                       {"share", std::round(a.share * 10000) / 10000},
                       {"share_at_least", a.shareAtLeast < 0 ? nlohmann::ordered_json()
                                                             : nlohmann::ordered_json(std::round(a.shareAtLeast * 10000) / 10000)},
                       {"changes", std::move(changes)},
                       {"evidence", std::move(evidence)}});
  }
  entry["advice"] = std::move(advice);
  entry["advice_records"] = std::move(records);
  return entry;
}

// For a run without hiRes, timer_period is "not requested", whatever periodGranted holds. An
// unknown nice value has its own constant, because negative nice values are real; for the timer
// slack, a negative number is the mark.
nlohmann::ordered_json GrantedJson(const platform::GrantedEnvironment& g, bool hiRes) {
  nlohmann::ordered_json granted = {{"priority_requested", "time-critical"},
                          {"priority", g.priorityGranted ? "granted" : "refused"},
                          {"nice", g.niceValue == platform::kUnknownNice ? nlohmann::ordered_json() : nlohmann::ordered_json(g.niceValue)},
                          {"scheduling_policy", SchedulingPolicyName(g.schedulingPolicy)},
                          {"timer_period", hiRes ? (g.periodGranted ? "granted" : "refused") : "not requested"},
                          {"timer_slack_ns", g.timerSlackNs < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(g.timerSlackNs)}};
  // What only Windows reports: the priority read back and the timer resolution.
  if (g.threadPriority != platform::kUnknownPriority) {
    granted["thread_priority"] = g.threadPriority;
    granted["priority_class"] = PriorityClassName(g.priorityClass);
  }
  // "held" is null both when hiRes was not asked for and when the held resolution is unknown;
  // timer_period tells the two apart.
  if (g.resolutionBefore.known()) {
    // The system's, whichever process set it: per process only where the system says so.
    granted["timer_resolution_100ns"] = {{"before", ResolutionJson(g.resolutionBefore)},
                                         {"held", hiRes ? ResolutionJson(g.resolutionHeld) : nullptr},
                                         {"system_wide", true},
                                         {"period_per_process", g.timerPeriodPerProcess}};
  }
  return granted;
}

// A count or number that the probe could not read (-1) is null.
nlohmann::ordered_json EvidenceJson(const platform::SampleEvidence& e, const std::vector<std::string>& idleNames) {
  // Suits fields that cannot be negative when read: 0 stays 0. Nice is compared with kUnknownNice
  // instead, since -5 is a real value that this would turn into null. The idle state is checked at
  // both ends of idleNames, so an index without a name is null.
  auto Nullable = [](std::int64_t value) { return value < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(value); };
  nlohmann::ordered_json j = {{key::kRunQueueWaitNs, Nullable(e.runQueueWaitNs)},
                              {"others_runnable", Nullable(e.othersRunnable)},
                              {"others_ran_ns", Nullable(e.othersRanNs)},
                              {"involuntary_switches", Nullable(e.involuntarySwitches)},
                              {"voluntary_switches", Nullable(e.voluntarySwitches)},
                              {"cpu_before", Nullable(e.cpuBefore)},
                              {"cpu_after", Nullable(e.cpuAfter)},
                              {"interrupts", Nullable(e.interrupts)},
                              {"softirqs", Nullable(e.softirqs)},
                              {"timer_interrupts", Nullable(e.timerInterrupts)},
                              {"tick_period_ns", Nullable(e.tickPeriodNs)},
                              {"tick_phase_ns", Nullable(e.tickPhaseNs)},
                              {"idle_state", e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < idleNames.size()
                                                 ? nlohmann::ordered_json(idleNames[static_cast<std::size_t>(e.idleState)])
                                                 : nlohmann::ordered_json()},
                              {"idle_exit_latency_us", Nullable(e.idleExitLatencyUs)},
                              {"timer_slack_ns", Nullable(e.timerSlackNs)},
                              {"outside_ns", Nullable(e.outsideNs)},
                              {"sched_policy", Nullable(e.schedPolicy)},
                              {"nice", e.niceValue == platform::kUnknownNice ? nlohmann::ordered_json()
                                                                              : nlohmann::ordered_json(e.niceValue)}};
  // One nonzero reading is enough to write both keys, so a 0 may stand beside a real resolution.
  // With both at 0 the keys are absent, not null.
  if (e.resolutionBefore != 0 || e.resolutionAfter != 0) {
    j["timer_resolution_100ns_before"] = e.resolutionBefore;
    j["timer_resolution_100ns_after"] = e.resolutionAfter;
  }
  if (e.cycles >= 0) j["cycles"] = e.cycles;
  // Three states: a negative value leaves the key out, 1 is true and any other value is false.
  if (e.windowVisible >= 0) j["window_visible"] = e.windowVisible == 1;
  if (e.holder.tid >= 0) {
    j["holder"] = HolderJson(e.holder);
  }
  return j;
}

// Returns null when the trace did not split the sample, so keys can be expected once the value is
// an object. A negative holderPid means no holder was named; pid 0 is still written.
nlohmann::ordered_json TracedSplitJson(const TracedSplit& split) {
  if (!split.found) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The loop casts 0 to kTracePartCount - 1 to TracePart, so the enumerators must be numbered from
  // 0 without gaps.
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    j[std::string(TracePartKey(part)) + "_us"] = Rounded(split.Part(part));
  }
  j["run_queue_us"] = Rounded(split.runQueueUs);
  j["holder"] = split.holderPid < 0 ? nlohmann::ordered_json()
                                    : nlohmann::ordered_json{{"pid", split.holderPid},
                                                             {"name", split.holder},
                                                             {"prio", split.holderPrio}};
  return j;
}

// Sums up the traced samples: "samples" is how many were traced and "split" how many of them the
// trace could divide. The parts come in the order of the enum, each with its total in microseconds
// and its share as a fraction.
nlohmann::ordered_json TracedExplanationJson(const Explanation& x) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    parts.push_back({{"part", TracePartKey(part)},
                     {"us", Rounded(x.tracedUs[static_cast<std::size_t>(k)])},
                     {"share", std::round(x.TracedShare(part) * 10000) / 10000}});
  }
  return {{key::kSamples, x.traced},
          {"split", x.tracedFound},
          {key::kOvershootUs, Rounded(x.tracedTotalUs)},
          {"parts", std::move(parts)},
          {"run_queue_us", Rounded(x.tracedRunQueueUs)},
          {"counters_named", x.countersNamed},
          {"counters_agree", x.countersAgree},
          {"lost_events", x.traceLost},
          {"failure", x.traceFailure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(x.traceFailure)}};
}

}  // namespace report
