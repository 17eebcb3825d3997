// The sampling run against the recording platform: the order of its platform calls,
// the computing pass and the hand-off of the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "measure/sleep_run.h"

namespace {

void RunToEnd(bool hiRes) {
  TestRunning.store(true);
  TSleepTest::Create(hiRes);
  fake::WaitForThreads();
}

std::vector<std::string> ExpectedCalls(bool hiRes) {
  std::vector<std::string> calls{"SetPriority(15)"};
  if (hiRes) calls.push_back("timeBeginPeriod(1)");
  calls.push_back("Sleep(1)");
  for (int i = 0; i < SampleCount; ++i) {
    calls.push_back("QueryPerformanceCounter");
    calls.push_back("Sleep(" + std::to_string(i) + ")");
    calls.push_back("QueryPerformanceCounter");
  }
  calls.push_back("QueryPerformanceFrequency");
  if (hiRes) calls.push_back("timeEndPeriod(1)");
  calls.push_back("BodyReturned");
  calls.push_back("Freed");
  return calls;
}

class RunCalls : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fake::Reset();
    QueryTimerCaps();
    fake::Reset();
  }
};

TEST_P(RunCalls, MakesExactlyThePlatformCallsOfItsModeInOrder) {
  const bool hiRes = GetParam();
  RunToEnd(hiRes);
  EXPECT_EQ(fake::CallNames(), ExpectedCalls(hiRes));
}

TEST_P(RunCalls, ClearsTheFlagAfterEveryPlatformCallAndAdvancesTheIndexPerSleep) {
  RunToEnd(GetParam());
  const std::vector<fake::Call> calls = fake::Calls();
  ASSERT_GE(calls.size(), 3u);
  int sampleSleeps = 0;
  for (std::size_t k = 0; k + 2 < calls.size(); ++k) {
    EXPECT_TRUE(calls[k].testRunning) << "flag already clear at call " << k << ": " << calls[k].what;
    if (calls[k].what.rfind("Sleep(", 0) == 0 && k > 0 && calls[k - 1].what == "QueryPerformanceCounter") {
      // The window polls LoopIndex: during sample i it must read i.
      EXPECT_EQ(calls[k].what, "Sleep(" + std::to_string(calls[k].loopIndex) + ")");
      ++sampleSleeps;
    }
  }
  EXPECT_EQ(sampleSleeps, SampleCount);
  EXPECT_FALSE(calls[calls.size() - 2].testRunning);  // once the body has returned
  EXPECT_EQ(LoopIndex.load(), SampleCount);
}

INSTANTIATE_TEST_SUITE_P(Modes, RunCalls, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "HiRes" : "Default"; });

TEST(TimerCaps, QueriedWithTheRecordSizeAndKeptForTheRun) {
  fake::Reset();
  TimeCaps = {};
  QueryTimerCaps();
  EXPECT_EQ(fake::CallNames(), std::vector<std::string>{"timeGetDevCaps(8)"});
  EXPECT_EQ(TimeCaps.wPeriodMin, 1u);
  EXPECT_EQ(TimeCaps.wPeriodMax, 1'000'000u);
}

TEST(TimerCaps, AnUnfilledRecordRequestsAndReleasesPeriodZero) {
  const platform::TIMECAPS kept = TimeCaps;
  TimeCaps = {};
  fake::Reset();
  RunToEnd(true);
  const auto names = fake::CallNames();
  EXPECT_EQ(names[1], "timeBeginPeriod(0)");
  EXPECT_EQ(names[names.size() - 3], "timeEndPeriod(0)");
  TimeCaps = kept;
}

// Durations the computing pass must turn into ticks and milliseconds.
struct DurationCase {
  const char* name;
  std::int64_t begin;
  std::int64_t duration;  // ticks from begin to end
  std::int64_t frequency;
  float expectedMs;       // worked out by hand
};

// Listed by name, not as a byte dump.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class ComputingPass : public testing::TestWithParam<DurationCase> {};

