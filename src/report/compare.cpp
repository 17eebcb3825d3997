// Two documents of runs compared, and the comparison as a table, CSV or JSON; reading
// the documents is runs_document.cpp's.
#include "report/compare.h"
#include "platform/safe_text.h"
#include "render/text_table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace report {

// Shown in the JSON and in the table's heading. The 70 and the 0.05 are plain text here: they have
// to follow SampleCount and kErrorRate, from which CompareGroup works out the rate of a row,
// 0.05/70 or about 0.0007.
const char* const kIntervalMethod =
    "Moses' interval of the Wilcoxon rank-sum test over whole runs, exact up to 2500 pairs of runs; "
    "the per-sleep rows at 95% for all 70 together (Bonferroni: 1 - 0.05/70 each)";

namespace {

// ---- Comparing ---------------------------------------------------------------------

struct GroupKey {
  // Runs are pooled and compared only within one mode and one way to wait; an empty method is a
  // group of its own.
  bool hiRes;
  std::string method;
  bool operator==(const GroupKey& other) const { return hiRes == other.hiRes && method == other.method; }
};

std::string Describe(bool hiRes, const std::string& method) {
  return std::string(ModeName(hiRes)) + (method.empty() ? "" : ", " + method);
}

// The groups in the order of the output: those without the high-resolution request first, and
// within a mode as they first appear in the file. A key is listed once and only if a run has it,
// so RunsOf finds at least one run for it.
std::vector<GroupKey> GroupsOf(const RunsDocument& doc) {
  std::vector<GroupKey> groups;
  for (const bool hiRes : {false, true}) {
    for (const SavedRun& run : doc.runs) {
      const GroupKey key{hiRes, run.method};
      if (run.hiRes == hiRes && std::find(groups.begin(), groups.end(), key) == groups.end()) groups.push_back(key);
    }
  }
  return groups;
}

// The pointers lead into doc.runs, so the document must outlive them and its runs must not move
// meanwhile.
std::vector<const SavedRun*> RunsOf(const RunsDocument& doc, const GroupKey& key) {
  std::vector<const SavedRun*> runs;
  for (const SavedRun& run : doc.runs) {
    if (run.hiRes == key.hiRes && run.method == key.method) runs.push_back(&run);
  }
  return runs;
}

// The sleep is both the index into durCount and the milliseconds requested, so it must lie from 0
// to SampleCount - 1; the -1 of the overall row must not get here.
double Overshoot(const SavedRun& run, int sleep, std::int64_t frequency) {
  return OvershootUs(run.durCount[static_cast<std::size_t>(sleep)], sleep, frequency);
}

// One value per run: that run's sample of this sleep, or (-1) its median over sleeps 1 to 69.
std::vector<double> PerRun(const std::vector<const SavedRun*>& runs, int sleep, std::int64_t frequency) {
  // One value a run, because the rank-sum test is over whole runs: 10 runs give 10 values, not
  // 690, and the sleeps of one run do not pass for independent evidence.
  std::vector<double> values;
  for (const SavedRun* run : runs) {
    if (sleep >= 0) {
      values.push_back(Overshoot(*run, sleep, frequency));
      continue;
    }
    std::vector<double> own;
    // Starts at 1, leaving out the request for 0 ms. That makes 69 values, and the median is the
    // 35th once they are sorted.
    for (int i = 1; i < SampleCount; ++i) own.push_back(Overshoot(*run, i, frequency));
    std::sort(own.begin(), own.end());
    values.push_back(SortedMedian(own));
  }
  return values;
}

// Every sample of sleeps 1 to 69, for the pooled p99.
std::vector<double> Pooled(const std::vector<const SavedRun*>& runs, int sleep, std::int64_t frequency) {
  // Ten runs give 690 values for the overall row, whose nearest-rank p99 is the 684th. A row of a
  // single sleep has one value a run, so below 100 runs its p99 is simply the largest.
  std::vector<double> values;
  for (const SavedRun* run : runs) {
    if (sleep >= 0) {
      values.push_back(Overshoot(*run, sleep, frequency));
    } else {
      for (int i = 1; i < SampleCount; ++i) values.push_back(Overshoot(*run, i, frequency));
    }
  }
  std::sort(values.begin(), values.end());
  return values;
}

// critical and errorRate must come from the same rate: the first sets how wide the interval is,
// the second goes into the verdict's advice on how many runs are needed.
ComparedSleep CompareRow(const std::vector<const SavedRun*>& before, const std::vector<const SavedRun*>& after,
                         int sleep, std::int64_t frequency, long long critical, double errorRate) {
  ComparedSleep row;
  row.sleepMs = sleep;
  row.runsBefore = static_cast<int>(before.size());
  row.runsAfter = static_cast<int>(after.size());
  std::vector<double> b = PerRun(before, sleep, frequency), a = PerRun(after, sleep, frequency);
  // Before goes first and after second: this order gives the interval the sign that VerdictFor
  // reads, below 0 for a shorter overshoot after.
  row.interval = RankSumShiftInterval(b, a, critical);
  std::sort(b.begin(), b.end());
  std::sort(a.begin(), a.end());
  row.medianBefore = SortedMedian(b);
  row.medianAfter = SortedMedian(a);
  // The difference of the two medians, whereas the interval comes from the differences between
  // pairs of runs, so this need not be the interval's middle.
  row.difference = row.medianAfter - row.medianBefore;
  row.p99Before = SortedNearestRank(Pooled(before, sleep, frequency), 0.99);
  row.p99After = SortedNearestRank(Pooled(after, sleep, frequency), 0.99);
  row.verdict = VerdictFor(row.interval, row.runsBefore, row.runsAfter, errorRate);
  return row;
}

// Both keys must have the same method, which Compare sees to, since only one is kept. The
// frequency of before serves both sides, as Compare refuses documents whose frequencies differ.
ComparedGroup CompareGroup(const RunsDocument& before, const GroupKey& b, const RunsDocument& after,
                           const GroupKey& a) {
  ComparedGroup group;
  group.hiResBefore = b.hiRes;
  group.hiResAfter = a.hiRes;
  group.method = a.method;
  const auto runsBefore = RunsOf(before, b);
  const auto runsAfter = RunsOf(after, a);
  const int m = static_cast<int>(runsBefore.size()), n = static_cast<int>(runsAfter.size());
  // Worked out once a group: every row has the same runs on each side.
  const double rowRate = kErrorRate / SampleCount;
  // The stricter rate of the rows needs more runs. In a two-sided exact test the smallest possible
  // p is 2/70 = 0.029 with 4 runs a side, enough for 0.05, but 2/3432 = 0.0006 takes 7 a side. So
  // the overall row may be judged where the rows are not.
  const long long rowCritical = RankSumCriticalCount(m, n, rowRate);
  const long long overallCritical = RankSumCriticalCount(m, n, kErrorRate);
  for (int sleep = 0; sleep < SampleCount; ++sleep) {
    group.rows.push_back(CompareRow(runsBefore, runsAfter, sleep, before.counterFrequency, rowCritical, rowRate));
  }
  // Must stay the last row: RenderComparison takes the overall figures from rows.back(). The -1
  // marks it, and it is judged at the full error rate, as it is one question and not 70.
  group.rows.push_back(CompareRow(runsBefore, runsAfter, -1, before.counterFrequency, overallCritical, kErrorRate));
  return group;
}

// ---- Rendering ---------------------------------------------------------------------

std::string Number(double value, int decimals) { return FixedText(value, decimals); }

// The sign is decided after rounding: 3.26 gives "+3.3", but 0.04 gives "0.0" without a plus. A
// negative value brings its own sign.
std::string Signed(double value) {
  const std::string text = Number(value, 1);
  if (value <= 0 || text == "0.0") return text;
  std::string plus = "+";
  plus += text;
  return plus;
}

std::string IntervalText(const ShiftInterval& interval) {
  // Without a judgement low and high mean nothing, so they are not shown.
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

std::string Pairing(const ComparedGroup& group) {
  if (group.hiResBefore == group.hiResAfter) return Describe(group.hiResAfter, group.method);
  return Describe(group.hiResBefore, group.method) + " (before) against " + Describe(group.hiResAfter, group.method) +
         " (after)";
}

// The short verdict of a per-sleep row.
std::string RowWord(const ComparedSleep& row) {
  // Compares with the exact words that VerdictFor returns, so a change there must be made here
  // too. A judged row without a difference stays blank, which lets the others stand out; "n/a" is
  // for too few runs.
  if (row.verdict == "better" || row.verdict == "worse") return row.verdict;
  return row.interval.judged ? "" : "n/a";
}

}  // namespace

// The interval is after minus before, and a smaller overshoot is better: [-3.2, -0.4] is "better",
// [0.4, 3.2] is "worse", and [-1.0, 0.0] shows no difference.
std::string VerdictFor(const ShiftInterval& interval, int runsBefore, int runsAfter, double errorRate) {
  if (!interval.judged) {
    const int needed = FewestRunsForAVerdict(errorRate);
    return "cannot be judged: " + std::to_string(runsBefore) + " and " + std::to_string(runsAfter) +
           " runs cannot show a difference at this level; " + std::to_string(needed) + " a side can";
  }
  // An interval that reaches 0 does not exclude "no change".
  if (interval.high < 0) return "better";
  if (interval.low > 0) return "worse";
  return "no difference that this many runs can show";
}

// Pairs the groups of the two documents, compares each pair, and lists what found no partner.
// Throws CompareError if the clocks differ or nothing could be paired, so a returned comparison
// has at least one group.
Comparison Compare(const RunsDocument& before, const RunsDocument& after) {
  if (before.counterFrequency != after.counterFrequency) {
    throw CompareError("the counter frequencies differ (" + std::to_string(before.counterFrequency) + " and " +
                       std::to_string(after.counterFrequency) + " ticks per second): runs from different clocks");
  }
  Comparison comparison;
  comparison.before = platform::SafeText(before.path);
  comparison.after = platform::SafeText(after.path);
  const std::vector<GroupKey> groupsBefore = GroupsOf(before), groupsAfter = GroupsOf(after);
  std::vector<bool> pairedBefore(groupsBefore.size()), pairedAfter(groupsAfter.size());
  for (std::size_t i = 0; i < groupsBefore.size(); ++i) {
    for (std::size_t j = 0; j < groupsAfter.size(); ++j) {
      // A key occurs once a side, so a group finds at most one partner here.
      if (!(groupsBefore[i] == groupsAfter[j])) continue;
      comparison.groups.push_back(CompareGroup(before, groupsBefore[i], after, groupsAfter[j]));
      pairedBefore[i] = pairedAfter[j] = true;
    }
  }
  // "What does the high-resolution request buy?": one mode in each file, not the same one,
  // compared way by way.
  const auto oneMode = [](const std::vector<GroupKey>& groups) {
    return std::all_of(groups.begin(), groups.end(), [&](const GroupKey& g) { return g.hiRes == groups.front().hiRes; });
  };
  // Tried only when no group matched exactly, so a comparison never mixes pairs of one mode with
  // pairs across modes. Both documents must hold at least one run, as the first group of each is
  // read.
  if (comparison.groups.empty() && oneMode(groupsBefore) && oneMode(groupsAfter) &&
      groupsBefore.front().hiRes != groupsAfter.front().hiRes) {
    for (std::size_t i = 0; i < groupsBefore.size(); ++i) {
      for (std::size_t j = 0; j < groupsAfter.size(); ++j) {
        // Across modes the way to wait must still be the same, or two things would change at once.
        if (groupsBefore[i].method != groupsAfter[j].method) continue;
        comparison.groups.push_back(CompareGroup(before, groupsBefore[i], after, groupsAfter[j]));
        pairedBefore[i] = pairedAfter[j] = true;
      }
    }
  }
  for (std::size_t i = 0; i < groupsBefore.size(); ++i) {
    if (!pairedBefore[i]) comparison.onlyBefore.push_back(Describe(groupsBefore[i].hiRes, groupsBefore[i].method));
  }
  for (std::size_t j = 0; j < groupsAfter.size(); ++j) {
    if (!pairedAfter[j]) comparison.onlyAfter.push_back(Describe(groupsAfter[j].hiRes, groupsAfter[j].method));
  }
  // What differs between the machines' settings; the steal time is measured, not set.
  comparison.settingsCompared = before.hasSettings && after.hasSettings;
  if (comparison.settingsCompared) {
    // A setting that one file lacks gets a text of its own, so it counts as a difference unless
    // the other file lacks it too.
    auto find = [](const RunsDocument& doc, const std::string& key) -> std::string {
      for (const auto& [k, v] : doc.settings) {
        if (k == key) return v;
      }
      return "(not in the file)";
    };
    std::vector<std::string> keys;
    for (const RunsDocument* doc : {&before, &after}) {
      for (const auto& [k, v] : doc->settings) {
        // Collects the keys of both files once each: those of before in their order, then those
        // that only after has.
        if (k != "steal" && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
    }
    for (const std::string& key : keys) {
      const std::string b = find(before, key), a = find(after, key);
      if (b != a) comparison.settingsDiffer.push_back({key, b, a});
    }
  }
  // With no pair made, the two lists hold every group of their files, so the message can say what
  // each file has.
  if (comparison.groups.empty()) {
    std::string held[2];
    for (int side = 0; side < 2; ++side) {
      for (const std::string& g : side == 0 ? comparison.onlyBefore : comparison.onlyAfter) {
        held[side] += (held[side].empty() ? "" : "; ") + g;
      }
    }
    throw CompareError("nothing to compare: " + before.path + " holds " + held[0] + " and " + after.path + " holds " +
                       held[1] + "; runs are compared by mode and way to wait, and across modes only when each file holds one mode");
  }
  return comparison;
}

// The three formats carry the same rows. JSON and CSV give three decimals and the full verdict on
// each row; the table gives one decimal and shortens the verdict of the single sleeps.
std::string RenderComparison(Format format, const Comparison& comparison) {
  const auto round = [](double v) {
    // JSON has no NaN or infinity, so such a value becomes null; 12.34567 becomes 12.346.
    return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 1000) / 1000) : nlohmann::ordered_json();
  };
  if (format == Format::Json) {
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const ComparedGroup& group : comparison.groups) {
      nlohmann::ordered_json sleeps = nlohmann::ordered_json::array();
      nlohmann::ordered_json overall;
      for (const ComparedSleep& row : group.rows) {
        nlohmann::ordered_json line = {
            {"runs_before", row.runsBefore},
            {"runs_after", row.runsAfter},
            {"median_before_us", round(row.medianBefore)},
            {"median_after_us", round(row.medianAfter)},
            {"p99_before_us", round(row.p99Before)},
            {"p99_after_us", round(row.p99After)},
            {"difference_us", round(row.difference)},
            {"interval_us", row.interval.judged ? nlohmann::ordered_json{round(row.interval.low), round(row.interval.high)}
                                                : nlohmann::ordered_json()},
            {"verdict", row.verdict}};
        // The overall row leaves the list and becomes a field of its own, so a reader of "sleeps"
        // meets only real sleep times.
        if (row.sleepMs < 0) {
          overall = std::move(line);
        } else {
          // Built anew so that sleep_ms comes first: ordered_json keeps the order in which fields
          // were added, and update appends the rest.
          nlohmann::ordered_json withSleep = {{"sleep_ms", row.sleepMs}};
          withSleep.update(line);
          sleeps.push_back(std::move(withSleep));
        }
      }
      nlohmann::ordered_json entry;
      // Present only if both sides ran in the same mode; mode_before and mode_after are there
      // either way.
      if (group.hiResBefore == group.hiResAfter) entry["mode"] = ModeName(group.hiResAfter);
      entry["mode_before"] = ModeName(group.hiResBefore);
      entry["mode_after"] = ModeName(group.hiResAfter);
      if (!group.method.empty()) entry["method"] = group.method;
      entry["overall"] = std::move(overall);
      entry["sleeps"] = std::move(sleeps);
      groups.push_back(std::move(entry));
    }
    nlohmann::ordered_json doc = {
        {"program", "napwatch-cli"},
        {"comparison",
         {{"before", comparison.before},
          {"after", comparison.after},
          {"overshoot", "measured minus requested, microseconds"},
          {"overall", "each run's median overshoot over sleeps 1 to 69; p99 of all their samples"},
          {"interval", std::string("95%, ") + kIntervalMethod},
          {"groups", std::move(groups)},
          {"only_before", comparison.onlyBefore},
          {"only_after", comparison.onlyAfter}}}};
    // The field is left out when a file has no settings. An empty list says something else: they
    // were compared and none differed.
    if (comparison.settingsCompared) {
      nlohmann::ordered_json differ = nlohmann::ordered_json::array();
      for (const SettingDifference& d : comparison.settingsDiffer) {
        differ.push_back({{"setting", d.key}, {"before", d.before}, {"after", d.after}});
      }
      doc["comparison"]["settings_differ"] = std::move(differ);
    }
    return doc.dump(2) + "\n";
  }
  if (format == Format::Csv) {
    // The order of the columns is repeated by hand in the expression below, so a new column has to
    // go into both at the same place.
    std::string out =
        "record,mode_before,mode_after,method,sleep_ms,runs_before,runs_after,median_before_us,median_after_us,"
        "p99_before_us,p99_after_us,difference_us,interval_low_us,interval_high_us,verdict\r\n";
    for (const ComparedGroup& group : comparison.groups) {
      for (const ComparedSleep& row : group.rows) {
        // An empty field stands for a value that is not finite, and also for the bounds of an
        // interval that was not judged.
        auto value = [](double v) { return std::isfinite(v) ? Number(v, 3) : std::string(); };
        out += std::string(row.sleepMs < 0 ? "overall" : "sleep") + "," + ModeName(group.hiResBefore) + "," +
               ModeName(group.hiResAfter) + "," + group.method + "," +
               (row.sleepMs < 0 ? std::string() : std::to_string(row.sleepMs)) + "," + std::to_string(row.runsBefore) +
               "," + std::to_string(row.runsAfter) + "," + value(row.medianBefore) + "," + value(row.medianAfter) +
               "," + value(row.p99Before) + "," + value(row.p99After) + "," + value(row.difference) + "," +
               (row.interval.judged ? value(row.interval.low) : "") + "," +
               (row.interval.judged ? value(row.interval.high) : "") + ",\"" + row.verdict + "\"\r\n";
      }
    }
    return out;
  }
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
    // Relies on CompareGroup adding this row last; the loop below skips it by its negative sleep,
    // and it gets a small table of its own.
    const ComparedSleep& overall = group.rows.back();
    for (const ComparedSleep& row : group.rows) {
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
    // The full sentence of VerdictFor, with the advice on how many runs are needed, appears in the
    // table format only here; the rows above carry RowWord's short form.
    out += "verdict, " + name + ": " + overall.verdict + "\n";
  }
  // Next to the verdicts: what was not the same machine, which may be why.
  if (!comparison.settingsCompared) {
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
