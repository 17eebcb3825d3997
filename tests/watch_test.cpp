// The watch loop against the recording platform (scripted readings: fixed overshoots), and
// what its report says: intervals, spikes, a stop request, a failed call, and the
// OpenMetrics histogram's exact cumulative counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "measure/check_run.h"
#include "measure/watch.h"
#include "platform/kernel_tracer.h"
#include "analysis/compare.h"
#include "analysis/kernel_trace.h"
#include "render/plot_svg.h"
#include "document/saved_plot.h"
#include "analysis/watch_explain.h"
#include "analysis/watch_summary.h"
#include "document/documents.h"
#include "render/watch_table.h"
#include "render/advice_text.h"

namespace {

// The advice as its sentences read.
std::vector<std::string> Lines(const std::vector<report::Advice>& advice) {
  std::vector<std::string> lines;
  for (const report::Advice& a : advice) lines.push_back(report::AdviceText(a));
  return lines;
}

// Read 0 is the watch's start; sample k is read at 2k + 1 (begin) and 2k + 2 (end), 2 ms
// apart, lasting its 1 ms and extraUs(k) more. Ticks of 100 ns, from startTicks on the
// counter's clock.
fake::Script Overshoots(std::function<std::int64_t(int k)> extraUs, std::int64_t startTicks = 0) {
  return {[extraUs, startTicks](int n) -> std::int64_t {
            if (n == 0) return startTicks;
            const int k = (n - 1) / 2;
            const std::int64_t begin = startTicks + std::int64_t{20'000} * k + 1;
            return n % 2 == 1 ? begin : begin + 10'000 + 10 * extraUs(k);
          },
          10'000'000};
}

measure::WatchState Watch(const measure::WatchOptions& options) {
  measure::TWatch watch(options);
  watch.Begin();
  watch.End();
  return watch.Snapshot();
}

// A clock in ticks of 100 ns that a plain sleep moves on by what it was asked for plus its
// lateness (lateUs of the k-th sleep), and every other reading by one tick.
fake::Script SleepsLate(std::function<std::int64_t(int k)> lateUs) {
  fake::Script script;
  auto clock = std::make_shared<std::int64_t>(5'000);
  auto sleeps = std::make_shared<int>(0);
  script.counterAfter = [clock, sleeps, lateUs](int, const std::string& before, const std::vector<std::string>&) {
    if (before.rfind("SleepNs(", 0) == 0) {
      *clock += std::stoll(before.substr(8)) / 100 + lateUs((*sleeps)++) * 10;
    } else {
      *clock += 1;
    }
    return *clock;
  };
  return script;
}

TEST(Watch, OnAGridTheWaitsKeepTheDeadlinesAndTheLatenessIsMeasuredFromThem) {
  // Each sleep 30 us late: a minute at 16.667 ms holds 3599 deadlines (the 3600th would
  // end after it), and on the grid every one of them is a wait 30 us late. Without the
  // grid each cycle is the period plus the lateness plus the loop's own time, so a minute
  // holds fewer.
  for (const bool grid : {true, false}) {
    fake::Reset(SleepsLate([](int) { return 30; }));
    measure::WatchOptions options;
    options.periodNs = 16'667'000;
    options.durationNs = 60'000'000'000;
    options.grid = grid;
    const measure::WatchState state = Watch(options);
    if (grid) {
      EXPECT_EQ(state.total.Count(), 3'599u);
      EXPECT_EQ(state.total.MinNs(), 30'000);
      EXPECT_EQ(state.total.MaxNs(), 30'000);
      EXPECT_EQ(state.missedPeriods, 0u);
      EXPECT_EQ(state.elapsedNs, 3'599 * 16'667'000LL + 30'000);
    } else {
      EXPECT_EQ(state.total.Count(), 3'593u);  // 60 s over 16.667 ms + 30 us + the loop's few ticks
    }
  }
}

TEST(Watch, AWakeUpAfterTheNextDeadlineMissesThePeriodsItPassed) {
  // The 6th sleep wakes 40 ms late: it passes two more deadlines, which are skipped and
  // counted; the next wait aims at the one after and is 30 us late from it, as before.
  fake::Reset(SleepsLate([](int k) { return k == 5 ? 40'000 : 30; }));
  measure::WatchOptions options;
  options.periodNs = 16'667'000;
  options.maxSamples = 10;
  options.grid = true;
  report::WatchReport r;
  r.options = options;
  r.state = Watch(options);
  r.finished = true;
  EXPECT_EQ(r.state.missedPeriods, 2u);
  EXPECT_EQ(r.state.total.Count(), 10u);
  EXPECT_EQ(r.state.total.MaxNs(), 40'000'000);
  EXPECT_EQ(r.state.total.MinNs(), 30'000);
  // Ten waits over twelve periods.
  EXPECT_EQ(r.state.elapsedNs, 12 * 16'667'000LL + 30'000);
  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["watch"]["grid"], true);
  EXPECT_EQ(doc["watch"]["missed_periods"], 2);
  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("# on a fixed grid: each deadline a period after the last, the overshoot measured from it; 2 periods\n"
                       "# missed outright (a wake-up after the next deadline)\n"),
            std::string::npos)
      << table;
}

TEST(Watch, EachBudgetCountsTheLateWakeUpsAndTheSkippedDeadlinesPerMinute) {
  // A 1 s grid for 150 samples: 50 us late, but 300 us at the 1st, 51st and 101st, and
  // 2.5 s at the 71st, which skips the two deadlines it passed (misses for every budget).
  fake::Reset(SleepsLate([](int k) { return k == 70 ? 2'500'000 : k % 50 == 0 ? 300 : 50; }));
  measure::WatchOptions options;
  options.periodNs = 1'000'000'000;
  options.maxSamples = 150;
  options.grid = true;
  options.budgetsNs = {100'000, 1'000'000};
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.missedPeriods, 2u);
  // Minute 0: samples 0-59; minute 1: 60-117 and the two skipped; minute 2: 118-149.
  EXPECT_EQ(s.periodsByMinute, (std::vector<std::uint64_t>{60, 60, 32}));
  ASSERT_EQ(s.budgets.size(), 2u);
  EXPECT_EQ(s.budgets[0].budgetNs, 100'000);
  EXPECT_EQ(s.budgets[0].missed, 6u);
  EXPECT_EQ(s.budgets[0].missedByMinute, (std::vector<std::uint64_t>{2, 4, 0}));
  EXPECT_EQ(s.budgets[1].missed, 3u);
  EXPECT_EQ(s.budgets[1].missedByMinute, (std::vector<std::uint64_t>{0, 3, 0}));
  // Two such watches side by side count as one.
  const measure::WatchState both = measure::MergedWatch({s, s});
  EXPECT_EQ(both.periodsByMinute, (std::vector<std::uint64_t>{120, 120, 64}));
  EXPECT_EQ(both.budgets[0].missed, 12u);
  EXPECT_EQ(both.budgets[1].missedByMinute, (std::vector<std::uint64_t>{0, 6, 0}));
  // Taken in turns, one after the other: the minutes follow each other, the time adds up.
  measure::WatchState turns;
  measure::AppendTurn(&turns, s);
  measure::AppendTurn(&turns, s);
  EXPECT_EQ(turns.periodsByMinute, (std::vector<std::uint64_t>{60, 60, 32, 60, 60, 32}));
  ASSERT_EQ(turns.budgets.size(), 2u);
  EXPECT_EQ(turns.budgets[0].missed, 12u);
  EXPECT_EQ(turns.budgets[0].missedByMinute, (std::vector<std::uint64_t>{2, 4, 0, 2, 4, 0}));
  EXPECT_EQ(turns.elapsedNs, 2 * s.elapsedNs);
  EXPECT_EQ(turns.total.Count(), 300u);
  EXPECT_EQ(turns.missedPeriods, 4u);
}

TEST(Watch, ACheckTakesEachPeriodInTurnsOfAtMostAMinuteUntilItsShareIsSpent) {
  // Two periods share 200 s: 100 s each, in turns of 60 s and then 40 s, one period after
  // the other. The 1 s grid's 20th wake-up is 1.5 s late: it misses its own deadline and
  // skips the next, in its first turn.
  fake::Reset(SleepsLate([](int k) { return k == 19 ? 1'500'000 : 50; }));
  measure::CheckOptions options;
  options.periods = {{1'000'000'000, {100'000}}, {2'000'000'000, {100'000, 10'000}}};
  options.durationNs = 200'000'000'000;
  EXPECT_EQ(measure::TurnNs(options.durationNs, 2, options.turnNs), 60'000'000'000);
  EXPECT_EQ(measure::TurnNs(30'000'000'000, 3, options.turnNs), 10'000'000'000);
  measure::TCheckRun check(options);
  check.Begin();
  check.End();
  std::int64_t spentNs = 0;
  const std::vector<measure::WatchState> s = check.Snapshot(&spentNs);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].periodsByMinute, (std::vector<std::uint64_t>{60, 40}));
  EXPECT_EQ(s[1].periodsByMinute, (std::vector<std::uint64_t>{30, 20}));
  ASSERT_EQ(s[0].budgets.size(), 1u);
  EXPECT_EQ(s[0].budgets[0].missed, 2u);
  EXPECT_EQ(s[0].budgets[0].missedByMinute, (std::vector<std::uint64_t>{2, 0}));
  ASSERT_EQ(s[1].budgets.size(), 2u);
  EXPECT_EQ(s[1].budgets[0].missed, 0u);
  EXPECT_EQ(s[1].budgets[1].missed, 50u);  // every wake-up is 50 us late, past 10 us
  EXPECT_FALSE(s[0].interrupted);
  EXPECT_GE(spentNs, 200'000'000'000);
  EXPECT_LT(spentNs, 204'000'000'000);
}

// A check on two CPUs at once: each turn a watch kept on each, CPU 0 waking 50 us late and
// CPU 2 300 us late. Each CPU's periods are its own, and the whole is their sum.
TEST(Watch, ACheckOnSeveralCpusWatchesEachInEveryTurnAndAddsThem) {
  fake::Script script;
  script.pinnedLateNs = [](int cpu) { return std::int64_t{cpu == 0 ? 50'000 : 300'000}; };
  fake::Reset(script);
  measure::CheckOptions options;
  options.periods = {{1'000'000, {100'000}}, {2'000'000, {100'000, 400'000}}};
  options.cpus = {0, 2};
  options.durationNs = 200'000'000;
  measure::TCheckRun check(options);
  check.Begin();
  check.End();
  const std::vector<std::vector<measure::WatchState>> cpus = check.CpuSnapshots();
  ASSERT_EQ(cpus.size(), 2u);
  for (const std::size_t k : {0u, 1u}) {
    ASSERT_EQ(cpus[k].size(), 2u);
    // 100 ms of each period: 100 periods of 1 ms, 50 of 2 ms.
    EXPECT_NEAR(static_cast<double>(cpus[k][0].periodsByMinute.at(0)), 100, 1) << k;
    EXPECT_NEAR(static_cast<double>(cpus[k][1].periodsByMinute.at(0)), 50, 1) << k;
    EXPECT_TRUE(cpus[k][0].failure.empty()) << cpus[k][0].failure;
  }
  EXPECT_EQ(cpus[0][0].budgets[0].missed, 0u);
  EXPECT_EQ(cpus[1][0].budgets[0].missed, cpus[1][0].periodsByMinute[0]);  // 300 us past 100
  EXPECT_EQ(cpus[1][1].budgets[1].missed, 0u);                             // not past 400
  const std::vector<measure::WatchState> whole = check.Snapshot();
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].periodsByMinute[0], cpus[0][0].periodsByMinute[0] + cpus[1][0].periodsByMinute[0]);
  EXPECT_EQ(whole[0].budgets[0].missed, cpus[1][0].budgets[0].missed);
  EXPECT_EQ(whole[0].total.MaxNs(), 300'000);
  // Each CPU's thread was kept there before its first sample, in every turn.
  const std::vector<std::string> calls = fake::CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PinCurrentThread(0)"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PinCurrentThread(2)"), 2);
}

TEST(Watch, AWakeUpExactlyAtABudgetHoldsItAndOneLaterMissesIt) {
  // On a 1 ms grid, wake-ups 200 us and 300 us late in turn, against budgets of 200 us,
  // 300 us and 1 ns under 200 us.
  fake::Reset(SleepsLate([](int k) { return k % 2 == 0 ? 200 : 300; }));
  measure::WatchOptions options;
  options.periodNs = 1'000'000;
  options.maxSamples = 10;
  options.grid = true;
  options.budgetsNs = {200'000, 300'000, 199'999};
  const measure::WatchState s = Watch(options);
  ASSERT_EQ(s.budgets.size(), 3u);
  EXPECT_EQ(s.budgets[0].missed, 5u);
  EXPECT_EQ(s.budgets[1].missed, 0u);
  EXPECT_EQ(s.budgets[2].missed, 10u);
}

TEST(Watch, AChecksPeriodsAlternateTurnByTurnAndAStopMarksEveryOne) {
  // 200 s shared by a 1 s and a 2 s grid in turns of 60 s: the 1 s grid's first turn takes
  // the first 60 wake-ups, the 2 s grid's first turn the next 30; the 61st, 1 ms late, is
  // the 2 s grid's. A stop asked during the 2 s grid's first turn (at its 10th wake-up)
  // ends the check there: the 1 s grid's second turn never comes, and both are marked.
  for (const bool stopped : {false, true}) {
    auto check = std::make_shared<measure::TCheckRun*>(nullptr);
    fake::Script script = SleepsLate([](int k) { return k == 60 ? 1'000 : 50; });
    auto sleeps = std::make_shared<int>(0);
    auto clockAfter = script.counterAfter;
    script.counterAfter = [=](int n, const std::string& before, const std::vector<std::string>& applied) {
      if (before.rfind("SleepNs(", 0) == 0 && ++*sleeps == 70 && stopped) (*check)->RequestStop();
      return clockAfter(n, before, applied);
    };
    fake::Reset(script);
    measure::CheckOptions options;
    options.periods = {{1'000'000'000, {100'000}}, {2'000'000'000, {100'000}}};
    options.durationNs = 200'000'000'000;
    measure::TCheckRun run(options);
    *check = &run;
    run.Begin();
    run.End();
    const std::vector<measure::WatchState> s = run.Snapshot();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].budgets[0].missed, 0u) << stopped;
    EXPECT_EQ(s[1].budgets[0].missed, 1u) << stopped;
    EXPECT_EQ(s[0].periodsByMinute, stopped ? (std::vector<std::uint64_t>{60}) : (std::vector<std::uint64_t>{60, 40}))
        << stopped;
    EXPECT_EQ(s[1].periodsByMinute, stopped ? (std::vector<std::uint64_t>{10}) : (std::vector<std::uint64_t>{30, 20}))
        << stopped;
    EXPECT_EQ(s[0].interrupted, stopped);
    EXPECT_EQ(s[1].interrupted, stopped);
  }
}

TEST(Watch, OnAGridADeadlineThatTheWatchsOwnLookPassedIsSkippedNotMeasured) {
  // Each sleep 30 us late; between the 4th and the 5th sample the probe looks for 40 ms
  // (a look for the CPU's holder reads every thread's counters): the deadlines it passed
  // are skipped and counted apart, and no wait is charged with the look's time.
  fake::Script script;
  auto clock = std::make_shared<std::int64_t>(5'000);
  auto sleeps = std::make_shared<int>(0);
  script.counterAfter = [clock, sleeps](int, const std::string& before, const std::vector<std::string>&) {
    if (before.rfind("SleepNs(", 0) == 0) {
      *clock += std::stoll(before.substr(8)) / 100 + 300;
      ++*sleeps;
    } else if (before == "ProbeBefore" && *sleeps == 4) {
      *clock += 400'000;  // 40 ms
      ++*sleeps;          // once
    } else {
      *clock += 1;
    }
    return *clock;
  };
  for (const bool probed : {true, false}) {
    fake::Reset(script);
    *clock = 5'000;
    *sleeps = 0;
    std::unique_ptr<platform::TProbe> probe = platform::CreateProbe();
    measure::WatchOptions options;
    options.periodNs = 16'667'000;
    options.maxSamples = 10;
    options.grid = true;
    if (probed) options.probe = probe.get();
    const measure::WatchState s = Watch(options);
    EXPECT_EQ(s.total.Count(), 10u) << probed;
    if (probed) {
      // 40 ms from just after the 4th deadline passes the 5th and 6th: the next wait aims at the 7th.
      EXPECT_EQ(s.periodsPassedByLooks, 2u);
      EXPECT_EQ(s.missedPeriods, 0u);
      EXPECT_EQ(s.total.MaxNs(), 30'000);
      report::WatchReport r;
      r.options = options;
      r.state = s;
      r.finished = true;
      const std::string table = report::RenderWatch(report::Format::Table, r);
      EXPECT_NE(table.find("; 2 deadlines passed while the watch itself\n# looked between two waits (for the CPU's holder, at "
                           "the kernel's events), not measured\n"),
                std::string::npos)
          << table;
      EXPECT_EQ(nlohmann::json::parse(report::RenderWatch(report::Format::Json, r))["watch"]["periods_passed_by_looks"], 2);
    } else {
      // Without a probe nothing looks between the waits: the clock's jump is the system's.
      EXPECT_EQ(s.periodsPassedByLooks, 0u);
    }
  }
}

TEST(Watch, IntervalsAndSpikesFromFixedOvershoots) {
  // Sample k is k us late; every 7th is 1000 + k us late.
  fake::Reset(Overshoots([](int k) { return k % 7 == 0 ? 1'000 + k : k; }));
  measure::WatchOptions options;
  options.periodNs = 1'000'000;
  options.maxSamples = 300;
  options.intervalNs = 100'000'000;  // 100 ms: 50 samples of 2 ms each
  options.thresholdNs = 900'000;
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.total.Count(), 300u);
  EXPECT_EQ(s.total.MinNs(), 1'000);  // sample 1
  EXPECT_EQ(s.total.MaxNs(), 1'294'000);  // sample 294
  EXPECT_FALSE(s.interrupted);
  EXPECT_TRUE(s.failure.empty());
  // Samples end at 2k + 1 ms (+ overshoot): an interval closes with the first past 100 ms.
  ASSERT_EQ(s.intervals.size(), 6u);
  EXPECT_EQ(s.intervals[0].count, 50u);
  EXPECT_EQ(s.intervals[0].maxNs, 1'049'000);  // sample 49, 1.049 ms late, ends at 100.05 ms
  std::uint64_t counted = 0;
  for (const measure::WatchInterval& i : s.intervals) counted += i.count;
  EXPECT_EQ(counted, 300u);
  // 43 spikes (k = 0, 7, ..., 294); the first in order, the worst from the latest down.
  EXPECT_EQ(s.spikeCount, 43u);
  ASSERT_EQ(s.firstSpikes.size(), 43u);
  EXPECT_EQ(s.firstSpikes[0].overshootNs, 1'000'000);
  EXPECT_EQ(s.firstSpikes[1].overshootNs, 1'007'000);
  EXPECT_EQ(s.firstSpikes[1].atNs, 14'000'100);  // sample 7 began at tick 140001
  ASSERT_EQ(s.worstSpikes.size(), 43u);
  EXPECT_EQ(s.worstSpikes[0].overshootNs, 1'294'000);
  EXPECT_EQ(s.worstSpikes[42].overshootNs, 1'000'000);
  // The waits asked for were the period, each.
  const std::vector<std::string> calls = fake::CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SleepNs(1000000)"), 300);
  // The table names the worst spike, not the mildest kept.
  report::WatchReport r;
  r.options = options;
  r.state = s;
  r.finished = true;
  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("# spikes over 900.0 us: 43, the worst 1294.0 us at 0.588 s\n"), std::string::npos) << table;
}

// A hires watch asks for the finest timer period for its whole length and gives it back.
TEST(Watch, AHiresWatchGivesItsTimerPeriodBack) {
  fake::Reset(Overshoots([](int) { return 10; }));
  measure::WatchOptions options;
  options.hiRes = true;
  options.maxSamples = 5;
  Watch(options);
  std::vector<std::string> periods;
  for (const std::string& call : fake::CallNames()) {
    if (call.rfind("timeBeginPeriod", 0) == 0 || call.rfind("timeEndPeriod", 0) == 0) periods.push_back(call);
  }
  EXPECT_EQ(periods, (std::vector<std::string>{"timeBeginPeriod(1)", "timeEndPeriod(1)"}));
}

TEST(Watch, KeepsTheFirstAndTheWorstHundredSpikes) {
  // 250 spikes, growing: the first 100 are 1000..1099 us, the worst 100 are 1150..1249.
  fake::Reset(Overshoots([](int k) { return 1'000 + k; }));
  measure::WatchOptions options;
  options.maxSamples = 250;
  options.thresholdNs = 500'000;
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.spikeCount, 250u);
  ASSERT_EQ(s.firstSpikes.size(), 100u);
  ASSERT_EQ(s.worstSpikes.size(), 100u);
  EXPECT_EQ(s.firstSpikes.back().overshootNs, 1'099'000);
  EXPECT_EQ(s.worstSpikes.front().overshootNs, 1'249'000);
  EXPECT_EQ(s.worstSpikes.back().overshootNs, 1'150'000);
}

// A spike is a wait later than the threshold: one exactly at it is not.
TEST(Watch, AWaitExactlyAtTheThresholdIsNoSpike) {
  fake::Reset(Overshoots([](int k) { return k == 3 ? 500 : k == 5 ? 501 : 10; }));
  measure::WatchOptions options;
  options.maxSamples = 8;
  options.thresholdNs = 500'000;
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.spikeCount, 1u);
  ASSERT_EQ(s.firstSpikes.size(), 1u);
  EXPECT_EQ(s.firstSpikes[0].overshootNs, 501'000);
}

// No wait is begun that would end after the duration: sample k runs from 2k ms to
// 2k + 1 ms (and 50 us), so within 10 ms the fifth is the last whose wait can end in time.
TEST(Watch, NoWaitIsBegunThatWouldEndAfterTheDuration) {
  fake::Reset(Overshoots([](int) { return 50; }));
  measure::WatchOptions options;
  options.durationNs = 10'000'000;
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.total.Count(), 5u);
  EXPECT_LE(s.elapsedNs, options.durationNs);
  EXPECT_FALSE(s.interrupted);
}

TEST(Watch, ASweepAsksForZeroToSixtyNineMillisecondsOverAndOver) {
  fake::Reset(Overshoots([](int) { return 0; }));
  measure::WatchOptions options;
  options.sweep = true;
  options.maxSamples = 72;
  Watch(options);
  std::vector<std::string> waits;
  for (const std::string& call : fake::CallNames()) {
    if (call.rfind("SleepNs(", 0) == 0) waits.push_back(call);
  }
  ASSERT_EQ(waits.size(), 72u);
  EXPECT_EQ(waits[0], "SleepNs(0)");
  EXPECT_EQ(waits[69], "SleepNs(69000000)");
  EXPECT_EQ(waits[70], "SleepNs(0)");
  EXPECT_EQ(waits[71], "SleepNs(1000000)");
}

TEST(Watch, AStopRequestEndsItWithEverythingMeasuredSoFar) {
  measure::TWatch* running = nullptr;
  std::atomic<int> reads{0};
  fake::Script script = Overshoots([](int) { return 50; });
  auto counter = script.counter;
  script.counter = [&, counter](int n) {
    if (n == 2 * 120 && running != nullptr) running->RequestStop();  // during sample 119
    reads = n;
    return counter(n);
  };
  fake::Reset(script);
  measure::WatchOptions options;
  options.intervalNs = 100'000'000;
  measure::TWatch watch(options);  // no limits: it runs until asked to stop
  running = &watch;
  watch.Begin();
  watch.End();
  const measure::WatchState s = watch.Snapshot();
  EXPECT_TRUE(s.interrupted);
  EXPECT_EQ(s.total.Count(), 120u);
  // Two whole intervals (samples 0 to 50 end by 101.05 ms, 51 to 100 by 201.05 ms), and
  // the one in progress kept too.
  ASSERT_EQ(s.intervals.size(), 3u);
  EXPECT_EQ(s.intervals[0].count, 51u);
  EXPECT_EQ(s.intervals[2].count, 19u);
  EXPECT_EQ(s.intervalsDone, 3u);
}

TEST(Watch, AFailedSleepEndsItAndIsNoMeasurement) {
  fake::Script script = Overshoots([](int) { return 50; });
  script.failCall = "SleepNs(1000000)";
  fake::Reset(script);
  measure::WatchOptions options;
  options.maxSamples = 10;
  const measure::WatchState s = Watch(options);
  EXPECT_EQ(s.failure, "clock_nanosleep: Invalid argument");
  EXPECT_EQ(s.total.Count(), 0u);
}

// With --explain a watch sums every sample's split as a run does, splits its spikes and
// names who held the CPU in them. Every sample is 100 us late with 50 us of slack allowed;
// sample 3 is 2100 us late, 2000 of them behind a SCHED_FIFO thread at priority 50.
TEST(Watch, AnExplainedWatchSumsEverySampleAndSplitsItsSpikes) {
  fake::Script script = Overshoots([](int k) { return k == 3 ? 2'100 : 100; });
  script.probe = [](int n) {
    platform::SampleEvidence e;
    e.runQueueWaitNs = n == 3 ? 2'000'000 : 0;
    e.outsideNs = 0;
    e.timerSlackNs = 50'000;
    e.schedPolicy = 0;
    e.niceValue = 0;
    if (n == 3) {
      e.holder.pid = e.holder.tid = 42;
      std::snprintf(e.holder.name, sizeof e.holder.name, "%s", "hog");
      e.holder.policy = 1;
      e.holder.rtPriority = 50;
      e.holder.cpu = 0;
      e.holder.ranNs = 2'000'000;
      e.holder.spanNs = 2'100'000;
    }
    return e;
  };
  script.granted.niceValue = 0;
  script.granted.priorityGranted = false;
  script.granted.schedulingPolicy = 0;
  fake::Reset(script);
  const std::unique_ptr<platform::TProbe> probe = platform::CreateProbe();
  report::TWatchExplainer explainer("", false);
  measure::WatchOptions options;
  options.maxSamples = 20;
  options.thresholdNs = 1'000'000;
  options.probe = probe.get();
  options.sink = &explainer;
  report::WatchReport r;
  r.options = options;
  r.state = Watch(options);
  r.finished = true;
  r.grantedRead = true;
  r.granted = platform::LastGrantedEnvironment();
  r.explanation = explainer.Result(r.granted, {}, {}, {});
  const report::Explanation& x = *r.explanation;
  EXPECT_EQ(x.samples, 20);
  EXPECT_NEAR(x.totalUs, 19 * 100 + 2'100, 1e-6);
  // The probe is read outside the two counter readings: they hold nothing but the wait.
  const std::vector<std::string> calls = fake::CallNames();
  int waits = 0;
  for (std::size_t i = 2; i + 2 < calls.size(); ++i) {
    if (calls[i].rfind("WaitNs:", 0) != 0 && calls[i].rfind("SleepNs(", 0) != 0) continue;
    ++waits;
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(i - 2),
                                       calls.begin() + static_cast<std::ptrdiff_t>(i + 3)),
              (std::vector<std::string>{"ProbeBefore", "QueryPerformanceCounter", calls[i], "QueryPerformanceCounter",
                                        "ProbeAfter"}));
  }
  EXPECT_EQ(waits, 20);
  EXPECT_NEAR(x.causeUs[0], 2'000, 1e-6);  // run-queue wait
  EXPECT_NEAR(x.causeUs[1], 20 * 50, 1e-6);  // slack, at most
  EXPECT_NEAR(x.causeUs[4], 20 * 50, 1e-6);  // the rest
  EXPECT_EQ(x.largestCount[0], 1);
  EXPECT_EQ(x.undecided, 19);  // 50 us of slack at most against 50 of the rest: no telling
  EXPECT_EQ(x.holderWanted, 1);
  EXPECT_EQ(x.holderNamed, 1);
  ASSERT_FALSE(x.advice.empty());
  EXPECT_EQ(Lines(x.advice)[0].rfind("run-queue wait is 50% of the overshoot", 0), 0u) << Lines(x.advice)[0];
  EXPECT_NE(Lines(x.advice)[0].find("SCHED_FIFO at priority 51"), std::string::npos) << Lines(x.advice)[0];

  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["explanation"]["samples"], 20);
  EXPECT_EQ(doc["explanation"]["largest"]["run_queue_wait"], 1);
  EXPECT_EQ(doc["explanation"]["largest"]["undecided"], 19);
  EXPECT_EQ(doc["explanation"]["advice"][0], Lines(x.advice)[0]);
  EXPECT_EQ(doc["watch"]["granted"]["nice"], 0);
  EXPECT_EQ(doc["watch"]["granted"]["priority"], "refused");
  ASSERT_EQ(doc["spikes"]["worst"].size(), 1u);
  const auto& spike = doc["spikes"]["worst"][0];
  EXPECT_EQ(spike["attribution"]["run_queue_wait_us"], 2'000.0);
  EXPECT_EQ(spike["attribution"]["timer_slack_us"], 50.0);
  EXPECT_EQ(spike["attribution"]["wake_up_path_us"], 50.0);
  EXPECT_EQ(spike["evidence"]["holder"]["tid"], 42);

  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("# granted: priority time-critical requested, refused (nice 0, "), std::string::npos);
  EXPECT_NE(table.find("# who held the CPU in them:\n#   at 0.006 s: pid 42 hog (SCHED_FIFO 50) ran 2.000 ms of the "
                       "last 2.100 ms on CPU 0\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("# why late over the watch: 20 probed waits, 4.000 ms late in all"), std::string::npos) << table;
  EXPECT_NE(table.find("#   run-queue wait    50%    2000.0  measured"), std::string::npos) << table;
}

TEST(WatchReport, OpenMetricsCountsAreExactAtEveryBucket) {
  report::WatchReport r;
  r.options.periodNs = 16'667'000;
  r.options.thresholdNs = 1'000'000;
  for (const std::int64_t ns : {999LL, 1'000LL, 4'999'999LL, 5'000'000LL, 16'384'000'001LL}) r.state.total.Record(ns);
  r.state.spikeCount = 3;
  r.writtenAtUnixMs = 1'700'000'000'000;
  const std::string text = report::RenderWatch(report::Format::OpenMetrics, r);
  const std::string labels = "mode=\"default\",period=\"16.667ms\"";
  for (const auto& [le, count] : {std::pair{"1e-06", 2}, std::pair{"2e-06", 2}, std::pair{"0.005", 4},
                                  std::pair{"0.01", 4}, std::pair{"16.384", 4}, std::pair{"+Inf", 5}}) {
    const std::string line = "napwatch_watch_overshoot_seconds_bucket{" + labels + ",le=\"" + le + "\"} " +
                             std::to_string(count) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(text.find("napwatch_watch_overshoot_seconds_count{" + labels + "} 5\n"), std::string::npos);
  EXPECT_NE(text.find("napwatch_watch_spikes_total{" + labels + "} 3\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  // With an early wake-up the sum, a counter, is left out.
  r.state.total.Record(-10);
  EXPECT_EQ(report::RenderWatch(report::Format::OpenMetrics, r).find("_sum{"), std::string::npos);
}

TEST(WatchReport, JsonCarriesTheHistogramAndItsRule) {
  report::WatchReport r;
  r.options.sweep = true;
  r.finished = true;
  r.state.interrupted = true;
  for (int k = 0; k < 100; ++k) r.state.total.Record(50'010 + k * 9);
  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["watch"]["stopped_by"], "interrupt");
  EXPECT_EQ(doc["watch"]["period_ms"], "sweep 0 to 69");
  EXPECT_EQ(doc["watch"]["samples"], 100);
  EXPECT_EQ(doc["histogram"]["bins"].size(), 1u);  // 50.010 to 50.901 us: one bin
  EXPECT_EQ(doc["histogram"]["bins"][0]["from_us"], 50.0);
  EXPECT_EQ(doc["histogram"]["bins"][0]["count"], 100);
  EXPECT_EQ(doc["overshoot_us"]["quantiles"][1]["quantile"], "p99");
  EXPECT_EQ(doc["overshoot_us"]["quantiles"][1]["us"], 50.901);  // at most the exact maximum
  EXPECT_EQ(doc["overshoot_us"]["max"], 50.901);
}

TEST(Watch, AMethodWaitsTheExactPeriodFromItsReadingAndItsCpuTimeIsKept) {
  fake::Script script = Overshoots([](int k) { return 10 * k; });
  script.cpuSource = "from the thread's cycle count";
  fake::Reset(script);
  std::unique_ptr<platform::TWaitMethod> spin = platform::CreateWaitMethod("spin", {}, nullptr);
  ASSERT_NE(spin, nullptr);
  measure::WatchOptions options;
  options.periodNs = 16'667'000;
  options.maxSamples = 3;
  options.method = spin.get();
  report::WatchReport r;
  r.options = options;
  r.state = Watch(options);
  r.finished = true;
  std::vector<std::string> waits;
  for (const std::string& call : fake::CallNames()) {
    if (call.rfind("WaitNs:", 0) == 0 || call.rfind("SleepNs(", 0) == 0) waits.push_back(call);
  }
  // Each from the counter reading just before it (sample k begins at tick 20000 k + 1).
  EXPECT_EQ(waits, (std::vector<std::string>{"WaitNs:spin(16667000, 1)", "WaitNs:spin(16667000, 20001)",
                                             "WaitNs:spin(16667000, 40001)"}));
  // The CPU clock read once before the first sample and once after the last: 0, then 1 us.
  const std::vector<std::string> calls = fake::CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ThreadCpuTimeNs"), 2);
  EXPECT_EQ(r.state.cpuNs, 1'000);
  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["watch"]["method"], "spin");
  // 1 us of CPU over the 5.0201 ms from the first reading to the last sample's end.
  EXPECT_NEAR(doc["watch"]["cpu_percent"].get<double>(), 100.0 * 1'000 / 5'020'100, 1e-9);
  // Said how the system counted it, where it has more than one way.
  EXPECT_EQ(doc["watch"]["cpu_source"], "from the thread's cycle count");
  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("period 16.667 ms, spin, stopped by samples"), std::string::npos);
  EXPECT_NE(table.find("CPU time: 0.02 % of the watch's time (from the thread's cycle count)\n"), std::string::npos);
  EXPECT_NE(report::RenderWatch(report::Format::OpenMetrics, r).find("{mode=\"default\",period=\"16.667ms\",method=\"spin\""),
            std::string::npos);
  // Without a method: the plain sleep, no CPU clock, no method in the document.
  fake::Reset(Overshoots([](int) { return 0; }));
  options.method = nullptr;
  r.options = options;
  r.state = Watch(options);
  EXPECT_EQ(r.state.cpuNs, -1);
  const std::vector<std::string> plainCalls = fake::CallNames();
  EXPECT_EQ(std::count(plainCalls.begin(), plainCalls.end(), "ThreadCpuTimeNs"), 0);
  const auto plain = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_TRUE(plain["watch"]["method"].is_null());
  EXPECT_TRUE(plain["watch"]["cpu_percent"].is_null());
  EXPECT_FALSE(plain["watch"].contains("cpu_source"));
}

// A tracer that hands out a line naming the span asked for, and says what it was asked.
class FakeTracer final : public platform::TKernelTracer {
 public:
  void Follow() override { calls.push_back("Follow"); }
  platform::TraceRecording Take() override {
    calls.push_back("Take");
    return {};
  }
  std::string Events(std::int64_t fromNs, std::int64_t toNs, std::string*) override {
    calls.push_back("Events(" + std::to_string(fromNs) + ", " + std::to_string(toNs) + ")");
    return "  napwatch-cli-7 [000] d..2. 0.000001: span " + std::to_string(fromNs) + " to " + std::to_string(toNs) + "\n";
  }
  std::vector<std::string> calls;
};

// Only a spike that is the worst so far has its events read, around its own wait; a
// spike no worse than the kept one costs nothing more.
TEST(Watch, TheKernelsEventsAroundTheWorstSpikeAreKept) {
  const std::int64_t lateUs[] = {50, 300, 200, 900, 100, 900};
  fake::Reset(Overshoots([&lateUs](int k) { return lateUs[k]; }));
  FakeTracer tracer;
  measure::WatchOptions options;
  options.maxSamples = 6;
  options.thresholdNs = 100'000;
  options.tracer = &tracer;
  report::WatchReport r;
  r.options = options;
  r.state = Watch(options);
  r.finished = true;
  r.traceFile = "worst.txt";
  // Sample k's wait runs from 2 ms k + 100 ns for 1 ms and its lateness; the span kept is
  // from 2 ms before it to 0.1 ms after.
  EXPECT_EQ(tracer.calls, (std::vector<std::string>{"Follow", "Events(100, 3400100)", "Events(4000100, 8000100)", "Take"}));
  const measure::WatchTrace& t = r.state.worstTrace;
  EXPECT_EQ(t.atNs, 6'000'100);
  EXPECT_EQ(t.overshootNs, 900'000);
  EXPECT_EQ(t.events, "  napwatch-cli-7 [000] d..2. 0.000001: span 4000100 to 8000100\n");
  EXPECT_EQ(report::WorstTraceText(r),
            "# napwatch-cli " NAPWATCH_TEST_VERSION " watch: the kernel's events around the worst spike\n"
            "# the wait that began at 0.006 s into the watch, 900.0 us late\n"
            "# the events from 0.004000 to 0.008000 s on the trace's clock (mono): from 2000.0 us before the wait began "
            "to 100.0 us after it ended\n"
            "  napwatch-cli-7 [000] d..2. 0.000001: span 4000100 to 8000100\n");
  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["spikes"]["worst_trace"]["file"], "worst.txt");
  EXPECT_EQ(doc["spikes"]["worst_trace"]["overshoot_us"], 900.0);
  EXPECT_EQ(doc["spikes"]["worst_trace"]["events"], 1);
  EXPECT_NE(report::RenderWatch(report::Format::Table, r)
                .find("# the kernel's events around the worst spike (900.0 us at 0.006 s): 1 in worst.txt\n"),
            std::string::npos);

  // No spike: the tracer followed and stopped, nothing read, and the file says why it is empty.
  fake::Reset(Overshoots([](int) { return 50; }));
  FakeTracer quiet;
  options.tracer = &quiet;
  r.state = Watch(options);
  EXPECT_EQ(quiet.calls, (std::vector<std::string>{"Follow", "Take"}));
  EXPECT_EQ(report::WorstTraceText(r).substr(report::WorstTraceText(r).find('\n') + 1),
            "# no wait was later than the threshold of 100.0 us: no events kept\n");
}

// The tracer's lines of a whole recording; a span asked for is picked from them as the
// real tracer picks it.
class RecordedTracer final : public platform::TKernelTracer {
 public:
  explicit RecordedTracer(std::string text) : text_(std::move(text)) {}
  void Follow() override {}
  platform::TraceRecording Take() override { return {}; }
  std::string Events(std::int64_t fromNs, std::int64_t toNs, std::string*) override {
    return platform::TraceLinesBetween(text_, fromNs, toNs);
  }

 private:
  std::string text_;
};

// The counter's clock is the tracer's (mono), 100 s after boot when the watch starts: the
// worst spike's span is taken on it, never on the watch's own clock, which starts at 0 and
// would pick the lines of the first milliseconds after boot.
TEST(Watch, TheWorstSpikesSpanIsTakenOnTheTracersClockNotTheWatchs) {
  const std::int64_t lateUs[] = {50, 900, 100};
  fake::Reset(Overshoots([&lateUs](int k) { return lateUs[k]; }, 1'000'000'000));
  RecordedTracer tracer(
      "# tracer: nop\n"
      "    napwatch-cli-9 [000] d..2. 0.001000: sched_switch: the watch's 1 ms, at boot\n"
      "    napwatch-cli-9 [000] d..2. 0.003900: hrtimer_expire_entry: the watch's 3.9 ms, at boot\n"
      "    napwatch-cli-9 [000] d..2. 99.999000: sched_switch: before the span\n"
      "    napwatch-cli-9 [000] d..2. 100.000500: hrtimer_start: the worst wait's timer\n"
      "          <idle>-0 [000] d.h2. 100.003900: hrtimer_expire_entry: it fires\n"
      "          <idle>-0 [000] d.h2. 100.003901: sched_waking: comm=napwatch-cli pid=9\n"
      "    napwatch-cli-9 [000] d..2. 100.004100: sched_switch: after the span\n");
  measure::WatchOptions options;
  options.maxSamples = 3;
  options.thresholdNs = 100'000;
  options.tracer = &tracer;
  const measure::WatchTrace t = Watch(options).worstTrace;
  // Sample 1 waited from 2 ms + 100 ns into the watch for 1.9 ms: from 2 ms before it to
  // 0.1 ms after, on the counter's clock.
  EXPECT_EQ(t.atNs, 2'000'100);
  EXPECT_EQ(t.fromMonoNs, 100'000'000'100);
  EXPECT_EQ(t.toMonoNs, 100'004'000'100);
  EXPECT_EQ(t.events,
            "    napwatch-cli-9 [000] d..2. 100.000500: hrtimer_start: the worst wait's timer\n"
            "          <idle>-0 [000] d.h2. 100.003900: hrtimer_expire_entry: it fires\n"
            "          <idle>-0 [000] d.h2. 100.003901: sched_waking: comm=napwatch-cli pid=9\n");
}

TEST(Watch, TheEventsOfASpanArePickedByTheirTimestamp) {
  const std::string trace =
      "# tracer: nop\n"
      "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"
      "    napwatch-cli-9 [000] d..2. 99.999999: sched_switch: before\n"
      "    napwatch-cli-9 [000] d..2. 100.000000: sched_switch: first\n"
      "          <idle>-0 [001] d.h2. 100.000500: sched_waking: comm=napwatch-cli pid=9: 1.5: x\n"
      "  a task with spaces-12 [001] d..2. 100.001000: sched_switch: last\n"
      "    \x1b[2J\xff-13 [001] d..2. 100.001000: sched_switch: prev_comm=\x1b[2J\xff\n"
      "    napwatch-cli-9 [000] d..2. 100.001001: sched_switch: after\n"
      "    a line that is not an event: 100.000600\n";
  EXPECT_EQ(platform::TraceLinesBetween(trace, 100'000'000'000, 100'001'000'000),
            "    napwatch-cli-9 [000] d..2. 100.000000: sched_switch: first\n"
            "          <idle>-0 [001] d.h2. 100.000500: sched_waking: comm=napwatch-cli pid=9: 1.5: x\n"
            "  a task with spaces-12 [001] d..2. 100.001000: sched_switch: last\n"
            // A task that names itself with bytes a terminal acts on, escaped.
            "    \\x1B[2J\\xFF-13 [001] d..2. 100.001000: sched_switch: prev_comm=\\x1B[2J\\xFF\n");
  // An event the kernel wrote after a later one (seen on a busy 15-CPU machine) is kept in
  // its place in time, for the file and for the split alike.
  const std::string unordered =
      "    napwatch-cli-9 [000] d..2. 100.000224: sched_switch: second\n"
      "          <idle>-0 [003] d.h2. 100.000112: hrtimer_expire_entry: first\n"
      "    napwatch-cli-9 [000] d..2. 100.000243: sched_switch: third\n";
  EXPECT_EQ(platform::TraceLinesBetween(unordered, 100'000'000'000, 100'001'000'000),
            "          <idle>-0 [003] d.h2. 100.000112: hrtimer_expire_entry: first\n"
            "    napwatch-cli-9 [000] d..2. 100.000224: sched_switch: second\n"
            "    napwatch-cli-9 [000] d..2. 100.000243: sched_switch: third\n");
  const std::string switched = ": sched_switch: prev_comm=x prev_pid=77 prev_prio=120 prev_state=R ==> "
                               "next_comm=napwatch-cli next_pid=9 next_prio=120\n";
  const std::vector<report::TraceEvent> events = report::ParseTrace(
      "    x-77 [000] d..2. 100.000224" + switched + "    x-77 [003] d..2. 100.000112" + switched +
      "    x-77 [000] d..2. 100.000243" + switched);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tsNs, 100'000'112'000);
  EXPECT_EQ(events[0].cpu, 3);
  EXPECT_EQ(events[1].tsNs, 100'000'224'000);
  EXPECT_EQ(events[2].tsNs, 100'000'243'000);
}

// A task names itself (15 bytes) with what looks like the fixed fields: the kept file and
// the split read its line alike, at the time the tracer wrote.
TEST(Watch, ATaskNameLikeTheFieldsHidesNoEventFromTheKeptFile) {
  const std::string line = " x] 5.000000: y-77 [001] d..2. 100.000200: sched_switch: prev_comm=x] 5.000000: y prev_pid=77 "
                           "prev_prio=120 prev_state=R ==> next_comm=napwatch-cli next_pid=9 next_prio=120";
  EXPECT_EQ(platform::TraceLinesBetween(line + "\n", 100'000'000'000, 100'001'000'000), line + "\n");
  EXPECT_EQ(platform::TraceLinesBetween(line + "\n", 4'000'000'000, 6'000'000'000), "");
  const std::vector<report::TraceEvent> events = report::ParseTrace(line + "\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tsNs, 100'000'200'000);
  EXPECT_EQ(events[0].cpu, 1);
}

TEST(Plot, XmlEscapedKeepsTextAndEscapesMarkup) {
  for (const auto& [text, escaped] : {std::pair{"16.667 ms", "16.667 ms"}, std::pair{"a<b>&c", "a&lt;b&gt;&amp;c"},
                                      std::pair{"\"it's\"", "&quot;it&apos;s&quot;"},
                                      std::pair{"bell\a and\x1b[2J", "bell  and [2J"}, std::pair{"\u00b5s", "\u00b5s"}}) {
    EXPECT_EQ(report::XmlEscaped(text), escaped) << text;
  }
}

TEST(Plot, ABinOfOneSampleIsDrawnWithAHeightOnTheLogScale) {
  // Counts of 1, 10 and 100 on a log scale from 0.5: heights in the ratio of
  // log10(2 count), so the single sample's bar is a sixth of the tallest's, not nothing.
  report::WatchPlot plot;
  plot.bins = {{0, 1, 1}, {1, 2, 10}, {2, 3, 100}};
  const std::string svg = report::WatchSvg(plot);
  std::vector<double> heights;
  for (std::size_t at = 0; (at = svg.find("<rect class=\"bin\"", at)) != std::string::npos; ++at) {
    const std::size_t h = svg.find("height=\"", at) + 8;
    heights.push_back(std::stod(svg.substr(h, svg.find('"', h) - h)));
  }
  ASSERT_EQ(heights.size(), 3u) << svg;
  EXPECT_GT(heights[0], 0.0);
  EXPECT_NEAR(heights[0] / heights[2], std::log10(2.0) / std::log10(200.0), 0.01);
  EXPECT_NEAR(heights[1] / heights[2], std::log10(20.0) / std::log10(200.0), 0.01);
}

// The watch of the first test above, as a report.
report::WatchReport ScriptedWatch() {
  fake::Reset(Overshoots([](int k) { return k % 7 == 0 ? 1'000 + k : k; }));
  measure::WatchOptions options;
  options.maxSamples = 300;
  options.intervalNs = 100'000'000;
  options.thresholdNs = 900'000;
  report::WatchReport r;
  r.options = options;
  r.state = Watch(options);
  r.finished = true;
  return r;
}

class SavedFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: another run of the tests on the machine (another clone, a
    // CI beside a developer) removed a shared one in the middle of this test once.
    folder_ = std::filesystem::temp_directory_path() / ("napwatch-plot-" + std::to_string(std::random_device()()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path folder_;
};

TEST_F(SavedFiles, ASavedWatchGivesThePictureOfTheWatchItself) {
  const report::WatchReport r = ScriptedWatch();
  const report::WatchPlot live = report::WatchPlotOf(r);
  // 0..299 us late (1 us bins), and 43 spikes of 1000..1294 us (log bins above 1 ms).
  ASSERT_EQ(live.intervals.size(), 6u);
  EXPECT_EQ(live.intervals[0].samples, 50u);
  EXPECT_DOUBLE_EQ(live.intervals[0].maxUs, 1'049.0);
  std::uint64_t total = 0;
  for (const report::PlotBin& bin : live.bins) total += bin.count;
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(live.thresholdUs, 900.0);

  const report::SavedPlot saved =
      report::LoadSavedPlot(Write("watch.json", report::RenderWatch(report::Format::Json, r)));
  ASSERT_TRUE(saved.isWatch);
  ASSERT_EQ(saved.watch.bins.size(), live.bins.size());
  for (std::size_t k = 0; k < live.bins.size(); ++k) {
    EXPECT_EQ(saved.watch.bins[k].fromUs, live.bins[k].fromUs);
    EXPECT_EQ(saved.watch.bins[k].toUs, live.bins[k].toUs);
    EXPECT_EQ(saved.watch.bins[k].count, live.bins[k].count);
  }
  ASSERT_EQ(saved.watch.intervals.size(), 6u);
  EXPECT_DOUBLE_EQ(saved.watch.intervals[5].maxUs, live.intervals[5].maxUs);
  EXPECT_EQ(saved.watch.title, "napwatch-cli watch: default timing, period 1.000 ms");
  // A period below a microsecond is shown as it was given, never as 0.000 ms.
  measure::WatchOptions fine;
  fine.periodNs = 1;
  EXPECT_EQ(report::WatchPeriodText(fine), "period 0.000001 ms");
  fine.periodNs = 16'666'700;
  EXPECT_EQ(report::WatchPeriodText(fine), "period 16.666700 ms");
  EXPECT_EQ(saved.watch.title, live.title);
  EXPECT_EQ(saved.watch.summary, live.summary);
  EXPECT_EQ(saved.watch.thresholdUs, 900.0);

  // The SVG: a bar a bin, a point an interval on each line, and the counts as they are.
  const std::string svg = report::WatchSvg(live);
  auto count = [&svg](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<rect class=\"bin\""), live.bins.size());
  EXPECT_EQ(count("<circle class=\"interval-p99\""), 6u);
  // Each interval's point at its end: (0, 1], (1, 2], (2, 3] s on an axis of 0 to 3 s that
  // spans 780 px from x = 80.
  report::WatchPlot three;
  three.intervals = {{0, 1, 10, 10, 100}, {1, 2, 10, 10, 100}, {2, 3, 10, 10, 100}};
  const std::string points = report::WatchSvg(three);
  std::vector<std::string> xs;
  for (std::size_t at = points.find("<circle class=\"interval-p99\" cx=\""); at != std::string::npos;
       at = points.find("<circle class=\"interval-p99\" cx=\"", at + 1)) {
    const std::size_t from = at + 33;
    xs.push_back(points.substr(from, points.find('"', from) - from));
  }
  EXPECT_EQ(xs, (std::vector<std::string>{"340.0", "600.0", "860.0"}));
  EXPECT_EQ(count("<circle class=\"interval-max\""), 6u);
  std::uint64_t drawn = 0;
  for (std::size_t at = svg.find("data-count=\""); at != std::string::npos; at = svg.find("data-count=\"", at + 1)) {
    drawn += std::stoull(svg.substr(at + 12));
  }
  EXPECT_EQ(drawn, 300u);
  EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

TEST_F(SavedFiles, ASavedRunsDocumentGivesOneSeriesPerModeAndWayToWait) {
  // Three default runs of sleep 100, 300 and 200 us late at every sleep, one hires run of spin.
  std::vector<report::RunResult> runs;
  const std::int64_t frequency = 10'000'000;
  for (const auto& [hiRes, method, lateTicks] : {std::tuple{false, "sleep", 1'000}, std::tuple{false, "sleep", 3'000},
                                                  std::tuple{false, "sleep", 2'000}, std::tuple{true, "spin", 7}}) {
    report::RunResult run;
    run.hiRes = hiRes;
    run.method = method;
    for (int i = 0; i < SampleCount; ++i) run.samples[static_cast<std::size_t>(i)].DurCount = i * 10'000 + lateTicks;
    runs.push_back(run);
  }
  const std::vector<report::RunSeries> series = report::RunSeriesOf(runs, frequency);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].name, "default timing, sleep, median of 3 runs");
  EXPECT_EQ(series[1].name, "hires timing, spin");
  ASSERT_EQ(series[0].points.size(), 70u);
  EXPECT_DOUBLE_EQ(series[0].points[35].first, 35.0);
  EXPECT_NEAR(series[0].points[35].second, 200.0, 1e-9);
  EXPECT_NEAR(series[1].points[0].second, 0.7, 1e-9);

  report::Environment env;
  env.counterFrequency = frequency;
  const report::SavedPlot saved = report::LoadSavedPlot(Write("runs.json", report::Render(report::Format::Json, env, runs, {})));
  EXPECT_FALSE(saved.isWatch);
  EXPECT_EQ(saved.title, "napwatch-cli: runs.json, 4 runs");
  ASSERT_EQ(saved.runs.size(), 2u);
  EXPECT_NEAR(saved.runs[0].points[69].second, 200.0, 1e-9);
  const std::string svg = report::RunsSvg(saved.title, saved.runs);
  std::size_t circles = 0;
  for (std::size_t at = svg.find("<circle class=\"series\""); at != std::string::npos; at = svg.find("<circle class=\"series\"", at + 1)) {
    ++circles;
  }
  EXPECT_EQ(circles, 140u);
}

TEST_F(SavedFiles, AHostileWatchDocumentIsRefusedWithWhatIsWrong) {
  const std::string good = report::RenderWatch(report::Format::Json, ScriptedWatch());
  auto edited = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  std::string tooMany = "{\"program\": \"napwatch-cli\", \"watch\": {\"mode\": \"default\", \"period_ms\": 1, \"samples\": 0, "
                        "\"elapsed_s\": 0}, \"histogram\": {\"below_0\": 0, \"above_top\": 0, \"bins\": []}, \"intervals\": [";
  for (int k = 0; k <= 10'000; ++k) tooMany += k == 0 ? "{}" : ",{}";
  tooMany += "]}";
  std::string manyIntervals = "{\"program\": \"napwatch-cli\", \"watch\": {\"mode\": \"default\"}, \"intervals\": [";
  for (int k = 0; k < 100'000; ++k) {
    manyIntervals += std::string(k == 0 ? "" : ",") + "{\"from_s\": 0, \"to_s\": 1, \"samples\": 1, \"p99_us\": 1, \"max_us\": 1}";
  }
  manyIntervals += "]}";
  std::string manyMembers = "{\"program\": \"napwatch-cli\", \"settings\": {";
  for (int k = 0; k < 80'000; ++k) manyMembers += (k == 0 ? "\"k" : ", \"k") + std::to_string(k) + "\": {}";
  manyMembers += "}, \"watch\": {\"mode\": \"default\"}}";
  // 600,000 values in lists of 10,000, each list short enough.
  std::string manyValues = "{\"program\": \"napwatch-cli\", \"watch\": [";
  for (int list = 0; list < 60; ++list) {
    manyValues += list == 0 ? "[0" : ",[0";
    for (int k = 1; k < 10'000; ++k) manyValues += ",0";
    manyValues += "]";
  }
  manyValues += "]}";
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"not a bin of the layout", edited("\"from_us\": 0.0,\n        \"to_us\": 1.0", "\"from_us\": 0.5,\n        \"to_us\": 1.5"),
       "is not the next bin of the layout"},
      {"a bin's lower bound moved", edited("\"from_us\": 0.0,\n        \"to_us\": 1.0", "\"from_us\": 0.5,\n        \"to_us\": 1.0"),
       "histogram bin 1: (0.500, 1.000] us is not the next bin of the layout"},
      {"bins out of order", edited("\"from_us\": 1.0,\n        \"to_us\": 2.0", "\"from_us\": 0.0,\n        \"to_us\": 1.0"),
       "is not the next bin of the layout"},
      {"a negative count", edited("\"count\": 1", "\"count\": -1"), "count is missing or not a whole count"},
      {"a fraction of a count", edited("\"count\": 1", "\"count\": 1.5"), "count is missing or not a whole count"},
      {"an interval that ends before it begins", edited("\"to_s\": 0.", "\"to_s\": -0."), "to_s is"},
      {"an interval that ends before it begins, both after the start", edited("\"from_s\": 0.0", "\"from_s\": 1000000000.0"),
       "to_s is"},
      {"another mode", edited("\"mode\": \"default\"", "\"mode\": \"fast\""), "watch.mode is not default or hires"},
      {"markup as a method", edited("\"method\": null", "\"method\": \"<b>x</b>\""), "not the name of a way to wait"},
      {"no histogram", edited("\"histogram\"", "\"histogrum\""), "it has no histogram"},
      {"too many intervals", tooMany, "more than 10000 intervals"},
      {"nested without end", std::string(100'000, '[') + std::string(100'000, ']'), "nests deeper than any napwatch document"},
      // The window would otherwise draw whichever came last.
      {"a key twice", edited("\"watch\": {", "\"watch\": {\"mode\": \"hires\", "), "has \"mode\" twice in one object"},
      {"no JSON", "watch me", "is not JSON"},
      {"more values than a watch holds", manyValues, "it holds more than 500000 values, more than any watch writes"},
      // Refused at the 16,385th: the parser's filter costs the square of a list's length.
      {"a hundred thousand intervals", manyIntervals, "has a list of more than 16384 items, more than any napwatch document"},
      // The window froze 368 s on such a file: refused at the 1,025th member.
      {"an object of eighty thousand members", manyMembers, "has an object of more than 1024 members, more than any napwatch document"},
  };
  for (const auto& c : cases) {
    const std::string path = Write("hostile.json", c.text);
    try {
      report::LoadSavedPlot(path);
      ADD_FAILURE() << c.name << ": read";
    } catch (const report::CompareError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.name << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).rfind(path, 0), 0u) << c.name << ": " << error.what();
    }
  }
  EXPECT_TRUE(report::LoadSavedPlot(Write("good.json", good)).isWatch);
}

}  // namespace

// Spikes that carry the harm: 995 waits 100 us late, half of it slack, and 10 waits 2 ms late,
// 1.9 ms of it behind a loop at nice 0 on the CPU. Over the whole watch the queueing is 16%,
// under the share that advice needs, and the slack is advised; the tail (the waits over a
// 1 ms threshold, or the worst 1% without one) is what the loop made, and its advice says so.
TEST(Watch, TheSpikesAreExplainedApartAndAdvisedFromTheirOwnShares) {
  auto evidence = [](bool spike) {
    platform::SampleEvidence e;
    e.runQueueWaitNs = spike ? 1'900'000 : 0;
    e.outsideNs = 0;
    e.timerSlackNs = 50'000;
    e.schedPolicy = 0;
    e.niceValue = 0;
    if (spike) {
      e.holder.pid = e.holder.tid = 7;
      std::snprintf(e.holder.name, sizeof e.holder.name, "%s", "loop");
      e.holder.policy = 0;
      e.holder.cpu = 0;
      e.holder.ranNs = 1'900'000;
      e.holder.spanNs = 2'000'000;
    }
    return e;
  };
  for (const std::int64_t threshold : {std::int64_t{1'000'000}, std::int64_t{-1}}) {
    SCOPED_TRACE(threshold);
    report::TWatchExplainer explainer("", false, threshold);
    for (int k = 0; k < 1005; ++k) {
      const bool spike = k % 100 == 50 && k < 1000;  // 10 of them, spread out
      explainer.Probed(evidence(spike), 1'000'000, spike ? 2'000'000 : 100'000);
    }
    platform::GrantedEnvironment granted;
    granted.niceValue = -20;
    const report::Explanation x = explainer.Result(granted, {}, {}, {});
    EXPECT_NEAR(x.Share(report::Cause::RunQueueWait), 19'000.0 / 119'500.0, 1e-9);
    for (const report::Advice& a : x.advice) EXPECT_NE(a.cause, report::Cause::RunQueueWait);
    ASSERT_EQ(x.tail.size(), 1u);
    const report::Explanation& t = x.tail.front();
    // Over the threshold: the 10 spikes. The worst 1% of 1005: 11, the spikes and one more.
    EXPECT_EQ(x.tailWaits, threshold >= 0 ? 10 : 11);
    EXPECT_EQ(t.samples, x.tailWaits);
    EXPECT_EQ(x.tailThresholdUs, threshold >= 0 ? 1000.0 : -1.0);
    ASSERT_FALSE(t.advice.empty());
    EXPECT_EQ(t.advice.front().kind, report::AdviceKind::RunQueueWaitAtNice20);
    EXPECT_GT(t.advice.front().share, 0.9);
    const std::string said = report::AdviceText(t.advice.front());
    EXPECT_EQ(said.rfind("run-queue wait is 9", 0), 0u) << said;
    report::WatchReport r;
    r.options.thresholdNs = threshold;
    r.state.total.Record(100'000);
    r.finished = true;
    r.explanation = x;
    const std::string table = report::RenderWatch(report::Format::Table, r);
    EXPECT_NE(table.find(threshold >= 0 ? "\n# why the spikes were late: the 10 waits over 1000 us, "
                                        : "\n# why the spikes were late: the worst 1%, 11 waits, "),
              std::string::npos)
        << table;
    const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
    EXPECT_EQ(doc["explanation"]["tail"]["waits"], x.tailWaits);
    EXPECT_EQ(doc["explanation"]["tail"]["samples"], x.tailWaits);
    EXPECT_EQ(doc["explanation"]["tail"]["advice"][0], said);
  }
}