TEST_P(ComputingPass, DurationIsExactAndMillisecondsPassThroughAFloat) {
  const DurationCase c = GetParam();
  fake::Reset({[c](int n) { return n % 2 == 0 ? c.begin : c.begin + c.duration; }, c.frequency});
  RunToEnd(false);
  for (int i = 0; i < SampleCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Samples[i].BeginCount, c.begin);
    EXPECT_EQ(Samples[i].EndCount, c.begin + c.duration);
    EXPECT_EQ(Samples[i].DurCount, c.duration);
    EXPECT_EQ(Samples[i].SleepMs, i);
    EXPECT_EQ(Samples[i].ActualMs, c.expectedMs);
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputingPass,
    testing::Values(
        DurationCase{"OneMsAt100ns", 5'000'000'000'000, 10'000, 10'000'000, 1.0f},
        DurationCase{"FractionalMs", 5'000'000'000'000, 156'000, 10'000'000, 15.6f},
        DurationCase{"ZeroTicks", 42, 0, 10'000'000, 0.0f},
        // 2^24 + 1 ticks become 2^24 in the float step before scaling.
        DurationCase{"LosesTheLowBitInTheFloatStep", 7, 16'777'217, 10'000'000, 1677.7216f},
        DurationCase{"NearTheTopOfTheRange", kMax - 3'000'000'000, 2'999'999'999, 1'000'000'000, 3000.0f},
        DurationCase{"AcpiFrequency", 123'456'789, 3'579'545, 3'579'545, 1000.0f},
        DurationCase{"CounterWentBackwards", 1'000'000, -10'000, 10'000'000, -1.0f}),
    [](const testing::TestParamInfo<DurationCase>& info) { return info.param.name; });

TEST(ComputingPass, ReadingsSpanningTheWholeRangeWrapInsteadOfOverflowing) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  fake::Reset({[kMin](int n) { return n % 2 == 0 ? kMin : kMax; }, 10'000'000});
  RunToEnd(false);
  EXPECT_EQ(Samples[0].DurCount, -1);  // kMax - kMin modulo 2^64
}

TEST(ComputingPass, MatchesTheExtendedPrecisionFormulaForEveryTickCountInARange) {
  // Counter reads 2n and 2n+1 bracket sample n; durations rise with the index.
  constexpr std::int64_t kFreq = 2'648'437;  // odd, so the quotient is rarely exact
  fake::Reset({[](int n) { return std::int64_t{1'000'000} * n + (n % 2) * (123'457 * n + 1); }, kFreq});
  RunToEnd(false);
  for (int i = 0; i < SampleCount; ++i) {
    const std::int64_t dur = Samples[i].EndCount - Samples[i].BeginCount;
    const long double ms = 1000.0L * static_cast<long double>(static_cast<float>(dur)) / kFreq;
    EXPECT_EQ(Samples[i].DurCount, dur);
    EXPECT_EQ(Samples[i].ActualMs, static_cast<float>(ms)) << i;
    EXPECT_NEAR(Samples[i].ActualMs, 1000.0 * static_cast<double>(dur) / kFreq, 1e-4 * Samples[i].ActualMs + 1e-6);
  }
}

TEST(ComputingPass, WithoutACounterFrequencyNoMillisecondsAreInvented) {
  fake::Reset({[](int n) { return std::int64_t{100} * n; }, 0});
  RunToEnd(false);
  for (const TSleepSample& s : Samples) {
    EXPECT_EQ(s.DurCount, 100);
    EXPECT_TRUE(std::isnan(s.ActualMs));
  }
  EXPECT_FALSE(TestRunning.load());
}

TEST(ComputingPass, ASecondRunLeavesNothingOfTheFirst) {
  fake::Reset({[](int n) { return std::int64_t{7'000'000} + 3 * n; }, 10'000'000});
  RunToEnd(true);
  const TSleepSample first = Samples[SampleCount - 1];
  fake::Reset({[](int n) { return std::int64_t{900} + 11 * n; }, 1000});
  RunToEnd(false);
  for (int i = 0; i < SampleCount; ++i) {
    EXPECT_EQ(Samples[i].BeginCount, 900 + 11 * (2 * i));
    EXPECT_EQ(Samples[i].EndCount, 900 + 11 * (2 * i + 1));
    EXPECT_EQ(Samples[i].DurCount, 11);
    EXPECT_EQ(Samples[i].SleepMs, i);
    EXPECT_EQ(Samples[i].ActualMs, 11.0f);  // 11 ticks at 1000 per second
  }
  EXPECT_NE(first.BeginCount, Samples[SampleCount - 1].BeginCount);
}

}  // namespace

namespace {

TEST(RunToEnd, AWorkerThatCannotStartClearsTheFlagAndNamesTheFailedCall) {
  fake::Script failing;
  failing.threadStartError = EAGAIN;
  fake::Reset(failing);
  try {
    RunSleepTestToEnd(true);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EAGAIN);
    EXPECT_NE(std::string(error.what()).find("pthread_create"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(TestRunning.load());
  EXPECT_TRUE(fake::CallNames().empty());
}

TEST(RunToEnd, TheFirstPollShowsTheNewRunNotThePreviousOne) {
  LoopIndex.store(SampleCount);  // as the previous run left it
  // The worker begins only after two polls have been taken (or, if the polls never come
  // while it waits, after a minute, for the checks below to fail instead of hanging).
  std::mutex mutex;
  std::condition_variable polled;
  int pollCount = 0;
  fake::Script slowStart;
  slowStart.beforeBody = [&] {
    std::unique_lock lock(mutex);
    polled.wait_for(lock, std::chrono::minutes(1), [&] { return pollCount >= 2; });
  };
  fake::Reset(slowStart);
  std::vector<std::int32_t> polls;
  RunSleepTestToEnd(false, [&](std::int32_t loopIndex) {
    polls.push_back(loopIndex);
    {
      std::lock_guard lock(mutex);
      ++pollCount;
    }
    polled.notify_all();
  });
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls.front(), 0);
  for (std::size_t k = 1; k < polls.size(); ++k) EXPECT_LE(polls[k - 1], polls[k]);
  EXPECT_EQ(LoopIndex.load(), SampleCount);
}

}  // namespace

// With a probe, it is opened on the worker before the warm-up sleep and read just outside
// each sample's two counter readings (and outside the CPU clock's, with a method); what it
// saw around sample i lands in SampleProbe[i].
TEST(Probe, IsReadOutsideTheCounterReadingsOfEverySample) {
  fake::Reset();
  QueryTimerCaps();
  fake::Script script;
  script.probe = [](int n) {
    platform::SampleEvidence e;
    e.runQueueWaitNs = 1000 * n;
    e.cpuBefore = n % 2;
    return e;
  };
  for (const bool withMethod : {false, true}) {
    fake::Reset(script);
    std::string whyNot;
    auto method = withMethod ? platform::CreateWaitMethod("spin", {}, &whyNot) : nullptr;
    auto probe = platform::CreateProbe();
    TestRunning.store(true);
    TSleepTest::Create(false, method.get(), probe.get());
    fake::WaitForThreads();
    std::vector<std::string> expected{"SetPriority(15)", "ProbeOpen", "Sleep(1)"};
    for (int i = 0; i < SampleCount; ++i) {
      expected.push_back("ProbeBefore");
      if (withMethod) expected.push_back("ThreadCpuTimeNs");
      expected.push_back("QueryPerformanceCounter");
      expected.push_back(withMethod ? "Wait:spin(" + std::to_string(i) + ", " + std::to_string(1000 * (2 * i)) + ")"
                                    : "Sleep(" + std::to_string(i) + ")");
      expected.push_back("QueryPerformanceCounter");
      if (withMethod) expected.push_back("ThreadCpuTimeNs");
      expected.push_back("ProbeAfter");
    }
    expected.insert(expected.end(), {"QueryPerformanceFrequency", "BodyReturned", "Freed"});
    EXPECT_EQ(fake::CallNames(), expected) << (withMethod ? "with a method" : "plain sleep");
    for (int i : {0, 1, 69}) {
      EXPECT_EQ(SampleProbe[i].runQueueWaitNs, 1000 * i);
      EXPECT_EQ(SampleProbe[i].cpuBefore, i % 2);
    }
  }
  // A later run without a probe leaves no evidence of the last one behind.
  fake::Reset();
  RunToEnd(false);
  EXPECT_EQ(SampleProbe[5].runQueueWaitNs, -1);
}
