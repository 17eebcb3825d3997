// tune against the recording platform: a scripted machine whose waits come back late by
// fixed amounts that depend on the settings applied and the way to wait, so that the
// ranking, the verdicts, the interleaving, the settings that are not tried and the hybrid
// margin's search can be compared with fixed values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fake_platform.h"
#include "measure/tune.h"
#include "platform/tuning.h"
#include "analysis/tune_ranking.h"
#include "document/documents.h"

namespace {

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Ticks of 100 ns. A plain sleep comes back 100 us late, 50 us with a slack of 1 ns; the
// hybrid wait 40 us late with a margin below 50 us, 3 us from 50 us on (2 us with the
// slack too). Every other read moves the clock one tick on.
// With fifoLateUs, SCHED_FIFO makes a plain sleep that late (and with the slack too, 1 us);
// slackLateUs is the slack's own lateness.
fake::Script Machine(std::vector<std::string> refused = {}, std::int64_t fifoLateUs = -1, std::int64_t slackLateUs = 50) {
  fake::Script script;
  script.refusedSettings = std::move(refused);
  auto clock = std::make_shared<std::int64_t>(1'000);
  script.counterAfter = [clock, fifoLateUs, slackLateUs](int, const std::string& before,
                                                         const std::vector<std::string>& applied) {
    if (before.rfind("WaitNs:", 0) == 0) {
      const std::size_t open = before.find('(');
      const std::int64_t ns = std::stoll(before.substr(open + 1));
      const bool slack = Has(applied, "slack-1ns");
      std::int64_t lateUs = slack ? slackLateUs : 100;
      if (fifoLateUs >= 0 && Has(applied, "fifo-50")) lateUs = slack ? 1 : fifoLateUs;
      if (before.rfind("WaitNs:hybrid/", 0) == 0) {
        const std::int64_t margin = std::stoll(before.substr(14));
        lateUs = margin < 50 ? 40 : slack ? 2 : 3;
      }
      *clock += ns / 100 + lateUs * 10;
    } else {
      *clock += 1;
    }
    return *clock;
  };
  return script;
}

measure::TuneState Tune(measure::TuneOptions options) {
  std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
  options.tuning = tuning.get();
  measure::TTune tune(options);
  tune.Begin();
  tune.End();
  return tune.Snapshot();
}

TEST(Tune, RanksWhatEachSettingBuysAndNamesWhatWasNotTried) {
  fake::Reset(Machine({"nice-20"}));
  measure::TuneOptions options;
  options.pairs = 4;
  const measure::TuneState state = Tune(options);
  EXPECT_TRUE(state.failure.empty());
  EXPECT_EQ(state.rounds, 4);
  EXPECT_EQ(state.stateBefore, "applied:");
  EXPECT_EQ(state.stateAfter, "applied:");
  // The margin's search stops at the first that meets 10 us.
  ASSERT_EQ(state.hybrid.steps.size(), 4u);
  EXPECT_EQ(state.hybrid.steps[2].p99LatenessNs, 40'000);
  EXPECT_EQ(state.hybrid.marginUs, 50);

  const report::TuneAnalysis a = report::AnalyseTune(options, state);
  std::vector<std::string> ranked;
  for (const auto& c : a.ranked) ranked.push_back(c.candidate.name + " " + c.verdict);
  EXPECT_EQ(ranked, (std::vector<std::string>{"hybrid+slack-1ns better", "hybrid better", "slack-1ns better",
                                               "fifo-50 no difference shown"}));
  EXPECT_DOUBLE_EQ(a.ranked[0].scoreUs, -98.0);
  EXPECT_DOUBLE_EQ(a.ranked[2].scoreUs, -50.0);
  for (const report::TunedWait& w : a.ranked[2].waits) {
    EXPECT_EQ(w.verdict, "better");
    EXPECT_DOUBLE_EQ(w.shiftUs, -50.0);
    EXPECT_DOUBLE_EQ(w.interval.low, -50.0);
    EXPECT_DOUBLE_EQ(w.interval.high, -50.0);
    EXPECT_DOUBLE_EQ(w.baselineMedianUs, 100.0);
    EXPECT_DOUBLE_EQ(w.triedP99Us, 50.0);
  }
  ASSERT_EQ(a.notTried.size(), 2u);
  EXPECT_EQ(a.notTried[0].candidate.name, "nice-20");
  EXPECT_EQ(a.notTried[0].candidate.notTried, "refused; needs a privilege");
  EXPECT_EQ(a.notTried[1].candidate.name, "locked");
  EXPECT_EQ(a.notTried[1].candidate.notTried, "no such file here");
  EXPECT_EQ(a.bestWithoutPrivilege, "hybrid+slack-1ns");
  EXPECT_EQ(a.bestOverall, "hybrid+slack-1ns");

  // Each pair: the baseline's waits, then the setting applied, its waits, and it undone.
  const std::vector<std::string> calls = fake::CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Apply:slack-1ns"), 8);  // 4 alone, 4 with hybrid
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Undo:slack-1ns"), 8);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Apply:nice-20"), 1);  // refused once, then left
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Undo:nice-20"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Apply:locked"), 0);
  const auto apply = std::find(calls.begin(), calls.end(), "Apply:slack-1ns");
  ASSERT_NE(apply, calls.end());
  EXPECT_EQ(std::string(*(apply - 3)).rfind("WaitNs:sleep(16667000, ", 0), 0u) << *(apply - 3);
  EXPECT_EQ(std::string(*(apply + 3)).rfind("WaitNs:sleep(1000000, ", 0), 0u) << *(apply + 3);
  // The rounds take the candidates in turn, each round one further on: round 1 begins with
  // slack-1ns, round 2 with nice-20 (refused in round 1, so left out: fifo-50).
  std::vector<std::string> applies;
  for (const std::string& call : calls) {
    if (call.rfind("Apply:", 0) == 0) applies.push_back(call.substr(6));
  }
  // 4 rounds of slack-1ns, nice-20 (once), fifo-50 in turn, then 4 pairs of the two best.
  EXPECT_EQ(std::vector<std::string>(applies.begin(), applies.begin() + 4),
            (std::vector<std::string>{"slack-1ns", "nice-20", "fifo-50", "fifo-50"}));

  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  std::size_t at = 0;
  while (at < table.size()) {
    const std::size_t end = table.find('\n', at);
    EXPECT_LE(end - at, 100u) << table.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_NE(table.find("1. hybrid+slack-1ns: better, 4 pairs"), std::string::npos) << table;
  EXPECT_NE(table.find("# not tried: nice-20 (nice -20): refused; needs a privilege"), std::string::npos) << table;
  EXPECT_NE(table.find("apply it with --method hybrid --spin-margin-us 50"), std::string::npos) << table;
  EXPECT_NE(table.find("best without a privilege: hybrid+slack-1ns, -98.0 us; best of all: the same\n"), std::string::npos) << table;
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  EXPECT_EQ(doc["ranked"][2]["name"], "slack-1ns");
  EXPECT_EQ(doc["ranked"][2]["waits"][0]["interval_us"], nlohmann::json({-50.0, -50.0}));
  EXPECT_EQ(doc["not_tried"][0]["why"], "refused; needs a privilege");
  EXPECT_EQ(doc["hybrid_margin"]["margin_us"], 50);
  EXPECT_EQ(doc["best_overall"], "hybrid+slack-1ns");
}

