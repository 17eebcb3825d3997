// The POSIX backend on the real kernel: sleeps, the counter, the timer slack that a
// period request sets, the thread class, and one whole run read the way the window does.
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <dirent.h>

#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/pins.h"
#include "platform/platform.h"
#include "platform/tuning.h"

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's timer slack as the kernel reports it in /proc.
long ProcTimerSlackNs() {
  std::ifstream in("/proc/" + std::to_string(gettid()) + "/timerslack_ns");
  long value = -1;
  in >> value;
  return value;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(Counter, MonotonicIn100NsTicks) {
  std::int64_t freq = 0;
  ASSERT_TRUE(platform::QueryPerformanceFrequency(&freq));
  EXPECT_EQ(freq, 10'000'000);
  // The counter is the steady clock in 100 ns ticks: bracketed by clock readings taken
  // just inside and just outside it, whatever preempts the thread in between.
  const auto outerStart = Clock::now();
  std::int64_t a = 0, b = 0;
  ASSERT_TRUE(platform::QueryPerformanceCounter(&a));
  const auto innerStart = Clock::now();
  platform::Sleep(20);
  const auto innerEnd = Clock::now();
  ASSERT_TRUE(platform::QueryPerformanceCounter(&b));
  const auto outerEnd = Clock::now();
  const auto ticks = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100; };
  EXPECT_GE(b - a, 200'000);  // 20 ms in ticks
  EXPECT_GE(b - a, ticks(innerEnd - innerStart) - 1);
  EXPECT_LE(b - a, ticks(outerEnd - outerStart) + 1);
}

// The thread's voluntary context switches: each time it blocked.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(Sleep, ZeroYieldsInsteadOfBlocking) {
  // A sleep of 0 that waited out the timer slack would block every time, as nanosleep(0)
  // does; a yield never blocks, however busy the machine is (it may be preempted, which
  // counts as involuntary). Counted, not timed.
  long before = VoluntarySwitches();
  for (int i = 0; i < 200; ++i) platform::Sleep(0);
  const long yields = VoluntarySwitches() - before;
  before = VoluntarySwitches();
  for (int i = 0; i < 200; ++i) {
    const timespec zero{0, 0};
    nanosleep(&zero, nullptr);
  }
  const long nanosleeps = VoluntarySwitches() - before;
  EXPECT_GE(nanosleeps, 150);
  EXPECT_LT(yields, 20) << "against " << nanosleeps << " for nanosleep(0)";
}

TEST(Sleep, ASignalDoesNotShortenIt) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{{0, 5'000}, {0, 5'000}};  // every 5 ms
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const auto start = Clock::now();
  platform::Sleep(60);
  const double elapsed = MsSince(start);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(elapsed, 60.0);
}

