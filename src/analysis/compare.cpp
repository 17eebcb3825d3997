// Two documents of runs compared: the groups paired, each sleep's shift with its interval
// and verdict, the settings that differ.
#include "analysis/compare.h"

#include <algorithm>
#include <cmath>

namespace report {

const char* const kIntervalMethod =
    "Moses' interval of the Wilcoxon rank-sum test over whole runs, exact up to 2500 pairs of runs; "
    "the per-sleep rows at 95% for all 70 together (Bonferroni: 1 - 0.05/70 each)";

namespace {

// ---- Comparing ---------------------------------------------------------------------

struct GroupKey {
  bool hiRes;
  std::string method;
  bool operator==(const GroupKey& other) const { return hiRes == other.hiRes && method == other.method; }
};

// The loop over modes is outside the loop over runs, so default-mode groups come before hires
// ones, and within a mode each way to wait keeps the order of its first run. Runs hires "a",
// default "", hires "a" give two groups: default "", then hires "a".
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

// The pointers reach into doc.runs, so doc must outlive them and its runs must not grow meanwhile.
// A key that GroupsOf made from the same document finds at least one run.
std::vector<const SavedRun*> RunsOf(const RunsDocument& doc, const GroupKey& key) {
  std::vector<const SavedRun*> runs;
  for (const SavedRun& run : doc.runs) {
    if (run.hiRes == key.hiRes && run.method == key.method) runs.push_back(&run);
  }
  return runs;
}

// The sleep is used as an index, so the -1 of the overall line must not get here; PerRun and
// Pooled branch on it first.
double Overshoot(const SavedRun& run, int sleep, std::int64_t frequency) {
  return OvershootUs(run.durCount[static_cast<std::size_t>(sleep)], sleep, frequency);
}

// One value per run: that run's sample of this sleep, or (-1) its median over sleeps 1 to 69.
std::vector<double> PerRun(const std::vector<const SavedRun*>& runs, int sleep, std::int64_t frequency) {
  std::vector<double> values;
  for (const SavedRun* run : runs) {
    if (sleep >= 0) {
      values.push_back(Overshoot(*run, sleep, frequency));
      continue;
    }
    std::vector<double> own;
    // Sleep 0 is left out, so a run's value is the median of 69 overshoots. Each run counts once
    // in the rank-sum test, however many samples it holds.
    for (int i = 1; i < SampleCount; ++i) own.push_back(Overshoot(*run, i, frequency));
    std::sort(own.begin(), own.end());
    values.push_back(SortedMedian(own));
  }
  return values;
}

// Every sample of sleeps 1 to 69, for the pooled p99.
std::vector<double> Pooled(const std::vector<const SavedRun*>& runs, int sleep, std::int64_t frequency) {
  std::vector<double> values;
  for (const SavedRun* run : runs) {
    if (sleep >= 0) {
      values.push_back(Overshoot(*run, sleep, frequency));
    } else {
      // The overall line pools 69 samples a run, a single sleep only one: ten runs give 690 values
      // here and 10 above.
      for (int i = 1; i < SampleCount; ++i) values.push_back(Overshoot(*run, i, frequency));
    }
  }
  std::sort(values.begin(), values.end());
  return values;
}

ComparedSleep CompareRow(const std::vector<const SavedRun*>& before, const std::vector<const SavedRun*>& after,
                         int sleep, std::int64_t frequency, long long critical, double errorRate) {
  ComparedSleep row;
  row.sleepMs = sleep;
  row.runsBefore = static_cast<int>(before.size());
  row.runsAfter = static_cast<int>(after.size());
  std::vector<double> b = PerRun(before, sleep, frequency), a = PerRun(after, sleep, frequency);
  // The interval is of after minus before, the sign VerdictFor expects. It takes one value per
  // run, since samples of the same run are not independent.
  row.interval = RankSumShiftInterval(b, a, critical);
  std::sort(b.begin(), b.end());
  std::sort(a.begin(), a.end());
  row.medianBefore = SortedMedian(b);
  row.medianAfter = SortedMedian(a);
  // This is the difference of the two medians, not a point taken from the interval. The verdict
  // rests on the interval alone, so a difference well off 0 can still come with no verdict either
  // way.
  row.difference = row.medianAfter - row.medianBefore;
  // By nearest rank, fewer than 100 samples put the p99 at the largest one: with 10 runs, 0.99 *
  // 10 = 9.9 rounds up to the tenth value. A single sleep's p99 is then its worst sample.
  row.p99Before = SortedNearestRank(Pooled(before, sleep, frequency), 0.99);
  row.p99After = SortedNearestRank(Pooled(after, sleep, frequency), 0.99);
  row.verdict = VerdictFor(row.interval, row.runsBefore, row.runsAfter, errorRate);
  return row;
}

ComparedGroup CompareGroup(const RunsDocument& before, const GroupKey& b, const RunsDocument& after,
                           const GroupKey& a) {
  ComparedGroup group;
  group.hiResBefore = b.hiRes;
  group.hiResAfter = a.hiRes;
  // Either side's method would do, as Compare pairs only groups whose methods are equal; the modes
  // may differ, so both are kept.
  group.method = a.method;
  const auto runsBefore = RunsOf(before, b);
  const auto runsAfter = RunsOf(after, a);
  const int m = static_cast<int>(runsBefore.size()), n = static_cast<int>(runsAfter.size());
  // Worked out once a group: every row has the same runs on each side.
  const double rowRate = kErrorRate / SampleCount;
  // 0.05 / 70 is about 0.0007, so a row needs stronger evidence than the overall line. With few
  // runs the overall line may be judged while the rows are not.
  const long long rowCritical = RankSumCriticalCount(m, n, rowRate);
  const long long overallCritical = RankSumCriticalCount(m, n, kErrorRate);
  for (int sleep = 0; sleep < SampleCount; ++sleep) {
    // One frequency serves both sides because Compare has already refused documents whose
    // frequencies differ.
    group.rows.push_back(CompareRow(runsBefore, runsAfter, sleep, before.counterFrequency, rowCritical, rowRate));
  }
  // The overall line is a single test, so it gets the whole 0.05. It must come last, after the 70
  // sleeps.
  group.rows.push_back(CompareRow(runsBefore, runsAfter, -1, before.counterFrequency, overallCritical, kErrorRate));
  return group;
}

}  // namespace

std::string Describe(bool hiRes, const std::string& method) {
  return std::string(measure::ModeName(hiRes)) + (method.empty() ? "" : ", " + method);
}

// The values are overshoots, so lower is better: an interval from -12 to -3 is "better", 3 to 12
// "worse", and -3 to 4 or 0 to 5 decides nothing.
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
      // GroupsOf lists no key twice, so a group finds at most one equal partner here.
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
  if (comparison.groups.empty() && oneMode(groupsBefore) && oneMode(groupsAfter) &&
      groupsBefore.front().hiRes != groupsAfter.front().hiRes) {
    for (std::size_t i = 0; i < groupsBefore.size(); ++i) {
      for (std::size_t j = 0; j < groupsAfter.size(); ++j) {
        // The modes are known to differ in this branch, so the way to wait alone makes a pair. A
        // way that only one side has stays unpaired and is listed below.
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
    auto find = [](const RunsDocument& doc, const std::string& key) -> std::string {
      for (const auto& [k, v] : doc.settings) {
        if (k == key) return v;
      }
      // A key that only one file records therefore shows up as a difference, with this text on the
      // side that lacks it.
      return "(not in the file)";
    };
    std::vector<std::string> keys;
    // Keys come in the order of the first file, followed by those only the second has, and the
    // differences are listed in that order.
    for (const RunsDocument* doc : {&before, &after}) {
      for (const auto& [k, v] : doc->settings) {
        if (k != "steal" && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
    }
    for (const std::string& key : keys) {
      const std::string b = find(before, key), a = find(after, key);
      if (b != a) comparison.settingsDiffer.push_back({key, b, a});
    }
  }
  // This check comes after the leftovers are gathered: with no pair at all, onlyBefore and
  // onlyAfter hold every group, which is what the message lists.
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

}  // namespace report
