// A comparison as people read it: a table per group, its verdict, the settings that differ.
#include "render/compare_table.h"

#include <cmath>

#include "render/formats.h"
#include "render/text_table.h"

namespace report {
namespace {

std::string Number(double value, int decimals) { return FixedText(value, decimals); }

// A positive shift gets a plus sign so that it stands apart from a negative one, which brings its
// own minus: 12.5 becomes "+12.5". The test on the text catches small values: 0.04 rounds to "0.0"
// and stays bare, since a plus would suggest a change that the printed digit does not show.
std::string Signed(double value) {
  const std::string text = Number(value, 1);
  if (value <= 0 || text == "0.0") return text;
  std::string plus = "+";
  plus += text;
  return plus;
}

std::string IntervalText(const ShiftInterval& interval) {
  // The bounds are read only for a judged interval; otherwise a dash fills the column. Bounds of
  // -3.2 and 0.5 read "[-3.2, +0.5]".
  if (!interval.judged) return "-";
  std::string text = "[";
  text += Signed(interval.low);
  text += ", ";
  text += Signed(interval.high);
  text += "]";
  return text;
}

// Words to the left, numbers to the right.
std::string Aligned(const std::vector<std::vector<std::string>>& rows) { return AlignedTable(rows, true); }

// The mode column: the mode, or "default>hires" for one compared with the other.
std::string ModeColumn(const ComparedGroup& group) {
  std::string modes = group.hiResBefore == group.hiResAfter
                          ? std::string(ModeName(group.hiResAfter))
                          : std::string(ModeName(group.hiResBefore)) + ">" + ModeName(group.hiResAfter);
  return group.method.empty() ? modes : modes + ", " + group.method;
}

// Names the group for its heading and its verdict line: one description when both sides ran in the
// same mode, otherwise both, each tagged with its side. The method is the group's own, so only the
// mode can differ between the two.
std::string Pairing(const ComparedGroup& group) {
  if (group.hiResBefore == group.hiResAfter) return Describe(group.hiResAfter, group.method);
  return Describe(group.hiResBefore, group.method) + " (before) against " + Describe(group.hiResAfter, group.method) +
         " (after)";
}

// The short verdict of a per-sleep row.
std::string RowWord(const ComparedSleep& row) {
  // Only these two verdicts appear as words. With any other, a judged row stays blank and an
  // unjudged one reads "n/a", so a blank means that there was an interval but neither word
  // applied.
  if (row.verdict == "better" || row.verdict == "worse") return row.verdict;
  return row.interval.judged ? "" : "n/a";
}

}  // namespace

std::string CompareNumber(double value, int decimals) { return Number(value, decimals); }

std::string CompareTable(const Comparison& comparison) {
  std::string out = "# before: " + comparison.before + "\n# after:  " + comparison.after +
                    "\n# overshoot (measured minus requested) in us; difference = after - before, negative is better\n"
                    "# 95% intervals: " + kIntervalMethod + "\n";
  for (const std::string& g : comparison.onlyBefore) out += "# only in before, not compared: " + g + "\n";
  for (const std::string& g : comparison.onlyAfter) out += "# only in after, not compared: " + g + "\n";
  for (const ComparedGroup& group : comparison.groups) {
    const std::string name = Pairing(group);
    out += "\n";
    if (group.hiResBefore != group.hiResAfter) out += "# compared: " + name + "\n";
    std::vector<std::vector<std::string>> rows{
        {"mode", "Sleep ms", "runs", "median before", "median after", "difference", "interval (70 rows: 95%)", "verdict"}};
    // The last row stands for the group as a whole, so rows must not be empty and its order
    // matters: this row fills the second table and gives the verdict line.
    const ComparedSleep& overall = group.rows.back();
    for (const ComparedSleep& row : group.rows) {
      // A row with a negative sleepMs stays out of the per-sleep table. A sleep of 0 is kept here,
      // although the second table is labelled for sleeps 1-69.
      if (row.sleepMs < 0) continue;
      rows.push_back({ModeColumn(group), std::to_string(row.sleepMs),
                      std::to_string(row.runsBefore) + "/" + std::to_string(row.runsAfter), Number(row.medianBefore, 1),
                      Number(row.medianAfter, 1), Signed(row.difference), IntervalText(row.interval), RowWord(row)});
    }
    out += Aligned(rows);
    out += '\n';
    out += Aligned({{"mode", "overall", "median before", "median after", "p99 before", "p99 after", "difference",
                     "95% interval"},
                    {ModeColumn(group), "sleeps 1-69", Number(overall.medianBefore, 1),
                     Number(overall.medianAfter, 1), Number(overall.p99Before, 1), Number(overall.p99After, 1),
                     Signed(overall.difference), IntervalText(overall.interval)}});
    out += "verdict, " + name + ": " + overall.verdict + "\n";
  }
  // Next to the verdicts: what was not the same machine, which may be why.
  if (!comparison.settingsCompared) {
    // This case has to be tested first: an empty list of differences would otherwise read as
    // "none" even when the settings were not compared.
    out += "settings: not in both files, so they cannot be compared\n";
  } else if (comparison.settingsDiffer.empty()) {
    out += "settings that differ between the files: none\n";
  } else {
    out += "settings that differ between the files:\n";
    for (const SettingDifference& d : comparison.settingsDiffer) {
      out += "  " + d.key + ": " + d.before + " (before), " + d.after + " (after)\n";
    }
  }
  return out;
}

}  // namespace report