// Another process takes /dev/cpu_dma_latency while the tune runs: the thread's state is as
// before, and the report says the change is the system's, and whose, not the thread's.
TEST(Tune, ASystemWideChangeByAnotherProcessIsNotTheThreadsState) {
  fake::Script script = Machine();
  script.systemState = [](int n) {
    return n == 0 ? std::string("PM QoS CPU latency 2000000000 us, held by no process this user can see")
                  : std::string("PM QoS CPU latency 0 us, held by pid 812 latencyd");
  };
  fake::Reset(script);
  measure::TuneOptions options;
  options.pairs = 2;
  const measure::TuneState state = Tune(options);
  EXPECT_EQ(state.stateBefore, state.stateAfter);
  EXPECT_EQ(state.systemAfter, "PM QoS CPU latency 0 us, held by pid 812 latencyd");
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_EQ(table.find("the thread's state after the tune differs"), std::string::npos) << table;
  EXPECT_NE(table.find("# a system-wide setting changed while the tune ran, which any process may change (this "
                       "thread's\n# state is as before): PM QoS CPU latency 2000000000 us, held by no process this "
                       "user can see\n# before, PM QoS CPU latency 0 us, held by pid 812 latencyd after\n"),
            std::string::npos)
      << table;
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  EXPECT_EQ(doc["tune"]["system_after"], "PM QoS CPU latency 0 us, held by pid 812 latencyd");
}

TEST(Tune, ABudgetEndsTheRoundsAndTooFewPairsAreNotJudged) {
  fake::Reset(Machine());
  measure::TuneOptions options;
  // The margin's search stops at 50 us after 500 waits, about 3.6 s here: past the budget.
  options.budgetNs = 3'000'000'000;
  const measure::TuneState state = Tune(options);
  EXPECT_EQ(state.rounds, 1);
  const report::TuneAnalysis a = report::AnalyseTune(options, state);
  ASSERT_FALSE(a.ranked.empty());
  for (const auto& c : a.ranked) {
    EXPECT_EQ(c.pairs, 1) << c.candidate.name;
    EXPECT_EQ(c.verdict, "cannot be judged") << c.candidate.name;
  }
  EXPECT_TRUE(a.bestOverall.empty());
  EXPECT_NE(report::RenderTune(report::Format::Table, {options, state, {}}).find(
                "best without a privilege: none was better; best of all: none was better"),
            std::string::npos);
}

// A machine whose plain sleep is 100 us late and whose hybrid wait is hybridLateUs(margin,
// k) late at the k-th wait (from 1) with that margin.
fake::Script HybridMachine(std::function<std::int64_t(std::int64_t, int)> hybridLateUs) {
  fake::Script script;
  auto clock = std::make_shared<std::int64_t>(1'000);
  auto waits = std::make_shared<std::map<std::int64_t, int>>();
  script.counterAfter = [clock, waits, hybridLateUs](int, const std::string& before, const std::vector<std::string>&) {
    if (before.rfind("WaitNs:", 0) != 0) return *clock += 1;
    const std::int64_t ns = std::stoll(before.substr(before.find('(') + 1));
    std::int64_t lateUs = 100;
    if (before.rfind("WaitNs:hybrid/", 0) == 0) {
      const std::int64_t margin = std::stoll(before.substr(14));
      lateUs = hybridLateUs(margin, ++(*waits)[margin]);
    }
    return *clock += ns / 100 + lateUs * 10;
  };
  return script;
}

TEST(Tune, AMarginPassesWithAtMostOnePercentLateAndFailsAtTheFirstWaitOverThat) {
  // The hybrid wait 40 us late always below a margin of 50 us; at 50 us on every 80th wait
  // (6 in 480: the 6th fails it at its 480th wait); at 100 us on every 100th (5 in 500,
  // 1%: it passes); on time otherwise. The plain sleep 100 us late.
  fake::Reset(HybridMachine([](std::int64_t margin, int k) -> std::int64_t {
    return margin < 50 ? 40 : margin == 50 ? (k % 80 == 0 ? 40 : 0) : (k % 100 == 0 ? 40 : 0);
  }));
  measure::TuneOptions options;
  options.pairs = 1;
  options.combine = false;
  const measure::TuneState state = Tune(options);
  std::vector<std::string> steps;
  for (const measure::HybridStep& step : state.hybrid.steps) {
    steps.push_back(std::to_string(step.marginUs) + " us: " + std::to_string(step.samples) + " waits, p99 " +
                    std::to_string(step.p99LatenessNs) + " ns");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"0 us: 6 waits, p99 40000 ns", "10 us: 6 waits, p99 40000 ns",
                                             "20 us: 6 waits, p99 40000 ns", "50 us: 480 waits, p99 40000 ns",
                                             "100 us: 500 waits, p99 0 ns"}));
  EXPECT_EQ(state.hybrid.marginUs, 100);
}

