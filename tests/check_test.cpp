// A check's verdicts as the command gives them: a use judged from its watch's counts, the
// exit status the verdicts make, and the line, JSON and OpenMetrics a person or a fleet
// reads. Expected figures are worked out by hand (or with Python's math) beside each case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
