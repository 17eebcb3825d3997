// The watch loop against the recording platform (scripted readings: fixed overshoots), and
// what its report says: intervals, spikes, a stop request, a failed call, and the
// OpenMetrics histogram's exact cumulative counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "measure/watch.h"
#include "report/watch_report.h"

namespace {

// Read 0 is the watch's start; sample k is read at 2k + 1 (begin) and 2k + 2 (end), 2 ms
// apart, lasting its 1 ms and extraUs(k) more. Ticks of 100 ns.
fake::Script Overshoots(std::function<std::int64_t(int k)> extraUs) {
  return {[extraUs](int n) -> std::int64_t {
            if (n == 0) return 0;
            const int k = (n - 1) / 2;
            const std::int64_t begin = std::int64_t{20'000} * k + 1;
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

}  // namespace
