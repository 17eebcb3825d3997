/*
 * Puts the kernel tracer's split of late wake-ups into JSON and into text lines that start with
 * "#". One function covers a single sample, the other two an explanation's totals, and all walk
 * the parts by index from 0 to kTracePartCount - 1, so the parts come in the same order
 * everywhere. Absent values become null in the JSON, while the text leaves them out or says so in
 * words.
 */
#include "report/traced_explain.h"

#include <cmath>

#include "render/text_table.h"

namespace report {
namespace {

// Keeps three decimals: 12.34567 becomes 12346 / 1000, so 12.346.
nlohmann::ordered_json Rounded(double v) { return std::round(v * 1000) / 1000; }

// "; behind cc1plus pid 42 prio 120 for 3.0", or "; behind no other task".
std::string HolderLine(const TracedSplit& s) {
  // A negative pid means that no task held the CPU; TracedSplitJson tests the same field to write
  // a null holder.
  if (s.holderPid < 0) return "; behind no other task";
  return "; behind " + s.holder + " pid " + std::to_string(s.holderPid) + " prio " + std::to_string(s.holderPrio) +
         " for " + FixedText(s.runQueueUs, 1);
}

}  // namespace

nlohmann::ordered_json TracedSplitJson(const TracedSplit& split) {
  if (!split.found) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    j[std::string(TracePartKey(part)) + "_us"] = Rounded(split.Part(part));
  }
  j["run_queue_us"] = Rounded(split.runQueueUs);
  // A default-constructed JSON value is null, so the key is present even without a holder.
  j["holder"] = split.holderPid < 0 ? nlohmann::ordered_json()
                                    : nlohmann::ordered_json{{"pid", split.holderPid},
                                                             {"name", split.holder},
                                                             {"prio", split.holderPrio}};
  return j;
}

nlohmann::ordered_json TracedExplanationJson(const Explanation& x) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    // The library reads a braced list of pairs that each begin with a string as an object, so each
    // part becomes one object in the array. The share is a fraction kept to four decimals,
    // 0.123456 as 0.1235, where the text shows whole percent.
    parts.push_back({{"part", TracePartKey(part)},
                     {"us", Rounded(x.tracedUs[static_cast<std::size_t>(k)])},
                     {"share", std::round(x.TracedShare(part) * 10000) / 10000}});
  }
  return {{"samples", x.traced},
          {"split", x.tracedFound},
          {"overshoot_us", Rounded(x.tracedTotalUs)},
          {"parts", std::move(parts)},
          {"run_queue_us", Rounded(x.tracedRunQueueUs)},
          {"counters_named", x.countersNamed},
          {"counters_agree", x.countersAgree},
          {"lost_events", x.traceLost},
          {"failure", x.traceFailure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(x.traceFailure)}};
}

std::string TracedExplanationText(const Explanation& x) {
  if (x.traced == 0) return "";
  std::string out = "# the kernel's tracer split " + std::to_string(x.tracedFound) + " of " + std::to_string(x.traced) +
                    " samples (times to the microsecond)";
  if (x.traceLost > 0) out += "; its buffer lost " + std::to_string(x.traceLost) + " events";
  if (!x.traceFailure.empty()) out += "; it failed: " + x.traceFailure;
  // The colon announces the table, so it is written only if at least one sample was split;
  // otherwise the text ends after this heading, which still tells of lost events or a failure.
  out += x.tracedFound > 0 ? ":\n" : "\n";
  if (x.tracedFound == 0) return out;
  std::vector<std::vector<std::string>> rows{{"part", "share", "us"}};
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    rows.push_back({TracePartName(part), FixedText(100.0 * x.TracedShare(part), 0) + "%",
                    FixedText(x.tracedUs[static_cast<std::size_t>(k)], 1)});
  }
  std::string table = AlignedTable(rows, true);
  // Prefixes each table line with "#   ". This relies on AlignedTable ending every line with a
  // newline, the last one included: the loop steps past it to find the next line.
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at);
    out += "#   " + table.substr(at, end - at) + "\n";
    at = end + 1;
  }
  out += "# of it behind another task on the CPU: " + FixedText(x.tracedRunQueueUs, 1) + " us\n";
  out += "# the counters' largest part is the trace's in " + std::to_string(x.countersAgree) + " of the " +
         std::to_string(x.countersNamed) + " samples whose largest part they named\n";
  bool any = false;
  for (const ExplainedSample& s : x.latest) {
    if (!s.traced.found) continue;
    // Written at the first split sample only, so a list without any gets no heading.
    if (!any) out += "# the latest wake-ups as the tracer split them, in us:\n";
    any = true;
    std::string line = "run " + std::to_string(s.run) + ", sleep " + std::to_string(s.sleepMs) + ":";
    for (int k = 0; k < kTracePartCount; ++k) {
      const auto part = static_cast<TracePart>(k);
      line += std::string(k == 0 ? " " : ", ") + TracePartName(part) + " " + FixedText(s.traced.Part(part), 1);
    }
    line += HolderLine(s.traced);
    // The cut removes as many characters as the six-character indent has, and the shorter "#   "
    // takes their place, so a sample's first line starts two columns left of its continuation
    // lines.
    out += "#   " + Wrapped(line, 100, "#     ").substr(6);
  }
  return out;
}

}  // namespace report
