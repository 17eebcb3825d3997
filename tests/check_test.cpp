// A check's verdicts as the command gives them: a use judged from its watch's counts, the
// exit status the verdicts make, and the line, JSON and OpenMetrics a person or a fleet
// reads. Expected figures are worked out by hand (or with Python's math) beside each case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "analysis/check.h"
#include "document/documents.h"
#include "render/check_table.h"

namespace {

// A watch's state as its counts would leave it: periods and misses for one budget, by minute.
measure::WatchState Counted(std::vector<std::uint64_t> periods, std::vector<std::uint64_t> missed, std::int64_t budgetNs) {
  measure::WatchState s;
  s.periodsByMinute = std::move(periods);
  measure::BudgetCount b;
  b.budgetNs = budgetNs;
  for (const std::uint64_t k : missed) b.missed += k;
  b.missedByMinute = std::move(missed);
  s.budgets.push_back(b);
  s.elapsedNs = 60'000'000'000 * static_cast<std::int64_t>(s.periodsByMinute.size());
  return s;
}

TEST(CheckVerdict, ASixtySecondWatchOfAFrameLoopWithNoMissCannotTellYetAndSaysHowLongWould) {
  const analysis::Use use = analysis::ParseUse("frames:144");
  const analysis::CheckedUse c = analysis::Judge(use, 0.95, Counted({8640}, {0}, use.budgetNs), 0);
  EXPECT_EQ(c.periods, 8640u);
  EXPECT_EQ(c.missed, 0u);
  // 1 - 0.05^(1/8640) = 0.000346668, above the target of 1 in 86,400 periods.
  EXPECT_NEAR(c.bounds.upper, 0.000346668, 1e-9);
  EXPECT_EQ(c.verdict, analysis::Verdict::CannotTellYet);
  // ceil(ln 0.05 / ln(1 - 6944444 / 6e11)) = 258,830 periods, 30.0 minutes of frames.
  EXPECT_EQ(c.neededPeriods, 258'830u);
  EXPECT_FALSE(c.clusteringJudged);  // one minute is not enough to tell
  EXPECT_EQ(report::SpanText(0.0114), "11 ms");
  // Nearly every period missed reads as a share; a target made of whole periods as it was set.
  analysis::CheckedUse most = c;
  most.missed = 7900;
  most.bounds = {0.91, 0.92};
  most.verdict = analysis::Verdict::DoesNotHold;
  EXPECT_EQ(report::CheckedUseLine(most),
            "frames:144 (6.944 ms, budget 3.472 ms): does not hold: 7,900 of 8,640 missed, at least 91.0% of them (95%)");
  analysis::CheckReport sixty;
  sixty.uses = {analysis::Judge(analysis::ParseUse("frames:60"), 0.95, Counted({3600}, {0}, 8'333'333), 0)};
  EXPECT_NE(report::CheckTable(sixty).find("target: at most 1 in 36,000 periods missed, one in 10.0 min"),
            std::string::npos)
      << report::CheckTable(sixty);
  sixty.uses = {analysis::Judge(analysis::ParseUse("audio:128@48000"), 0.95, Counted({22'500}, {0}, 1'333'333), 0)};
  EXPECT_NE(report::CheckTable(sixty).find("target: at most 1 in 1,350,000 periods missed, one in 60.0 min"),
            std::string::npos)
      << report::CheckTable(sixty);
  EXPECT_EQ(report::SpanText(3.00004), "3.0 s");
  EXPECT_EQ(report::SpanText(90), "90 s");
  EXPECT_EQ(report::SpanText(5400), "90.0 min");
  EXPECT_EQ(report::CheckedUseLine(c),
            "frames:144 (6.944 ms, budget 3.472 ms): cannot tell yet: 0 of 8,640 missed, at most 1 in 2,884 (95%)");
  analysis::CheckReport r;
  r.uses = {c};
  r.durationNs = r.sliceNs = 60'000'000'000;
  const std::string table = report::CheckTable(r);
  EXPECT_NE(table.find("  to tell: a watch of about 30.0 min (258,830 periods) would tell"), std::string::npos) << table;
}

TEST(CheckVerdict, MissesInABurstAreSaidToComeInOneAndTheStatusFollowsTheWorstVerdict) {
  // loop:1000 (budget 200 us, target one miss a minute: 1 in 60,000 periods); five minutes,
  // 150 misses all in the third.
  const analysis::Use loop = analysis::ParseUse("loop:1000");
  const analysis::CheckedUse burst =
      analysis::Judge(loop, 0.95, Counted({60'000, 60'000, 60'000, 60'000, 60'000}, {0, 0, 150, 0, 0}, 200'000), 0);
  EXPECT_EQ(burst.verdict, analysis::Verdict::DoesNotHold);  // 150 of 300,000 is 30 times the target
  ASSERT_TRUE(burst.clusteringJudged);
  EXPECT_TRUE(burst.clustering.clustered);
  EXPECT_EQ(burst.clustering.worstMinute, 2u);
  EXPECT_EQ(report::CheckedUseLine(burst).rfind("loop:1000 (1.000 ms, budget 200.0 us): does not hold: 150 of 300,000 "
                                                "missed, at least 1 in ",
                                                0),
            0u)
      << report::CheckedUseLine(burst);
  // A use that does not hold is said to miss at least the lower bound's rate, never the
  // upper's: 1 / 0.000434810 = 2299.85, rounded down.
  EXPECT_EQ(report::CheckedUseLine(burst),
            "loop:1000 (1.000 ms, budget 200.0 us): does not hold: 150 of 300,000 missed, at least 1 in 2,299 (95%)");
  analysis::CheckReport one;
  one.uses = {burst};
  one.durationNs = 300'000'000'000;
  one.sliceNs = 60'000'000'000;
  const std::string table = report::CheckTable(one);
  EXPECT_NE(table.find("the worst, minute 3 of 5, missed 150: the misses came in a burst"), std::string::npos) << table;
  one.interrupted = true;
  EXPECT_NE(report::CheckTable(one).find("\n# stopped before its time: the verdicts rest on what was measured\n"),
            std::string::npos)
      << report::CheckTable(one);
  // A partial last minute is left out of the burst test but counted in the rate.
  const analysis::CheckedUse partial =
      analysis::Judge(loop, 0.95, Counted({60'000, 60'000, 10'000}, {0, 0, 5}, 200'000), 0);
  EXPECT_EQ(partial.periods, 130'000u);
  EXPECT_EQ(partial.missed, 5u);
  EXPECT_TRUE(partial.clusteringJudged);
  EXPECT_EQ(partial.clustering.worstMisses, 0u);

  const analysis::CheckedUse quiet = analysis::Judge(loop, 0.95, Counted({60'000, 60'000, 60'000, 60'000, 60'000}, {0, 0, 0, 0, 0}, 200'000), 0);
  EXPECT_EQ(quiet.verdict, analysis::Verdict::Holds);  // 1 - 0.05^(1/300000) = 9.99e-6, below 1.67e-5
  analysis::CheckReport r;
  r.uses = {quiet};
  EXPECT_EQ(analysis::CheckStatus(r), 0);
  r.uses.push_back(analysis::Judge(loop, 0.95, Counted({1'000}, {0}, 200'000), 0));
  EXPECT_EQ(analysis::CheckStatus(r), 4);
  r.uses.push_back(burst);
  EXPECT_EQ(analysis::CheckStatus(r), 3);
}

TEST(CheckVerdict, TwoUsesOfOnePeriodAreEachJudgedByItsOwnBudgetsCount) {
  // frames:144 and frames:144:1ms share a watch with two budgets: 3.472 ms, missed by none
  // of its 8,640 periods, and 1 ms, missed by 40 of them.
  const analysis::Use loose = analysis::ParseUse("frames:144"), tight = analysis::ParseUse("frames:144:1ms");
  measure::WatchState s = Counted({8'640}, {0}, loose.budgetNs);
  s.budgets.push_back({tight.budgetNs, 40, {40}});
  const analysis::CheckedUse a = analysis::Judge(loose, 0.95, s, 0), b = analysis::Judge(tight, 0.95, s, 1);
  EXPECT_EQ(a.missed, 0u);
  EXPECT_EQ(a.verdict, analysis::Verdict::CannotTellYet);
  EXPECT_EQ(b.periods, 8'640u);
  EXPECT_EQ(b.missed, 40u);
  EXPECT_EQ(b.missedByMinute, (std::vector<std::uint64_t>{40}));
  EXPECT_EQ(b.verdict, analysis::Verdict::DoesNotHold);  // 40 of 8,640 against 1 in 86,400
}

TEST(CheckVerdict, TheDocumentsCarryEveryCountBoundAndVerdictByUse) {
  const analysis::Use audio = analysis::ParseUse("audio:128@48000");
  analysis::CheckReport r;
  measure::WatchState counted = Counted({22'500, 22'500}, {3, 0}, audio.budgetNs);
  // 99 wake-ups 100 us late and one 5 ms late: p99 100 us, the maximum 5 ms.
  for (int k = 0; k < 99; ++k) counted.total.Record(100'000);
  counted.total.Record(5'000'000);
  r.uses = {analysis::Judge(audio, 0.99, counted, 0)};
  // A second use that cannot tell yet: it neither holds nor fails.
  const analysis::Use frames = analysis::ParseUse("frames:144");
  r.uses.push_back(analysis::Judge(frames, 0.95, Counted({8640}, {0}, frames.budgetNs), 0));
  r.durationNs = 120'000'000'000;
  r.sliceNs = 60'000'000'000;
  const auto doc = nlohmann::json::parse(report::RenderCheck(report::Format::Json, r));
  const auto& u = doc["uses"][0];
  EXPECT_EQ(u["use"], "audio:128@48000");
  EXPECT_NEAR(u["period_ms"].get<double>(), 2.666667, 1e-9);
  EXPECT_NEAR(u["budget_us"].get<double>(), 1333.333, 1e-9);
  EXPECT_NEAR(u["target_rate"].get<double>(), 2666667 / 3.6e12, 1e-15);
  EXPECT_EQ(u["confidence"], 0.99);
  EXPECT_EQ(u["periods"], 45'000);
  EXPECT_EQ(u["missed"], 3);
  EXPECT_EQ(u["verdict"], "does not hold");  // 3 of 45,000 against 1 in 1.35 million
  EXPECT_GT(u["rate_lower"].get<double>(), 2666667 / 3.6e12);
  EXPECT_EQ(u["missed_by_minute"], nlohmann::json({3, 0}));
  EXPECT_TRUE(u["needed_periods"].is_null());  // decided: no longer watch is needed
  EXPECT_EQ(u["budget_from"], "default");
  EXPECT_EQ(u["target_from"], "default");
  EXPECT_NEAR(u["p99_us"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(u["max_us"].get<double>(), 5000.0, 1e-9);
  const std::string metrics = report::RenderCheck(report::Format::OpenMetrics, r);
  EXPECT_NE(metrics.find("napwatch_check_missed_total{use=\"audio:128@48000\"} 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("napwatch_check_holds{use=\"audio:128@48000\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("napwatch_check_fails{use=\"audio:128@48000\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("napwatch_check_holds{use=\"frames:144\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("napwatch_check_fails{use=\"frames:144\"} 0\n"), std::string::npos) << metrics;
  // The upper bound on 3 misses of 45,000 at 99%: 0.000223207360 (the binomial sum solved).
  const std::string upper = "napwatch_check_miss_rate_upper{use=\"audio:128@48000\"} ";
  const std::size_t at = metrics.find(upper);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_NEAR(std::stod(metrics.substr(at + upper.size())), 0.000223207360, 1e-12) << metrics;
  EXPECT_EQ(metrics.substr(metrics.size() - 6), "# EOF\n");
}

// A run of a fixes' tune on the 1 ms grid: n wake-ups this late, then these, and deadlines skipped.
measure::TuneRun GridRun(std::vector<std::pair<int, std::int64_t>> lateness, std::uint64_t skipped = 0,
                         std::int64_t cpuNs = -1) {
  measure::TuneRun run;
  run.overshootNs.resize(1);
  for (const auto& [n, ns] : lateness) run.overshootNs[0].insert(run.overshootNs[0].end(), static_cast<std::size_t>(n), ns);
  run.skipped = {skipped};
  run.cpuNs = cpuNs;
  run.waitedNs = 3'000'000'000;
  return run;
}

measure::TuneResult Tried(const std::string& name, measure::TuneRun tried, measure::TuneRun baseline) {
  measure::TuneResult r;
  r.candidate.name = name;
  r.candidate.what = name + " itself";
  r.candidate.permanent = "keep " + name;
  r.tried = {std::move(tried)};
  r.baseline = {std::move(baseline)};
  return r;
}

// Four settings and one refused, against two uses of the 1 ms period, 3,000 periods each:
// the check as it ran missed 300 of them by 500 us.
struct FixFixture {
  std::vector<analysis::Use> uses;
  measure::TuneOptions options;
  measure::TuneState state;
  FixFixture() {
    analysis::Use tight = analysis::ParseUse("loop:1000:200us");
    analysis::Use loose = analysis::ParseUse("loop:1000:1ms");
    tight.targetRate = loose.targetRate = 1e-3;
    uses = {tight, loose};
    options.waitsNs = {1'000'000};
    options.gridRunNs = 3'000'000'000;
    const measure::TuneRun asItRan = GridRun({{2700, 10'000}, {300, 500'000}});
    state.results.push_back(Tried("fifo-50", GridRun({{3000, 10'000}}), asItRan));
    state.results.push_back(Tried("slack-1ns", GridRun({{2990, 10'000}}, 10), asItRan));
    state.results.push_back(Tried("hybrid", GridRun({{2999, 10'000}, {1, 300'000}}, 0, 1'500'000'000), asItRan));
    state.results.back().candidate.method = "hybrid";
    measure::TuneResult refused;
    refused.candidate.name = "nice-20";
    refused.candidate.notTried = "setpriority: Permission denied; needs CAP_SYS_NICE";
    state.results.push_back(refused);
    state.results.push_back(Tried("pin-cpu", asItRan, asItRan));
    state.rounds = 1;
  }
};

std::vector<std::string> Names(const analysis::UseFixes& f) {
  std::vector<std::string> names;
  for (const analysis::UseFix& fix : f.ranked) names.push_back(fix.candidate.name);
  return names;
}

TEST(CheckFix, EachUseRanksTheSettingsByItsOwnMissesBoundsAndTail) {
  const FixFixture f;
  const analysis::FixReport x = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  ASSERT_EQ(x.uses.size(), 2u);
  // The 200 us budget: none missed holds (0 of 3,000: at most 0.000998079 against 0.001);
  // one miss cannot tell; ten skipped deadlines and 300 late wake-ups do not hold, the
  // fewer misses first.
  const analysis::UseFixes& tight = x.uses[0];
  EXPECT_EQ(Names(tight), (std::vector<std::string>{"fifo-50", "hybrid", "slack-1ns", "pin-cpu"}));
  EXPECT_EQ(tight.holding, 0);
  const analysis::UseFix& fifo = tight.ranked[0];
  EXPECT_EQ(fifo.tried.verdict, analysis::Verdict::Holds);
  EXPECT_NEAR(fifo.tried.bounds.upper, 0.000998079012, 1e-10);
  EXPECT_EQ(fifo.baseline.periods, 3000u);
  EXPECT_EQ(fifo.baseline.missed, 300u);
  EXPECT_EQ(fifo.baseline.verdict, analysis::Verdict::DoesNotHold);
  EXPECT_TRUE(fifo.fewerMisses);
  EXPECT_FALSE(fifo.tailStays);
  EXPECT_EQ(fifo.tried.p99Ns, 10'000);
  EXPECT_EQ(fifo.baseline.p99Ns, 500'000);
  const analysis::UseFix& hybrid = tight.ranked[1];
  EXPECT_EQ(hybrid.tried.verdict, analysis::Verdict::CannotTellYet);
  EXPECT_NEAR(hybrid.tried.bounds.upper, 0.001580301827, 1e-10);
  EXPECT_NEAR(hybrid.tried.bounds.lower, 0.0000170976186, 1e-12);
  EXPECT_GT(hybrid.tried.neededPeriods, 3000u);
  EXPECT_NEAR(hybrid.cpuPercent, 50.0, 1e-9);
  const analysis::UseFix& slack = tight.ranked[2];
  // The skipped deadlines are periods, and misses.
  EXPECT_EQ(slack.tried.periods, 3000u);
  EXPECT_EQ(slack.tried.missed, 10u);
  EXPECT_NEAR(slack.tried.bounds.lower, 0.001809547378, 1e-10);
  EXPECT_EQ(slack.tried.verdict, analysis::Verdict::DoesNotHold);
  const analysis::UseFix& same = tight.ranked[3];
  EXPECT_FALSE(same.fewerMisses);
  EXPECT_TRUE(same.tailStays);
  // The 1 ms budget: the 500 us wake-ups hold it, so only the skipped deadlines miss; of
  // those that hold, the lower tail first.
  const analysis::UseFixes& loose = x.uses[1];
  EXPECT_EQ(Names(loose), (std::vector<std::string>{"fifo-50", "hybrid", "pin-cpu", "slack-1ns"}));
  EXPECT_EQ(loose.holding, 0);  // the best of the three that hold, not the last
  EXPECT_EQ(loose.ranked[0].baseline.missed, 0u);
  EXPECT_EQ(loose.ranked[2].tried.verdict, analysis::Verdict::Holds);
  EXPECT_EQ(loose.ranked[3].tried.missed, 10u);
  ASSERT_EQ(x.notTried.size(), 1u);
  EXPECT_EQ(x.notTried[0].name, "nice-20");
}

TEST(CheckFix, AWakeUpExactlyAtTheBudgetHoldsItAndNoneThatHoldsIsNamedWhereNoneDoes) {
  FixFixture f;
  // Every setting's wake-ups exactly 200 us late: all hold the 200 us budget.
  f.state.results = {Tried("fifo-50", GridRun({{3000, 200'000}}), GridRun({{3000, 200'001}}))};
  analysis::FixReport x = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  EXPECT_EQ(x.uses[0].ranked[0].tried.missed, 0u);
  EXPECT_EQ(x.uses[0].ranked[0].baseline.missed, 3000u);
  EXPECT_EQ(x.uses[0].holding, 0);
  f.state.results = {Tried("fifo-50", GridRun({{3000, 200'001}}), GridRun({{3000, 200'001}}))};
  x = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  EXPECT_EQ(x.uses[0].holding, -1);
  EXPECT_EQ(x.uses[0].ranked[0].tried.verdict, analysis::Verdict::DoesNotHold);
}

// At a target of one miss in 10,000, no watch of 3,000 periods can show that a use holds:
// the best that misses less than the check as it ran, shown, is named as the one to check
// for longer, with how long.
TEST(CheckFix, WhereNoneCanYetBeShownToHoldTheOneThatMissesLessIsNamedWithTheCheckThatWouldTell) {
  FixFixture f;
  for (analysis::Use& u : f.uses) u.targetRate = 1e-4;
  const analysis::FixReport x = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  const analysis::UseFixes& tight = x.uses[0];
  EXPECT_EQ(tight.holding, -1);
  EXPECT_EQ(tight.helping, 0);
  EXPECT_EQ(tight.ranked[0].candidate.name, "fifo-50");
  EXPECT_EQ(tight.ranked[0].tried.verdict, analysis::Verdict::CannotTellYet);
  // 0 misses reach 1 in 10,000 at 95% at 29,956 periods: (1 - 1e-4)^n = 0.05.
  EXPECT_EQ(tight.ranked[0].tried.neededPeriods, 29'956u);
  // The loose budget: the check as it ran missed none either, so none is shown to help.
  EXPECT_EQ(x.uses[1].helping, -1);
  analysis::CheckReport r;
  const measure::WatchState counted = Counted({3000}, {300}, f.uses[0].budgetNs);
  r.uses = {analysis::Judge(f.uses[0], 0.95, counted, 0)};
  f.uses.resize(1);
  r.fixes = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  const std::string table = report::RenderCheck(report::Format::Table, r);
  EXPECT_NE(table.find("\nloop:1000:200us: fifo-50 misses less, shown (0 of 3,000 against 300 of 3,000 as it ran), in "
                       "too\n  few periods yet to show it holds; a check of about 30 s with it would tell\n"),
            std::string::npos)
      << table;
  std::istringstream lines(table.substr(table.find("\n# What would make")));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
  EXPECT_EQ(nlohmann::json::parse(report::RenderCheck(report::Format::Json, r))["uses"][0]["fix_helping"], "fifo-50");
}

TEST(CheckFix, TheTableNamesTheSettingThatHoldsAndWhatItNeedsAndTheJsonCarriesEachOne) {
  FixFixture f;
  f.state.results[0].candidate.needs = "CAP_SYS_NICE";
  analysis::CheckReport r;
  measure::WatchState counted = Counted({3000}, {300}, f.uses[0].budgetNs);
  counted.budgets.push_back({f.uses[1].budgetNs, 0, {0}});
  r.uses = {analysis::Judge(f.uses[0], 0.95, counted, 0), analysis::Judge(f.uses[1], 0.95, counted, 1)};
  r.fixes = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  const std::string table = report::RenderCheck(report::Format::Table, r);
  // The answer among the first lines too, under each use's verdict.
  EXPECT_EQ(table.rfind("loop:1000:200us (1.000 ms, budget 200.0 us): does not hold: 300 of 3,000 missed, at least 1 "
                        "in 10 (95%)\n  --fix: fifo-50 holds it\nloop:1000:1ms ",
                        0),
            0u)
      << table;
  EXPECT_NE(table.find("\nloop:1000:200us: fifo-50 holds it\n  what: fifo-50 itself; it needs CAP_SYS_NICE\n"
                       "  to keep it: keep fifo-50\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n    holds: 0 of 3,000 missed, at most 1 in 1,001 (95%); as it ran, in the same pairs: 300 of"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("the tail stays where it was"), std::string::npos) << table;
  EXPECT_NE(table.find("It costs the CPU 50% of the time waited"), std::string::npos) << table;
  EXPECT_NE(table.find("\nnot tried:\n  nice-20: setpriority: Permission denied; needs CAP_SYS_NICE\n"), std::string::npos)
      << table;
  std::size_t from = table.find("\n# What would make");
  ASSERT_NE(from, std::string::npos) << table;
  while (from < table.size()) {
    const std::size_t to = table.find('\n', from);
    EXPECT_LE(to - from, 100u) << table.substr(from, to - from);
    from = to + 1;
  }
  const auto doc = nlohmann::json::parse(report::RenderCheck(report::Format::Json, r));
  const auto& fixes = doc["uses"][0]["fixes"];
  ASSERT_EQ(fixes.size(), 4u);
  EXPECT_EQ(doc["uses"][0]["fix_holding"], "fifo-50");
  EXPECT_EQ(fixes[0]["name"], "fifo-50");
  EXPECT_EQ(fixes[0]["needs"], "CAP_SYS_NICE");
  EXPECT_EQ(fixes[0]["verdict"], "holds");
  EXPECT_EQ(fixes[0]["periods"], 3000);
  EXPECT_EQ(fixes[0]["missed"], 0);
  EXPECT_EQ(fixes[0]["baseline"]["missed"], 300);
  EXPECT_EQ(fixes[0]["fewer_misses"], true);
  EXPECT_NEAR(fixes[0]["p99_us"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(fixes[0]["baseline"]["p99_us"].get<double>(), 500.0, 1e-9);
  EXPECT_EQ(fixes[1]["name"], "hybrid");
  EXPECT_EQ(fixes[1]["verdict"], "cannot tell yet");
  EXPECT_FALSE(fixes[1]["needed_periods"].is_null());
  EXPECT_EQ(doc["fix"]["not_tried"][0]["name"], "nice-20");
  EXPECT_EQ(doc["fix"]["rounds"], 1);
}

// A check on CPUs 2 and 5 at once: each CPU's line and JSON entry are its own counts, under
// the use's line of both as one.
TEST(CheckVerdict, EachCpuOfACheckOnSeveralIsJudgedAndShownApart) {
  const analysis::Use loop = analysis::ParseUse("loop:1000:200us");
  analysis::CheckReport r;
  const measure::WatchState two = Counted({60'000}, {3}, loop.budgetNs), five = Counted({60'000}, {600}, loop.budgetNs);
  r.uses = {analysis::Judge(loop, 0.95, measure::MergedWatch({two, five}), 0)};
  r.cpus = {2, 5};
  r.cpuUses = {{analysis::Judge(loop, 0.95, two, 0)}, {analysis::Judge(loop, 0.95, five, 0)}};
  const std::string table = report::RenderCheck(report::Format::Table, r);
  std::istringstream lines(table);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(first.rfind("loop:1000:200us (1.000 ms, budget 200.0 us): does not hold: 603 of 120,000 missed", 0), 0u)
      << table;
  EXPECT_EQ(second.rfind("  on CPU 2: cannot tell yet: 3 of 60,000 missed", 0), 0u) << table;
  EXPECT_EQ(third.rfind("  on CPU 5: does not hold: 600 of 60,000 missed", 0), 0u) << table;
  const auto doc = nlohmann::json::parse(report::RenderCheck(report::Format::Json, r));
  EXPECT_EQ(doc["check"]["cpus"], nlohmann::json({2, 5}));
  const auto& byCpu = doc["uses"][0]["by_cpu"];
  ASSERT_EQ(byCpu.size(), 2u);
  EXPECT_EQ(byCpu[0]["cpu"], 2);
  EXPECT_EQ(byCpu[0]["missed"], 3);
  EXPECT_EQ(byCpu[0]["verdict"], "cannot tell yet");
  EXPECT_EQ(byCpu[1]["cpu"], 5);
  EXPECT_EQ(byCpu[1]["missed"], 600);
  EXPECT_EQ(byCpu[1]["verdict"], "does not hold");
  EXPECT_EQ(doc["uses"][0]["periods"], 120'000);
  // Two CPUs watch every period at once: 120,000 periods of 1 ms in 60 s.
  EXPECT_NE(table.find("  measured: 120,000 periods in 60 s on 2 CPUs at once;"), std::string::npos) << table;
  // And a watch that would tell takes half the time a single CPU's would: a 144 Hz loop
  // with no miss in 2 x 8,640 periods needs 258,830 (about 30 minutes of one loop's).
  const analysis::Use frames = analysis::ParseUse("frames:144");
  const measure::WatchState quiet = Counted({8'640}, {0}, frames.budgetNs);
  r.uses = {analysis::Judge(frames, 0.95, measure::MergedWatch({quiet, quiet}), 0)};
  r.cpuUses = {{analysis::Judge(frames, 0.95, quiet, 0)}, {analysis::Judge(frames, 0.95, quiet, 0)}};
  ASSERT_EQ(r.uses[0].neededPeriods, 258'830u);
  const std::string told = report::RenderCheck(report::Format::Table, r);
  EXPECT_NE(told.find("  to tell: a watch of about 15.0 min on 2 CPUs at once (258,830 periods)"), std::string::npos)
      << told;
}

// A setting whose tail is far worse than the check's is said to be, not to leave it as it was.
TEST(CheckFix, ATailFarWorseThanTheChecksIsSaidToBe) {
  FixFixture f;
  f.state.results = {Tried("pin-cpu", GridRun({{2900, 10'000}, {100, 1'500'000}}), GridRun({{2900, 10'000}, {100, 500'000}}))};
  analysis::CheckReport r;
  r.uses = {analysis::Judge(f.uses[0], 0.95, Counted({3000}, {100}, f.uses[0].budgetNs), 0)};
  f.uses.resize(1);
  r.fixes = analysis::JudgeFixes(f.uses, 0.95, f.options, f.state);
  const std::string table = report::RenderCheck(report::Format::Table, r);
  EXPECT_NE(table.find("the tail is worse, its p99 3.0 times the check's"), std::string::npos) << table;
  EXPECT_EQ(table.find("the tail stays where it was"), std::string::npos) << table;
}

}  // namespace
