/*
 * Turns an Explanation, whose figures are already computed, into lines of text, appended to one
 * string in reading order. Tables are first laid out without a prefix by AlignedTable, then cut at
 * their newlines and given "#   ", which takes four of the 100 columns aimed at. Sentences go
 * through Wrapped, which is handed the prefix and the width. ExplanationText calls
 * TracedExplanationText for the tracer's section and simply appends its result, empty or not. No
 * state is kept between calls.
 */
#include "render/explanation_text.h"

#include <algorithm>

#include "render/advice_text.h"
#include "render/sample_text.h"
#include "render/text_table.h"

namespace report {
namespace {

// Length in bytes of the longest line, its newline not counted; 0 for an empty text. It decides
// below whether a finished table is too wide.
std::size_t LongestLine(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's size; the step past it then ends the loop.
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  return longest;
}


// A negative counter stands for no reading and shows as "-", which keeps it apart from a true 0.
std::string Count(std::int64_t value) { return value < 0 ? "-" : std::to_string(value); }

// "; behind cc1plus pid 42 prio 120 for 3.0", or "; behind no other task".
std::string HolderLine(const TracedSplit& s) {
  // Only a negative pid means that there was no holder; a pid of 0 is printed like the others.
  if (s.holderPid < 0) return "; behind no other task";
  return "; behind " + s.holder + " pid " + std::to_string(s.holderPid) + " prio " + std::to_string(s.holderPrio) +
         " for " + FixedText(s.runQueueUs, 1);
}


}  // namespace

std::string ExplanationText(const Explanation& x, const std::string& heading, bool withLatest) {
  std::string out = "# " + heading + ", " + DurationText(x.totalUs) + " late in all\n";
  std::vector<std::vector<std::string>> causes{{"cause", "share", "us", "how"}};
  for (const Cause c : kCauses) {
    // The cause's enum value is the index into measured, causeUs and largestCount, so the three
    // arrays have to follow the order of Cause.
    const auto k = static_cast<std::size_t>(c);
    std::string how;
    switch (c) {
      case Cause::RunQueueWait: how = "measured: runnable, not running"; break;
      case Cause::TimerSlack:
        // The slack has three wordings: no sample used it in full, the figure is exact, or a mix.
        // In the mix, 40 full samples out of 69 read "all of the slack in 40 of 69 samples, at
        // most it in the rest".
        if (x.slackInFullSamples == 0) {
          how = "at most the slack the kernel allows";
        } else if (!x.Bound(c)) {
          how = "all of the slack: nothing could fire the timers sooner";
        } else {
          how = "all of the slack in " + std::to_string(x.slackInFullSamples) + " of " + std::to_string(x.slackSamples) +
                " samples, at most it in the rest";
        }
        break;
      case Cause::IdleExit: how = "at most the deepest state's exit latency"; break;
      case Cause::TickRounding: how = "at most one tick of the resolution"; break;
      case Cause::WakeUpPath: how = "the rest: interrupt, hypervisor, kernel"; break;
    }
    // An unmeasured cause keeps its row, with dashes, so that it isn't taken for a share of 0; the
    // wording chosen above is dropped.
    if (!x.measured[k]) {
      causes.push_back({CauseName(c), "-", "-", "not measured"});
      continue;
    }
    // A bound is shown as one: the kernel may have used any of it, or none.
    const std::string atMost = x.Bound(c) ? "<=" : "";
    // Share is a fraction: 0.25 shows as "25%", or as "<=25%" for a bound.
    causes.push_back({CauseName(c), atMost + FixedText(100.0 * x.Share(c), 0) + "%", atMost + FixedText(x.causeUs[k], 1), how});
  }
  std::string table = AlignedTable(causes, true);
  // Relies on each row ending with a newline, the last one too: without it find would give npos,
  // and end + 1 would wrap round to 0 and start the table again.
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at);
    out += "#   " + table.substr(at, end - at) + "\n";
    at = end + 1;
  }
  for (const platform::ProbeSource& source : x.absent) {
    out += Wrapped(source.name + " not measured: " + source.absentWhy, 100, "#   ");
  }
  // Of the wake-up path, what came in waits whose CPU went idle: on a virtual machine, the
  // host's waking of a halted virtual CPU.
  const double pathUs = x.causeUs[static_cast<std::size_t>(Cause::WakeUpPath)];
  // The test of pathUs also guards the division for the percentage: 30 us of a path of 40 us show
  // as 75%.
  if (x.idleCpuSamples > 0 && pathUs > 0) {
    out += Wrapped("of the wake-up path, " + FixedText(x.idleCpuPathUs, 1) + " us (" +
                       FixedText(100.0 * x.idleCpuPathUs / pathUs, 0) + "%) came in the " +
                       std::to_string(x.idleCpuSamples) + " waits whose CPU went idle, " +
                       FixedText(x.busyCpuPathUs, 1) + " us in the " + std::to_string(x.busyCpuSamples) +
                       " whose CPU stayed busy",
                   100, "#   ");
  }
  std::vector<std::string> counts;
  for (const Cause c : kCauses) {
    const std::int64_t n = x.largestCount[static_cast<std::size_t>(c)];
    // A cause that was the largest in no sample is left out. The comma belongs to the entry, so a
    // line break falls after it; "undecided" comes last, without one, and is there even at 0.
    if (n > 0) counts.push_back(std::string(CauseName(c)) + " " + std::to_string(n) + ",");
  }
  counts.push_back("undecided " + std::to_string(x.undecided));
  // Long counts carry the line on, indented as the table's rows are; a cause keeps its count.
  std::string line = "# the largest part, sample by sample:";
  for (const std::string& count : counts) {
    // The 1 is the space put before each entry, so a line may be exactly 100 long. A new line
    // starts with two spaces because that space makes the third.
    if (line.size() + 1 + count.size() > 100) {
      out += line + "\n";
      line = "#  ";
    }
    line += " " + count;
  }
  out += line + "\n";
  if (withLatest) {
    out += "# the latest wake-ups, in us:\n";
    const bool idle = x.measured[static_cast<std::size_t>(Cause::IdleExit)];
    const bool tick = x.measured[static_cast<std::size_t>(Cause::TickRounding)];
    // The header grows by the same conditions and in the same order as each row below; a column
    // added to one has to be added to the other at the same place.
    std::vector<std::vector<std::string>> rows{{"run", "sleep", "late", "rq wait", "slack"}};
    if (idle) rows[0].push_back("idle");
    if (tick) rows[0].push_back("tick");
    rows[0].insert(rows[0].end(), {"rest", "preempt", "blocked", "irq", "softirq"});
    if (idle) rows[0].push_back("state");
    rows[0].push_back("cpu");
    for (const ExplainedSample& s : x.latest) {
      const Attribution& a = s.attribution;
      // A column exists when the explanation as a whole measured the cause; a single sample may
      // still lack it and then shows "-".
      auto part = [&a](Cause c) {
        return a.Measured(c) ? (a.Bound(c) ? "<=" : "") + FixedText(a.Part(c), 1) : std::string("-");
      };
      std::vector<std::string> row{std::to_string(s.run), std::to_string(s.sleepMs), FixedText(a.overshootUs, 1),
                                   part(Cause::RunQueueWait), part(Cause::TimerSlack)};
      if (idle) row.push_back(part(Cause::IdleExit));
      if (tick) row.push_back(part(Cause::TickRounding));
      const platform::SampleEvidence& e = s.evidence;
      row.insert(row.end(), {part(Cause::WakeUpPath), Count(e.involuntarySwitches), Count(e.voluntarySwitches),
                             Count(e.interrupts), Count(e.softirqs)});
      if (idle) {
        // An index that is negative or past the known names shows "-" instead of reading outside
        // the list.
        row.push_back(e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < x.idleStateNames.size()
                          ? x.idleStateNames[static_cast<std::size_t>(e.idleState)]
                          : "-");
      }
      std::string cpu = e.cpuBefore < 0 ? "-" : std::to_string(e.cpuBefore);
      // A wait that began on CPU 2 and ended on CPU 5 shows "2>5"; with the first unknown it is
      // "->5". An unknown or unchanged CPU afterwards adds nothing.
      if (e.cpuAfter >= 0 && e.cpuAfter != e.cpuBefore) cpu += ">" + std::to_string(e.cpuAfter);
      row.push_back(cpu);
      rows.push_back(row);
    }
    table = AlignedTable(rows);
    // Some idle drivers name a state in words ("haltpoll idle"): where the table would pass
    // 100 columns with its "#   ", each state goes by its first word.
    if (idle && LongestLine(table) > 96) {
      for (std::vector<std::string>& row : rows) {
        // The state is second to last, just before the CPU, in the header as in the rows. A name
        // without a space, such as the header's own, is kept whole, as find then gives npos.
        std::string& state = row[row.size() - 2];
        state = state.substr(0, state.find(' '));
      }
      table = AlignedTable(rows);
    }
    // Still too wide (long figures, a CPU of two digits): the columns that count what the
    // split already sums go, the state first, each said, until the rows fit.
    std::vector<std::string> leftOut;
    // Each column is looked up by its title after the earlier ones have gone, so the index is
    // right for the rows as they now stand; a state column that was never added is skipped. The
    // width is tested before each removal, so no more go than needed.
    for (const char* name : {"state", "softirq", "irq"}) {
      if (LongestLine(table) <= 96) break;
      const auto at = std::find(rows[0].begin(), rows[0].end(), std::string(name));
      if (at == rows[0].end()) continue;
      const auto column = at - rows[0].begin();
      for (std::vector<std::string>& row : rows) row.erase(row.begin() + column);
      leftOut.push_back(name);
      table = AlignedTable(rows);
    }
    for (std::size_t at = 0; at < table.size();) {
      const std::size_t end = table.find('\n', at);
      out += "#   " + table.substr(at, end - at) + "\n";
      at = end + 1;
    }
    if (!leftOut.empty()) {
      std::string names;
      for (const std::string& n : leftOut) names += (names.empty() ? "" : ", ") + n;
      out += "#   (left out to keep within 100 columns: " + names + ")\n";
    }
  }
  if (withLatest) {
    bool holders = false;
    for (const ExplainedSample& s : x.latest) {
      if (s.evidence.holder.tid >= 0) {
        // The heading waits for the first sample that names a holder, so it doesn't stand alone
        // when none does.
        if (!holders) out += "# who held the CPU in the latest wake-ups:\n";
        holders = true;
        const std::string line =
            "run " + std::to_string(s.run) + ", sleep " + std::to_string(s.sleepMs) + ": " + HolderText(s.evidence.holder);
        // Cutting the six characters of the indent and putting four in their place leaves the
        // first line two columns to the left of those that carry it on. The tracer's lines and the
        // advice are set the same way.
        out += "#   " + Wrapped(line, 100, "#     ").substr(6);
      }
    }
  }
  if (x.holderWanted > 0) {
    out += "# the CPU's holder named in " + std::to_string(x.holderNamed) + " of " + std::to_string(x.holderWanted) +
           " samples that waited over " + std::to_string(platform::kHolderThresholdNs / 1000) + " us for it\n";
  }
  // Adds nothing for an explanation without traced runs.
  out += TracedExplanationText(x);
  out += "# what to change:\n";
  for (const Advice& advice : x.advice) {
    const std::string wrapped = Wrapped(AdviceText(advice), 100, "#     ");
    out += "#   - " + wrapped.substr(6);
  }
  return out;
}

