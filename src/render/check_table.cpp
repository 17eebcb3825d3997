/*
 * Writes a finished check out in two forms: CheckTable gives text for a person, with the verdicts
 * first and their grounds after, and CheckOpenMetrics gives the main figures to a metrics scraper.
 * Small formatters turn nanoseconds, rates and confidences into words, and the verdict lines,
 * detail rows and fix lines share them, so that a figure reads alike wherever it stands. When
 * fixes were measured, FixAnswer supplies the short answer near the verdict and again at the head
 * of the use's part in FixesText. Verdicts, bounds and rankings are taken from the report as they
 * stand, not worked out here.
 */
#include "render/check_table.h"

#include <algorithm>
#include <cmath>

#include "render/explanation_text.h"
#include "render/formats.h"
#include "render/text_table.h"

namespace report {
namespace {

using analysis::CheckedUse;
using analysis::Verdict;

std::string Ms(std::int64_t ns) { return FixedText(static_cast<double>(ns) / 1e6, 3) + " ms"; }

std::string LatenessText(std::int64_t ns) {
  return ns >= 1'000'000 ? Ms(ns) : FixedText(static_cast<double>(ns) / 1e3, 1) + " us";
}

// A rate as "1 in N": N rounded down, so that the claim is never stronger than the bound
// (but 35,999.99 and 1,349,999.8 are 36,000 and 1,350,000: a target made from whole periods
// and a rounded period); from one in ten
// up, as a share of the periods: "91.2% of them".
std::string OneIn(double rate) {
  // Settled before the division below, which needs a rate above zero.
  if (rate <= 0) return "none";
  if (rate >= 0.1) return FixedText(100 * rate, 1) + "% of them";
  const double exact = 1.0 / rate;
  // The tolerance grows with the number. At 36,000 it is 0.01 + 0.036 = 0.046, so 35,999.99 counts
  // as whole and is rounded. At 6,676.4 it is about 0.017, the distance to a whole number is 0.4,
  // and the result is floored to 6,676.
  const double n = std::fabs(exact - std::round(exact)) < 0.01 + 1e-6 * exact ? std::round(exact) : std::floor(exact);
  // Has to come before the cast: a tiny rate can make the inverse huge or infinite, and converting
  // a value that does not fit into 64 bits is undefined.
  if (n >= 1e15) return "1 in more than 10^15";
  return "1 in " + Grouped(static_cast<std::uint64_t>(std::max(1.0, n)));
}

std::string Confidence(double c) {
  // A whole percentage is shown without decimals, others with one: 0.95 gives "95%" and 0.975
  // gives "97.5%".
  const double percent = 100.0 * c;
  return FixedText(percent, percent == std::floor(percent) ? 0 : 1) + "%";
}

// Without a default label, a compiler that warns of unhandled enumerators can point here when one
// is added. A value outside the list gives an empty text.
const char* BudgetFromText(analysis::BudgetFrom from) {
  switch (from) {
    case analysis::BudgetFrom::KindDefault: return "the kind's default";
    case analysis::BudgetFrom::Own: return "given with the use";
    case analysis::BudgetFrom::Work: return "the period less --work";
    case analysis::BudgetFrom::Budget: return "--budget";
  }
  return "";
}

// "0 of 20,000 missed, at most 1 in 6,676": the bound that the verdict rests on.
std::string CountAndBound(Verdict verdict, std::uint64_t missed, std::uint64_t periods, const analysis::Bounds& b) {
  // Only a failure rests on the lower bound. "Cannot tell yet" takes the upper one like "holds":
  // it is just as true there, but not low enough to meet the target.
  return Grouped(missed) + " of " + Grouped(periods) + " missed, " +
         (verdict == Verdict::DoesNotHold ? "at least " + OneIn(b.lower) : "at most " + OneIn(b.upper));
}

// Built clause by clause: each addition brings its own separator, and the full stop waits until
// the last optional clause. The baseline is the unchanged setting as measured in this fix's own
// pairs, not the total of the main check.
std::string FixLine(const analysis::UseFix& f, double confidence, std::int64_t periodNs) {
  const analysis::FixedUse& t = f.tried;
  std::string line = std::string(VerdictName(t.verdict)) + ": " + CountAndBound(t.verdict, t.missed, t.periods, t.bounds) +
                     " (" + Confidence(confidence) + "); as it ran, in the same pairs: " +
                     CountAndBound(f.baseline.verdict, f.baseline.missed, f.baseline.periods, f.baseline.bounds);
  if (f.fewerMisses) line += "; fewer misses, shown";
  line += ". Lateness p99 " + LatenessText(t.p99Ns) + ", max " + LatenessText(t.maxNs) + " (as it ran: " +
          LatenessText(f.baseline.p99Ns) + ", " + LatenessText(f.baseline.maxNs) + ")";
  // The baseline is tested first because it is the divisor. The tail counts as worse from twice
  // the baseline on: 300 us against 100 us is told as 3.0 times, 190 us is not mentioned. The
  // remark that the tail stays is only made when this one is not, and not for a setting that
  // holds.
  if (f.baseline.p99Ns > 0 && t.p99Ns >= 2 * f.baseline.p99Ns) {
    line += ": the tail is worse, its p99 " + FixedText(static_cast<double>(t.p99Ns) / static_cast<double>(f.baseline.p99Ns), 1) +
            " times the check's";
  } else if (f.tailStays && t.verdict != Verdict::Holds) {
    line += ": the tail stays where it was";
  }
  // A negative percentage means that there is no figure. The cost is told for the hybrid method
  // alone, which spins through the last part of its wait.
  if (f.cpuPercent >= 0 && f.candidate.method == "hybrid") {
    line += ". It costs the CPU " + FixedText(f.cpuPercent, 0) + "% of the time waited";
    if (f.baselineCpuPercent >= 0) line += " (as it ran: " + FixedText(f.baselineCpuPercent, 0) + "%)";
  }
  line += ".";
  // Periods become time at the use's own period: 12,000,000 periods of 1 ms are 12,000 s, told as
  // "3.3 h". With zero needed periods there is no length to name, and the hint is left out.
  if (t.verdict == Verdict::CannotTellYet && t.neededPeriods > 0) {
    line += " A check of about " + SpanText(static_cast<double>(t.neededPeriods) * static_cast<double>(periodNs) / 1e9) +
            " with it would tell.";
  }
  return line;
}

// What --fix says of one use: the setting that holds it, or the one shown to miss less
// (with the check that would tell), or that none did; named is the setting it names.
std::string FixAnswer(const analysis::CheckedUse& c, const analysis::UseFixes& f, const analysis::UseFix** named) {
  *named = nullptr;
  // A negative index means that there is no such setting. Holding is asked before helping, so a
  // setting that holds is not passed over for one that only misses less. The pointer handed back
  // leads into f.ranked and is good only while that list lives unchanged.
  if (f.holding >= 0) {
    *named = &f.ranked[static_cast<std::size_t>(f.holding)];
    return (*named)->candidate.name + " holds it";
  }
  if (f.helping >= 0) {
    const analysis::UseFix& best = f.ranked[static_cast<std::size_t>(f.helping)];
    *named = &best;
    std::string answer = best.candidate.name + " misses less, shown (" + Grouped(best.tried.missed) + " of " +
                         Grouped(best.tried.periods) + " against " + Grouped(best.baseline.missed) + " of " +
                         Grouped(best.baseline.periods) + " as it ran), in too few periods yet to show it holds";
    if (best.tried.neededPeriods > 0) {
      answer += "; a check of about " +
                SpanText(static_cast<double>(best.tried.neededPeriods) * static_cast<double>(c.use.periodNs) / 1e9) +
                " with it would tell";
    }
    return answer;
  }
  if (f.ranked.empty()) return "no setting was measured";
  // One undecided setting is enough to keep the question open; the flat "none" below is left for
  // when no setting is undecided.
  if (std::any_of(f.ranked.begin(), f.ranked.end(),
                  [](const analysis::UseFix& fix) { return fix.tried.verdict == Verdict::CannotTellYet; })) {
    return "no setting was shown to hold it in this time; a longer check would tell (the likeliest first)";
  }
  return "none of the settings tried holds it";
}

// Reads r.fixes without testing it, so the caller has to: CheckTable calls this only when the
// report carries fixes.
std::string FixesText(const analysis::CheckReport& r) {
  const analysis::FixReport& x = *r.fixes;
  std::string heading = "What would make each use hold (--fix): each setting that tune tries, against the check as it "
                        "ran, in pairs of runs taken in turns";
  heading += x.rounds > 0 ? " (" + std::to_string(x.rounds) + (x.rounds == 1 ? " round" : " rounds") + ", " +
                                SpanText(static_cast<double>(x.runNs) / 1e9) + " of each period a run)"
                          : " (no round was finished)";
  std::string out = "\n" + Wrapped(heading, 100, "# ");
  // The survey explains the choice of CPU, so it is shown only when a CPU was chosen as well; a
  // negative number means that none was.
  if (!x.survey.empty() && x.pinnedCpu >= 0) {
    std::string cpus = "the CPUs watched for the quietest, quietest first, by p99.9:";
    for (const measure::SurveyedCpu& c : x.survey) {
      // The count is asked first: a CPU without samples is shown as "0.0 us" and its quantile is
      // not computed.
      cpus += " " + std::to_string(c.cpu) + " (" + LatenessText(c.total.Count() ? c.total.QuantileNs(0.999) : 0) + ")";
    }
    out += Wrapped(cpus + "; pin-cpu pins to CPU " + std::to_string(x.pinnedCpu), 100, "# ");
  }
  if (x.hybrid.usedUs >= 0) out += "# the hybrid wait spins the last " + std::to_string(x.hybrid.usedUs) + " us\n";
  if (x.interrupted) out += "# stopped before its time: the fixes' verdicts rest on what was measured\n";
  if (!x.failure.empty()) out += "# the fixes ended early: " + x.failure + "\n";
  // The two lists match by index. The shorter one ends the loop, so a use that the fixes did not
  // reach gets no paragraph here.
  for (std::size_t u = 0; u < r.uses.size() && u < x.uses.size(); ++u) {
    const analysis::CheckedUse& c = r.uses[u];
    const analysis::UseFixes& f = x.uses[u];
    // The use's answer in one paragraph, then what the setting it names is and needs.
    const analysis::UseFix* named = nullptr;
    const std::string answer = FixAnswer(c, f, &named);
    // Wrapped indents each line by two spaces and substr takes them off the first, so the use
    // starts at the margin and its continuation lines hang beneath it.
    out += "\n" + Wrapped(c.use.text + ": " + answer, 100, "  ").substr(2);
    if (named != nullptr) {
      out += Wrapped("what: " + named->candidate.what + "; it needs " +
                         (named->candidate.needs.empty() ? std::string("nothing more") : named->candidate.needs),
                     100, "  ");
      out += Wrapped("to keep it: " + named->candidate.permanent, 100, "  ");
    }
    for (const analysis::UseFix& fix : f.ranked) {
      out += Wrapped(fix.candidate.name + " (" + fix.candidate.what + "):", 100, "  ") +
             Wrapped(FixLine(fix, c.confidence, c.use.periodNs), 100, "    ");
    }
    // The causes of the misses are added only where no setting holds the use, and only if some
    // misses were probed; an explanation of none would have nothing to rest on.
    if (f.holding < 0 && c.missesMadeOf && c.missesMadeOf->samples > 0) {
      out += ExplanationText(*c.missesMadeOf,
                             "misses of " + c.use.text + " as it ran, " +
                                 Grouped(static_cast<std::uint64_t>(c.missesMadeOf->samples)) + " probed",
                             true);
    }
  }
  if (!x.notTried.empty()) {
    out += "\nnot tried:\n";
    for (const measure::TuneCandidate& c : x.notTried) out += "  " + c.name + ": " + c.notTried + "\n";
  }
  return out;
}

}  // namespace

// A value outside the enumerators reads as undecided, so it can pass neither for a success nor for
// a failure.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Holds: return "holds";
    case Verdict::DoesNotHold: return "does not hold";
    case Verdict::CannotTellYet: return "cannot tell yet";
  }
  return "cannot tell yet";
}