TEST(Tune, WhenNoMarginMeetsTheTargetTheHybridRunsWithTheClosestNotTheLargest) {
  // The hybrid wait 20 us late below a margin of 50 us (every wait late, but by the least);
  // at 50 us 30 us late at every 10th wait, so that it fails at its 60th; from 100 to 1000 us
  // at every 20th, failing at the 120th; 3 ms late from 2000 us on (a long spin on a shared
  // core, preempted). The plain sleep 100 us late. The closest is 100 us: the smallest share
  // of waits past the target (5%), not the lowest p99 (0 us) nor the largest margin.
  fake::Reset(HybridMachine([](std::int64_t margin, int k) -> std::int64_t {
    return margin < 50 ? 20 : margin == 50 ? (k % 10 == 0 ? 30 : 0) : margin <= 1000 ? (k % 20 == 0 ? 30 : 0) : 3'000;
  }));
  measure::TuneOptions options;
  options.pairs = 1;
  options.combine = false;
  const measure::TuneState state = Tune(options);
  EXPECT_EQ(state.hybrid.steps.size(), std::size(measure::kHybridMarginsUs));
  EXPECT_EQ(state.hybrid.marginUs, -1);
  EXPECT_EQ(state.hybrid.usedUs, 100);
  const std::vector<std::string> calls = fake::CallNames();
  const auto hybridWaits = [&calls](const std::string& method) {
    return std::count_if(calls.begin(), calls.end(), [&method](const std::string& call) {
      return call.rfind("WaitNs:" + method + "(", 0) == 0;
    });
  };
  EXPECT_EQ(hybridWaits("hybrid/100"), 120 + 25);  // its step, then the pair's run
  EXPECT_EQ(hybridWaits("hybrid/50"), 60);
  EXPECT_EQ(hybridWaits("hybrid/5000"), 6);     // its step only
  const std::string wrapped = report::RenderTune(report::Format::Table, {options, state, {}});
  std::string table;  // the comment lines joined again
  for (std::size_t at = 0; at < wrapped.size(); ++at) {
    if (wrapped.compare(at, 3, "\n# ") == 0) {
      table += ' ';
      at += 2;
    } else {
      table += wrapped[at];
    }
  }
  EXPECT_NE(table.find("none of up to 5000 us met it; the hybrid ran with the one that came closest, 100 us (6 of 120 "
                       "waits later, p99 30.0 us"),
            std::string::npos)
      << table;
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  EXPECT_EQ(doc["hybrid_margin"]["margin_us"], nullptr);
  EXPECT_EQ(doc["hybrid_margin"]["used_margin_us"], 100);
}

