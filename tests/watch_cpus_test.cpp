// A watch with a thread kept on each CPU: the thread is pinned before it measures and a
// refused pin measures nothing; the CPUs' states add up to the whole; the ranking puts the
// quietest first; every format says which CPU each figure is of; --cpus is read strictly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "fake_platform.h"
#include "measure/watch.h"
#include "analysis/compare.h"
#include "render/plot_svg.h"
#include "document/saved_plot.h"
#include "analysis/watch_summary.h"
#include "document/documents.h"

namespace {

measure::WatchSpike Spike(std::int64_t atNs, std::int64_t overshootNs, int cpu) {
  measure::WatchSpike s;
  s.atNs = atNs;
  s.requestedNs = 1'000'000;
  s.overshootNs = overshootNs;
  s.cpu = cpu;
  return s;
}

// A CPU's state: n samples, each lateUs late, and one worst sample of worstUs.
measure::WatchState CpuState(int n, std::int64_t lateUs, std::int64_t worstUs) {
  measure::WatchState s;
  for (int k = 0; k < n; ++k) s.total.Record(lateUs * 1000);
  s.total.Record(worstUs * 1000);
  return s;
}

TEST(WatchCpus, TheThreadIsKeptOnItsCpuBeforeItMeasures) {
  fake::Reset();
  measure::WatchOptions options;
  options.cpu = 3;
  options.maxSamples = 2;
  options.hiRes = true;
  {
    measure::TWatch watch(options);
    watch.Begin();
    watch.End();
    EXPECT_EQ(watch.Snapshot().total.Count(), 2u);
  }
  const std::vector<std::string> calls = fake::CallNames();
  const auto pin = std::find(calls.begin(), calls.end(), "PinCurrentThread(3)");
  const auto firstRead = std::find(calls.begin(), calls.end(), "QueryPerformanceCounter");
  const auto period = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("timeBeginPeriod", 0) == 0; });
  ASSERT_NE(pin, calls.end());
  EXPECT_LT(pin, firstRead);
  EXPECT_LT(pin, period);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PinCurrentThread(3)"), 1);
}

TEST(WatchCpus, AWatchThatCannotBeKeptOnItsCpuMeasuresNothing) {
  fake::Script script;
  script.failCall = "PinCurrentThread(2)";
  script.failAs = "sched_setaffinity";
  fake::Reset(script);
  measure::WatchOptions options;
  options.cpu = 2;
  options.maxSamples = 5;
  options.hiRes = true;
  measure::TWatch watch(options);
  watch.Begin();
  watch.End();
  const measure::WatchState s = watch.Snapshot();
  EXPECT_EQ(s.failure, "sched_setaffinity: Invalid argument");
  EXPECT_EQ(s.total.Count(), 0u);
  // Nothing was asked of the system on another CPU's behalf, so nothing is left to give back.
  for (const std::string& call : fake::CallNames()) {
    EXPECT_EQ(call.rfind("timeBeginPeriod", 0), std::string::npos) << call;
    EXPECT_NE(call, "QueryPerformanceCounter");
  }
}

// A thread moved off its CPU (the CPU taken offline, its affinity changed by another
// program): no sample after the move is the CPU's, and every format says what happened.
TEST(WatchCpus, AThreadMovedOffItsCpuEndsThatCpusWatchAndTheReportSaysSo) {
  fake::Script script;
  // The fourth look finds the thread on CPU 7: three samples were CPU 2's.
  script.currentCpu = [](int pinned, int n) { return n >= 3 ? 7 : pinned; };
  fake::Reset(script);
  measure::WatchOptions options;
  options.cpu = 2;
  options.maxSamples = 10;
  measure::TWatch watch(options);
  watch.Begin();
  watch.End();
  report::WatchReport r;
  r.options = options;
  r.finished = true;
  r.cpus.push_back({2, watch.Snapshot()});
  r.state = measure::MergedWatch({r.cpus[0].state});
  EXPECT_EQ(r.cpus[0].state.total.Count(), 3u);
  EXPECT_EQ(r.cpus[0].state.movedToCpu, 7);
  EXPECT_EQ(nlohmann::json::parse(report::RenderWatch(report::Format::Json, r))["cpus"][0]["moved_to_cpu"], 7);
  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("# cpu 2: its thread was moved to CPU 7 after 3 samples (the CPU was taken offline, or "
                       "another\n# program changed"),
            std::string::npos)
      << table;

  // A thread that stays measures every sample, and says nothing of a move.
  script.currentCpu = nullptr;
  fake::Reset(script);
  measure::TWatch stays(options);
  stays.Begin();
  stays.End();
  EXPECT_EQ(stays.Snapshot().total.Count(), 10u);
  EXPECT_EQ(stays.Snapshot().movedToCpu, -1);
}