std::string Grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, make whole groups of
    // three: in 20000 that is at index 2, with three left, giving "20,000". The test on i keeps
    // 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// Each unit is kept to about two of the next before changing, so that short spans stay exact: 90
// gives "90 s", 300 gives "5.0 min", 7,200 gives "2.0 h" and 172,800 gives "2.0 days".
std::string SpanText(double seconds) {
  if (seconds < 1) return FixedText(seconds * 1000, seconds < 0.01 ? 1 : 0) + " ms";
  if (seconds < 120) return FixedText(seconds, seconds < 10 ? 1 : 0) + " s";
  if (seconds < 2 * 3600) return FixedText(seconds / 60, 1) + " min";
  if (seconds < 2 * 86400) return FixedText(seconds / 3600, 1) + " h";
  return FixedText(seconds / 86400, 1) + " days";
}

// CheckTable cuts this line behind its first "): " to get the verdict alone, so the bracket that
// closes the budget and the colon after it are a form that both rely on.
std::string CheckedUseLine(const CheckedUse& c) {
  std::string line = c.use.text + " (" + Ms(c.use.periodNs) + ", budget " + LatenessText(c.use.budgetNs) +
                     "): " + VerdictName(c.verdict) + ": ";
  // A check stopped before this use's turn measured nothing of it: said so, not as a bound.
  if (c.periods == 0) return line + "not measured (the check stopped before its turn)";
  line += Grouped(c.missed) + " of " + Grouped(c.periods) + " missed";
  // The same choice of bound as in CountAndBound; the two have to change together, or the first
  // lines and the fix lines would cite different bounds for one verdict.
  if (c.verdict == Verdict::DoesNotHold) {
    line += ", at least " + OneIn(c.bounds.lower);
  } else {
    line += ", at most " + OneIn(c.bounds.upper);
  }
  return line + " (" + Confidence(c.confidence) + ")";
}