TEST(Tune, TheMarginStepsErrorRatesAreTheOnesItStates) {
  // Steps of waits each late with a fixed chance, 20 000 of each: the share that passes
  // with 2% late and that fails with 0.5% late (6.5% and 4.2% by the binomial; the bounds
  // are 5 standard errors wide), and the edge at 1% (62%).
  std::mt19937_64 random(20261216);
  auto passShare = [&random](double lateChance) {
    std::bernoulli_distribution late(lateChance);
    int passed = 0;
    for (int k = 0; k < 20'000; ++k) {
      measure::TMarginStep step(10'000);
      while (!step.Done()) step.Add(late(random) ? 10'001 : 10'000);
      passed += step.Passed() ? 1 : 0;
    }
    return passed / 20'000.0;
  };
  const double lateTwo = passShare(0.02), lateHalf = passShare(0.005), lateOne = passShare(0.01);
  EXPECT_GT(lateTwo, 0.056);
  EXPECT_LT(lateTwo, 0.074);
  EXPECT_GT(1 - lateHalf, 0.035);
  EXPECT_LT(1 - lateHalf, 0.049);
  EXPECT_GT(lateOne, 0.59);
  EXPECT_LT(lateOne, 0.64);
}

TEST(Tune, TwoSettingsTogetherAreUndoneInTheReverseOrder) {
  // The slack 1 us late, SCHED_FIFO 2 us: the two best are settings, ahead of the hybrid (3 us).
  fake::Reset(Machine({}, 2, 1));
  measure::TuneOptions options;
  options.pairs = 4;
  const measure::TuneState state = Tune(options);
  ASSERT_FALSE(state.results.empty());
  EXPECT_EQ(state.results.back().candidate.name, "slack-1ns+fifo-50");
  EXPECT_EQ(state.results.back().tried.size(), 4u);
  std::vector<std::string> changes;
  for (const std::string& call : fake::CallNames()) {
    if (call.rfind("Undo:", 0) == 0 || call.rfind("Apply:", 0) == 0) changes.push_back(call);
  }
  ASSERT_GE(changes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(changes.end() - 4, changes.end()),
            (std::vector<std::string>{"Apply:slack-1ns", "Apply:fifo-50", "Undo:fifo-50", "Undo:slack-1ns"}));
  EXPECT_EQ(state.stateAfter, "applied:");
}

TEST(Tune, ACombinationWhoseSecondSettingIsRefusedLeavesNothingApplied) {
  // SCHED_FIFO is granted alone but refused beside the slack: the pair is not tried, and
  // the slack it had applied first is undone.
  fake::Script script = Machine({}, 2, 1);
  script.refusedBeside = [](const std::string& name, const std::vector<std::string>& applied) {
    return name == "fifo-50" && Has(applied, "slack-1ns");
  };
  fake::Reset(script);
  measure::TuneOptions options;
  options.pairs = 4;
  const measure::TuneState state = Tune(options);
  ASSERT_FALSE(state.results.empty());
  const measure::TuneResult& combined = state.results.back();
  EXPECT_EQ(combined.candidate.name, "slack-1ns+fifo-50");
  EXPECT_EQ(combined.candidate.notTried, "refused beside another");
  EXPECT_TRUE(combined.tried.empty());
  std::vector<std::string> changes;
  for (const std::string& call : fake::CallNames()) {
    if (call.rfind("Undo:", 0) == 0 || call.rfind("Apply:", 0) == 0) changes.push_back(call);
  }
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(changes.end() - 3, changes.end()),
            (std::vector<std::string>{"Apply:slack-1ns", "Apply:fifo-50", "Undo:slack-1ns"}));
  EXPECT_EQ(state.stateAfter, "applied:");
}

// A tune's state as a scripted machine could not give it: candidates whose runs are set by
// hand, for the analysis alone.
measure::TuneRun RunOf(std::vector<std::vector<std::int64_t>> overshootUs, std::int64_t cpuNs, std::int64_t waitedNs) {
  measure::TuneRun run;
  for (auto& wait : overshootUs) {
    for (std::int64_t& us : wait) us *= 1'000;
    run.overshootNs.push_back(wait);
  }
  run.cpuNs = cpuNs;
  run.waitedNs = waitedNs;
  return run;
}

TEST(Tune, TheAnalysisRanksJudgesAndCostsFromTheRuns) {
  measure::TuneOptions options;
  options.waitsNs = {1'000'000, 2'000'000};
  measure::TuneState state;
  auto candidate = [&state](const std::string& name, const std::string& needs, std::vector<std::int64_t> base0,
                            std::int64_t tried0, std::int64_t tried1, std::int64_t cpuNs) {
    measure::TuneResult r;
    r.candidate.name = name;
    r.candidate.needs = needs;
    for (int k = 0; k < 4; ++k) {
      r.baseline.push_back(RunOf({base0, {100}}, 0, 4'000'000));
      r.tried.push_back(RunOf({{tried0}, {tried1}}, cpuNs, 4'000'000));
    }
    state.results.push_back(r);
  };
  candidate("fifo-50", "CAP_SYS_NICE", {100}, 20, 20, 0);
  candidate("slack-1ns", "", {100}, 50, 50, 1'000'000);
  candidate("pin-cpu", "", {100}, 50, 150, 0);
  std::vector<std::int64_t> spread;  // 1 to 100 us: its p99 is 99, its median 50.5
  for (int us = 1; us <= 100; ++us) spread.push_back(us);
  candidate("held-file", "a file", spread, 30, 30, 0);
  const report::TuneAnalysis a = report::AnalyseTune(options, state);
  std::vector<std::string> ranked;
  for (const auto& c : a.ranked) ranked.push_back(c.candidate.name + " " + c.verdict);
  EXPECT_EQ(ranked, (std::vector<std::string>{"fifo-50 better", "slack-1ns better", "held-file better", "pin-cpu mixed"}));
  EXPECT_EQ(a.bestOverall, "fifo-50");
  EXPECT_EQ(a.bestWithoutPrivilege, "slack-1ns");
  EXPECT_DOUBLE_EQ(a.ranked[1].cpuPercent, 25.0);
  EXPECT_DOUBLE_EQ(a.ranked[1].baselineCpuPercent, 0.0);
  EXPECT_DOUBLE_EQ(a.ranked[2].waits[0].baselineP99Us, 99.0);
  EXPECT_DOUBLE_EQ(a.ranked[2].waits[0].baselineMedianUs, 50.5);
  EXPECT_DOUBLE_EQ(a.ranked[3].waits[1].shiftUs, 50.0);
  EXPECT_EQ(a.ranked[3].waits[1].verdict, "worse");
}

TEST(Tune, TheMarginStepsP99IsTheNearestRankRoundedUp) {
  std::vector<std::int64_t> values;
  for (std::int64_t k = 150; k >= 1; --k) values.push_back(k);  // 1 to 150, unsorted
  struct Case {
    std::size_t n;
    double fraction;
    std::int64_t value;
  };
  // 150 values: rank ceil(148.5) = 149 (rounded down, 148); 100: rank 99; 1: the only
  // one; none: 0.
  for (const Case& c : {Case{150, 0.99, 149}, Case{100, 0.99, 99}, Case{1, 0.99, 1}, Case{0, 0.99, 0},
                        Case{150, 0.0, 1}}) {
    // The last n of them: n down to 1.
    const std::vector<std::int64_t> some(values.end() - static_cast<std::ptrdiff_t>(c.n), values.end());
    EXPECT_EQ(measure::NearestRank(some, c.fraction), c.value) << c.n << " " << c.fraction;
  }
}

