// A comparison as the documents that programs read: JSON and CSV.
#include "document/documents.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "render/compare_table.h"
#include "render/formats.h"
#include "document/schema.h"

namespace report {

// Turns each group's rows into one "overall" entry and a list of "sleeps", told apart by the sign
// of sleepMs. Values that are missing become null, while a few members are left out altogether
// where they do not apply.
std::string CompareJson(const Comparison& comparison) {
  // Keeps three decimals: 12.34567 becomes 12345.67, rounds to 12346 and is written as 12.346. NaN
  // and infinity have no form in JSON, so they become null.
  const auto round = [](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 1000) / 1000) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const ComparedGroup& group : comparison.groups) {
    nlohmann::ordered_json sleeps = nlohmann::ordered_json::array();
    // Declared inside the loop so that it starts as null for each group, and stays null if the
    // group has no overall row.
    nlohmann::ordered_json overall;
    for (const ComparedSleep& row : group.rows) {
      // The interval is an array of low and high, since a braced list that does not hold name and
      // value pairs becomes an array; it is null where no interval was judged.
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
      if (row.sleepMs < 0) {
        overall = std::move(line);
      } else {
        // sleep_ms goes in first and update appends the rest after it. Adding it to line instead
        // would put it last.
        nlohmann::ordered_json withSleep = {{key::kSleepMs, row.sleepMs}};
        withSleep.update(line);
        sleeps.push_back(std::move(withSleep));
      }
    }
    nlohmann::ordered_json entry;
    // "mode" is written only when both sides ran in the same mode; the two members after it are
    // there either way.
    if (group.hiResBefore == group.hiResAfter) entry[key::kMode] = ModeName(group.hiResAfter);
    entry["mode_before"] = ModeName(group.hiResBefore);
    entry["mode_after"] = ModeName(group.hiResAfter);
    if (!group.method.empty()) entry[key::kMethod] = group.method;
    entry["overall"] = std::move(overall);
    entry["sleeps"] = std::move(sleeps);
    groups.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc = {
      {key::kProgram, "napwatch-cli"},
      {"comparison",
       {{"before", comparison.before},
        {"after", comparison.after},
        {"overshoot", "measured minus requested, microseconds"},
        {"overall", "each run's median overshoot over sleeps 1 to 69; p99 of all their samples"},
        {"interval", std::string("95%, ") + kIntervalMethod},
        {"groups", std::move(groups)},
        {"only_before", comparison.onlyBefore},
        {"only_after", comparison.onlyAfter}}}};
  // A missing settings_differ means the settings were not compared; an empty list means they were
  // and none differed.
  if (comparison.settingsCompared) {
    nlohmann::ordered_json differ = nlohmann::ordered_json::array();
    for (const SettingDifference& d : comparison.settingsDiffer) {
      differ.push_back({{"setting", d.key}, {"before", d.before}, {"after", d.after}});
    }
    doc["comparison"]["settings_differ"] = std::move(differ);
  }
  return doc.dump(2) + "\n";
}

// Flattens the groups to one line per row, repeating the group's modes and method on each. The
// header's 15 names must stay in step with the fields joined below.
std::string CompareCsv(const Comparison& comparison) {
  std::string out =
      "record,mode_before,mode_after,method,sleep_ms,runs_before,runs_after,median_before_us,median_after_us,"
      "p99_before_us,p99_after_us,difference_us,interval_low_us,interval_high_us,verdict\r\n";
  for (const ComparedGroup& group : comparison.groups) {
    for (const ComparedSleep& row : group.rows) {
      // A value that is not finite leaves its cell empty, where the JSON has null.
      auto value = [](double v) { return std::isfinite(v) ? CompareNumber(v, 3) : std::string(); };
      // An overall row has an empty sleep_ms and an unjudged interval two empty cells, so that
      // later columns keep their places. The verdict is quoted because a comma in it would
      // otherwise start a new column.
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

// OpenMetrics has no form for a comparison and gets the table.
std::string RenderComparison(Format format, const Comparison& comparison) {
  switch (format) {
    case Format::Json: return CompareJson(comparison);
    case Format::Csv: return CompareCsv(comparison);
    case Format::Table:
    case Format::OpenMetrics: break;
  }
  return CompareTable(comparison);
}

}  // namespace report
