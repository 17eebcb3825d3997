// The table: the environment in "#" lines, each run's samples as the window shows them,
// the summary, the ways to wait ranked, and why the samples were late.
#include "render/formats.h"

#include <algorithm>

#include "measure/result_texts.h"
#include "analysis/explain.h"
#include "render/explanation_text.h"
#include "platform/system_info.h"
#include "render/text_table.h"

namespace report {
namespace {

// The settings in one paragraph: "clock_source tsc; preemption dynamic; ...".
std::string SettingsText(const std::vector<Setting>& settings) {
  // Joins the items in the order given. RenderTable calls this only with a list that isn't empty,
  // then wraps the single long string itself, so no line breaks belong here.
  std::string text;
  for (const Setting& item : settings) {
    if (!text.empty()) text += "; ";
    // A setting with a reason in unreadable shows that reason in place of its value, so a failed
    // read can't pass for an empty value.
    text += item.key + " " + (item.unreadable.empty() ? item.value : "unreadable (" + item.unreadable + ")");
  }
  return text;
}


// Explain does the grouping, and each group it returns becomes a heading and a text, set off by a
// blank line. RenderTable calls this last, and only when WithProbe holds for the runs. If Explain
// returns nothing the result is "" and the document ends with the section before it.
std::string ExplanationTable(const Environment& env, const std::vector<RunResult>& runs) {
  std::string out;
  for (const Explanation& x : Explain(runs, env.counterFrequency, env.settings)) {
    // An empty method drops the "waiting with" part. Three runs that each add 69 samples end the
    // heading in "3 runs, 207 samples of 1 to 69 ms".
    const std::string heading = "why late: " + std::string(ModeName(x.hiRes)) + " timing" +
                                (x.method.empty() ? std::string() : ", waiting with " + x.method) + ", " +
                                std::to_string(x.runs) + (x.runs == 1 ? " run, " : " runs, ") +
                                std::to_string(x.samples) + " samples of 1 to 69 ms";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
    out += '\n';
    out += ExplanationText(x, heading, true);
  }
  return out;
}

std::string RunGrantedText(const RunResult& run) { return GrantedText(run.granted, run.hiRes); }

// The lines come back without the "# " that RenderTable puts before each, so an entry must stay a
// single line: a break inside one would leave its second half unmarked. The runs come last, in the
// order given.
std::vector<std::string> EnvironmentLines(const Environment& env, const std::vector<RunResult>& runs) {
  std::vector<std::string> lines{
      std::string("napwatch-cli ") + NAPWATCH_VERSION,
      "kernel: " + env.kernel,
      "clock source: " + env.clockSource,
      "counter frequency: " + std::to_string(env.counterFrequency) + " ticks per second",
  };
  // Only a tick-based system timer has a period range worth reading.
  if (TimerHasPeriods()) {
    lines.push_back("timer period: " + std::to_string(env.timeCaps.wPeriodMin) + " to " +
                    std::to_string(env.timeCaps.wPeriodMax) + " ms");
  }
  // A negative slack means there is none to report and drops the line; 0 is a real value and is
  // printed.
  if (env.defaultTimerSlackNs >= 0) {
    lines.push_back("timer slack of this program: " + std::to_string(env.defaultTimerSlackNs) + " ns");
  }
  if (TimerHasPeriods()) {
    lines.push_back(std::string("timer requests honoured while hidden: ") +
                    (env.keepsTimerRequestsWhenHidden ? "yes" : "not set (the system has no such setting)"));
  }
  for (const auto& [method, why] : env.unavailableMethods) {
    lines.push_back("method " + method + ": not available on this system (" + why + "), skipped");
  }
  for (const RunResult& run : runs) {
    // The blank belongs to the method's text, so a run without a method has no double blank before
    // its colon.
    const std::string how = run.method.empty() ? std::string() : " " + run.method;
    lines.push_back("run " + std::to_string(run.run) + " " + ModeName(run.hiRes) + how + ": " + RunGrantedText(run));
  }
  return lines;
}

}  // namespace

// Builds the document from top to bottom: environment, settings, each run's samples, summary,
// ranking, explanations. The prose lines start with "# " and the aligned rows don't, which keeps
// the two apart for whoever reads or filters the text. The sections after the runs are each left
// out when they have nothing to show.
std::string RenderTable(const Environment& env, const std::vector<RunResult>& runs,
                        const std::vector<SummaryRow>& summary) {
  std::string out;
  for (const std::string& line : EnvironmentLines(env, runs)) out += "# " + line + "\n";
  if (!env.settings.empty()) out += Wrapped("settings: " + SettingsText(env.settings), 100, "# ");
  for (const RunResult& run : runs) {
    out += "\n# run " + std::to_string(run.run) + ", " + ModeName(run.hiRes) + " timing" +
           (run.method.empty() ? std::string() : ", waiting with " + run.method) + "\n";
    std::vector<std::vector<std::string>> rows;
    // The heading is an ordinary first row, so AlignedTable counts its texts in the column widths
    // too.
    rows.emplace_back();
    for (int col = 0; col < ResultColumnCount; ++col) rows.back().push_back(HeaderText(col));
    for (int i = 0; i < SampleCount; ++i) {
      const auto texts = SampleRowTexts(i, run.samples[static_cast<std::size_t>(i)]);
      rows.emplace_back(texts.begin(), texts.end());
    }
    out += AlignedTable(rows);
  }
  // One flag decides both the summary's method column and whether the ranking is printed at all.
  const bool methods = WithMethods(runs);
  if (!summary.empty()) {
    out += "\n# summary per requested sleep: measured ms and overshoot (measured - requested) in us\n";
    std::vector<std::vector<std::string>> rows{{"mode", "Sleep ms", "runs", "min ms", "median ms", "p99 ms", "max ms",
                                                "min us", "median us", "p99 us", "max us"}};
    // Heading and data rows each get the extra cell at the front under the same flag; changing
    // only one of the two would shift every column against its heading.
    if (methods) rows.front().insert(rows.front().begin(), "method");
    for (const SummaryRow& s : summary) {
      // The cells must follow the heading's order. Milliseconds have three decimals and
      // microseconds one, so an overshoot of 12.3 us on a 5 ms sleep reads 5.012 beside 12.3.
      rows.push_back({ModeName(s.hiRes), std::to_string(s.sleepMs), std::to_string(s.count),
                      FloatText(s.actualMs.min, 3), FloatText(s.actualMs.median, 3), FloatText(s.actualMs.p99, 3),
                      FloatText(s.actualMs.max, 3), FloatText(s.overshootUs.min, 1),
                      FloatText(s.overshootUs.median, 1), FloatText(s.overshootUs.p99, 1),
                      FloatText(s.overshootUs.max, 1)});
      if (methods) rows.back().insert(rows.back().begin(), s.method);
    }
    out += AlignedTable(rows);
  }
  if (methods) {
    out += "\n# ways to wait, best first: overshoot in us over sleeps 1 to 69, and the CPU time the\n"
           "# waiting thread used, as a percentage of the time it waited\n";
    if (!env.cpuTimeSource.empty()) out += "# the CPU time " + env.cpuTimeSource + "\n";
    std::vector<std::vector<std::string>> rows{{"method", "mode", "samples", "median us", "p99 us", "max us", "CPU %"}};
    // The order RankMethods returns is printed as it is, and front() is taken below as the best by
    // the median.
    const std::vector<MethodSummary> ranked = RankMethods(runs, env.counterFrequency);
    for (const MethodSummary& m : ranked) {
      rows.push_back({m.method, ModeName(m.hiRes), std::to_string(m.samples), FloatText(m.overshootUs.median, 1),
                      FloatText(m.overshootUs.p99, 1), FloatText(m.overshootUs.max, 1), FloatText(m.cpuPercent, 2)});
    }
    out += AlignedTable(rows);
    // The median ranks them; where the tail ranks them otherwise, it is said, as tune says it.
    if (ranked.size() > 1) {
      auto byTail = [](const MethodSummary& a, const MethodSummary& b) { return a.overshootUs.p99 < b.overshootUs.p99; };
      // On a tie min_element returns the first, so when the leader shares the lowest p99 it is its
      // own calm entry and no line is added.
      const MethodSummary& calm = *std::min_element(ranked.begin(), ranked.end(), byTail);
      const MethodSummary& worst = *std::max_element(ranked.begin(), ranked.end(), byTail);
      // Compares addresses, not names, since one method can be ranked once per mode. With p99s of
      // 40, 12 and 25 us in ranked order, the second entry is named against the first, and "the
      // highest of all" is added because 40 is also the maximum.
      if (&calm != &ranked.front()) {
        out += "# by the tail instead: " + calm.method + " (" + ModeName(calm.hiRes) + ") has the lowest p99, " +
               FloatText(calm.overshootUs.p99, 1) + " us, against " + FloatText(ranked.front().overshootUs.p99, 1) +
               " us for " + ranked.front().method + (&worst == &ranked.front() ? ", the highest of all" : "") + "\n";
      }
    }
  }
  if (WithProbe(runs)) out += ExplanationTable(env, runs);
  return out;
}

}  // namespace report