TEST(Tune, TheMetMarginQuotesTheStepThatMetIt) {
  measure::TuneOptions options;
  options.waitsNs = {1'000'000};
  options.targetLatenessNs = 10'000;
  measure::TuneState state;
  state.hybrid.steps = {{20, 100, 9, 80'000, 1.5}, {50, 120, 1, 3'000, 7.4}};
  state.hybrid.marginUs = 50;
  state.hybrid.usedUs = 50;
  const std::string wrapped = report::RenderTune(report::Format::Table, {options, state, {}});
  // The paragraph unwrapped.
  std::string table;
  for (std::size_t k = 0; k < wrapped.size(); ++k) {
    const bool joint = wrapped.compare(k, 3, "\n# ") == 0;
    table += joint ? ' ' : wrapped[k];
    if (joint) k += 2;
  }
  EXPECT_NE(table.find("at most 10.0 us: 50 us (p99 3.0 us over 120 waits, CPU 7.4 % of the wait); apply it with "
                       "--method hybrid --spin-margin-us 50"),
            std::string::npos)
      << table;
}

TEST(Tune, TheAnswerIsOneLineWithinAHundredColumns) {
  // Two long names, each better: with their shifts the line would be 131 columns, so they go.
  measure::TuneOptions options;
  options.waitsNs = {1'000'000};
  measure::TuneState state;
  for (const auto& [name, needs, us] : {std::tuple<std::string, std::string, std::int64_t>{
                                            "high-priority-class+no-power-throttling", "an administrator", 10},
                                        {"period-finest+high-res-timer-and-more", "", 20}}) {
    measure::TuneResult r;
    r.candidate.name = name;
    r.candidate.needs = needs;
    for (int k = 0; k < 4; ++k) {
      r.baseline.push_back(RunOf({{1000}}, 0, 1));
      r.tried.push_back(RunOf({{us}}, 0, 1));
    }
    state.results.push_back(r);
  }
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_TRUE(table.size() > 2 && table.substr(table.rfind('\n', table.size() - 2) + 1) ==
              "best without a privilege: period-finest+high-res-timer-and-more; best of all: "
              "high-priority-class+no-power-throttling\n")
      << table;
}

TEST(Tune, AnAnswerOfExactlyAHundredColumnsKeepsItsShifts) {
  measure::TuneOptions options;
  options.waitsNs = {1'000'000};
  measure::TuneState state;
  for (const auto& [name, needs, us] : {std::tuple<std::string, std::string, std::int64_t>{
                                            std::string(18, 'a'), "", 20},
                                        {std::string(19, 'b'), "a privilege", 10}}) {
    measure::TuneResult r;
    r.candidate.name = name;
    r.candidate.needs = needs;
    for (int k = 0; k < 4; ++k) {
      r.baseline.push_back(RunOf({{1000}}, 0, 1));
      r.tried.push_back(RunOf({{us}}, 0, 1));
    }
    state.results.push_back(r);
  }
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  const std::string last = table.substr(table.rfind('\n', table.size() - 2) + 1);
  EXPECT_EQ(last, "best without a privilege: " + std::string(18, 'a') + ", -980.0 us; best of all: " +
                      std::string(19, 'b') + ", -990.0 us\n");
  EXPECT_EQ(last.size(), 101u);  // 100 columns and the newline
}