TEST(WatchCpus, TheWholeAddsTheCpusAndKeepsTheirSpikesInOrder) {
  measure::WatchState a = CpuState(3, 10, 900), b = CpuState(5, 20, 4000);
  a.elapsedNs = 2'000'000'000;
  b.elapsedNs = 2'100'000'000;
  a.busyNs = 300;
  b.busyNs = 500;
  a.missedPeriods = 1;
  b.missedPeriods = 4;
  a.spikeCount = 2;
  a.firstSpikes = {Spike(100, 900'000, 0), Spike(700, 600'000, 0)};
  a.worstSpikes = {Spike(100, 900'000, 0), Spike(700, 600'000, 0)};
  b.spikeCount = 1;
  b.firstSpikes = {Spike(400, 4'000'000, 1)};
  b.worstSpikes = b.firstSpikes;
  b.failure = "clock_nanosleep: Invalid argument";
  b.interrupted = true;
  a.intervals.push_back({0, 1, 4, 900'000, 900'000});
  const measure::WatchState whole = measure::MergedWatch({a, b});
  EXPECT_EQ(whole.total.Count(), 10u);
  EXPECT_EQ(whole.total.MaxNs(), 4'000'000);
  EXPECT_EQ(whole.total.MinNs(), 10'000);
  EXPECT_EQ(whole.elapsedNs, 2'100'000'000);
  EXPECT_EQ(whole.busyNs, 800);
  EXPECT_EQ(whole.missedPeriods, 5u);
  EXPECT_EQ(whole.spikeCount, 3u);
  ASSERT_EQ(whole.firstSpikes.size(), 3u);
  EXPECT_EQ(whole.firstSpikes[0].atNs, 100);
  EXPECT_EQ(whole.firstSpikes[1].atNs, 400);
  EXPECT_EQ(whole.firstSpikes[1].cpu, 1);
  EXPECT_EQ(whole.firstSpikes[2].atNs, 700);
  ASSERT_EQ(whole.worstSpikes.size(), 3u);
  EXPECT_EQ(whole.worstSpikes[0].overshootNs, 4'000'000);
  EXPECT_EQ(whole.worstSpikes[2].overshootNs, 600'000);
  EXPECT_EQ(whole.failure, "clock_nanosleep: Invalid argument");
  EXPECT_TRUE(whole.interrupted);
  // Intervals and CPU time are each thread's own.
  EXPECT_TRUE(whole.intervals.empty());
  EXPECT_EQ(whole.cpuNs, -1);
}

TEST(WatchCpus, TheWholeKeepsTheWorstHundredSpikesOfAllCpus) {
  measure::WatchState a, b;
  for (int k = 0; k < 100; ++k) {
    a.worstSpikes.push_back(Spike(k, 1'000'000 + k, 0));
    b.worstSpikes.push_back(Spike(k, 2'000'000 + k, 1));
  }
  const measure::WatchState whole = measure::MergedWatch({a, b});
  ASSERT_EQ(whole.worstSpikes.size(), measure::kKeptSpikes);
  EXPECT_EQ(whole.worstSpikes.front().overshootNs, 2'000'099);
  EXPECT_EQ(whole.worstSpikes.back().overshootNs, 2'000'000);
}

// The first hundred of all, by when they began: a CPU whose spikes came early keeps its
// place whatever order the CPUs are merged in.
TEST(WatchCpus, TheWholeKeepsTheFirstHundredSpikesOfAllCpus) {
  measure::WatchState a, b;
  for (int k = 0; k < 100; ++k) {
    a.firstSpikes.push_back(Spike(1000 + k, 1'000'000, 0));
    b.firstSpikes.push_back(Spike(k, 1'000'000, 1));
  }
  const measure::WatchState whole = measure::MergedWatch({a, b});
  ASSERT_EQ(whole.firstSpikes.size(), measure::kKeptSpikes);
  EXPECT_EQ(whole.firstSpikes.front().atNs, 0);
  EXPECT_EQ(whole.firstSpikes.back().atNs, 99);
  EXPECT_TRUE(std::all_of(whole.firstSpikes.begin(), whole.firstSpikes.end(), [](const measure::WatchSpike& s) { return s.cpu == 1; }));
}

struct RankCase {
  const char* name;
  std::vector<report::CpuWatch> cpus;
  std::vector<int> quietestFirst;
};

class Ranking : public testing::TestWithParam<RankCase> {};

TEST_P(Ranking, QuietestFirst) {
  std::vector<int> order;
  for (const report::CpuWatch* c : report::QuietestFirst(GetParam().cpus)) order.push_back(c->cpu);
  EXPECT_EQ(order, GetParam().quietestFirst);
}

// 1000 samples: the p99.9 is the second worst's.
measure::WatchState Tail(std::int64_t secondWorstUs, std::int64_t worstUs) {
  measure::WatchState s = CpuState(998, 50, worstUs);
  s.total.Record(secondWorstUs * 1000);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ranking,
    testing::Values(RankCase{"ByTheTail", {{0, Tail(900, 950)}, {1, Tail(100, 950)}}, {1, 0}},
                    RankCase{"ThenByTheMaximum", {{0, Tail(100, 5000)}, {1, Tail(100, 120)}}, {1, 0}},
                    RankCase{"ThenByTheLowerCpu", {{3, Tail(100, 120)}, {1, Tail(100, 120)}}, {1, 3}},
                    RankCase{"ACpuWithoutSamplesLast", {{0, measure::WatchState{}}, {1, Tail(9000, 9000)}}, {1, 0}}),
    [](const testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

report::WatchReport TwoCpus() {
  report::WatchReport r;
  r.options.periodNs = 1'000'000;
  r.options.grid = true;
  r.options.thresholdNs = 1'000'000;
  r.finished = true;
  r.cpus = {{0, Tail(3000, 4000)}, {1, Tail(100, 200)}};
  r.cpus[0].state.missedPeriods = 7;
  r.cpus[0].state.spikeCount = 2;
  r.cpus[0].state.worstSpikes = {Spike(500'000'000, 4'000'000, 0), Spike(100'000'000, 3'000'000, 0)};
  r.cpus[0].state.intervals.push_back({0, 1'000'000'000, 1000, 100'000, 4'000'000});
  r.state = measure::MergedWatch({r.cpus[0].state, r.cpus[1].state});
  r.writtenAtUnixMs = 1'700'000'000'000;
  return r;
}

TEST(WatchCpus, EachFormatSaysWhichCpuEachFigureIsOf) {
  const report::WatchReport r = TwoCpus();

  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["watch"]["samples"], 2000);
  ASSERT_EQ(doc["cpus"].size(), 2u);
  EXPECT_EQ(doc["cpus"][0]["cpu"], 0);
  EXPECT_EQ(doc["cpus"][0]["rank"], 2);
  EXPECT_EQ(doc["cpus"][0]["missed_periods"], 7);
  EXPECT_EQ(doc["cpus"][0]["spikes"], 2);
  EXPECT_EQ(doc["cpus"][0]["overshoot_us"]["max"], 4000.0);
  EXPECT_EQ(doc["cpus"][0]["intervals"].size(), 1u);
  EXPECT_EQ(doc["cpus"][1]["rank"], 1);
  EXPECT_EQ(doc["cpus"][1]["samples"], 1000);
  EXPECT_EQ(doc["cpus"][1]["overshoot_us"]["max"], 200.0);

  // One series a CPU, labelled, and no unlabelled whole beside them.
  const std::string metrics = report::RenderWatch(report::Format::OpenMetrics, r);
  const std::string base = "mode=\"default\",period=\"1.000ms\"";
  for (const std::string& line :
       {"napwatch_watch_overshoot_seconds_count{" + base + ",cpu=\"0\"} 1000\n",
        "napwatch_watch_overshoot_seconds_count{" + base + ",cpu=\"1\"} 1000\n",
        "napwatch_watch_overshoot_max_seconds{" + base + ",cpu=\"0\"} 0.004\n",
        "napwatch_watch_missed_periods_total{" + base + ",cpu=\"0\"} 7\n",
        "napwatch_watch_spikes_total{" + base + ",cpu=\"0\"} 2\n",
        "napwatch_watch_interval_max_seconds{" + base + ",cpu=\"0\"} 0.004\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(metrics.find("{" + base + "}"), std::string::npos);
  EXPECT_EQ(metrics.find("_count{" + base + ",le"), std::string::npos);
  // CPU 1 has no interval yet: no gauge of one for it.
  EXPECT_EQ(metrics.find("napwatch_watch_interval_max_seconds{" + base + ",cpu=\"1\"}"), std::string::npos);

  // The table ranks them, the quietest first, each row with its own CPU's figures.
  const std::string table = report::RenderWatch(report::Format::Table, r);
  EXPECT_NE(table.find("cpu  samples  p50 us  p99 us  p99.9 us  max us  missed  spikes\n"
                       "  1     1000    50.0    50.0     100.0   200.0       0       0\n"
                       "  0     1000    50.0    50.0    3000.0  4000.0       7       2\n"),
            std::string::npos)
      << table;
  const std::size_t ranking = table.find("the quietest first");
  ASSERT_NE(ranking, std::string::npos) << table;
  const std::size_t quiet = table.find("\n  1     1000", ranking), noisy = table.find("\n  0     1000", ranking);
  ASSERT_NE(quiet, std::string::npos) << table;
  ASSERT_NE(noisy, std::string::npos) << table;
  EXPECT_LT(quiet, noisy);
  EXPECT_NE(table.find("CPUs 0, 1"), std::string::npos);
  // Each spike says on which CPU it was.
  EXPECT_NE(table.find(" at s  asked ms  late us  cpu\n0.500     1.000   4000.0    0\n"), std::string::npos) << table;
  EXPECT_EQ(doc["spikes"]["worst"][0]["cpu"], 0);
}

TEST(WatchCpus, ThePictureDrawsALineForEachCpu) {
  const std::string svg = report::WatchSvg(report::WatchPlotOf(TwoCpus()));
  // Each CPU's line has a segment for each of its own bins: three each (50 us and its
  // second worst and worst), not the whole's five.
  for (const char* cpu : {"0", "1"}) {
    const std::size_t at = svg.find(std::string("class=\"cpu-bins\" data-cpu=\"") + cpu + "\"");
    ASSERT_NE(at, std::string::npos) << cpu;
    const std::size_t d = svg.find(" d=\"", at), end = svg.find('"', d + 4);
    const std::string path = svg.substr(d + 4, end - d - 4);
    EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 3) << cpu << ": " << path;
  }
  EXPECT_NE(svg.find("class=\"cpu-bins\" data-cpu=\"0\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"cpu-bins\" data-cpu=\"1\""), std::string::npos);
  EXPECT_NE(svg.find(">cpu 0 p99<"), std::string::npos);
  EXPECT_NE(svg.find(">cpu 1<"), std::string::npos);
}

// A saved watch draws as the watch that wrote it: each CPU's line too; a list of CPUs that
// is not one is refused with what is wrong.
TEST(WatchCpus, ASavedWatchGivesEachCpusLineBack) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                         ("napwatch-cpus-" + std::to_string(std::random_device()()) + ".json");
  std::ofstream(path, std::ios::binary) << report::RenderWatch(report::Format::Json, TwoCpus());
  const report::SavedPlot saved = report::LoadSavedPlot(path.string());
  ASSERT_TRUE(saved.isWatch);
  ASSERT_EQ(saved.watch.cpus.size(), 2u);
  EXPECT_EQ(saved.watch.cpus[0].cpu, 0);
  EXPECT_EQ(saved.watch.cpus[1].cpu, 1);
  const report::WatchPlot live = report::WatchPlotOf(TwoCpus());
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(saved.watch.cpus[k].bins.size(), live.cpus[k].bins.size());
    for (std::size_t b = 0; b < live.cpus[k].bins.size(); ++b) EXPECT_EQ(saved.watch.cpus[k].bins[b].count, live.cpus[k].bins[b].count);
  }
  ASSERT_EQ(saved.watch.cpus[0].intervals.size(), 1u);
  EXPECT_EQ(saved.watch.cpus[0].intervals[0].maxUs, 4000.0);
  EXPECT_TRUE(saved.watch.cpus[1].intervals.empty());

  auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, TwoCpus()));
  doc["cpus"][1]["histogram"]["bins"][0]["to_us"] = 1.5;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << doc.dump();
  try {
    report::LoadSavedPlot(path.string());
    ADD_FAILURE() << "a bin that is not the layout's was read";
  } catch (const report::CompareError& error) {
    EXPECT_NE(std::string(error.what()).find("cpus 2: histogram bin 1: "), std::string::npos) << error.what();
  }
  std::filesystem::remove(path);
}

cli::Parsed ParseWatch(const char* cpus) {
  const char* args[] = {"napwatch-cli", "watch", "--period", "1", "--samples", "5", "--cpus", cpus};
  return cli::ParseArguments(8, args);
}

struct CpusCase {
  const char* name;
  const char* value;
  std::vector<int> cpus;  // what is kept on, if read
  const char* error;      // otherwise what is said
};

class CpusArgument : public testing::TestWithParam<CpusCase> {};

// The recording platform lets the process run on CPUs 0 to 3.
TEST_P(CpusArgument, IsReadStrictly) {
  const CpusCase& c = GetParam();
  const cli::Parsed parsed = ParseWatch(c.value);
  if (c.error == nullptr) {
    ASSERT_TRUE(parsed.watch.has_value()) << parsed.err;
    EXPECT_EQ(parsed.watch->cpus, c.cpus);
  } else {
    EXPECT_FALSE(parsed.watch.has_value());
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_NE(parsed.err.find(std::string("--cpus ") + c.value + " " + c.error), std::string::npos) << parsed.err;
  }
}

constexpr const char* kNotAList = "is not a list of CPUs such as 0,2-3, or all";

INSTANTIATE_TEST_SUITE_P(
    Table, CpusArgument,
    testing::Values(CpusCase{"All", "all", {0, 1, 2, 3}, nullptr}, CpusCase{"One", "2", {2}, nullptr},
                    CpusCase{"ARangeAndOne", "3,0-1", {0, 1, 3}, nullptr},
                    CpusCase{"RepeatsOnce", "1,1,0-1", {0, 1}, nullptr},
                    CpusCase{"NotAllowed", "2-5", {}, "names CPU 4, which this process may not run on (it may run on 0-3)"},
                    CpusCase{"Backwards", "3-1", {}, kNotAList}, CpusCase{"Negative", "-1", {}, kNotAList},
                    CpusCase{"Trailing", "0,", {}, kNotAList}, CpusCase{"Word", "first", {}, kNotAList},
                    CpusCase{"OpenRange", "1-", {}, kNotAList}, CpusCase{"Huge", "99999999999", {}, kNotAList}),
    [](const testing::TestParamInfo<CpusCase>& info) { return std::string(info.param.name); });

TEST(WatchCpus, ThreadsOfTheirOwnCannotShareARawFileButEachIsExplained) {
  const char* raw[] = {"napwatch-cli", "watch", "--period", "1", "--cpus", "all", "--raw", "r.txt"};
  const cli::Parsed withRaw = cli::ParseArguments(8, raw);
  EXPECT_FALSE(withRaw.watch.has_value());
  EXPECT_NE(withRaw.err.find("--raw and --cpus cannot be used together"), std::string::npos) << withRaw.err;
  const char* explain[] = {"napwatch-cli", "watch", "--period", "1", "--cpus", "all", "--explain"};
  const cli::Parsed withExplain = cli::ParseArguments(7, explain);
  ASSERT_TRUE(withExplain.watch.has_value()) << withExplain.err;
  EXPECT_TRUE(withExplain.watch->explain);
  EXPECT_EQ(withExplain.watch->cpus, (std::vector<int>{0, 1, 2, 3}));
}

// An explanation of n probed waits, totalUs late in all, split as parts (us; -1: not measured).
report::Explanation Split(std::int64_t n, double totalUs, std::array<double, report::kCauseCount> parts) {
  report::Explanation x;
  x.samples = n;
  x.totalUs = totalUs;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    x.measured[k] = parts[k] >= 0;
    x.causeUs[k] = std::max(parts[k], 0.0);
  }
  return x;
}