// Goes from the answer to its grounds: a verdict line for each use, then how the check was run,
// then the rows behind each verdict, and last the fixes.
std::string CheckTable(const analysis::CheckReport& r) {
  std::string out;
  for (std::size_t u = 0; u < r.uses.size(); ++u) {
    out += CheckedUseLine(r.uses[u]) + "\n";
    // Each CPU's own verdict beneath the whole's: where a loop kept on one of them would stand.
    for (std::size_t k = 0; k < r.cpuUses.size() && k < r.cpus.size(); ++k) {
      // The outer index is the CPU's, the inner one the use's, in the order of r.uses. A CPU whose
      // list is shorter is skipped for the uses it lacks.
      if (u >= r.cpuUses[k].size()) continue;
      const std::string line = CheckedUseLine(r.cpuUses[k][u]);
      // The line above already gives the name, period and budget. The 3 is the length of "): ", so
      // what is left starts at the verdict, as in "holds: 0 of 20,000 missed".
      out += "  on CPU " + std::to_string(r.cpus[k]) + ": " + line.substr(line.find("): ") + 3) + "\n";
    }
    // With --fix, its answer for the use among the first lines, where a person reads.
    if (r.fixes && u < r.fixes->uses.size()) {
      // FixAnswer writes through this pointer in any case, so it needs a target; the setting
      // itself is described further down, by FixesText.
      const analysis::UseFix* named = nullptr;
      // An indent of four, less two on the first line: the answer starts two spaces in and its
      // continuation lines four.
      out += Wrapped("--fix: " + FixAnswer(r.uses[u], r.fixes->uses[u], &named), 100, "    ").substr(2);
    }
  }
  // The version stands between two string literals and is joined to them at compile time, so the
  // macro has to be a string literal too.
  out += "\n# napwatch-cli " NAPWATCH_VERSION " check: " + std::string(r.method.empty() ? "the plain sleep" : r.method) +
         ", " + (r.hiRes ? "hires" : "default") + " timing, on a fixed grid at each use's period";
  if (r.cpu >= 0) out += ", on CPU " + std::to_string(r.cpu);
  if (!r.cpus.empty()) {
    std::string list;
    for (const int cpu : r.cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    out += ", on CPUs " + list + " at once (a thread on each; a use's first line counts them as one)";
  }
  out += "\n";
  // Turns only exist between several uses; a single one has the whole watch to itself.
  if (r.uses.size() > 1 && r.sliceNs > 0) {
    out += "# the periods measured in turns of " + SpanText(static_cast<double>(r.sliceNs) / 1e9) +
           ", one after another, within " + SpanText(static_cast<double>(r.durationNs) / 1e9) + "\n";
  }
  if (r.interrupted) out += "# stopped before its time: the verdicts rest on what was measured\n";
  if (!r.failure.empty()) out += "# the check ended early: " + r.failure + "\n";
  // With several CPUs each watches every period of its turn at once: a use's periods come
  // that many times as fast.
  const double cpus = static_cast<double>(std::max<std::size_t>(r.cpus.size(), 1));
  const std::string onCpus = r.cpus.size() > 1 ? " on " + std::to_string(r.cpus.size()) + " CPUs at once" : "";
  for (const CheckedUse& c : r.uses) {
    const double periodS = static_cast<double>(c.use.periodNs) / 1e9;
    // With 1 ms periods on 4 CPUs this is 0.25 ms, so 1,200,000 needed periods take 300 s of
    // watching, told as "5.0 min", and not 1,200 s.
    const double watchedS = periodS / cpus;  // the watch's time a period
    out += "\n" + c.use.text + "\n";
    // The target's span uses the plain period, not the watch's time, because it speaks of one
    // loop: 10 ms at 1 miss in 36,000 is one in 360 s, told as "6.0 min". The rate row gives both
    // bounds, whichever of them the verdict rests on.
    std::vector<std::vector<std::string>> rows{
        {"budget", LatenessText(c.use.budgetNs) + " of the " + Ms(c.use.periodNs) + " period (" +
                       BudgetFromText(c.use.budgetFrom) + ")"},
        {"target", "at most " + OneIn(c.use.targetRate) + " periods missed, one in " +
                       SpanText(periodS / c.use.targetRate) +
                       (c.use.targetFrom == analysis::TargetFrom::KindDefault ? " (the kind's default)" : " (--at-most)")},
        {"measured", Grouped(c.periods) + " periods in " + SpanText(static_cast<double>(c.measuredNs) / 1e9) + onCpus +
                         "; lateness p99 " + LatenessText(c.p99Ns) + ", max " + LatenessText(c.maxNs)},
        {"rate", Grouped(c.missed) + " of " + Grouped(c.periods) + " missed; between " + OneIn(c.bounds.lower) +
                     " and " + OneIn(c.bounds.upper) + " (each bound " + Confidence(c.confidence) +
                     ", exact binomial)"}};
    // Asked before the verdict, since a use without periods has no rate to reason from. A use that
    // holds or fails gets no such row: its question is answered.
    if (c.periods == 0) {
      rows.push_back({"to tell", "not measured: the check stopped before this use's turn"});
    } else if (c.verdict == Verdict::CannotTellYet) {
      // Zero needed periods stands for no answer at any length, not for a watch that is already
      // long enough.
      const std::string needed =
          c.neededPeriods == 0
              ? "no length of watch would tell: the rate seen is at the target or too near it"
              : "a watch of about " + SpanText(static_cast<double>(c.neededPeriods) * watchedS) + onCpus + " (" +
                    Grouped(c.neededPeriods) + " periods) would tell, if misses keep coming as they did";
      rows.push_back({"to tell", needed});
    }
    // Without misses there is nothing to spread over the minutes, so neither form of this row
    // appears.
    if (c.clusteringJudged && c.missed > 0) {
      // Minutes are counted from zero in the report and from one in the text: worstMinute 4 of 10
      // reads "minute 5 of 10".
      rows.push_back({"by minute", "the worst, minute " + std::to_string(c.clustering.worstMinute + 1) + " of " +
                                       std::to_string(c.periodsByMinute.size()) + ", missed " +
                                       Grouped(c.clustering.worstMisses) +
                                       (c.clustering.clustered
                                            ? ": the misses came in a burst, not at a steady rate; the rate is an "
                                              "average over it"
                                            : ": no more than chance spreads at this rate")});
    } else if (c.missed > 0) {
      rows.push_back({"by minute", "too short to tell whether the misses come in bursts (fewer than two whole minutes)"});
    }
    // These deadlines are told apart from the measured periods, so that a reader can see that they
    // were left out and not met.
    if (c.periodsPassedByLooks > 0) {
      rows.push_back({"not measured", Grouped(c.periodsPassedByLooks) + " deadlines passed while the watch itself looked"});
    }
    for (const auto& row : rows) out += "  " + row[0] + ": " + row[1] + "\n";
  }
  if (r.fixes) out += FixesText(r);
  return out;
}

std::string CheckOpenMetrics(const analysis::CheckReport& r) {
  std::string out;
  // Writes one metric family: its TYPE and HELP lines once, then a sample for each use, with value
  // picking the figure. Samples of one family have to stand together in OpenMetrics, which is why
  // the loop over the uses is inside.
  const auto metric = [&out, &r](const char* name, const char* type, const char* help, auto value) {
    out += std::string("# TYPE ") + name + " " + type + "\n# HELP " + name + " " + help + "\n";
    for (const CheckedUse& c : r.uses) {
      // OpenMetrics wants the suffix _total on a counter's samples but not on the family name in
      // TYPE and HELP, so it is added only here.
      out += std::string(name) + (std::string(type) == "counter" ? "_total" : "") + "{use=\"" + c.use.text + "\"} " +
             value(c) + "\n";
    }
  };
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  // Twelve decimals keep small rates readable without an exponent: 1 in 1,350,000 is written as
  // 0.000000740741.
  const auto number = [](double v) { return FixedText(v, 12); };
  metric("napwatch_check_periods", "counter", "Periods measured for the use.",
         [&](const CheckedUse& c) { return count(c.periods); });
  metric("napwatch_check_missed", "counter", "Periods whose wake-up was later than the use's budget.",
         [&](const CheckedUse& c) { return count(c.missed); });
  metric("napwatch_check_budget_seconds", "gauge", "The use's lateness budget.",
         [&](const CheckedUse& c) { return number(static_cast<double>(c.use.budgetNs) / 1e9); });
  metric("napwatch_check_target_rate", "gauge", "The most misses per period the use allows.",
         [&](const CheckedUse& c) { return number(c.use.targetRate); });
  metric("napwatch_check_miss_rate_upper", "gauge", "Upper confidence bound on the rate of misses per period.",
         [&](const CheckedUse& c) { return number(c.bounds.upper); });
  metric("napwatch_check_holds", "gauge", "1 when the use holds, 0 when it does not or cannot be told yet.",
         [&](const CheckedUse& c) { return std::string(c.verdict == Verdict::Holds ? "1" : "0"); });
  // Read together with the gauge before it: 1 and 0 is a use that holds, 0 and 1 one that fails,
  // and 0 in both means undecided. An alert on failures needs this one, since a 0 in the other
  // also covers a check that was too short.
  metric("napwatch_check_fails", "gauge", "1 when the use does not hold: the lower bound is above the target.",
         [&](const CheckedUse& c) { return std::string(c.verdict == Verdict::DoesNotHold ? "1" : "0"); });
  // The format ends with this marker, so further metrics have to be added before it.
  return out + "# EOF\n";
}

}  // namespace report