TEST(Tune, ATailTheMedianDoesNotShowIsSaidBesideTheBest) {
  // Better at the median at both waits, but at the second one wait in twenty is 200 us
  // late: its p99 is 200 against the baseline's 100, twice; at the first, 190 against 100 is
  // not. The baseline is 100 us late throughout.
  measure::TuneOptions options;
  options.waitsNs = {1'000'000, 2'000'000};
  measure::TuneState state;
  measure::TuneResult r;
  r.candidate.name = "hybrid";
  std::vector<std::int64_t> first(100, 10), second(100, 10);
  for (int k = 0; k < 5; ++k) {
    first[static_cast<std::size_t>(k)] = 190;
    second[static_cast<std::size_t>(k)] = 200;
  }
  for (int k = 0; k < 4; ++k) {
    r.baseline.push_back(RunOf({std::vector<std::int64_t>(100, 100), std::vector<std::int64_t>(100, 100)}, 0, 1));
    r.tried.push_back(RunOf({first, second}, 0, 1));
  }
  state.results.push_back(r);
  const report::TuneAnalysis a = report::AnalyseTune(options, state);
  ASSERT_EQ(a.ranked.size(), 1u);
  EXPECT_EQ(a.ranked[0].verdict, "better");
  EXPECT_DOUBLE_EQ(a.ranked[0].waits[0].triedP99Us, 190.0);
  EXPECT_DOUBLE_EQ(a.ranked[0].waits[1].triedP99Us, 200.0);
  EXPECT_EQ(a.ranked[0].tailTwiceWaits, 1);
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_NE(table.find("# mind the tail: hybrid's p99 twice the baseline's or more at 1 of 2 waits; the ranking goes by the"
                       "\n# median\nbest without a privilege: hybrid, -90.0 us; best of all: the same\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("# hybrid: ; better over 4 pairs; its p99 twice the baseline's or more at 1 of 2 waits; needs"),
            std::string::npos)
      << table;
  auto warnings = [](const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t at = 0; (at = text.find("# mind the tail: ", at)) != std::string::npos; ++at) {
      names.push_back(text.substr(at + 17, text.find('\'', at) - at - 17));
    }
    return names;
  };
  EXPECT_EQ(warnings(table), (std::vector<std::string>{"hybrid"}));  // one name, both bests: once
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  EXPECT_EQ(doc["ranked"][0]["p99_twice_baseline_waits"], 1);

  // A better one that needs a privilege, with a tail too: each best is warned of, the one
  // without a privilege first.
  r.candidate.name = "fifo-50";
  r.candidate.needs = "CAP_SYS_NICE";
  for (auto& run : r.tried) {  // 1 us late, 400 us at 1 wait in 100 (first) and 5 in 100 (second)
    run.overshootNs[0].assign(100, 1'000);
    run.overshootNs[0][0] = 400'000;
    run.overshootNs[1].assign(95, 1'000);
    run.overshootNs[1].resize(100, 400'000);
  }
  state.results.push_back(r);
  EXPECT_EQ(warnings(report::RenderTune(report::Format::Table, {options, state, {}})),
            (std::vector<std::string>{"hybrid", "fifo-50"}));
}

// Better at the median and no better in the tail: the hybrid 10 us late against 100, but one
// wake-up in twenty 3.1 ms late against the baseline's 3 ms. Not twice, and still said: a
// loop misses its deadlines in the tail, not at the median.
TEST(Tune, AWinnerThatLeavesTheTailWhereItWasIsSaidSo) {
  measure::TuneOptions options;
  options.waitsNs = {6'944'000};
  measure::TuneState state;
  measure::TuneResult r;
  r.candidate.name = "hybrid";
  std::vector<std::int64_t> base(100, 100), tried(100, 10);
  for (std::size_t k = 0; k < 5; ++k) {
    base[k] = 3'000;
    tried[k] = 3'100;
  }
  for (int k = 0; k < 4; ++k) {
    r.baseline.push_back(RunOf({base}, 0, 1));
    r.tried.push_back(RunOf({tried}, 0, 1));
  }
  state.results.push_back(r);
  const report::TuneAnalysis a = report::AnalyseTune(options, state);
  ASSERT_EQ(a.ranked.size(), 1u);
  EXPECT_EQ(a.ranked[0].verdict, "better");
  EXPECT_EQ(a.ranked[0].tailTwiceWaits, 0);
  EXPECT_EQ(a.ranked[0].tailStaysWaits, 1);
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_NE(table.find("# mind the tail: hybrid leaves it where it was, its p99 no lower than the baseline's at the wait"
                       "\n# (3100.0 against 3000.0 at 6.944 ms, in us); the ranking goes by the median, and check --fix"),
            std::string::npos)
      << table;
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  EXPECT_EQ(doc["ranked"][0]["p99_not_lower_waits"], 1);
  // A second wait whose tail it does bring down: not said, as the tail moved somewhere.
  options.waitsNs.push_back(2'000'000);
  for (auto& run : state.results[0].baseline) run.overshootNs.push_back(std::vector<std::int64_t>(100, 3'000));
  for (auto& run : state.results[0].tried) run.overshootNs.push_back(std::vector<std::int64_t>(100, 10));
  const std::string both = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_EQ(both.find("leaves it where it was"), std::string::npos) << both;
}

// Four CPUs whose waits come back 300, 20, 80 and 500 us late: the survey ranks them by
// their lateness and the pin goes to the quietest, before any setting is tried.
TEST(Tune, TheSurveyRanksTheCpusAndPinsToTheQuietest) {
  fake::Script script = Machine();
  script.pinnedLateNs = [](int cpu) { return std::int64_t{std::array{300, 20, 80, 500}[cpu]} * 1000; };
  fake::Reset(script);
  measure::TuneOptions options;
  options.pairs = 1;
  options.combine = false;
  options.surveyCpus = {0, 1, 2, 3};
  options.surveyNs = 100'000'000;
  const measure::TuneState state = Tune(options);
  EXPECT_TRUE(state.failure.empty()) << state.failure;
  ASSERT_EQ(state.survey.size(), 4u);
  std::vector<int> order;
  for (const measure::SurveyedCpu& c : state.survey) order.push_back(c.cpu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 3}));
  for (const auto& [k, lateNs] : {std::pair{0, 20'000}, std::pair{1, 80'000}, std::pair{2, 300'000}, std::pair{3, 500'000}}) {
    const measure::SurveyedCpu& c = state.survey[static_cast<std::size_t>(k)];
    // 100 ms of 1 ms periods on the grid, each wait that late, none missed.
    EXPECT_NEAR(static_cast<double>(c.total.Count()), 100, 1) << c.cpu;
    EXPECT_EQ(c.total.MaxNs(), lateNs) << c.cpu;
    EXPECT_EQ(c.missedPeriods, 0u) << c.cpu;
  }
  EXPECT_EQ(state.pinnedCpu, 1);
  EXPECT_EQ(state.rounds, 1);
  // The pin is set once, after every CPU's watch and before the first setting is applied.
  const std::vector<std::string> calls = fake::CallNames();
  const auto pin = std::find(calls.begin(), calls.end(), "PinTo:1");
  ASSERT_NE(pin, calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("PinTo:", 0) == 0; }), 1);
  EXPECT_LT(pin, std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("Apply:", 0) == 0; }));
  const auto lastPinned = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& s) {
    return s.rfind("PinCurrentThread(", 0) == 0;
  });
  EXPECT_LT(std::distance(calls.begin(), lastPinned.base()), std::distance(calls.begin(), pin));
}

