// Why a sample was late: the split of its overshoot from scripted evidence, and the
// explanation of runs (shares, latest samples, advice) with fixed expected values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/attribution.h"
#include "document/evidence_json.h"
#include "analysis/explain.h"
#include "render/explanation_text.h"
#include "render/formats.h"
#include "platform/system_info.h"
#include "document/documents.h"
#include "render/sample_text.h"
#include "render/advice_text.h"

namespace {

// The advice as its sentences read.
std::vector<std::string> Lines(const std::vector<report::Advice>& advice) {
  std::vector<std::string> lines;
  for (const report::Advice& a : advice) lines.push_back(report::AdviceText(a));
  return lines;
}

using platform::SampleEvidence;
using report::Attribute;
using report::Cause;

constexpr double kNotMeasured = -1;  // in the table: the part must be "not measured"

struct SplitCase {
  const char* name;
  SampleEvidence evidence;
  int sleepMs;
  const char* method;
  double overshootUs;
  double runQueue, slack, idle, tick, wakeUp;
};

SampleEvidence Linux(std::int64_t rqNs, std::int64_t slackNs, std::int64_t idleUs) {
  SampleEvidence e;
  e.runQueueWaitNs = rqNs;
  e.timerSlackNs = slackNs;
  e.idleExitLatencyUs = idleUs;
  return e;
}

// Linux evidence with the window around the sample, the thread's policy and nice value.
SampleEvidence Around(std::int64_t rqNs, std::int64_t outsideNs, std::int64_t slackNs, int policy = 0, int nice = 0) {
  SampleEvidence e = Linux(rqNs, slackNs, -1);
  e.outsideNs = outsideNs;
  e.schedPolicy = policy;
  e.niceValue = nice;
  e.othersRunnable = 0;  // nothing else on any CPU
  return e;
}

// Around, on CPU 3 whose 4 ms tick last fell due phaseNs before the sample began, with
// timerInterrupts of its local timer during the sample and othersRunnable beside it.
SampleEvidence OnTheGrid(std::int64_t phaseNs, std::int64_t timerInterrupts, std::int64_t othersRunnable = 0) {
  SampleEvidence e = Around(0, 1'000, 50'000);
  e.cpuBefore = e.cpuAfter = 3;
  e.tickPeriodNs = 4'000'000;
  e.tickPhaseNs = phaseNs;
  e.timerInterrupts = timerInterrupts;
  e.othersRunnable = othersRunnable;
  return e;
}

SampleEvidence Windows(std::uint32_t resolution) {
  SampleEvidence e;
  e.resolutionBefore = resolution;
  e.resolutionAfter = resolution;
  return e;
}

const double nan = std::numeric_limits<double>::quiet_NaN();

const SplitCase kSplits[] = {
    {"EveryPartInItsOrder", Linux(700'000, 50'000, 100), 5, "", 1000, 700, 50, 100, kNotMeasured, 150},
    {"RunQueueWaitLongerThanTheOvershootTakesAllOfIt", Linux(500'000, 50'000, 100), 5, "", 300, 300, 0, 0,
     kNotMeasured, 0},
    {"SlackTakesOnlyWhatTheRunQueueLeft", Linux(90'000, 50'000, 0), 5, "", 120, 90, 30, 0, kNotMeasured, 0},
    {"AnAbsentRunQueueIsNotMeasuredAndItsShareStaysInTheRest", Linux(-1, 50'000, -1), 5, "", 120, kNotMeasured, 50,
     kNotMeasured, kNotMeasured, 70},
    {"AYieldHasNoSlack", Linux(0, 50'000, 0), 0, "", 8, 0, 0, 0, kNotMeasured, 8},
    {"ASpinHasNoSlack", Linux(2'000, 50'000, 0), 5, "spin", 10, 2, 0, 0, kNotMeasured, 8},
    {"TheHiResSlackOfOneNanosecond", Linux(0, 1, 0), 5, "", 60, 0, 0.001, 0, kNotMeasured, 59.999},
    {"AnEarlyWakeUpHasNothingToExplain", Linux(5'000, 50'000, 10), 5, "", -30, 0, 0, 0, kNotMeasured, 0},
    {"NoOvershootWithoutAFrequency", Linux(5'000, 50'000, 10), 5, "", nan, 0, 0, 0, kNotMeasured, 0},
    {"WindowsSleepRoundsToTheTick", Windows(156'250), 1, "", 10'000, kNotMeasured, kNotMeasured, kNotMeasured, 10'000,
     0},
    {"WindowsTickAtMostOnePeriod", Windows(10'000), 3, "sleep", 1'500, kNotMeasured, kNotMeasured, kNotMeasured, 1'000,
     500},
    {"AHighResolutionTimerDoesNotWaitForTheTick", Windows(156'250), 3, "high-res-timer", 400, kNotMeasured,
     kNotMeasured, kNotMeasured, 0, 400},
    {"NoProbeAtAll", SampleEvidence{}, 5, "", 200, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, 200},
    // A SCHED_FIFO burst just before the sample: the kernel counted 48.574 ms, all of it
    // within the window around the sample, so none of it is this wait's.
    {"ARunQueueWaitBeforeTheSampleIsNotCharged", Around(48'574'000, 48'600'000, 50'000), 5, "", 71.7, 0, 50,
     kNotMeasured, kNotMeasured, 21.7},
    {"OnlyWhatLiesBeyondTheWindowIsCharged", Around(522'000, 519'000, 50'000), 5, "", 61.5, 3, 50, kNotMeasured,
     kNotMeasured, 8.5},
    // The kernel's slack per way to wait.
    {"ATimerfdHasNoSlack", Around(0, 0, 50'000), 5, "timerfd", 44, 0, 0, kNotMeasured, kNotMeasured, 44},
    {"AConditionVariableHasTheThreadsSlack", Around(0, 0, 50'000), 5, "condvar", 80, 0, 50, kNotMeasured,
     kNotMeasured, 30},
    {"PollGetsAThousandthOfItsTimeoutEvenInTheHiResMode", Around(0, 0, 1), 69, "poll", 100, 0, 69, kNotMeasured,
     kNotMeasured, 31},
    {"SelectNeverLessThanTheThreadsSlack", Around(0, 0, 50'000), 10, "select", 100, 0, 50, kNotMeasured,
     kNotMeasured, 50},
    {"PollAtAPositiveNiceGetsATwoHundredth", Around(0, 0, 1, 0, 10), 10, "poll", 100, 0, 50, kNotMeasured,
     kNotMeasured, 50},
    {"ARealTimeThreadHasNoSlack", Around(0, 0, 50'000, 1), 5, "", 40, 0, 0, kNotMeasured, kNotMeasured, 40},
    {"ARealTimeThreadPollsWithNoSlack", Around(0, 0, 50'000, 2), 69, "poll", 40, 0, 0, kNotMeasured, kNotMeasured,
     40},
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, PartsAreTheFixedValuesAndNeverExceedTheOvershoot) {
  const SplitCase& c = GetParam();
  const report::Attribution a = Attribute(c.evidence, std::int64_t{c.sleepMs} * 1'000'000, c.method, c.overshootUs);
  const double expected[] = {c.runQueue, c.slack, c.idle, c.tick, c.wakeUp};
  double sum = 0;
  for (int k = 0; k < report::kCauseCount; ++k) {
    const Cause cause = report::kCauses[k];
    if (expected[k] == kNotMeasured) {
      EXPECT_FALSE(a.Measured(cause)) << report::CauseName(cause);
      EXPECT_EQ(a.Part(cause), 0) << report::CauseName(cause);
    } else {
      EXPECT_TRUE(a.Measured(cause)) << report::CauseName(cause);
      EXPECT_NEAR(a.Part(cause), expected[k], 1e-9) << report::CauseName(cause);
    }
    sum += a.Part(cause);
  }
  if (std::isfinite(c.overshootUs)) {
    EXPECT_LE(sum, std::max(0.0, c.overshootUs) + 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Split, testing::ValuesIn(kSplits),
                         [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// The largest part is named only when no other part could be as large: a bound may hold
// anything from 0 to itself.
struct LargestCase {
  const char* name;
  SampleEvidence evidence;
  double overshootUs;
  const char* largest;  // nullptr: cannot be decided
};

SampleEvidence Queued(SampleEvidence e, std::int64_t runQueueWaitNs) {
  e.runQueueWaitNs = runQueueWaitNs;
  e.outsideNs = 0;
  return e;
}

SampleEvidence Ran(SampleEvidence e, std::int64_t othersRanNs) {
  e.othersRanNs = othersRanNs;
  return e;
}

const LargestCase kLargest[] = {
    {"ALongRunQueueWait", Around(700'000, 2'000, 50'000), 1000, "run-queue wait"},
    {"SlackThatMayHoldMostOfItDecidesNothing", Around(0, 1'000, 50'000), 60, nullptr},
    {"WithoutSlackTheWakeUpPath", Around(0, 1'000, 1), 60, "wake-up path"},
    {"AWakeUpPathBeyondTheWholeSlack", Around(0, 1'000, 50'000), 160, "wake-up path"},
    {"ARunQueueWaitThatMayLieOutsideDecidesNothing", Around(522'000, 519'000, 50'000), 61.5, nullptr},
    {"ARunQueueWaitBelowTheSlacksBound", Around(30'000, 1'000, 50'000), 100, nullptr},
    {"NothingLate", Around(0, 1'000, 50'000), -5, nullptr},
    // Another task beside the thread: a wake-up that preempted it left its wait for the
    // switch uncounted, in the wake-up path, which may then be all wait.
    {"APathThatMayBeAnUncountedWaitDecidesNothing", OnTheGrid(1'000'000, 2, 1), 160, nullptr},
    {"WhereNothingElseCouldRunThePathIsPath", OnTheGrid(1'000'000, 2, 0), 160, "wake-up path"},
    {"AnUnknownNeighbourhoodMayHideAWait", OnTheGrid(1'000'000, 2, -1), 160, nullptr},
    // Tasks runnable elsewhere, but on this CPU the others ran for none, or under a
    // twentieth, of the 5.16 ms sample: one was running at the wake-up less than once in 20.
    {"NothingRanOnThisCpu", Ran(OnTheGrid(1'000'000, 2, 3), 0), 160, "wake-up path"},
    {"OthersRanUnderATwentiethOfTheSample", Ran(OnTheGrid(1'000'000, 2, 3), 250'000), 160, "wake-up path"},
    {"OthersRanOverATwentiethOfTheSample", Ran(OnTheGrid(1'000'000, 2, 3), 270'000), 160, nullptr},
    {"NothingRunnableAnywhereWhateverRanThere", Ran(OnTheGrid(1'000'000, 2, 0), 30'000), 160, "wake-up path"},
    // Without a run-queue counter (Windows) nothing is known to be uncounted: the rest is path.
    {"NoCountersAtAllLeaveThePath", SampleEvidence{}, 100, "wake-up path"},
    // 10 us counted and 45 of path beside 50 of slack used in full: were the path all wait,
    // the wait would be 55, larger than the slack.
    {"APathThatMayBeWaitMakesTheWaitPossiblyLargest", Queued(OnTheGrid(1'000'000, 2, 1), 10'000), 105, nullptr},
    {"WithNothingElseTheSlackIsLargest", Queued(OnTheGrid(1'000'000, 2, 0), 10'000), 105, "timer slack"},
    // Slack used in full is an amount: larger than the rest, it is the largest, even where
    // the rest may be a wait.
    {"SlackUsedInFullOverAShorterRest", OnTheGrid(1'000'000, 2, 1), 61, "timer slack"},
    {"TheSameSlackAsABoundDecidesNothing", OnTheGrid(2'980'000, 2, 1), 61, nullptr},
    // 50 us of slack used in full beside exactly 50 of path: a tie names neither; a tenth
    // of a microsecond less of path names the slack.
    {"AnExactTieDecidesNothing", OnTheGrid(1'000'000, 2, 0), 100, nullptr},
    {"JustAboveATieIsLargest", OnTheGrid(1'000'000, 2, 0), 99.9, "timer slack"},
};

class Largest : public testing::TestWithParam<LargestCase> {};

TEST_P(Largest, IsNamedOnlyWhenTheBoundsAllowNoOther) {
  const LargestCase& c = GetParam();
  Cause cause = Cause::IdleExit;
  const bool decided = report::LargestCause(Attribute(c.evidence, 5'000'000, "", c.overshootUs), &cause);
  if (c.largest == nullptr) {
    EXPECT_FALSE(decided) << report::CauseName(cause);
  } else {
    ASSERT_TRUE(decided);
    EXPECT_EQ(std::string(report::CauseName(cause)), c.largest);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Largest, testing::ValuesIn(kLargest),
                         [](const testing::TestParamInfo<LargestCase>& info) { return std::string(info.param.name); });

// A timer fires before the end of its slack only from another timer interrupt of its CPU:
// a tick due in the slack's window (or up to 100 us before it, running late), or one of the
// interrupts beyond the ticks and the thread's own, if enough to be likely there.
TEST(SlackUsedInFull, OnlyWhereNothingCouldFireTheTimerSooner) {
  struct Case {
    const char* what;
    SampleEvidence evidence;
    int sleepMs;
    double overshootUs;
    bool inFull;
  };
  auto moved = [] {
    SampleEvidence e = OnTheGrid(1'000'000, 2);
    e.cpuAfter = 4;
    return e;
  };
  auto without = [](std::int64_t SampleEvidence::*field) {
    SampleEvidence e = OnTheGrid(1'000'000, 2);
    e.*field = -1;
    return e;
  };
  // 5 ms asked, 50 us of slack: the slack's window runs from phase + 5 ms (less the
  // 100 us a tick may run late) to phase + 5.052 ms; ticks are due at 4 and 8 ms.
  const Case cases[] = {
      {"one tick in the sample, far from the slack", OnTheGrid(1'000'000, 2), 5, 61, true},
      {"a tick due within the slack", OnTheGrid(2'980'000, 2), 5, 61, false},
      {"a tick due 50 us before the slack began", OnTheGrid(3'050'000, 2), 5, 61, false},
      {"a tick due just after the slack's window", OnTheGrid(2'940'000, 2), 5, 61, true},
      {"a tick due 101 us before the slack began", OnTheGrid(3'101'000, 2), 5, 61, true},
      {"a tick due exactly 100 us before the slack began", OnTheGrid(3'100'000, 2), 5, 61, false},
      {"a tick due 1 us after the slack's end", OnTheGrid(2'949'000, 2), 5, 61, false},
      {"a tick due in the sample before the window is one of its ticks", OnTheGrid(3'500'000, 2), 1, 61, true},
      {"one interrupt more, in 2 ms: about 1 in 13", OnTheGrid(500'000, 2), 2, 61, false},
      {"woke exactly at the slack's end", OnTheGrid(1'000'000, 2), 5, 50, true},
      {"one interrupt more, in 5 ms: under 1 in 20 to fall in the window", OnTheGrid(1'000'000, 3), 5, 61, true},
      {"one interrupt more, in 1 ms: more likely than 1 in 20", OnTheGrid(500'000, 2), 1, 61, false},
      {"the thread's own interrupt alone, in 1 ms", OnTheGrid(500'000, 1), 1, 61, true},
      {"a CPU busy with other timers", OnTheGrid(1'000'000, 500), 5, 61, false},
      {"woke before the slack's end", OnTheGrid(1'000'000, 2), 5, 30, false},
      {"moved to another CPU", moved(), 5, 61, false},
      {"the tick's times not confirmed", without(&SampleEvidence::tickPeriodNs), 5, 61, false},
      {"the timer interrupts not read", without(&SampleEvidence::timerInterrupts), 5, 61, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report::SlackUsedInFull(c.evidence, std::int64_t{c.sleepMs} * 1'000'000, 50'000, c.overshootUs), c.inFull)
        << c.what;
  }
  // Through the split: where the way to wait has no slack there is none to use in full.
  EXPECT_TRUE(Attribute(OnTheGrid(1'000'000, 2), 5'000'000, "", 61).slackInFull);
  EXPECT_FALSE(Attribute(OnTheGrid(1'000'000, 2), 5'000'000, "", 61).Bound(Cause::TimerSlack));
  EXPECT_FALSE(Attribute(OnTheGrid(1'000'000, 2), 5'000'000, "timerfd", 61).slackInFull);
  // A run-queue wait that leaves less than the slack: the wake-up came later than its end
  // only by the wait, and the slack is not taken whole.
  SampleEvidence queued = OnTheGrid(1'000'000, 2);
  queued.runQueueWaitNs = 40'000;
  queued.outsideNs = 0;
  EXPECT_FALSE(Attribute(queued, 5'000'000, "", 61).slackInFull);
}

// A run of 70 samples at 10 MHz: sample i took i ms plus overshootUs(i), with evidence(i).
template <typename Overshoot, typename Evidence>
report::RunResult ScriptedRun(int run, bool hiRes, Overshoot overshootUs, Evidence evidence) {
  report::RunResult r;
  r.run = run;
  r.hiRes = hiRes;
  r.probed = true;
  r.idleStateNames = {"POLL", "C1", "C6"};
  r.probeSources = {{"run-queue wait", ""}, {"idle states", "no idle states to read (test)"}};
  r.granted.niceValue = 0;
  for (int i = 0; i < SampleCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    r.samples[k].DurCount = static_cast<std::int64_t>(i) * 10'000 + static_cast<std::int64_t>(overshootUs(i) * 10);
    r.samples[k].SleepMs = i;
    r.evidence[k] = evidence(i);
  }
  return r;
}

const std::vector<report::Setting> kVirtual{{"hypervisor", "yes (a virtual machine)", ""},
                                            {"steal", "1.5 % of CPU time during the measurement", ""},
                                            {"rlimit_rtprio", "0", ""},
                                            {"isolated_cpus", "none", ""}};

TEST(Explain, SharesLatestSamplesAndAdviceFromFixedEvidence) {
  // Every sample 100 us late: 50 of slack and 50 of wake-up path; sample 7 is 2100 us
  // late, 2000 of them waiting in the run queue; sample 3 is 600 us late with 500 queued.
  auto overshoot = [](int i) { return i == 7 ? 2100.0 : i == 3 ? 600.0 : 100.0; };
  auto evidence = [](int i) {
    SampleEvidence e = Linux(i == 7 ? 2'000'000 : i == 3 ? 500'000 : 0, 50'000, -1);
    e.cpuBefore = 1;
    e.cpuAfter = i == 7 ? 0 : 1;
    e.involuntarySwitches = i == 7 ? 2 : 0;
    e.voluntarySwitches = 1;
    e.interrupts = 3;
    e.softirqs = 1;
    return e;
  };
  const std::vector<report::RunResult> runs{ScriptedRun(1, false, overshoot, evidence)};
  const auto explained = report::Explain(runs, 10'000'000, kVirtual);
  ASSERT_EQ(explained.size(), 1u);
  const report::Explanation& x = explained[0];
  EXPECT_EQ(x.samples, 69);
  // 67 x 100 + 600 + 2100 = 9400 us: 2500 queued, 69 x 50 = 3450 slack, the rest 3450.
  EXPECT_NEAR(x.totalUs, 9400, 1e-6);
  EXPECT_NEAR(x.causeUs[0], 2500, 1e-6);
  EXPECT_NEAR(x.causeUs[1], 3450, 1e-6);
  EXPECT_NEAR(x.causeUs[4], 3450, 1e-6);
  EXPECT_FALSE(x.measured[2]);  // no idle states
  EXPECT_FALSE(x.measured[3]);  // no tick on Linux
  ASSERT_EQ(x.latest.size(), 5u);
  EXPECT_EQ(x.latest[0].sleepMs, 7);
  EXPECT_EQ(x.latest[1].sleepMs, 3);
  EXPECT_NEAR(x.latest[0].attribution.Part(Cause::RunQueueWait), 2000, 1e-6);
  ASSERT_EQ(x.absent.size(), 1u);
  EXPECT_EQ(x.absent[0].name, "idle states");
  // 27% queued, 37% slack, 37% wake-up path: all three get advice, each citing its share.
  ASSERT_EQ(x.advice.size(), 3u);
  // The records: which cause, the share each rests on, what to change and what it read.
  EXPECT_EQ(x.advice[0].kind, report::AdviceKind::RunQueueWaitPriority);
  EXPECT_EQ(x.advice[0].cause, Cause::RunQueueWait);
  EXPECT_NEAR(x.advice[0].share, 0.27, 0.005);
  ASSERT_EQ(x.advice[0].changes.size(), 3u);
  EXPECT_STREQ(x.advice[0].changes[0].what, "nice_minus_20");
  EXPECT_STREQ(x.advice[0].changes[2].what, "dedicated_cpu");
  EXPECT_EQ(x.advice[0].Evidence("nice"), "0");
  EXPECT_EQ(x.advice[1].kind, report::AdviceKind::TimerSlackUpTo);
  EXPECT_EQ(x.advice[1].cause, Cause::TimerSlack);
  EXPECT_EQ(x.advice[1].shareAtLeast, -1);
  EXPECT_EQ(x.advice[2].kind, report::AdviceKind::WakeUpPathHost);
  EXPECT_EQ(x.advice[2].Evidence("steal").rfind("1.5 %", 0), 0u);
  EXPECT_STREQ(report::AdviceKey(x.advice[2].kind), "wake_up_path_host");
  EXPECT_EQ(Lines(x.advice)[0].rfind("run-queue wait is 27% of the overshoot", 0), 0u) << Lines(x.advice)[0];
  EXPECT_NE(Lines(x.advice)[0].find("had nice 0"), std::string::npos) << Lines(x.advice)[0];
  EXPECT_EQ(Lines(x.advice)[1].rfind("timer slack may be up to 37% of the overshoot", 0), 0u) << Lines(x.advice)[1];
  EXPECT_EQ(Lines(x.advice)[2].rfind("the wake-up path (timer interrupt, hypervisor, kernel) is 37% of the overshoot, on a "
                              "virtual machine (steal: 1.5 %",
                              0),
            0u)
      << Lines(x.advice)[2];
}

// Slack said as what was measured: an amount where every sample's timer fired at the end of
// it, between two figures where some did, a bound where none is known to have.
TEST(Explain, SlackAdviceSaysWhatWasMeasuredOfIt) {
  // Every sample 90 us late with 50 us of slack; its tick last due 0.5 ms before it began,
  // so no tick is near its slack (at 1.5, 2.5, 3.5 or 0.5 ms into a period) ...
  auto overshoot = [](int) { return 90.0; };
  auto grid = [](bool someNearATick) {
    return [someNearATick](int i) {
      // ... but for every tenth in the second run, whose slack begins 20 us before one.
      const std::int64_t phase = someNearATick && i % 10 == 0 ? 3'980'000 - (i % 4) * 1'000'000 : 500'000;
      const std::int64_t phased = phase < 0 ? phase + 4'000'000 : phase;
      return OnTheGrid(phased, 1 + (phased + i * 1'000'000 + 100'000) / 4'000'000);
    };
  };
  struct Case {
    bool someNearATick;
    const char* advice;
    const char* how;
  };
  const Case cases[] = {
      {false, "timer slack is 56% of the overshoot: the timers of all 69 samples fired at the end of their slack",
       "all of the slack: nothing could fire the timers sooner"},
      {true, "timer slack is at least 51% and at most 56% of the overshoot: the timers of 63 of 69 samples fired at "
             "the end of their slack",
       "all of the slack in 63 of 69 samples, at most it in the rest"},
  };
  for (const Case& c : cases) {
    const auto explained = report::Explain({ScriptedRun(1, false, overshoot, grid(c.someNearATick))}, 10'000'000, kVirtual);
    ASSERT_EQ(explained.size(), 1u);
    const report::Explanation& x = explained[0];
    EXPECT_EQ(x.slackSamples, 69);
    EXPECT_EQ(x.slackInFullSamples, c.someNearATick ? 63 : 69);
    ASSERT_GE(x.advice.size(), 1u);
    EXPECT_EQ(Lines(x.advice)[0].rfind(c.advice, 0), 0u) << Lines(x.advice)[0];
    const std::string text = report::ExplanationText(x, "default", false);
    EXPECT_NE(text.find(c.how), std::string::npos) << text;
    EXPECT_NE(text.find(c.someNearATick ? "<=56%" : " 56%"), std::string::npos) << text;
    // Slack used in full is the largest part of each such sample (50 us against 40 of
    // path); a bound of 50 against 40 to 90 decides nothing.
    EXPECT_EQ(x.undecided, 69 - x.slackInFullSamples) << text;
    // Sample by sample too: the latest wake-ups' rows, and the window's detail of sample
    // 10 (near a tick in the second run) and 5 (in full in both).
    const std::string latest = report::ExplanationText(x, "default", true);
    if (!c.someNearATick) {
      EXPECT_EQ(latest.find("<=50.0"), std::string::npos) << latest;
    }
    const report::RunResult run = ScriptedRun(1, false, overshoot, grid(c.someNearATick));
    EXPECT_NE(report::SampleDetailText(run, 5, 10'000'000).find("\ntimer slack 50.0 \u00b5s (56%)"), std::string::npos)
        << report::SampleDetailText(run, 5, 10'000'000);
    EXPECT_NE(report::SampleDetailText(run, 10, 10'000'000)
                  .find(c.someNearATick ? "\ntimer slack \u2264 50.0 \u00b5s" : "\ntimer slack 50.0 \u00b5s"),
              std::string::npos)
        << report::SampleDetailText(run, 10, 10'000'000);
  }
  // The document's fields for the verdicts and the evidence behind them.
  const nlohmann::ordered_json a = report::AttributionJson(Attribute(OnTheGrid(1'000'000, 2, 1), 5'000'000, "", 61));
  EXPECT_EQ(a["timer_slack_used_in_full"], true);
  EXPECT_EQ(a["uncounted_wait_possible"], true);
  EXPECT_EQ(a["largest"], "timer_slack");
  const nlohmann::ordered_json e = report::EvidenceJson(Ran(OnTheGrid(1'000'000, 2, 1), 7'000), {});
  EXPECT_EQ(e["tick_period_ns"], 4'000'000);
  EXPECT_EQ(e["tick_phase_ns"], 1'000'000);
  EXPECT_EQ(e["timer_interrupts"], 2);
  EXPECT_EQ(e["others_runnable"], 1);
  EXPECT_EQ(e["others_ran_ns"], 7'000);
  EXPECT_TRUE(report::EvidenceJson(SampleEvidence{}, {})["others_ran_ns"].is_null());
}

// On a virtual machine the host is blamed only on a measurement that points at it: steal
// time, or timers that the kernel's tracer saw fire late. Every sample is 100 us late with
// no slack and no run-queue wait: all wake-up path; traced, 50 us of slack used plus
// timerLateUs, the rest the kernel's way to the thread.
struct HostCase {
  const char* name;
  const char* steal;
  bool traced;
  double timerLateUs;
  const char* wakeUpAdvice;  // how the wake-up path's advice begins after "... of the overshoot"
  const char* slackAdvice;   // "" for none
};

class HostAdvice : public testing::TestWithParam<HostCase> {};

TEST_P(HostAdvice, FollowsTheEvidence) {
  const HostCase& c = GetParam();
  report::RunResult run = ScriptedRun(1, false, [](int) { return 100.0; }, [](int) { return Linux(0, 0, -1); });
  if (c.traced) {
    run.traced = true;
    for (int i = 1; i < SampleCount; ++i) {
      report::TracedSplit& t = run.tracedSplit[static_cast<std::size_t>(i)];
      t.found = true;
      t.us = {0, 50, c.timerLateUs, 5, 45 - c.timerLateUs, 0};
    }
  }
  const std::vector<report::Setting> settings{{"hypervisor", "yes (a virtual machine)", ""}, {"steal", c.steal, ""}};
  const auto x = report::Explain({run}, 10'000'000, settings);
  ASSERT_EQ(x.size(), 1u);
  std::string wake, slack;
  for (const std::string& line : Lines(x[0].advice)) {
    if (line.rfind("the wake-up path", 0) == 0) wake = line;
    if (line.rfind("timer slack", 0) == 0) slack = line;
  }
  const std::string lead = "the wake-up path (timer interrupt, hypervisor, kernel) is 100% of the overshoot";
  ASSERT_EQ(wake.rfind(lead, 0), 0u) << wake;
  EXPECT_EQ(wake.substr(lead.size(), std::strlen(c.wakeUpAdvice)), c.wakeUpAdvice) << wake;
  EXPECT_EQ(slack.substr(0, std::strlen(c.slackAdvice)), c.slackAdvice) << slack;
  if (c.traced) {
    EXPECT_EQ(x[0].tracedFound, 69);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAdvice,
    testing::Values(
        HostCase{"Stolen", "1.5 % of CPU time during the measurement", false, 0,
                 ", on a virtual machine (steal: 1.5 % of CPU time during the measurement): the host decides", ""},
        HostCase{"NothingStolenNothingTraced", "0.0 % of CPU time during the measurement", false, 0,
                 ", on a virtual machine, but nothing measured points at the host (steal: 0.0 % of CPU time during the "
                 "measurement; --tracer, as root, shows whether its timers fire late)",
                 ""},
        HostCase{"StealUnreadable", "unknown", false, 0, ", on a virtual machine, but nothing measured points", ""},
        HostCase{"TimersLateInTheTrace", "0.0 % of CPU time during the measurement", true, 30,
                 ", on a virtual machine (steal: 0.0 % of CPU time during the measurement; the kernel's tracer saw "
                 "timers fire 30% of the overshoot late): the host decides",
                 "timer slack used 50% of the overshoot (the kernel's tracer)"},
        HostCase{"TimersOnTimeInTheTrace", "0.0 % of CPU time during the measurement", true, 10,
                 ", on a virtual machine, but nothing measured points at the host (steal: 0.0 % of CPU time during the "
                 "measurement; timers fired late for 10% of it)",
                 "timer slack used 50% of the overshoot (the kernel's tracer)"}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The steal time that the host's advice rests on: the eighth number of /proc/stat's "cpu"
// line, and the total of the eight.
TEST(Steal, IsTheEighthColumnOfTheCpuLine) {
  struct Case {
    const char* text;
    std::int64_t steal, total;
  };
  const Case cases[] = {
      {"cpu  100 20 30 400 50 6 7 800 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 800, 1413},
      {"cpu  1 2 3 4 5 6 7\n", -1, -1},               // a kernel without the steal column
      {"cpu0 1 2 3 4 5 6 7 8\n", -1, -1},             // no all-CPU line first
      {"", -1, -1},
  };
  const std::string path = testing::TempDir() + "napwatch-stat";
  for (const Case& c : cases) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.text, f);
    std::fclose(f);
    const report::CpuTimes t = report::ReadCpuTimes(path);
    EXPECT_EQ(t.steal, c.steal) << c.text;
    EXPECT_EQ(t.total, c.total) << c.text;
  }
  std::remove(path.c_str());
  EXPECT_EQ(report::ReadCpuTimes(path).steal, -1);  // no file
}
#endif

// Who held the CPU decides the advice: against a normal thread a higher priority or nice
// helps; against a real-time one only a higher real-time priority does. Only samples that
// waited long for the CPU are looked at, and each is counted as named or not.
// The counts line with every cause named and long counts (a watch of hours) stays within the
// table's 100 columns, carried on to a second line with every count kept.
TEST(Explain, TheLargestPartLineWrapsWithinTheTablesWidth) {
  report::Explanation x;
  x.samples = 9'000'000'000;
  for (std::int64_t& n : x.largestCount) n = 1'234'567'890;
  x.undecided = 987'654'321;
  const std::string text = report::ExplanationText(x, "default", false);
  const std::size_t at = text.find("# the largest part, sample by sample: run-queue wait 1234567890,");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream lines(text.substr(at));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_LE(first.size(), 100u) << first;
  EXPECT_EQ(second, "#   idle exit 1234567890, tick rounding 1234567890, wake-up path 1234567890, undecided 987654321");
  std::istringstream all(text);
  for (std::string line; std::getline(all, line);) EXPECT_LE(line.size(), 100u) << line;
}

// An idle driver that names its states in words ("haltpoll idle", a KVM guest's) and CPUs
// of two digits keep the latest wake-ups' rows within the 100 columns: each state then goes
// by its first word. Short names stay whole.
TEST(Explain, TheLatestWakeUpsFitTheTablesWidthWithAStateNamedInWords) {
  for (const auto& [name, shown] : {std::pair{"haltpoll idle", "haltpoll"}, std::pair{"C1E", "C1E"}}) {
    report::Explanation x;
    x.samples = 1;
    x.measured.fill(true);
    x.idleStateNames = {"POLL", name};
    report::ExplainedSample s;
    // The row that passed the width on a KVM guest, but on CPU 14.
    s.run = 0;
    s.sleepMs = 0;
    s.evidence.idleState = 1;
    s.evidence.cpuBefore = 14;
    s.evidence.cpuAfter = 14;
    s.evidence.involuntarySwitches = 0;
    s.evidence.voluntarySwitches = 1;
    s.evidence.interrupts = 1;
    s.evidence.softirqs = 0;
    x.measured[static_cast<std::size_t>(report::Cause::TickRounding)] = false;
    s.attribution.overshootUs = 214.7;
    s.attribution.measured.fill(true);
    s.attribution.measured[static_cast<std::size_t>(report::Cause::TickRounding)] = false;
    s.attribution.us = {0.0, 50.0, 1.0, 0, 163.7};
    s.attribution.upperUs = s.attribution.us;
    x.latest = {s};
    const std::string text = report::ExplanationText(x, "default", true);
    std::istringstream all(text);
    bool found = false;
    for (std::string line; std::getline(all, line);) {
      EXPECT_LE(line.size(), 100u) << line;
      found = found || line.find(std::string("  ") + shown + "   14") != std::string::npos;
    }
    EXPECT_TRUE(found) << text;
  }
}

// A virtual machine whose wake-ups came late mostly where the CPU went idle: the host's
// waking of a halted virtual CPU is named, with what keeps it from halting, and PREEMPT_RT
// is no longer offered. Where the CPU stayed busy the guest's own path is advised as before,
// and on bare metal an idle CPU is no host's doing.
// Wider figures still (a wait 5 ms late, a 4-digit run-queue wait and rest): with the state's
// first word the rows pass 100 columns, and the state's column goes, said in a line; the
// figures of the split all stay.
TEST(Explain, TheLatestWakeUpsTooWideEvenSoLeaveOutTheStateAndSaySo) {
  report::Explanation x;
  x.samples = 1;
  x.measured.fill(true);
  x.measured[static_cast<std::size_t>(report::Cause::TickRounding)] = false;
  x.idleStateNames = {"POLL", "haltpoll idle"};
  report::ExplainedSample s;
  s.sleepMs = 69;
  s.evidence.idleState = 1;
  s.evidence.cpuBefore = s.evidence.cpuAfter = 14;
  s.evidence.involuntarySwitches = 12;
  s.evidence.voluntarySwitches = 1;
  s.evidence.interrupts = 12;
  s.evidence.softirqs = 3;
  s.attribution.overshootUs = 5123.4;
  s.attribution.measured.fill(true);
  s.attribution.measured[static_cast<std::size_t>(report::Cause::TickRounding)] = false;
  s.attribution.us = {1234.5, 50.0, 1.0, 0, 3837.9};
  s.attribution.upperUs = s.attribution.us;
  x.latest = {s};
  const std::string text = report::ExplanationText(x, "default", true);
  std::istringstream all(text);
  for (std::string line; std::getline(all, line);) EXPECT_LE(line.size(), 100u) << line;
  EXPECT_NE(text.find("#   (left out to keep within 100 columns: state)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  5123.4   1234.5  <=50.0  <=1.0  3837.9"), std::string::npos) << text;
  EXPECT_EQ(text.find("haltpoll"), std::string::npos) << text;
}

TEST(Explain, AnIdleVirtualCpuWokenByTheHostIsNamedWithWhatKeepsItFromHalting) {
  struct Case {
    const char* name;
    bool idleOnLateOnes;  // the 200 us late waits' CPU went idle (state 1); the others stayed busy
    const char* hypervisor;
    report::AdviceKind expected;
  };
  const Case cases[] = {
      {"idle, a virtual machine", true, "yes (a virtual machine)", report::AdviceKind::WakeUpPathIdleVcpu},
      {"busy, a virtual machine", false, "yes (a virtual machine)", report::AdviceKind::WakeUpPathGuest},
      {"idle, bare metal", true, "no", report::AdviceKind::WakeUpPathBareMetal},
  };
  // Every tenth wait 200 us late, the rest 10 us; none of it slack or queued.
  auto overshoot = [](int i) { return i % 10 == 0 ? 200.0 : 10.0; };
  for (const Case& c : cases) {
    auto evidence = [&c](int i) {
      SampleEvidence e = Linux(0, 1, 0);
      const bool idle = c.idleOnLateOnes ? i % 10 == 0 : i % 10 != 0 && i % 2 == 0;
      e.idleState = idle ? 1 : -1;
      e.idleExitLatencyUs = idle ? 1 : 0;
      return e;
    };
    const std::vector<report::Setting> settings{{"hypervisor", c.hypervisor, ""}, {"steal", "0.0 % of CPU time", ""}};
    const auto explained = report::Explain({ScriptedRun(1, false, overshoot, evidence)}, 10'000'000, settings);
    ASSERT_EQ(explained.size(), 1u) << c.name;
    const report::Explanation& x = explained[0];
    const auto path = std::find_if(x.advice.begin(), x.advice.end(), [](const report::Advice& a) {
      return a.cause == Cause::WakeUpPath;
    });
    ASSERT_NE(path, x.advice.end()) << c.name;
    EXPECT_EQ(path->kind, c.expected) << c.name;
    if (c.expected != report::AdviceKind::WakeUpPathIdleVcpu) continue;
    // Sleeps 1 to 69: 6 late ones idle (10, 20, ... 60) with about 199 us of path each (1 us
    // of it idle exit), 65% of the path; the 63 others busy at about 10.
    EXPECT_EQ(x.idleCpuSamples, 6);
    EXPECT_EQ(x.busyCpuSamples, 63);
    EXPECT_EQ(path->Evidence("idle_cpu_samples"), "6");
    EXPECT_EQ(path->Evidence("busy_cpu_samples"), "63");
    std::vector<std::string> keys;
    for (const report::AdviceChange& change : path->changes) keys.push_back(change.what);
    EXPECT_EQ(keys, (std::vector<std::string>{"guest_halt_polling", "host_halt_polling", "busy_neighbour"}));
    const std::string said = report::AdviceText(*path);
    EXPECT_NE(said.find("an idle virtual CPU woken by the host"), std::string::npos) << said;
    EXPECT_NE(said.find("PREEMPT_RT or an isolated CPU does not touch it"), std::string::npos) << said;
    const std::string text = report::ExplanationText(x, "default", false);
    EXPECT_NE(text.find("#   of the wake-up path, "), std::string::npos) << text;
    EXPECT_NE(text.find("came in the 6 waits whose CPU went idle"), std::string::npos) << text;
  }
}

TEST(Explain, TheAdviceFollowsTheHolderOfTheCpu) {
  auto holder = [](int policy, int rtPriority, int nice) {
    platform::CpuHolder h;
    h.pid = h.tid = 4242;
    std::snprintf(h.name, sizeof h.name, "%s", policy == 0 ? "cc1plus" : "irq-burst");
    h.policy = policy;
    h.rtPriority = rtPriority;
    h.nice = nice;
    h.cpu = 0;
    h.ranNs = 3'800'000;
    h.spanNs = 4'100'000;
    return h;
  };
  struct Case {
    const char* name;
    int policy, rtPriority;
    std::vector<const char*> says, never;
  };
  for (const Case& c : {Case{"Normal", 0, 0, {"A higher priority would let it run first"}, {"real-time thread"}},
                        Case{"Fifo", 1, 50,
                             {"It was held by a real-time thread, pid 4242 irq-burst (SCHED_FIFO 50) ran 3.800 ms of "
                              "the last 4.100 ms on CPU 0: no nice value puts a normal thread ahead of it; SCHED_FIFO at "
                              "priority 51 or above would (it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least 51, here 0)."},
                             {"nice -20 needs"}},
                        Case{"Fifo98", 1, 98, {"SCHED_FIFO at priority 99 or above would"}, {"priority 100"}},
                        // No priority lies above 99, and a deadline task runs ahead of them all.
                        Case{"Fifo99", 1, 99,
                             {"It was held by a real-time thread at the highest priority there is, pid 4242 irq-burst "
                              "(SCHED_FIFO 99)", "A CPU it does not use would", "the holder's own settings"},
                             {"priority 100", "RLIMIT_RTPRIO", "nice -20"}},
                        Case{"Rr99", 2, 99, {"at the highest priority there is"}, {"priority 100"}},
                        Case{"Deadline", 6, 0,
                             {"It was held by a SCHED_DEADLINE thread, pid 4242 irq-burst (SCHED_DEADLINE",
                              "runs ahead of every real-time priority", "A CPU it does not use would"},
                             {"SCHED_FIFO at priority", "nice -20", "RLIMIT_RTPRIO"}}}) {
    SCOPED_TRACE(c.name);
    // Samples 1 to 60 wait 2 ms for the CPU; the holder is named in the even ones; sample 61
    // to 69 wait 50 us, too little to look.
    auto evidence = [&](int i) {
      SampleEvidence e = Linux(i <= 60 ? 2'000'000 : 50'000, 50'000, -1);
      if (i <= 60 && i % 2 == 0) e.holder = holder(c.policy, c.rtPriority, 0);
      return e;
    };
    const auto x = report::Explain({ScriptedRun(1, false, [](int i) { return i <= 60 ? 2100.0 : 100.0; }, evidence)},
                                   10'000'000, kVirtual);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].holderWanted, 60);
    EXPECT_EQ(x[0].holderNamed, 30);
    ASSERT_FALSE(x[0].advice.empty());
    for (const char* text : c.says) EXPECT_NE(Lines(x[0].advice)[0].find(text), std::string::npos) << Lines(x[0].advice)[0];
    for (const char* text : c.never) EXPECT_EQ(Lines(x[0].advice)[0].find(text), std::string::npos) << Lines(x[0].advice)[0];
    // The sample's own lines name the holder too.
    const report::RunResult run = ScriptedRun(1, false, [](int) { return 2100.0; }, evidence);
    EXPECT_NE(report::SampleDetailText(run, 2, 10'000'000).find("\nheld by pid 4242 "), std::string::npos);
    EXPECT_EQ(report::SampleDetailText(run, 3, 10'000'000).find("held by"), std::string::npos);
  }
}

TEST(Explain, NoAdviceWithoutAMeasuredCauseBehindIt) {
  // A hires run: 1 ns of slack, 10 us of queueing and 10 us of wake-up path per sample;
  // on bare metal the path gets the kernel's advice, and nothing else is advised.
  auto evidence = [](int) { return Linux(10'000, 1, 0); };
  const std::vector<report::Setting> bare{{"hypervisor", "no", ""}, {"preemption", "dynamic: voluntary", ""}};
  const auto x = report::Explain({ScriptedRun(1, true, [](int) { return 20.0; }, evidence)}, 10'000'000, bare);
  ASSERT_EQ(x.size(), 1u);
  // Queued 690 of 1380 us: 50%; slack 0.069 us; the rest 50%.
  ASSERT_EQ(x[0].advice.size(), 2u);
  EXPECT_EQ(Lines(x[0].advice)[0].rfind("run-queue wait is 50%", 0), 0u);
  EXPECT_EQ(Lines(x[0].advice)[1].rfind("the wake-up path (timer interrupt, hypervisor, kernel) is 50% of the overshoot: a "
                                 "kernel built with PREEMPT_RT (this one: dynamic: voluntary)",
                                 0),
            0u)
      << Lines(x[0].advice)[1];
  // Four causes of 15% each get no advice; the wake-up path's 40% does.
  auto spread = [](int) {
    SampleEvidence e = Linux(15'000, 15'000, 15);
    e.resolutionBefore = 150;  // 15 us of tick, as Windows would report it
    return e;
  };
  const auto y = report::Explain({ScriptedRun(1, false, [](int) { return 100.0; }, spread)}, 10'000'000, bare);
  ASSERT_EQ(y.size(), 1u);
  for (const Cause c : {Cause::RunQueueWait, Cause::TimerSlack, Cause::IdleExit, Cause::TickRounding}) {
    EXPECT_NEAR(y[0].Share(c), 0.15, 1e-9) << report::CauseName(c);
  }
  ASSERT_EQ(y[0].advice.size(), 1u);
  EXPECT_EQ(Lines(y[0].advice)[0].rfind("the wake-up path (timer interrupt, hypervisor, kernel) is 40%", 0), 0u);
}

// Windows: every sample waited for the 15.625 ms tick with no window visible. The tick's
// advice depends on the mode (the default mode can ask for a finer one, the hires mode has
// it already), and a hidden window matters only to a timer request, so only in hires mode,
// and only where the process has not opted out of having its request dropped.
struct WindowsCase {
  const char* name;
  bool hiRes;
  const char* powerThrottling;  // the opt-out as the system read it back ("": not read)
  const char* tickAdvice;       // what the tick's advice says after its share
  bool hiddenAdvice;
};

class WindowsAdvice : public testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsAdvice, FollowsTheMode) {
  const WindowsCase& c = GetParam();
  auto evidence = [](int) {
    SampleEvidence e;
    e.resolutionBefore = 156'250;
    e.resolutionAfter = 156'250;
    e.windowVisible = 0;
    return e;
  };
  std::vector<report::Setting> settings;
  if (*c.powerThrottling != '\0') settings.push_back({"power_throttling", c.powerThrottling, ""});
  const auto x =
      report::Explain({ScriptedRun(1, c.hiRes, [](int) { return 10'000.0; }, evidence)}, 10'000'000, settings);
  ASSERT_EQ(x.size(), 1u);
  std::string tick;
  bool hidden = false;
  for (const std::string& line : Lines(x[0].advice)) {
    if (line.rfind("rounding to the timer's tick is 100% of the overshoot: ", 0) == 0) tick = line.substr(55);
    if (line.rfind("no window of this program was visible during 5 of the 5 latest samples", 0) == 0) hidden = true;
  }
  EXPECT_EQ(tick.rfind(c.tickAdvice, 0), 0u) << tick;
  EXPECT_EQ(hidden, c.hiddenAdvice);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WindowsAdvice,
    testing::Values(WindowsCase{"Default", false, "", "the hires mode (timeBeginPeriod with the finest period) shortens the tick",
                                false},
                    WindowsCase{"Hires", true, "", "the timer already runs at its finest period in this mode", true},
                    WindowsCase{"HiresWithoutTheOptOut", true, "timer requests may be dropped when hidden, full execution speed",
                                "the timer already runs at its finest period in this mode", true},
                    WindowsCase{"HiresOptedOut", true, "timer requests kept when hidden, full execution speed",
                                "the timer already runs at its finest period in this mode", false}),
    [](const testing::TestParamInfo<WindowsCase>& info) { return std::string(info.param.name); });

TEST(Explain, EarlyWakeUpsAddNothingAndAShareOfExactlyTwentyPercentIsAdvised) {
  // Odd sleeps end 100 us early, even ones 100 us late with 50 us of slack and 20 of queueing:
  // the total is the late ones' only (34 x 100 us), slack 50% and queueing exactly 20%.
  auto overshoot = [](int i) { return i % 2 == 1 ? -100.0 : 100.0; };
  auto evidence = [](int) { return Linux(20'000, 50'000, -1); };
  const auto x = report::Explain({ScriptedRun(1, false, overshoot, evidence)}, 10'000'000, kVirtual);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_NEAR(x[0].totalUs, 3'400, 1e-6);
  EXPECT_NEAR(x[0].Share(Cause::TimerSlack), 0.5, 1e-12);
  EXPECT_NEAR(x[0].Share(Cause::RunQueueWait), 0.2, 1e-12);
  ASSERT_FALSE(x[0].advice.empty());
  EXPECT_EQ(Lines(x[0].advice)[0].rfind("run-queue wait is 20% of the overshoot", 0), 0u) << Lines(x[0].advice)[0];
}

TEST(Explain, IdleAdviceNamesTheDeepestStateAmongTheLatest) {
  // Sample 7 woke latest after C1 (2 us to leave); sample 3 after C6 (150 us to leave).
  auto overshoot = [](int i) { return i == 7 ? 300.0 : i == 3 ? 200.0 : 10.0; };
  auto evidence = [](int i) {
    SampleEvidence e = Linux(0, 0, i == 7 ? 2 : i == 3 ? 150 : 10);
    e.idleState = i == 7 ? 1 : i == 3 ? 2 : 1;
    return e;
  };
  const auto x = report::Explain({ScriptedRun(1, false, overshoot, evidence)}, 10'000'000, kVirtual);
  ASSERT_EQ(x.size(), 1u);
  ASSERT_GE(x[0].Share(Cause::IdleExit), report::kAdviceShare);
  const std::vector<std::string> lines = Lines(x[0].advice);
  const auto idle = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& a) { return a.rfind("leaving idle states is ", 0) == 0; });
  ASSERT_NE(idle, lines.end());
  EXPECT_NE(idle->find("(among the latest: C6, 150 us to leave)"), std::string::npos) << *idle;
}

// Every evidence field different, so that a column swapped or shifted shows: the CSV row and
// the table's latest wake-up, with fixed texts.
TEST(Explain, EvidenceLandsInItsOwnColumns) {
  auto evidence = [](int i) {
    SampleEvidence e = Linux(i == 5 ? 700'000 : 0, 50'000, -1);
    e.involuntarySwitches = 2;
    e.voluntarySwitches = 1;
    e.cpuBefore = 1;
    e.cpuAfter = 0;
    e.interrupts = 3;
    e.softirqs = 4;
    return e;
  };
  const report::RunResult run = ScriptedRun(1, false, [](int i) { return i == 5 ? 1000.0 : 60.0; }, evidence);
  report::Environment env;
  env.counterFrequency = 10'000'000;
  const std::string csv = report::Render(report::Format::Csv, env, {run}, {});
  const std::string header = csv.substr(0, csv.find("\r\n"));
  EXPECT_NE(header.find(",run_queue_wait_ns,involuntary_switches,voluntary_switches,cpu_before,cpu_after,interrupts,"
                        "softirqs,idle_state,idle_exit_latency_us,slack_in_force_ns,timer_resolution_100ns_before,"
                        "timer_resolution_100ns_after,cycles,window_visible,overshoot_us,run_queue_wait_us,"
                        "timer_slack_us,idle_exit_us,tick_rounding_us,wake_up_path_us"),
            std::string::npos)
      << header;
  const std::size_t row = csv.find("\r\nsample,1,default,5,");
  ASSERT_NE(row, std::string::npos);
  const std::string line = csv.substr(row + 2, csv.find("\r\n", row + 2) - row - 2);
  const std::string evidenceAndSplit = ",700000,2,1,1,0,3,4,,,50000,,,,,1000.000,700.000,50.000,,,250.000";
  ASSERT_GT(line.size(), evidenceAndSplit.size());
  EXPECT_EQ(line.substr(line.size() - evidenceAndSplit.size()), evidenceAndSplit);
  const std::string table = report::Render(report::Format::Table, env, {run}, {});
  EXPECT_NE(table.find("#   run  sleep    late  rq wait   slack   rest  preempt  blocked  irq  softirq  cpu\n"
                       "#     1      5  1000.0    700.0  <=50.0  250.0        2        1    3        4  1>0\n"),
            std::string::npos)
      << table;
}

TEST(Explain, RunsWithoutAProbeAreLeftOutAndModesAndMethodsApart) {
  auto flat = [](int) { return 100.0; };
  auto slack = [](int) { return Linux(0, 50'000, -1); };
  report::RunResult unprobed = ScriptedRun(1, false, flat, slack);
  unprobed.probed = false;
  report::RunResult spin = ScriptedRun(1, false, flat, slack);
  spin.method = "spin";
  const auto x = report::Explain({unprobed, ScriptedRun(2, true, flat, slack), spin, ScriptedRun(3, true, flat, slack)},
                                 10'000'000, kVirtual);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_TRUE(x[0].hiRes);
  EXPECT_EQ(x[0].runs, 2);
  EXPECT_EQ(x[0].samples, 138);
  EXPECT_NEAR(x[0].Share(Cause::TimerSlack), 0.5, 1e-12);
  EXPECT_EQ(x[1].method, "spin");
  EXPECT_EQ(x[1].Share(Cause::TimerSlack), 0);  // a spin has no slack
}

TEST(Explain, ASampleDetailForTheWindow) {
  auto evidence = [](int i) {
    SampleEvidence e = Linux(i == 3 ? 51'700'000 : 0, 50'000, 0);
    e.cpuBefore = 1;
    e.cpuAfter = 0;
    e.involuntarySwitches = 3;
    e.voluntarySwitches = 1;
    e.interrupts = 5;
    e.softirqs = 2;
    e.idleState = i == 3 ? 1 : -1;
    return e;
  };
  const report::RunResult run = ScriptedRun(1, false, [](int i) { return i == 3 ? 52'000.0 : 60.0; }, evidence);
  EXPECT_EQ(report::SampleDetailText(run, 3, 10'000'000),
            "3 ms asked: 52.000 ms late\n"
            "run-queue wait 51.700 ms (99%)\n"
            "timer slack \u2264 50.0 \u00b5s (0%)\n"
            "idle exit \u2264 0.0 \u00b5s (0%)\n"
            "tick rounding: not measured\n"
            "wake-up path 250.0 \u00b5s (0%)\n"
            "CPU 1 to 0, 3 preempted, 1 blocked, 5 interrupts, 2 softirqs, idle C1");
  report::RunResult plain = run;
  plain.probed = false;
  EXPECT_EQ(report::SampleDetailText(plain, 3, 10'000'000), "3 ms asked: 52.000 ms late (no probe in this run)");
}

}  // namespace