TEST(TimerPeriod, CapabilitiesInMilliseconds) {
  platform::TIMECAPS caps{};
  EXPECT_EQ(platform::timeGetDevCaps(&caps, sizeof caps), platform::TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_EQ(caps.wPeriodMax, 1'000'000u);
  platform::TIMECAPS untouched{};
  EXPECT_EQ(platform::timeGetDevCaps(&untouched, 4), platform::TIMERR_NOCANDO);
  EXPECT_EQ(untouched.wPeriodMin, 0u);
}

TEST(TimerPeriod, RequestSetsTheThreadsSlackToOneNanosecondAndReleaseRestoresIt) {
  // On a thread of its own: the slack is per thread, and the test's own stays as it is.
  std::thread([] {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 77'000UL, 0, 0, 0), 0);
    ASSERT_EQ(ProcTimerSlackNs(), 77'000);

    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(ProcTimerSlackNs(), 1);
    EXPECT_EQ(platform::LastGrantedEnvironment().timerSlackNs, 1);
    EXPECT_TRUE(platform::LastGrantedEnvironment().periodGranted);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(ProcTimerSlackNs(), 77'000);

    // Requests pair up with their releases.
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(ProcTimerSlackNs(), 1);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(ProcTimerSlackNs(), 77'000);
  }).join();
}

TEST(TimerPeriod, RequestsOutsideTheCapabilitiesAndUnpairedReleasesChangeNothing) {
  std::thread([] {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 50'000UL, 0, 0, 0), 0);
    for (std::uint32_t period : {0u, 1'000'001u}) {
      EXPECT_EQ(platform::timeBeginPeriod(period), platform::TIMERR_NOCANDO) << period;
      EXPECT_EQ(ProcTimerSlackNs(), 50'000) << period;
    }
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO);
    EXPECT_EQ(platform::timeBeginPeriod(3), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(2), platform::TIMERR_NOCANDO);  // not the requested period
    EXPECT_EQ(ProcTimerSlackNs(), 1);
    EXPECT_EQ(platform::timeEndPeriod(3), platform::TIMERR_NOERROR);
    EXPECT_EQ(ProcTimerSlackNs(), 50'000);
  }).join();
}

// A thread object that reports what its body saw and when it is destroyed.
class Probe : public platform::TThread {
 public:
  Probe(std::atomic<int>* seen, std::atomic<bool>* destroyed, bool freeOnTerminate, int level)
      : seen_(seen), destroyed_(destroyed), freeOnTerminate_(freeOnTerminate), level_(level) {}
  ~Probe() override { destroyed_->store(true); }

 protected:
  void Execute() override {
    FreeOnTerminate = freeOnTerminate_;
    SetPriority(level_);
    errno = 0;
    niceInBody = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    stopSignalsBlocked = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE}) stopSignalsBlocked += sigismember(&mask, signal);
    urgBlocked = sigismember(&mask, SIGURG);
    seen_->store(marker_);
  }

 public:
  static inline std::atomic<int> niceInBody{0};
  static inline std::atomic<int> stopSignalsBlocked{-1};
  static inline std::atomic<int> urgBlocked{-1};

 private:
  std::atomic<int>* seen_;
  std::atomic<bool>* destroyed_;
  bool freeOnTerminate_;
  int level_;
  int marker_ = 4711;  // set by the constructor's initialisation, read by the body
};

TEST(Thread, BodyStartsAfterConstructionAndAFreeOnTerminateObjectDeletesItself) {
  std::atomic<int> seen{0};
  std::atomic<bool> destroyed{false};
  auto* probe = new Probe(&seen, &destroyed, true, platform::THREAD_PRIORITY_NORMAL);
  probe->Start();
  probe = nullptr;  // dropped, as the window drops a run
  const auto start = Clock::now();
  while (!destroyed.load() && MsSince(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(seen.load(), 4711);
}

TEST(Thread, AnObjectThatDoesNotFreeItselfOutlivesItsBody) {
  std::atomic<int> seen{0};
  std::atomic<bool> destroyed{false};
  auto* probe = new Probe(&seen, &destroyed, false, platform::THREAD_PRIORITY_NORMAL);
  probe->Start();
  probe->WaitFor();
  EXPECT_EQ(seen.load(), 4711);
  EXPECT_FALSE(destroyed.load());
  delete probe;
  EXPECT_TRUE(destroyed.load());
  // The body took none of the six signals that end the program or stop a watch (the
  // starting thread takes them, its own mask as it was), and still takes SIGURG, which
  // cuts a wait short.
  EXPECT_EQ(Probe::stopSignalsBlocked.load(), 6);
  EXPECT_EQ(Probe::urgBlocked.load(), 0);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

TEST(Thread, TimeCriticalIsNiceMinus20WhereGrantedAndReportedAsItIs) {
  std::atomic<int> seen{0};
  std::atomic<bool> destroyed{false};
  errno = 0;
  const int niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  auto* probe = new Probe(&seen, &destroyed, false, platform::THREAD_PRIORITY_TIME_CRITICAL);
  probe->Start();
  probe->WaitFor();
  delete probe;
  const platform::GrantedEnvironment granted = platform::LastGrantedEnvironment();
  EXPECT_EQ(granted.requestedPriority, platform::THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(granted.niceValue, Probe::niceInBody.load());
  if (granted.priorityGranted) {
    EXPECT_EQ(granted.niceValue, -20);
  } else {
    // Refused without privilege: the thread kept what it inherited.
    EXPECT_EQ(granted.niceValue, niceBefore);
  }
  EXPECT_EQ(granted.schedulingPolicy, SCHED_OTHER);
  // The test's own thread is not touched.
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), niceBefore);
}

// One whole run, read the way the window reads it: LoopIndex at any time, the table
// only after an acquire load has seen the flag clear. ThreadSanitizer checks the
// hand-off in its build.
class RealRun : public testing::TestWithParam<bool> {};

TEST_P(RealRun, SeventySamplesNoShorterThanAskedAndHandedOverWhole) {
  QueryTimerCaps();
  TestRunning.store(true);
  LoopIndex.store(0);
  const auto created = Clock::now();
  TSleepTest::Create(GetParam());

  std::vector<std::int32_t> progress;
  const auto start = Clock::now();
  while (TestRunning.load(std::memory_order_acquire)) {
    progress.push_back(LoopIndex.load(std::memory_order_relaxed));
    ASSERT_LT(MsSince(start), 30'000.0) << "the run did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every sample lies within the run, which lies within this thread's two clock readings
  // (the counter is the steady clock: see Counter.MonotonicIn100NsTicks).
  const std::int64_t runTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - created).count() / 100;
  EXPECT_EQ(LoopIndex.load(), SampleCount);
  for (std::size_t k = 1; k < progress.size(); ++k) EXPECT_LE(progress[k - 1], progress[k]);

  for (int i = 0; i < SampleCount; ++i) {
    SCOPED_TRACE(i);
    const TSleepSample& s = Samples[i];
    EXPECT_EQ(s.SleepMs, i);
    EXPECT_LE(s.BeginCount, s.EndCount);
    if (i > 0) {
      EXPECT_LE(Samples[i - 1].EndCount, s.BeginCount);
    }
    EXPECT_EQ(s.DurCount, s.EndCount - s.BeginCount);
    // The counter truncates to 100 ns, so a reading may fall one tick short.
    EXPECT_GE(s.ActualMs, static_cast<float>(i) - 0.0001f);
    // Milliseconds are ticks of 100 ns over 10 000, to within the float's own rounding.
    const double ms = static_cast<double>(s.DurCount) / 10'000.0;
    EXPECT_NEAR(s.ActualMs, ms, 1e-6 * std::max(1.0, ms));
  }
  EXPECT_LE(Samples[SampleCount - 1].EndCount - Samples[0].BeginCount, runTicks + 1);
  const platform::GrantedEnvironment granted = platform::LastGrantedEnvironment();
  EXPECT_EQ(granted.requestedPriority, platform::THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(granted.periodRequested, GetParam());
  if (GetParam()) {
    EXPECT_EQ(granted.timerSlackNs, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRun, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "HiRes" : "Default"; });

}  // namespace

namespace {

class WaitMethods : public testing::TestWithParam<std::string> {};

TEST_P(WaitMethods, NoneReturnsBeforeItsDeadline) {
  std::string whyNot;
  auto method = platform::CreateWaitMethod(GetParam(), {}, &whyNot);
  ASSERT_NE(method, nullptr) << whyNot;
  EXPECT_EQ(method->Name(), GetParam());
  for (const std::uint32_t ms : {1u, 3u, 7u, 1u, 2u}) {
    std::int64_t begin = 0, end = 0;
    platform::QueryPerformanceCounter(&begin);
    method->Wait(ms, begin);
    platform::QueryPerformanceCounter(&end);
    EXPECT_GE(end - begin, std::int64_t{10'000} * ms) << GetParam() << " waited " << (end - begin) << " ticks for " << ms << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, WaitMethods, testing::ValuesIn(platform::WaitMethodNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Every way to wait, and the plain sleep a watch uses when none is named.
class CutWaits : public testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<platform::TWaitMethod> Create() {
    return GetParam() == "plain" ? platform::CreatePlainSleep() : platform::CreateWaitMethod(GetParam(), {}, nullptr);
  }
};

std::vector<std::string> CutCases() {
  std::vector<std::string> names = platform::WaitMethodNames();
  names.push_back("plain");
  return names;
}

// A stop must not wait for a wait of an hour; a signal that is not a cut must not shorten
// a wait. The thread is given 30 s to end after its cut: far beyond what a cut takes
// (a few milliseconds), so only a wait that ignored it fails, never a busy machine.
TEST_P(CutWaits, ACutEndsTheWaitInProgressAndEveryLaterOneAndNothingElseDoes) {
  auto method = Create();
  ASSERT_NE(method, nullptr);
  constexpr std::int64_t kHour = 3'600'000'000'000;
  constexpr std::int64_t kShortNs = 150'000'000;
  std::atomic<bool> shortBegun{false}, longBegun{false};
  bool shortCut = true, longCut = false, laterCut = false;
  std::int64_t shortTicks = 0;
  pthread_t waiter{};
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread thread([&] {
    waiter = pthread_self();
    std::int64_t begin = 0, end = 0;
    platform::QueryPerformanceCounter(&begin);
    shortBegun = true;
    method->WaitNs(kShortNs, begin);
    platform::QueryPerformanceCounter(&end);
    shortTicks = end - begin;
    shortCut = method->CutShort();
    longBegun = true;
    platform::QueryPerformanceCounter(&begin);
    method->WaitNs(kHour, begin);
    longCut = method->CutShort();
    platform::QueryPerformanceCounter(&begin);
    method->WaitNs(kHour, begin);
    laterCut = method->CutShort();
    done.set_value();
  });
  while (!shortBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The signal a cut sends, and a stop's, sent to the waiting thread without a cut.
  for (int signal : {SIGURG, SIGURG, SIGURG}) {
    pthread_kill(waiter, signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!longBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The cut from a thread of its own: a cut that does not end the wait blocks its caller,
  // and this thread must stay free to say so.
  std::thread cutter([&method] { method->Cut(); });
  const bool endedInTime = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!endedInTime) {
    // A thread in an hour's wait can be neither joined nor left behind this test's frame.
    std::fprintf(stderr, "%s: the cut did not end the wait in progress within 30 s\n", GetParam().c_str());
    std::_Exit(1);
  }
  thread.join();
  cutter.join();
  EXPECT_FALSE(shortCut) << GetParam();
  EXPECT_GE(shortTicks, kShortNs / 100) << GetParam() << ": a signal shortened the wait";
  EXPECT_TRUE(longCut) << GetParam();
  EXPECT_TRUE(laterCut) << GetParam() << ": a wait after the cut waited";
}

// A stray signal (the cut's own, with no cut) must not start the wait over: a second's
// wait with a signal every 100 ms ends while the signals still come, which go on for 4 s.
// A wait that began anew at each signal would end only a second after the last.
TEST_P(CutWaits, AStraySignalDoesNotStartTheWaitOver) {
  auto method = Create();
  ASSERT_NE(method, nullptr);
  std::atomic<bool> begun{false}, ended{false};
  pthread_t waiter{};
  std::thread thread([&] {
    waiter = pthread_self();
    std::int64_t begin = 0;
    platform::QueryPerformanceCounter(&begin);
    begun = true;
    method->WaitNs(1'000'000'000, begin);
    ended = true;
  });
  while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool endedWhileSignalled = false;
  for (int k = 0; k < 40 && !endedWhileSignalled; ++k) {
    pthread_kill(waiter, SIGURG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    endedWhileSignalled = ended.load();
  }
  thread.join();
  EXPECT_TRUE(endedWhileSignalled) << GetParam() << ": the wait began again at each signal";
  EXPECT_FALSE(method->CutShort()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Posix, CutWaits, testing::ValuesIn(CutCases()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The CPU the waiting thread used over a 30 ms wait, as a share of the wait, in three tries:
// the largest for a way that uses the CPU (another process may hold the core through one of
// them), the smallest for one that should use none (a try disturbed by a busy machine only
// adds to it), so that load makes each comparison below harder to fail, never easier.
double CpuShare(const std::string& name, platform::WaitOptions options = {}, bool smallest = false) {
  auto method = platform::CreateWaitMethod(name, options, nullptr);
  double best = smallest ? 1e9 : 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t cpuBefore = platform::ThreadCpuTimeNs();
    std::int64_t begin = 0, end = 0;
    platform::QueryPerformanceCounter(&begin);
    method->Wait(30, begin);
    platform::QueryPerformanceCounter(&end);
    const double share = static_cast<double>(platform::ThreadCpuTimeNs() - cpuBefore) /
                         static_cast<double>((end - begin) * 100);
    best = smallest ? std::min(best, share) : std::max(best, share);
  }
  return best;
}

TEST(WaitCpu, SpinUsesManyTimesWhatSleepDoesAndHybridLiesBetween) {
  ASSERT_GE(platform::ThreadCpuTimeNs(), 0);
  // A spinning thread on a shared core gets only its share of it: the three are compared
  // with each other, never with an absolute share.
  const double spin = CpuShare("spin");
  const double sleep = CpuShare("sleep", {}, true);
  platform::WaitOptions fixed;
  fixed.spinMarginUs = 2'000;  // spins the last 2 ms of 30
  const double hybrid = CpuShare("hybrid", fixed);
  EXPECT_GT(spin, 10 * sleep) << "spin " << spin << ", sleep " << sleep;
  EXPECT_GT(hybrid, 3 * sleep) << "hybrid " << hybrid << ", sleep " << sleep;
  EXPECT_LT(hybrid, spin / 2) << "hybrid " << hybrid << ", spin " << spin;
}

TEST(WaitCpu, AnUnknownWayIsRefusedWithAReason) {
  std::string whyNot;
  EXPECT_EQ(platform::CreateWaitMethod("waitable-timer", {}, &whyNot), nullptr);
  EXPECT_FALSE(whyNot.empty());
}

}  // namespace

namespace {

constexpr const char* kCpuacct = "/sys/fs/cgroup/cpuacct/cpuacct.usage_percpu";

// The real probe around real waits, on this thread: a sleep blocks (a voluntary switch), a
// spin on the counter does not; the wake-up's timer interrupt is counted on the CPU the
// sleep began on.
TEST(Probe, ASleepBlocksASpinDoesNotAndTheTimerInterruptIsCounted) {
  auto probe = platform::CreateProbe();
  probe->Open();
  std::vector<std::string> names;
  for (const platform::ProbeSource& source : probe->Sources()) names.push_back(source.name);
  EXPECT_EQ(names, (std::vector<std::string>{"run-queue wait", "context switches", "CPU", "interrupts", "softirqs",
                                             "idle states", "other tasks on the CPU", "runnable tasks", "timer slack",
                                             "tick times", "timer resolution", "CPU holder"}));
  // This kernel puts its tick on multiples of its period, and a spinning thread sees it there.
  timespec coarse{};
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &coarse), 0);
  const std::int64_t period = coarse.tv_sec * 1'000'000'000LL + coarse.tv_nsec;
  // A machine busy enough to move the thread at each of the three checks leaves them
  // unconfirmed, and says so.
  bool tickKnown = false;
  for (const platform::ProbeSource& source : probe->Sources()) {
    if (source.name == "runnable tasks") {
      EXPECT_EQ(source.absentWhy, "");
    }
    if (source.name == "tick times") {
      tickKnown = source.absentWhy.empty();
      EXPECT_TRUE(tickKnown || source.absentWhy.rfind("the thread moved to another CPU", 0) == 0) << source.absentWhy;
    }
  }
  platform::SampleEvidence e;
  std::int64_t interrupts = 0;
  for (int k = 0; k < 20; ++k) {
    probe->Before();
    std::int64_t begin = 0, end = 0;
    platform::QueryPerformanceCounter(&begin);
    platform::Sleep(2);
    platform::QueryPerformanceCounter(&end);
    probe->After(&e, begin, end);
    // The run-queue reading lies just outside the sample, never as far as a sleep of 2 ms,
    // unless a busy machine preempted the thread there: the switch counts, read around the
    // run-queue readings, then show an involuntary one.
    EXPECT_GE(e.outsideNs, 0);
    if (e.involuntarySwitches == 0) {
      EXPECT_LT(e.outsideNs, (end - begin) * 100);
    }
    // Blocked once by the sleep and never preempted: all the kernel counted lies within.
    if (e.voluntarySwitches == 1 && e.involuntarySwitches == 0) {
      EXPECT_EQ(e.outsideNs, 0);
    }
    EXPECT_GE(e.voluntarySwitches, 1);
    EXPECT_GE(e.involuntarySwitches, 0);
    EXPECT_GE(e.runQueueWaitNs, 0);
    EXPECT_GE(e.cpuBefore, 0);
    EXPECT_EQ(e.timerSlackNs, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    if (e.interrupts >= 0) interrupts += e.interrupts;
    // The sleep's own timer interrupt at least, among all of the CPU's, where nothing
    // preempted the thread (a busy machine may move it between reading its CPU and arming
    // the timer, which then fires elsewhere); the tick's place from the sample's first
    // reading (no skew_tick on this kernel's command line).
    if (e.involuntarySwitches == 0) {
      EXPECT_GE(e.timerInterrupts, 1) << "CPU " << e.cpuBefore << " to " << e.cpuAfter;
    }
    EXPECT_LE(e.timerInterrupts, e.interrupts);
    EXPECT_EQ(e.tickPeriodNs, tickKnown ? period : -1);
    EXPECT_EQ(e.tickPhaseNs, tickKnown ? begin * 100 % period : -1);
    EXPECT_GE(e.othersRunnable, 0);
    // Who else ran on the CPU, for a sample that stayed on one (a busy machine moves it).
    if (access(kCpuacct, R_OK) == 0) {
      EXPECT_EQ(e.othersRanNs >= 0, e.cpuBefore == e.cpuAfter) << e.cpuBefore << " to " << e.cpuAfter;
    }
  }
  EXPECT_GE(interrupts, 10);
  probe->Before();
  std::int64_t start = 0, now = 0;
  platform::QueryPerformanceCounter(&start);
  do {
    platform::QueryPerformanceCounter(&now);
  } while (now - start < 200'000);  // 20 ms of ticks of 100 ns
  probe->After(&e, start, now);
  EXPECT_EQ(e.voluntarySwitches, 0);
}

// A spin confirms the tick's times where it paused at each of them: 4 ms ticks, a spin
// from 1 ms to 10.1 ms crosses two, at 4 and 8 ms.
TEST(TickGrid, ASpinConfirmsItOnlyWherePausedAtEveryDueTime) {
  using platform::SpinGap;
  const platform::TickGrid grid{4'000'000, 0};
  const platform::TickGrid skewed{4'000'000, 100'000};  // CPU 3 due 300 us after CPU 0
  // A virtual machine's pauses away from the tick, every millisecond at .2556 ms.
  const std::vector<SpinGap> host{{1'255'600, 1'270'000}, {2'255'600, 2'270'000}, {3'255'600, 3'270'000},
                                  {4'255'600, 4'270'000}, {5'255'600, 5'270'000}, {6'255'600, 6'270'000},
                                  {7'255'600, 7'270'000}, {8'255'600, 8'270'000}, {9'255'600, 9'270'000}};
  auto with = [&host](std::vector<SpinGap> ticks) {
    ticks.insert(ticks.end(), host.begin(), host.end());
    return ticks;
  };
  struct Case {
    const char* what;
    std::vector<SpinGap> gaps;
    std::int64_t toNs;
    platform::TickGrid grid;
    int cpu;
    bool confirmed;
  };
  const Case cases[] = {
      {"paused at both", with({{4'003'000, 4'012'000}, {8'002'000, 8'020'000}}), 10'100'000, grid, 0, true},
      {"the pause begun 4 us early (a timer fired before its time)", with({{3'996'000, 4'010'000}, {7'999'000, 8'009'000}}),
       10'100'000, grid, 0, true},
      {"preempted across a due time", with({{3'500'000, 4'500'000}, {8'002'000, 8'020'000}}), 10'100'000, grid, 0, true},
      {"not paused at the second", with({{4'003'000, 4'012'000}}), 10'100'000, grid, 0, false},
      {"the host's pauses only", host, 10'100'000, grid, 0, false},
      {"a pause 60 us after the due time", with({{4'060'000, 4'070'000}, {8'002'000, 8'020'000}}), 10'100'000, grid, 0,
       false},
      {"a spin that crossed one due time", with({{4'003'000, 4'012'000}}), 6'000'000, grid, 0, false},
      {"CPU 3's skewed tick", with({{4'303'000, 4'312'000}, {8'302'000, 8'320'000}}), 10'400'000, skewed, 3, true},
      {"CPU 0's times on CPU 3", with({{4'003'000, 4'012'000}, {8'002'000, 8'020'000}}), 10'400'000, skewed, 3, false},
      {"no period", with({{4'003'000, 4'012'000}, {8'002'000, 8'020'000}}), 10'100'000, platform::TickGrid{}, 0, false},
      {"pauses that end just before the due times", with({{3'994'000, 3'998'000}, {7'994'000, 7'998'000}}), 10'100'000,
       grid, 0, true},
      {"a third due time without a pause", with({{4'003'000, 4'012'000}, {8'002'000, 8'020'000}}), 14'100'000, grid, 0,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::GapsFollowTheGrid(c.gaps, 1'000'000, c.toNs, c.grid, c.cpu), c.confirmed) << c.what;
  }
  EXPECT_EQ(skewed.PhaseNs(3, 4'400'000), 100'000);
  EXPECT_EQ(skewed.PhaseNs(3, 4'200'000), 3'900'000);
  EXPECT_EQ(grid.PhaseNs(-1, 4'200'000), -1);
}

// Another thread spinning on this thread's CPU while it sleeps: the probe sees it run there
// for most of the sleep, and running or runnable just after.
TEST(Probe, AThreadThatRanOnTheCpuDuringTheSleepIsSeen) {
  if (access(kCpuacct, R_OK) != 0) GTEST_SKIP() << kCpuacct << " is not here (no cgroup v1 cpuacct)";
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto probe = platform::CreateProbe();
  probe->Open();
  for (const platform::ProbeSource& source : probe->Sources()) {
    if (source.name == "other tasks on the CPU") {
      EXPECT_EQ(source.absentWhy, "");
    }
  }
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    sched_setaffinity(0, sizeof one, &one);
    while (!stop.load()) {
    }
  });
  platform::Sleep(20);  // the spinner is running on the CPU by now
  platform::SampleEvidence e;
  probe->Before();
  std::int64_t begin = 0, end = 0;
  platform::QueryPerformanceCounter(&begin);
  platform::Sleep(10);
  platform::QueryPerformanceCounter(&end);
  probe->After(&e, begin, end);
  stop = true;
  spinner.join();
  sched_setaffinity(0, sizeof old, &old);
  if (e.cpuAfter != e.cpuBefore) GTEST_SKIP() << "moved from CPU " << e.cpuBefore << " to " << e.cpuAfter;
  // The spinner had the CPU for the 10 ms, less what the sleep's own running took.
  EXPECT_GE(e.othersRanNs, 5'000'000);
  EXPECT_LE(e.othersRanNs, (end - begin) * 100 + 1'000'000);
  EXPECT_GE(e.othersRunnable, 1);
}

// The proc files' text as the probe reads it.
TEST(ProcText, TheCountsTheProbeTakesFromIt) {
  // Below /proc/interrupts' header, on a machine with three CPUs: the LOC row is padded
  // to the width of the widest label, and another row's label begins with LOC.
  const std::string interrupts =
      "  1:         9          0          0   IO-APIC   1-edge      i8042\n"
      "LOCX:        1          2          3   not the local timer\n"
      "  LOC:     100        200        300   Local timer interrupts\n"
      "  ERR:       0\n"
      "  MIS:       0          0          0\n";
  std::int64_t total = 0, named = 0;
  platform::SumCpuColumn(interrupts.data(), interrupts.size(), 1, 3, "LOC", &total, &named);
  EXPECT_EQ(total, 202);  // ERR has no count for every CPU
  EXPECT_EQ(named, 200);
  platform::SumCpuColumn(interrupts.data(), interrupts.size(), 2, 3, "RES", &total, &named);
  EXPECT_EQ(total, 303);
  EXPECT_EQ(named, -1);
  struct Load {
    const char* text;
    std::int64_t running;
  };
  for (const Load& c : {Load{"0.95 1.71 1.46 2/223 3401\n", 2}, Load{"0.00 0.00 0.00 1/98 7", 1},
                        Load{"0.95 1.71 1.46 x/223 3401\n", -1}, Load{"0.95 1.71\n", -1}, Load{"", -1}}) {
    EXPECT_EQ(platform::RunningInLoadavg(c.text, std::strlen(c.text)), c.running) << c.text;
  }
  struct List {
    const char* text;
    int cpus;
  };
  for (const List& c : {List{"0-14\n", 15}, List{"0,2-3", 3}, List{"0", 1}, List{"", -1}, List{"3-1", -1},
                        List{"0-3x", -1}}) {
    EXPECT_EQ(platform::CountCpuList(c.text), c.cpus) << c.text;
  }
  struct Skew {
    const char* cmdline;
    const char* possible;
    std::int64_t ns;
  };
  for (const Skew& c : {Skew{"quiet skew_tick=1 panic=1", "0-14", 133'333}, Skew{"skew_tick=1", "0-3", 500'000},
                        Skew{"quiet skew_tick=0", "0-14", 0}, Skew{"quiet noskew_tick=1", "0-14", 0},
                        Skew{"quiet", "0-14", 0}, Skew{"skew_tick=1", "", 0}}) {
    EXPECT_EQ(platform::TickSkewPerCpuNs(c.cmdline, c.possible, 4'000'000), c.ns) << c.cmdline << " / " << c.possible;
  }
}

// What of a counted run-queue wait may lie outside the sample, from the thread's switches
// and its returns to a CPU between the probe's readings.
TEST(Probe, OnlyAWaitThatBlockedOnceAndWasNeverPreemptedHasNothingOutside) {
  struct Case {
    const char* what;
    std::int64_t arrivals, voluntary, involuntary, outsideNs;
  };
  const Case cases[] = {
      {"blocked once, back once", 1, 1, 0, 0},
      {"also preempted", 2, 1, 1, 30'000},
      {"preempted, never blocked (a spin)", 1, 0, 1, 30'000},
      {"blocked twice (once outside)", 2, 2, 0, 30'000},
      {"back twice from one block (readings that disagree)", 2, 1, 0, 30'000},
      // One return counted, which may be from a block in the window around a spin; the
      // other switch fell between the readings of switches and of the wait.
      {"blocked once and preempted, back once", 1, 1, 1, 30'000},
      {"blocked twice, back once", 1, 2, 0, 30'000},
      {"a switch between the readings of switches and of the wait", 0, 1, 0, 30'000},
      {"arrivals not read", -1, 1, 0, 30'000},
      {"switches not read", 1, -1, -1, 30'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::OutsideNs(30'000, c.arrivals, c.voluntary, c.involuntary), c.outsideNs) << c.what;
  }
}

// A thread that waits on the run queue after the probe's first reading but before the
// sample begins: the wait is counted by the kernel, and the probe states a window around
// the sample at least that long, so that the split charges none of it to the sample.
TEST(Probe, ARunQueueWaitBeforeTheSampleIsBoundedByTheWindowOutsideIt) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<bool> stop{false};
  std::thread rival([&] {
    sched_setaffinity(0, sizeof one, &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  auto probe = platform::CreateProbe();
  probe->Open();
  platform::SampleEvidence e;
  std::int64_t waitedNs = 0, begin = 0, end = 0;
  // Spin on the CPU the rival spins on: the scheduler shares it, and each turn the rival
  // takes is time this thread waits runnable. Some of it must fall between the readings.
  for (int attempt = 0; attempt < 20 && waitedNs < 1'000'000; ++attempt) {
    probe->Before();
    std::int64_t from = 0, now = 0;
    platform::QueryPerformanceCounter(&from);
    do {
      platform::QueryPerformanceCounter(&now);
    } while (now - from < 300'000);  // 30 ms
    platform::QueryPerformanceCounter(&begin);
    platform::QueryPerformanceCounter(&end);
    probe->After(&e, begin, end);
    waitedNs = e.runQueueWaitNs;
  }
  stop = true;
  rival.join();
  sched_setaffinity(0, sizeof saved, &saved);
  ASSERT_GE(waitedNs, 1'000'000) << "the rival never held the CPU for a millisecond";
  EXPECT_GE(e.outsideNs, e.runQueueWaitNs);
}

// Each setting tune tries, applied and undone on a thread of its own: while it holds, the
// thread's state shows it; once undone, the state is as before, whether it took or was
// refused (as it is without the privilege it needs).
// Two pins undone in either order: the thread's affinity from before the first comes back
// with the last, and undoing one while the other holds leaves the other's CPU.
TEST(Tuning, TwoPinsAreUndoneInEitherOrderToTheAffinityBeforeThem) {
  using Cpus = std::vector<int>;
  struct Step {
    char what;  // 'a': apply, 'u': undo
    int pin, cpu;
    Cpus after;
  };
  const Cpus all{0, 1, 2, 3};
  const std::vector<std::pair<const char*, std::vector<Step>>> orders{
      {"FirstUndoneFirst", {{'a', 0, 1, {1}}, {'a', 1, 3, {3}}, {'u', 0, -1, {3}}, {'u', 1, -1, all}}},
      {"LastUndoneFirst", {{'a', 0, 1, {1}}, {'a', 1, 3, {3}}, {'u', 1, -1, {1}}, {'u', 0, -1, all}}},
      {"OneAloneAndAnUndoOfNone", {{'u', 1, -1, all}, {'a', 1, 2, {2}}, {'u', 1, -1, all}, {'u', 1, -1, all}}},
  };
  for (const auto& [name, steps] : orders) {
    SCOPED_TRACE(name);
    Cpus affinity = all;
    int sets = 0;
    platform::TPins<Cpus> pins([&](Cpus* out) { return *out = affinity, true; },
                               [&](const Cpus& in) { return ++sets, affinity = in, true; }, [](int cpu) { return Cpus{cpu}; });
    for (const Step& step : steps) {
      if (step.what == 'a') {
        EXPECT_TRUE(pins.Apply(step.pin, step.cpu));
      } else {
        pins.Undo(step.pin);
      }
      EXPECT_EQ(affinity, step.after) << step.what << step.pin;
    }
  }
  // A pin the system refuses is not applied, and its undo changes nothing.
  Cpus affinity = all;
  platform::TPins<Cpus> refusing([&](Cpus* out) { return *out = affinity, true; }, [](const Cpus&) { return false; },
                                 [](int cpu) { return Cpus{cpu}; });
  EXPECT_FALSE(refusing.Apply(0, 1));
  refusing.Undo(0);
  EXPECT_EQ(affinity, all);
}

TEST(Tuning, EverySettingIsUndoneAndShowsWhileItHolds) {
  std::thread([] {
    std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
    const std::vector<platform::TuningSetting> settings = tuning->Settings();
    ASSERT_GE(settings.size(), 6u);
    const struct {
      const char* name;
      std::string shows;  // in the state while applied
    } expected[] = {{"slack-1ns", " slack 1 "}, {"nice-20", " nice -20 "}, {"fifo-50", "policy 1 priority 50 "},
                    {"dma-latency-0", "PM QoS CPU latency 0 us, held by pid " + std::to_string(getpid()) + " "},
                    {"pin-cpu", ""}};
    // The thread's state, then the system's. It starts from a nice value and a slack of its
    // own, which each undo must give back as they were, not as the defaults.
    auto state = [] { return platform::TuningStateText() + " | " + platform::SystemTuningStateText(); };
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5), 0);
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 123'456, 0, 0, 0), 0);
    ASSERT_NE(state().find(" nice 5 slack 123456 "), std::string::npos) << state();
    for (const auto& e : expected) {
      const std::string before = state();
      const std::string refused = tuning->Apply(e.name);
      const std::string during = state();
      if (refused.empty()) {
        EXPECT_NE(during.find(e.shows), std::string::npos) << e.name << ": " << during;
        if (std::string(e.name) == "pin-cpu") {
          // One CPU left in the affinity: "affinity N | ...".
          const std::size_t from = during.find(" affinity ") + 10, to = during.find(" | ");
          EXPECT_EQ(during.substr(from, to - from).find(' '), std::string::npos) << during;
        }
      } else {
        EXPECT_EQ(during, before) << e.name << " was refused (" << refused << ") but changed the state";
        EXPECT_NE(refused.find(": "), std::string::npos) << refused;  // the call and the system's word
      }
      tuning->Undo(e.name);
      EXPECT_EQ(state(), before) << e.name;
    }
    EXPECT_EQ(tuning->Apply("no-such-setting"), "not a setting of this system");
  }).join();
}

// The process's threads at SCHED_IDLE (policy 5, /proc/self/task/N/stat's 41st field), each
// with the CPUs it may run on.
std::vector<std::string> IdleThreadsAffinity() {
  std::vector<std::string> found;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // After the name: field 3 is f[0], so the policy, field 41, is f[38].
    if (f.size() > 38 && f[38] == "5") {
      cpu_set_t set;
      CPU_ZERO(&set);
      std::string cpus;
      if (sched_getaffinity(std::atoi(entry->d_name), sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (CPU_ISSET(cpu, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
        }
      }
      found.push_back(cpus);
    }
  }
  closedir(tasks);
  return found;
}

// The busy neighbour: while it holds, one thread of the process spins at SCHED_IDLE, kept
// on the CPU the calling thread was on; undone, it is gone, and the caller's own state is
// as it was throughout.
TEST(Tuning, ABusyNeighbourSpinsAtIdlePriorityOnTheThreadsCpuUntilUndone) {
  std::thread([] {
    std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
    // Kept on one CPU, so that the neighbour's CPU is known.
    const int cpu = platform::AllowedCpus().back();
    ASSERT_EQ(platform::PinCurrentThread(cpu), "");
    const std::string before = platform::TuningStateText();
    EXPECT_TRUE(IdleThreadsAffinity().empty());
    ASSERT_EQ(tuning->Apply("busy-neighbour"), "");
    EXPECT_EQ(IdleThreadsAffinity(), (std::vector<std::string>{std::to_string(cpu)}));
    EXPECT_EQ(platform::TuningStateText(), before);
    tuning->Undo("busy-neighbour");
    EXPECT_TRUE(IdleThreadsAffinity().empty());
    EXPECT_EQ(platform::TuningStateText(), before);
  }).join();
}

// Once told where, the pin goes to that CPU and its advice names it; undone, the thread may
// run where it could before.
TEST(Tuning, APinToTheQuietestCpuPinsThereAndSaysSo) {
  const std::vector<int> allowed = platform::AllowedCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const int cpu = allowed[1];
  std::thread([&] {
    // The thread runs on another CPU than the one it is told to pin to.
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(allowed[0], &first);
    ASSERT_EQ(sched_setaffinity(0, sizeof first, &first), 0);
    std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
    ASSERT_TRUE(tuning->PinTo(cpu));
    const std::vector<platform::TuningSetting> settings = tuning->Settings();
    const auto pin = std::find_if(settings.begin(), settings.end(), [](const auto& s) { return s.name == "pin-cpu"; });
    ASSERT_NE(pin, settings.end());
    const std::string n = std::to_string(cpu);
    EXPECT_EQ(pin->what, "pinned to CPU " + n);
    EXPECT_EQ(pin->permanent, "sched_setaffinity on the thread; taskset -c " + n + "; systemd CPUAffinity=" + n);
    cpu_set_t before, during, after;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    ASSERT_EQ(tuning->Apply("pin-cpu"), "");
    ASSERT_EQ(sched_getaffinity(0, sizeof during, &during), 0);
    EXPECT_EQ(CPU_COUNT(&during), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &during));
    tuning->Undo("pin-cpu");
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
  }).join();
}

}  // namespace
