// The Windows backend on a real system (under Wine here): the counter, the timer
// device, what is read back, and whole runs in both modes. Behaviour only: Wine's timers
// are Linux's, so no timing figure is judged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>
#include <cstdint>
#include <string>
#if defined(__i386__)
#include <float.h>
#endif

#include "measure/sleep_run.h"
#include "platform/float_precision.h"
#include "platform/platform.h"
#include "platform/power_throttling_windows.h"
#include "platform/tuning.h"

namespace {

TEST(Counter, AFrequencyAndMonotonicReadings) {
  std::int64_t freq = 0;
  ASSERT_TRUE(platform::QueryPerformanceFrequency(&freq));
  EXPECT_GT(freq, 0);
  std::int64_t previous = 0;
  ASSERT_TRUE(platform::QueryPerformanceCounter(&previous));
  for (int k = 0; k < 10'000; ++k) {
    std::int64_t now = 0;
    ASSERT_TRUE(platform::QueryPerformanceCounter(&now));
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::int64_t before = 0, after = 0;
  platform::QueryPerformanceCounter(&before);
  platform::Sleep(5);
  platform::QueryPerformanceCounter(&after);
  EXPECT_GT(after, before);
}

#if defined(__i386__)
// 32-bit Windows starts a thread with the x87 unit rounding long double to 53 bits (Wine
// does not: there it is 64 already, so the test sets 53 first, as Windows would).
// UseFullLongDoublePrecision gives the thread back all 64, where 2^53 + 1 is exact.
TEST(FloatPrecision, AThreadStartedAt53BitsComputesLongDoubleWith64) {
  long double at53 = -1, at64 = -1;
  std::thread([&] {
    _controlfp(_PC_53, _MCW_PC);
    volatile long double big = 9007199254740992.0L, one = 1.0L;
    at53 = big + one - big;
    platform::UseFullLongDoublePrecision();
    at64 = big + one - big;
  }).join();
  ASSERT_EQ(at53, 0.0L) << "53 bits could not be set: the test shows nothing";
  EXPECT_EQ(at64, 1.0L);
}
#endif

TEST(TimerDevice, CapabilitiesAreFilledAndAWrongSizeIsRefused) {
  platform::TIMECAPS caps{};
  EXPECT_EQ(platform::timeGetDevCaps(&caps, sizeof caps), platform::TIMERR_NOERROR);
  EXPECT_GE(caps.wPeriodMin, 1u);
  EXPECT_GE(caps.wPeriodMax, caps.wPeriodMin);
  EXPECT_NE(platform::timeGetDevCaps(&caps, 4), platform::TIMERR_NOERROR);
}

TEST(TimerDevice, AProcessThatHoldsNoRequestHasTheDefaultPeriodWherePeriodsArePerProcess) {
  // Another process holds 1 ms: the system reports it, and before Windows 10 2004 every
  // process had it.
  const platform::TimerResolution r{156'250, 5'000, 10'000};  // coarsest, finest, current
  struct Case {
    bool perProcess;
    int held;
    std::uint32_t inForce;
  };
  for (const Case& c : {Case{true, 0, 156'250}, Case{true, 1, 10'000}, Case{false, 0, 10'000}, Case{false, 2, 10'000}}) {
    EXPECT_EQ(platform::PeriodInForce(c.perProcess, c.held, r), c.inForce) << c.perProcess << " " << c.held;
  }
}

// A system that stands in for SetProcessInformation and GetProcessInformation: one that
// knows the timer-resolution flag (Windows 11), or one that refuses it (Windows 10) with
// ERROR_INVALID_PARAMETER and takes execution speed alone.
struct FakeThrottling {
  static inline bool knowsTimer = true;
  static inline PROCESS_POWER_THROTTLING_STATE state{};
  static inline int sets = 0;
  static BOOL WINAPI Set(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID info, DWORD size) {
    ++sets;
    const auto* asked = static_cast<const PROCESS_POWER_THROTTLING_STATE*>(info);
    if (size != sizeof *asked ||
        (!knowsTimer && ((asked->ControlMask | asked->StateMask) & PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    state = *asked;
    SetLastError(ERROR_ACCESS_DENIED);  // a later error that a refusal must not be reported with
    return TRUE;
  }
  static BOOL WINAPI Get(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID info, DWORD) {
    *static_cast<PROCESS_POWER_THROTTLING_STATE*>(info) = state;
    return TRUE;
  }
  static platform::PowerThrottlingCalls Calls(bool timer) {
    knowsTimer = timer;
    // As a program that opted out of execution-speed throttling at its start.
    state = PROCESS_POWER_THROTTLING_STATE{};
    state.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
    sets = 0;
    return {&Set, &Get};
  }
};

TEST(PowerThrottling, EachPartSaysWhetherItHeldAndARefusalItsOwnError) {
  platform::PowerThrottlingResult r = platform::ControlPowerThrottling(true, FakeThrottling::Calls(true));
  EXPECT_TRUE(r.executionSpeed && r.timerResolution);
  EXPECT_EQ(r.error, 0u);
  r = platform::ControlPowerThrottling(true, FakeThrottling::Calls(false));
  EXPECT_TRUE(r.executionSpeed);
  EXPECT_FALSE(r.timerResolution);
  EXPECT_FALSE(r.Whole());
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(FakeThrottling::state.ControlMask, static_cast<ULONG>(PROCESS_POWER_THROTTLING_EXECUTION_SPEED));
  EXPECT_FALSE(platform::ControlPowerThrottling(true, {}).available);
}

TEST(PowerThrottling, TuneUndoesAPartOfTheSettingThatHeldAndPutsTheControlsBackAsTheyWere) {
  for (const bool knowsTimer : {true, false}) {
    SCOPED_TRACE(knowsTimer);
    const std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning(FakeThrottling::Calls(knowsTimer));
    const PROCESS_POWER_THROTTLING_STATE before = FakeThrottling::state;
    const std::string refused = tuning->Apply("no-power-throttling");
    if (knowsTimer) {
      EXPECT_EQ(refused, "");
      EXPECT_EQ(FakeThrottling::state.ControlMask, static_cast<ULONG>(PROCESS_POWER_THROTTLING_EXECUTION_SPEED |
                                                                      PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION));
      tuning->Undo("no-power-throttling");
    } else {
      // Refused, with the refusal's own error, and nothing of it left on.
      EXPECT_EQ(refused, "SetProcessInformation refused the timer-resolution control (error 87), which Windows 10 "
                         "does not know; execution speed alone took, and was undone");
    }
    EXPECT_EQ(FakeThrottling::state.ControlMask, before.ControlMask);
    EXPECT_EQ(FakeThrottling::state.StateMask, before.StateMask);
    EXPECT_EQ(platform::PowerThrottlingStateText({&FakeThrottling::Set, &FakeThrottling::Get}),
              "power throttling control 1 state 0");
  }
}

TEST(PowerThrottling, TheOptOutAnswersWhatTheSystemReadsBack) {
  // Wine may have neither call; where the system reads the controls back, the program's
  // answer is what it reads, and the thread's state line carries it.
  const bool kept = platform::KeepTimerRequestsWhenHidden();
  const std::string state = platform::PowerThrottlingStateText(platform::SystemPowerThrottlingCalls());
  if (state != "power throttling unknown") {
    EXPECT_EQ(kept, state == "power throttling control " +
                             std::to_string(PROCESS_POWER_THROTTLING_EXECUTION_SPEED |
                                            PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION) +
                             " state 0")
        << state;
  }
  EXPECT_NE(platform::TuningStateText().find(state), std::string::npos) << platform::TuningStateText();
}

class RealRun : public testing::TestWithParam<bool> {};

TEST_P(RealRun, TakesSeventySamplesAndReadsBackWhatWasGranted) {
  const bool hiRes = GetParam();
  QueryTimerCaps();
  ASSERT_GE(TimeCaps.wPeriodMin, 1u);
  RunSleepTestToEnd(hiRes);
  EXPECT_FALSE(TestRunning.load());
  EXPECT_EQ(LoopIndex.load(), SampleCount);
  for (int i = 0; i < SampleCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Samples[i].SleepMs, i);
    EXPECT_EQ(Samples[i].DurCount, Samples[i].EndCount - Samples[i].BeginCount);
    EXPECT_GE(Samples[i].DurCount, 0);
    EXPECT_GE(Samples[i].ActualMs, 0.0f);
    if (i > 0) {
      EXPECT_GE(Samples[i].BeginCount, Samples[i - 1].EndCount);
    }
  }
  const platform::GrantedEnvironment g = platform::LastGrantedEnvironment();
  EXPECT_EQ(g.requestedPriority, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_NE(g.threadPriority, platform::kUnknownPriority);
  EXPECT_EQ(g.priorityGranted, g.threadPriority == THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_NE(g.priorityClass, 0u);
  // Exactly one request and one release in a high-resolution run; none by default.
  EXPECT_EQ(g.periodRequested, hiRes);
  EXPECT_EQ(g.periodRequests, hiRes ? 1 : 0);
  EXPECT_EQ(g.periodReleases, hiRes ? 1 : 0);
  if (hiRes) {
    EXPECT_TRUE(g.periodGranted);
  }
  // Where ntdll reports the resolution, it is ordered finest to coarsest.
  for (const platform::TimerResolution& r : {g.resolutionBefore, g.resolutionHeld}) {
    if (!r.known()) continue;
    EXPECT_LE(r.finest, r.current);
    EXPECT_LE(r.current, r.coarsest);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRun, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "HiRes" : "Default"; });

// A stop must not wait for a wait of an hour: each way, and the plain sleep a watch uses,
// is cut from another thread while it waits, and every later wait returns at once. The
// waiting thread is given a minute to end: far beyond what a cut takes.
TEST(WaitMethods, ACutEndsTheWaitInProgressAndEveryLaterOne) {
  std::vector<std::string> names = platform::WaitMethodNames();
  names.push_back("plain");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto method = name == "plain" ? platform::CreatePlainSleep() : platform::CreateWaitMethod(name, {}, nullptr);
    if (method == nullptr) continue;  // named as missing in the test below
    constexpr std::int64_t kHour = 3'600'000'000'000;
    std::atomic<bool> begun{false};
    bool firstCut = false, laterCut = false;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread([&] {
      std::int64_t begin = 0;
      platform::QueryPerformanceCounter(&begin);
      begun = true;
      method->WaitNs(kHour, begin);
      firstCut = method->CutShort();
      platform::QueryPerformanceCounter(&begin);
      method->WaitNs(kHour, begin);
      laterCut = method->CutShort();
      done.set_value();
    });
    while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    method->Cut();
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A thread in an hour's wait can be neither joined nor left behind this test's frame.
      std::fprintf(stderr, "%s: the cut did not end the wait in progress within a minute\n", name.c_str());
      std::_Exit(1);
    }
    thread.join();
    EXPECT_TRUE(firstCut);
    EXPECT_TRUE(laterCut);
  }
}

TEST(WaitMethods, EachWindowsWayWaitsAtLeastItsTimeOrIsNamedAsMissing) {
  for (const std::string& name : platform::WaitMethodNames()) {
    SCOPED_TRACE(name);
    std::string whyNot;
    auto method = platform::CreateWaitMethod(name, {}, &whyNot);
    if (method == nullptr) {
      // Only a system without high-resolution waitable timers may lack one.
      EXPECT_EQ(name, "high-res-timer");
      EXPECT_FALSE(whyNot.empty());
      continue;
    }
    std::int64_t freq = 0;
    platform::QueryPerformanceFrequency(&freq);
    for (const std::uint32_t ms : {1u, 4u, 2u}) {
      std::int64_t begin = 0, end = 0;
      platform::QueryPerformanceCounter(&begin);
      method->Wait(ms, begin);
      platform::QueryPerformanceCounter(&end);
      EXPECT_GE(end - begin, freq * ms / 1000);
    }
  }
  EXPECT_GE(platform::ThreadCpuTimeNs(), 0);
}

}  // namespace