// Works in two stages: the first line says how many samples were split, what the buffer lost and
// whether the tracer failed; the tables follow only if at least one sample was found. With 0 of 69
// found, that first line is the whole result and ends without a colon.
std::string TracedExplanationText(const Explanation& x) {
  if (x.traced == 0) return "";
  std::string out = "# the kernel's tracer split " + std::to_string(x.tracedFound) + " of " + std::to_string(x.traced) +
                    " samples (times to the microsecond)";
  if (x.traceLost > 0) out += "; its buffer lost " + std::to_string(x.traceLost) + " events";
  if (!x.traceFailure.empty()) out += "; it failed: " + x.traceFailure;
  out += x.tracedFound > 0 ? ":\n" : "\n";
  if (x.tracedFound == 0) return out;
  std::vector<std::vector<std::string>> rows{{"part", "share", "us"}};
  // The parts are walked by number, so the values of TracePart have to run from 0 without gaps, in
  // the order of tracedUs.
  for (int k = 0; k < kTracePartCount; ++k) {
    const auto part = static_cast<TracePart>(k);
    rows.push_back({TracePartName(part), FixedText(100.0 * x.TracedShare(part), 0) + "%",
                    FixedText(x.tracedUs[static_cast<std::size_t>(k)], 1)});
  }
  std::string table = AlignedTable(rows, true);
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
    // Samples the tracer couldn't split are passed over, and the heading is written with the first
    // one it could.
    if (!s.traced.found) continue;
    if (!any) out += "# the latest wake-ups as the tracer split them, in us:\n";
    any = true;
    std::string line = "run " + std::to_string(s.run) + ", sleep " + std::to_string(s.sleepMs) + ":";
    for (int k = 0; k < kTracePartCount; ++k) {
      const auto part = static_cast<TracePart>(k);
      line += std::string(k == 0 ? " " : ", ") + TracePartName(part) + " " + FixedText(s.traced.Part(part), 1);
    }
    line += HolderLine(s.traced);
    out += "#   " + Wrapped(line, 100, "#     ").substr(6);
  }
  return out;
}

}  // namespace report