TEST(Tune, ASurveyedCpuThatCannotBeKeptEndsTheTuneBeforeAnySetting) {
  fake::Script script = Machine();
  script.pinnedLateNs = [](int) { return std::int64_t{50'000}; };
  script.failCall = "PinCurrentThread(2)";
  script.failAs = "sched_setaffinity";
  fake::Reset(script);
  measure::TuneOptions options;
  options.pairs = 1;
  options.surveyCpus = {0, 2};
  options.surveyNs = 50'000'000;
  const measure::TuneState state = Tune(options);
  EXPECT_EQ(state.failure, "sched_setaffinity: Invalid argument");
  EXPECT_EQ(state.rounds, 0);
  EXPECT_EQ(state.pinnedCpu, -1);
  EXPECT_TRUE(state.hybrid.steps.empty());
  for (const std::string& call : fake::CallNames()) {
    EXPECT_NE(call.rfind("Apply:", 0), 0u) << call;
    EXPECT_NE(call.rfind("PinTo:", 0), 0u) << call;
  }
}

// The survey's table and JSON, from fixed figures: CPU 3 the quietest, CPU 0 with a missed
// period, and a CPU that measured nothing last.
TEST(Tune, TheSurveyIsShownQuietestFirstWithWhereThePinWent) {
  measure::TuneOptions options;
  options.pairs = 1;
  measure::TuneState state;
  // The time the survey took, not the one it was given (a stop ends it early).
  options.surveyNs = 10'000'000'000;
  state.surveyNs = 4'200'000'000;
  state.elapsedNs = 30'000'000'000;
  state.pinnedCpu = 3;
  measure::SurveyedCpu quiet{3, {}, 0}, noisy{0, {}, 1}, empty{5, {}, 0};
  for (int k = 0; k < 999; ++k) quiet.total.Record(60'400);
  quiet.total.Record(900'000);
  for (int k = 0; k < 999; ++k) noisy.total.Record(80'400);
  noisy.total.Record(2'300'000);
  state.survey = {quiet, noisy, empty};
  const std::string table = report::RenderTune(report::Format::Table, {options, state, {}});
  EXPECT_NE(table.find("# each CPU at once, a thread kept on each waiting 1.000 ms on a fixed grid for 4.2 s, the quietest\n"
                       "# first (by p99.9, then the maximum); lateness in us; pin-cpu pins to CPU 3\n"
                       "  cpu  samples   p50  p99.9     max  missed\n"
                       "    3     1000  61.0   61.0   900.0       0\n"
                       "    0     1000  81.0   81.0  2300.0       1\n"
                       "    5        0     -      -       -       0\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("in 30.0 s, 4.2 s of them the CPUs' survey;"), std::string::npos) << table;
  // Stopped before its first pair: no table of settings, and no "none was better" of nothing.
  EXPECT_EQ(table.find("  wait ms"), std::string::npos) << table;
  EXPECT_EQ(table.find("# overshoot in us: median and p99"), std::string::npos) << table;
  EXPECT_NE(table.find("best without a privilege: nothing was measured; best of all: nothing was measured\n"),
            std::string::npos)
      << table;
  const auto doc = nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}));
  const auto& survey = doc["cpu_survey"];
  EXPECT_EQ(survey["pinned_cpu"], 3);
  EXPECT_EQ(survey["period_ms"], 1.0);
  EXPECT_EQ(survey["elapsed_s"], 4.2);
  ASSERT_EQ(survey["cpus"].size(), 3u);
  EXPECT_EQ(survey["cpus"][0]["cpu"], 3);
  EXPECT_EQ(survey["cpus"][0]["max_us"], 900.0);
  EXPECT_EQ(survey["cpus"][1]["missed_periods"], 1);
  EXPECT_TRUE(survey["cpus"][2]["p99_9_us"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, {}, {}}))["cpu_survey"].is_null());
  // A survey cut short, or a system without a pin setting: no pin, and it says so.
  state.pinnedCpu = -1;
  EXPECT_NE(report::RenderTune(report::Format::Table, {options, state, {}}).find("lateness in us; no pin was set from it\n"),
            std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(report::RenderTune(report::Format::Json, {options, state, {}}))["cpu_survey"]["pinned_cpu"].is_null());
}

}  // namespace

// A check's fixes: each run keeps the uses' grid, each wake-up's lateness past its deadline
// a sample, and a wake-up after the next deadline skips it. The plain sleep here comes back
// 100 us late, SCHED_FIFO 2 us, and with the slack of 1 ns 1.5 ms: past the next deadline.
TEST(Tune, OnAGridEachRunKeepsThePeriodsDeadlinesAndCountsTheSkippedOnes) {
  fake::Reset(Machine({}, 2, 1'500));
  measure::TuneOptions options;
  options.waitsNs = {1'000'000};
  options.gridRunNs = 20'000'000;
  options.gridBudgetsNs = {50'000};
  options.pairs = 2;
  options.combine = false;
  const measure::TuneState state = Tune(options);
  ASSERT_TRUE(state.failure.empty()) << state.failure;
  auto result = [&state](const std::string& name) {
    return *std::find_if(state.results.begin(), state.results.end(),
                         [&](const measure::TuneResult& r) { return r.candidate.name == name; });
  };
  const measure::TuneResult fifo = result("fifo-50"), slack = result("slack-1ns");
  ASSERT_EQ(fifo.tried.size(), 2u);
  for (const measure::TuneRun& run : fifo.baseline) {
    // 20 deadlines in 20 ms, each woken 100 us late (and a few ticks of the loop's reads).
    ASSERT_EQ(run.overshootNs.size(), 1u);
    EXPECT_EQ(run.overshootNs[0].size(), 20u);
    EXPECT_EQ(run.skipped[0], 0u);
    for (const std::int64_t ns : run.overshootNs[0]) {
      EXPECT_GE(ns, 100'000);
      EXPECT_LT(ns, 101'000);
    }
  }
  for (const measure::TuneRun& run : fifo.tried) {
    for (const std::int64_t ns : run.overshootNs[0]) EXPECT_LT(ns, 3'000);
  }
  // 1.5 ms late every time: each wake-up skips the next deadline, so the 20 deadlines are
  // 10 wake-ups and 10 skipped, all missing a 50 us budget; the last one's skip lies beyond
  // the run, which counts no deadline after its end.
  for (const measure::TuneRun& run : slack.tried) {
    EXPECT_EQ(run.overshootNs[0].size(), 10u);
    EXPECT_EQ(run.skipped[0], 10u);
  }
  const measure::GridCount slackCount = measure::CountGrid(slack.tried, 0, 50'000);
  EXPECT_EQ(slackCount.periods, 40u);
  EXPECT_EQ(slackCount.missed, 40u);
  const measure::GridCount fifoCount = measure::CountGrid(fifo.tried, 0, 50'000);
  EXPECT_EQ(fifoCount.periods, 40u);
  EXPECT_EQ(fifoCount.missed, 0u);
  // 2.5 ms late: each wake-up skips two deadlines, the last one's second beyond the run's 20
  // ms, which is not a period of it: each run still holds its 20.
  fake::Reset(Machine({}, 2, 2'500));
  const measure::TuneState later = Tune(options);
  const auto slow = std::find_if(later.results.begin(), later.results.end(),
                                 [](const measure::TuneResult& r) { return r.candidate.name == "slack-1ns"; });
  ASSERT_NE(slow, later.results.end());
  for (const measure::TuneRun& run : slow->tried) EXPECT_EQ(run.overshootNs[0].size() + run.skipped[0], 20u);
  // Each wait is what is left to its deadline: never the whole period once a wake-up was late.
  const std::vector<std::string> calls = fake::CallNames();
  int shortened = 0, whole = 0;
  for (const std::string& call : calls) {
    if (call.rfind("WaitNs:sleep(", 0) != 0) continue;
    const std::int64_t ns = std::stoll(call.substr(13));
    shortened += ns >= 899'000 && ns < 900'000 ? 1 : 0;
    whole += ns >= 1'000'000 ? 1 : 0;
  }
  EXPECT_GE(shortened, 19 * 8) << "the baselines' waits after a wake-up 100 us late";
  EXPECT_EQ(whole, 0);
}

// A check's fixes rank by the misses: the best two that cut the misses are tried together.
// Against a 50 us budget the plain sleep (100 us) misses every period, SCHED_FIFO (2 us) and
// the hybrid wait (40 us under 50 us of margin, 3 us above) none, the slack (60 us) and nice
// -20 (100 us) all. The baseline waits as the check did (here the hybrid wait), in the
// check's mode for the whole tune.
TEST(Tune, OnAGridTheTwoThatCutTheMissesAreTriedTogetherWithTheChecksWayToWaitAndMode) {
  fake::Reset(Machine({}, 2, 60));
  measure::TuneOptions options;
  options.waitsNs = {1'000'000};
  options.gridRunNs = 20'000'000;
  options.gridBudgetsNs = {50'000};
  options.pairs = 2;
  options.hiRes = true;
  options.baselineMethod = "sleep";
  const measure::TuneState state = Tune(options);
  ASSERT_TRUE(state.failure.empty()) << state.failure;
  std::vector<std::string> names;
  for (const measure::TuneResult& r : state.results) names.push_back(r.candidate.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "fifo-50+hybrid");
  // In the check's hires mode its thread has the slack of 1 ns already: no fix of it.
  EXPECT_EQ(state.results[0].candidate.name, "slack-1ns");
  EXPECT_EQ(state.results[0].candidate.notTried, "the check's hires mode already gives its thread a slack of 1 ns");
  EXPECT_TRUE(state.results[0].tried.empty());
  const std::vector<std::string> calls = fake::CallNames();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("timeBeginPeriod(", 0) == 0; }), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("timeEndPeriod(", 0) == 0; }), 1);

  // The baseline as the check waited: with --method hybrid, every baseline wait is the hybrid's;
  // a check's thread that runs at nice -20 has no nice -20 to gain.
  fake::Script atNice20 = Machine({}, 2, 60);
  atNice20.granted.niceValue = -20;
  fake::Reset(atNice20);
  options.hiRes = false;
  options.baselineMethod = "hybrid";
  options.combine = false;
  options.pairs = 1;
  const measure::TuneState asRan = Tune(options);
  EXPECT_EQ(asRan.results[1].candidate.name, "nice-20");
  EXPECT_EQ(asRan.results[1].candidate.notTried, "the check's own thread already runs at nice -20");
  const std::vector<std::string> hybridCalls = fake::CallNames();
  EXPECT_EQ(std::count_if(hybridCalls.begin(), hybridCalls.end(), [](const std::string& c) { return c.rfind("WaitNs:sleep(", 0) == 0; }), 0);
  EXPECT_EQ(std::count_if(hybridCalls.begin(), hybridCalls.end(), [](const std::string& c) { return c.rfind("timeBeginPeriod(", 0) == 0; }), 0);
}
