// What a tune found, as people read it: at most 100 columns, the best setting last.
#include "render/tune_table.h"

#include <algorithm>
#include <cmath>

#include "render/formats.h"
#include "render/text_table.h"

namespace report {
namespace {

// Shortens a verdict for the table's narrow column; the heading over each candidate's rows prints
// its verdict in full. rfind with position 0 can match only at the start, so it tests for a
// prefix. The two prefixes must agree with the wording of the verdicts, or the long text lands in
// the column and widens it for every row.
std::string Short(const std::string& verdict) {
  if (verdict.rfind("cannot be judged", 0) == 0) return "too few";
  if (verdict.rfind("no difference", 0) == 0) return "none shown";
  return verdict;
}

// NaN stands for a figure that could not be had and becomes "-", which keeps the cell filled and
// the columns in step.
std::string Us(double us) { return std::isnan(us) ? "-" : FixedText(us, 1); }


// "<lead> p99 twice the baseline's or more at 3 of 5 waits", or "" for none.
std::string TailText(const TunedCandidate& c, const std::string& lead) {
  // The lead carries the grammar of the caller's sentence: "; its" after a verdict, "'s" straight
  // after a name.
  if (c.tailTwiceWaits == 0) return "";
  return lead + " p99 twice the baseline's or more at " + std::to_string(c.tailTwiceWaits) + " of " +
         std::to_string(c.waits.size()) + " waits";
}

// The answer, one line: the best without a privilege and the best of all, each with its
// median shift; without the shifts (they are in the table) if that is too long for 100
// columns.
// "1 pair", "4 pairs".
std::string Counted(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

// Tries the line with the shifts first and falls back to the one without. The fallback is not
// measured again, so very long names can still pass 100 columns.
std::string TuneSummaryLine(const TuneAnalysis& a) {

  auto line = [&a](bool withShift) {
    auto described = [&a, withShift](const std::string& name) {
      // An empty name has two meanings: no candidate was ranked, or some were and none beat the
      // baseline.
      if (name.empty()) return std::string(a.ranked.empty() ? "nothing was measured" : "none was better");
      for (const TunedCandidate& c : a.ranked) {
        if (c.candidate.name == name && withShift) return name + ", " + FixedText(c.scoreUs, 1) + " us";
      }
      return name;
    };
    // Two empty names are equal too, but must not read "the same"; each then says for itself that
    // there was no best.
    const bool same = !a.bestOverall.empty() && a.bestOverall == a.bestWithoutPrivilege;
    return "best without a privilege: " + described(a.bestWithoutPrivilege) +
           "; best of all: " + (same ? std::string("the same") : described(a.bestOverall));
  };
  const std::string full = line(true);
  return full.size() <= 100 ? full : line(false);
}

namespace {

// Before the answer: a tail of the best ones that the ranking by the median does not show.
std::string TailWarning(const TuneAnalysis& a) {
  std::string out;
  // When one setting is best in both senses it is listed once, so its warning isn't printed twice.
  std::vector<std::string> names{a.bestWithoutPrivilege};
  if (a.bestOverall != a.bestWithoutPrivilege) names.push_back(a.bestOverall);
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (const TunedCandidate& c : a.ranked) {
      if (c.candidate.name != name) continue;
      // A candidate gets at most one of the two warnings, the doubled p99 before the p99 that
      // merely failed to drop. The second needs every wait to count as unchanged: 4 of 5 prints
      // nothing.
      if (c.tailTwiceWaits > 0) {
        out += Wrapped("mind the tail: " + name + TailText(c, "'s") + "; the ranking goes by the median", 100, "# ");
      } else if (!c.waits.empty() && c.tailStaysWaits == static_cast<int>(c.waits.size())) {
        // Better at the median and no better where a loop misses its deadlines.
        std::string worst;
        for (const TunedWait& w : c.waits) {
          // A whole number of milliseconds loses its decimals: a wait of 5 gives "61.0 against
          // 58.2 at 5 ms", one of 16.667 keeps all three.
          worst += (worst.empty() ? "" : ", ") + Us(w.triedP99Us) + " against " + Us(w.baselineP99Us) + " at " +
                   FixedText(w.waitMs, w.waitMs == std::floor(w.waitMs) ? 0 : 3) + " ms";
        }
        out += Wrapped("mind the tail: " + name + " leaves it where it was, its p99 no lower than the baseline's at " +
                           (c.waits.size() == 1 ? std::string("the wait") : "every wait") + " (" + worst +
                           ", in us); the ranking goes by the median, and check --fix judges by the misses",
                       100, "# ");
      }
    }
  }
  return out;
}

// Waits of 1000000, 5000000 and 16667000 ns become "1, 5 and 16.667 ms"; two waits are joined by
// "and" alone.
std::string WaitsText(const measure::TuneOptions& o) {
  std::string text;
  for (std::size_t w = 0; w < o.waitsNs.size(); ++w) {
    if (w > 0) text += w + 1 == o.waitsNs.size() ? " and " : ", ";
    // Three decimals guarantee a point in the text, and the loop over the zeros stops there:
    // 10.000 shrinks to "10." and then "10", never to "1".
    std::string ms = FixedText(static_cast<double>(o.waitsNs[w]) / 1e6, 3);
    while (ms.back() == '0') ms.pop_back();
    if (ms.back() == '.') ms.pop_back();
    text += ms;
  }
  return text + " ms";
}

// The CPUs surveyed before the rest, the quietest first, and where the pin went.
std::string SurveyTable(const TuneReport& r) {
  // The rows keep the order of the survey, which is not sorted here, so the "quietest first" of
  // the heading relies on the state arriving in that order.
  const measure::TuneState& s = r.state;
  if (s.survey.empty()) return "";
  std::string out = Wrapped("each CPU at once, a thread kept on each waiting " + FixedText(r.options.surveyPeriodNs / 1e6, 3) +
                                " ms on a fixed grid for " + FixedText(static_cast<double>(s.surveyNs) / 1e9, 1) +
                                " s, the quietest first (by p99.9, then the maximum); lateness in us; " +
                                (s.pinnedCpu >= 0 ? "pin-cpu pins to CPU " + std::to_string(s.pinnedCpu)
                                                  : std::string("no pin was set from it")),
                            100, "# ");
  std::vector<std::vector<std::string>> rows{{"cpu", "samples", "p50", "p99.9", "max", "missed"}};
  for (const measure::SurveyedCpu& c : s.survey) {
    const measure::OvershootHistogram& h = c.total;
    // A CPU without samples has no quantiles to show: it gets "-" in those three cells but keeps
    // its count of 0 and its missed periods.
    const bool any = h.Count() > 0;
    rows.push_back({std::to_string(c.cpu), std::to_string(h.Count()), any ? Us(h.QuantileNs(0.5) / 1e3) : "-",
                    any ? Us(h.QuantileNs(0.999) / 1e3) : "-", any ? Us(h.MaxNs() / 1e3) : "-",
                    std::to_string(c.missedPeriods)});
  }
  const std::string table = AlignedTable(rows);
  for (std::size_t at = 0; at < table.size();) {
    // A last line without a line break makes find return npos; min turns that into the table's
    // end, and the step past it ends the loop.
    const std::size_t end = std::min(table.find('\n', at), table.size());
    out += "  " + table.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace

// Prints the tune from its conditions to its answer: what was run, survey, hybrid margin, table, a
// paragraph per candidate, changes of state, warnings and the summary line. A tune that failed or
// was stopped takes the same path, so each part has to cope with having no data.
std::string TuneTable(const TuneReport& r, const TuneAnalysis& a) {
  const measure::TuneState& s = r.state;
  std::string out = Wrapped(std::string("napwatch-cli ") + NAPWATCH_VERSION +
                                " tune: each setting against the baseline, the plain sleep in default timing as the "
                                "process is",
                            100, "# ");
  out += Wrapped("waits " + WaitsText(r.options) + ", " + std::to_string(r.options.samplesPerWait) +
                     " samples each a run; " + Counted(s.rounds, "round", "rounds") + " of pairs (baseline, then setting) in " +
                     FixedText(static_cast<double>(s.elapsedNs) / 1e9, 1) + " s" +
                     (s.survey.empty() ? std::string()
                                       : ", " + FixedText(static_cast<double>(s.surveyNs) / 1e9, 1) +
                                             " s of them the CPUs' survey") +
                     "; each verdict is the rank-sum test's on the runs' medians at a 5% error rate",
                 100, "# ");
  if (!s.failure.empty()) out += "# a system call failed, which ended the tune: " + s.failure + "\n";
  if (s.interrupted) out += "# stopped before its end: what was measured is below\n";
  out += SurveyTable(r);
  const measure::HybridCalibration& h = s.hybrid;
  // No steps means no margin was calibrated, and the paragraph is left out. It also makes the
  // back() calls below valid.
  if (!h.steps.empty()) {
    std::string text = "hybrid margin for a p99 lateness of at most " + FixedText(r.options.targetLatenessNs / 1e3, 1) + " us: ";
    if (h.marginUs >= 0) {
      // The last step is read as the one that met the target, so the calibration must end its list
      // with that step.
      const measure::HybridStep& met = h.steps.back();
      text += std::to_string(h.marginUs) + " us (p99 " + FixedText(met.p99LatenessNs / 1e3, 1) + " us over " +
              std::to_string(met.samples) + " waits, CPU " +
              FixedText(met.cpuPercent, 1) + " % of the wait); apply it with --method hybrid --spin-margin-us " +
              std::to_string(h.marginUs);
    } else {
      // A negative margin means no step met the target. The step whose margin was really used is
      // then looked up for its figures; if it isn't in the list, only the first half of the
      // sentence is printed.
      const auto used = std::find_if(h.steps.begin(), h.steps.end(),
                                     [&h](const measure::HybridStep& step) { return step.marginUs == h.usedUs; });
      text += "none of up to " + std::to_string(h.steps.back().marginUs) + " us met it";
      if (used != h.steps.end()) {
        text += "; the hybrid ran with the one that came closest, " + std::to_string(used->marginUs) + " us (" +
                std::to_string(used->late) + " of " + std::to_string(used->samples) + " waits later, p99 " +
                FixedText(used->p99LatenessNs / 1e3, 1) + " us, CPU " + FixedText(used->cpuPercent, 1) + " % of the wait)";
      }
    }
    out += Wrapped(text, 100, "# ");
  }
  // One table of every candidate's waits, so that its columns line up; each candidate's
  // rows follow a line of its own with its rank, name, verdict and CPU cost.
  std::vector<std::vector<std::string>> rows{
      {"wait ms", "median", "base", "shift us", "95% interval", "verdict", "p99", "base p99"}};
  // Rows are added by candidate, then by wait. The loop that prints them walks the same two levels
  // in the same order, and nothing else ties a row to its candidate, so change both together.
  for (const TunedCandidate& c : a.ranked) {
    for (const TunedWait& w : c.waits) {
      // Appended piece by piece: GCC 12 warns falsely of an overlap in "[" + std::string&&.
      std::string interval = "-";
      // An interval that was not judged has no bounds worth printing and stays "-".
      if (w.interval.judged) {
        interval = "[";
        interval += FixedText(w.interval.low, 1);
        interval += ", ";
        interval += FixedText(w.interval.high, 1);
        interval += "]";
      }
      rows.push_back({FixedText(w.waitMs, 3), Us(w.triedMedianUs), Us(w.baselineMedianUs),
                      Us(w.shiftUs), interval, Short(w.verdict), Us(w.triedP99Us),
                      Us(w.baselineP99Us)});
    }
  }
  const std::string table = AlignedTable(rows);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < table.size();) {
    // Without a final line break end is npos: substr then takes the rest of the table, and the
    // next line sets at to the end rather than adding 1 to npos, which would wrap round to 0 and
    // start over.
    const std::size_t end = table.find('\n', at);
    lines.push_back("  " + table.substr(at, end - at));
    at = end == std::string::npos ? table.size() : end + 1;
  }
  // No heading over nothing (a tune stopped before its first pair).
  if (!a.ranked.empty()) {
    out += Wrapped("overshoot in us: median and p99 over the setting's runs, base over its baseline runs; shift: "
                   "the median of the differences of the runs' medians, setting minus baseline, with its interval",
                   100, "# ");
    // The heading row is always in the table, even with no candidates, so lines[0] is the column
    // titles.
    out += lines[0] + "\n";
  }
  // Starts at 1 to pass the titles and is not reset between candidates, so each one carries on
  // where the last stopped.
  std::size_t line = 1;
  int rank = 0;
  for (const TunedCandidate& c : a.ranked) {
    // A negative CPU share means it is unknown and drops its part; 0 is printed as a measured
    // share.
    const std::string heading =
        std::to_string(++rank) + ". " + c.candidate.name + ": " + c.verdict + ", " + Counted(c.pairs, "pair", "pairs") +
        (c.cpuPercent >= 0 ? ", CPU " + FixedText(c.cpuPercent, 1) + " % of the time waited" : "") +
        (c.baselineCpuPercent >= 0 ? " (baseline " + FixedText(c.baselineCpuPercent, 1) + " %)" : "");
    // A long name (two settings together) may need a second line.
    const std::string wrapped = Wrapped(heading, 100, "   ");
    // The prefix is cut from the first line only, which puts the rank at the margin and any
    // further line under the name: "1. " is three characters, like the prefix.
    out += wrapped.substr(3);
    for (std::size_t k = 0; k < c.waits.size() && line < lines.size(); ++k) out += lines[line++] + "\n";
  }
  // A second pass for the prose, so that the figures above stay together: what each setting does,
  // the privilege it needs and how to keep it.
  for (const TunedCandidate& c : a.ranked) {
    out += Wrapped(c.candidate.name + ": " + c.candidate.what + "; " + c.verdict + " over " + Counted(c.pairs, "pair", "pairs") +
                       TailText(c, "; its") + "; needs " +
                       (c.candidate.needs.empty() ? "no privilege" : c.candidate.needs) +
                       "; to keep it: " + c.candidate.permanent,
                   100, "# ");
  }
  for (const TunedCandidate& c : a.notTried) {
    out += Wrapped("not tried: " + c.candidate.name + " (" + c.candidate.what + "): " + c.candidate.notTried, 100, "# ");
  }
  // Both states are compared as text, and equal ones print nothing.
  if (s.stateBefore != s.stateAfter) {
    out += Wrapped("the thread's state after the tune differs from before: " + s.stateBefore + " / " + s.stateAfter, 100,
                   "# ");
  }
  // Not the tune's doing, unless the tune's own figures say so: another process's request.
  if (s.systemBefore != s.systemAfter) {
    out += Wrapped("a system-wide setting changed while the tune ran, which any process may change (this thread's "
                   "state is as before): " + s.systemBefore + " before, " + s.systemAfter + " after",
                   100, "# ");
  }
  // The warnings go directly before the answer. The summary line is the last of the document and
  // the only one of its prose lines at the margin without "# ", so it stands out and is easy to
  // pick up.
  out += TailWarning(a);
  out += TuneSummaryLine(a) + "\n";
  return out;
}

}  // namespace report