// The words of the table's row that starts with this CPU, after the heading.
std::vector<std::string> RowOf(const std::string& table, const std::string& heading, int cpu) {
  const std::size_t from = table.find(heading);
  if (from == std::string::npos) return {};
  std::istringstream lines(table.substr(from));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (!row.empty() && row[0] == std::to_string(cpu)) return row;
  }
  return {};
}

TEST(WatchCpus, EachCpusSplitIsShownQuietestFirstAndInItsJson) {
  report::WatchReport r = TwoCpus();
  // CPU 0: 100 us a wait, most behind another thread; CPU 1: 50 us, most of it slack.
  r.cpus[0].explanation = Split(1000, 100'000, {60'000, 30'000, -1, -1, 10'000});
  r.cpus[0].explanation->holderWanted = 40;
  r.cpus[0].explanation->holderNamed = 30;
  r.cpus[1].explanation = Split(1000, 50'000, {0, 45'000, -1, -1, 5'000});
  // Every one of CPU 1's timers fired at the end of its slack: its share is an amount.
  r.cpus[1].explanation->slackSamples = r.cpus[1].explanation->slackInFullSamples = 1000;
  r.explanation = Split(2000, 150'000, {60'000, 75'000, -1, -1, 15'000});
  const std::string table = report::RenderWatch(report::Format::Table, r);
  const std::string heading = "# why late on each CPU, the quietest first";
  ASSERT_NE(table.find(heading), std::string::npos) << table;
  EXPECT_EQ(RowOf(table, heading, 0), (std::vector<std::string>{"0", "1000", "100.0", "60%", "<=30%", "-", "-", "10%", "30", "of", "40"}));
  EXPECT_EQ(RowOf(table, heading, 1), (std::vector<std::string>{"1", "1000", "50.0", "0%", "90%", "-", "-", "10%", "-"}));
  const std::size_t after = table.find(heading);
  EXPECT_LT(table.find("\n  1    1000", after), table.find("\n  0    1000", after)) << table;
  EXPECT_NE(table.find("# why late over the watch: 2000 probed waits"), std::string::npos) << table;
  // It fits a terminal of 100 columns, as the rest of the table does.
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;

  const auto doc = nlohmann::json::parse(report::RenderWatch(report::Format::Json, r));
  EXPECT_EQ(doc["explanation"]["samples"], 2000);
  EXPECT_EQ(doc["cpus"][0]["explanation"]["samples"], 1000);
  EXPECT_EQ(doc["cpus"][0]["explanation"]["causes"][0]["share"], 0.6);
  EXPECT_EQ(doc["cpus"][0]["explanation"]["holder_named"], 30);
  EXPECT_EQ(doc["cpus"][1]["explanation"]["causes"][1]["share"], 0.9);
  EXPECT_FALSE(doc["cpus"][1]["explanation"].contains("latest"));
  // A CPU that measured nothing (its thread could not be kept there) is said to have no waits.
  r.cpus[0].explanation = Split(0, 0, {0, 0, -1, -1, 0});
  EXPECT_EQ(nlohmann::json::parse(report::RenderWatch(report::Format::Json, r))["cpus"][0]["explanation"]["samples"], 0);
  EXPECT_EQ(RowOf(report::RenderWatch(report::Format::Table, r), heading, 0),
            (std::vector<std::string>{"0", "0", "-", "0%", "<=0%", "-", "-", "0%", "-"}));
  // Without --explain, no such table and no CPU's explanation.
  const std::string plain = report::RenderWatch(report::Format::Table, TwoCpus());
  EXPECT_EQ(plain.find(heading), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(report::RenderWatch(report::Format::Json, TwoCpus()))["cpus"][0].contains("explanation"));
}

// The window opens a saved watch whose CPUs carry their splits as it opens one without.
TEST(WatchCpus, ASavedWatchWithEachCpusSplitOpens) {
  report::WatchReport r = TwoCpus();
  r.cpus[0].explanation = Split(1000, 100'000, {60'000, 30'000, -1, -1, 10'000});
  r.cpus[1].explanation = Split(1000, 50'000, {0, 45'000, -1, -1, 5'000});
  // Every one of CPU 1's timers fired at the end of its slack: its share is an amount.
  r.cpus[1].explanation->slackSamples = r.cpus[1].explanation->slackInFullSamples = 1000;
  r.explanation = Split(2000, 150'000, {60'000, 75'000, -1, -1, 15'000});
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("napwatch-cpus-split-" + std::to_string(std::random_device()()) + ".json");
  std::ofstream(path, std::ios::binary) << report::RenderWatch(report::Format::Json, r);
  const report::SavedPlot saved = report::LoadSavedPlot(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(saved.isWatch);
  ASSERT_EQ(saved.watch.cpus.size(), 2u);
  EXPECT_EQ(saved.watch.cpus[1].cpu, 1);
}

}  // namespace
