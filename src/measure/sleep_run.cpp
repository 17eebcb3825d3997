#include "measure/sleep_run.h"

#include "platform/failure.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

TSleepSample Samples[SampleCount];
std::int64_t SampleCpuNs[SampleCount];
platform::SampleEvidence SampleProbe[SampleCount];
std::atomic<bool> TestRunning{false};
std::atomic<std::int32_t> LoopIndex{0};
platform::TIMECAPS TimeCaps;
std::string RunFailure;

void QueryTimerCaps() { platform::timeGetDevCaps(&TimeCaps, sizeof(TimeCaps)); }

void EnsureTimerCaps() {
  if (TimeCaps.wPeriodMin == 0 && TimeCaps.wPeriodMax == 0) QueryTimerCaps();
}

TSleepTest* TSleepTest::Create(bool HiRes, platform::TWaitMethod* method, platform::TProbe* probe) {
  auto* test = new TSleepTest(HiRes, method, probe);
  try {
    test->Start();
  } catch (...) {
    delete test;
    throw;
  }
  return test;
}

void BeginSleepTest() {
  TestRunning.store(true, std::memory_order_relaxed);
  // The worker resets it too, but a poll may come before the worker has begun.
  LoopIndex.store(0, std::memory_order_relaxed);
}

void RunSleepTestToEnd(bool HiRes, const std::function<void(std::int32_t loopIndex)>& poll,
                       platform::TWaitMethod* method, platform::TProbe* probe) {
  BeginSleepTest();
  try {
    TSleepTest::Create(HiRes, method, probe);
  } catch (...) {
    // No worker will clear it: the run never began.
    TestRunning.store(false, std::memory_order_relaxed);
    throw;
  }
  while (TestRunning.load(std::memory_order_acquire)) {
    if (poll) poll(LoopIndex.load(std::memory_order_relaxed));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!RunFailure.empty()) throw RunFailedError(RunFailure);
}

void TSleepTest::SampleWithMethod() {
  // The CPU clock is read outside the two counter readings, so that the measured time
  // holds nothing but the wait; a thread's CPU clock costs a system call.
  LoopIndex.store(0, std::memory_order_relaxed);
  while (LoopIndex.load(std::memory_order_relaxed) < SampleCount) {
    const std::int32_t i = LoopIndex.load(std::memory_order_relaxed);
    const std::int64_t cpuBefore = platform::ThreadCpuTimeNs();
    platform::QueryPerformanceCounter(&Samples[i].BeginCount);
    FMethod->Wait(static_cast<std::uint32_t>(i), Samples[i].BeginCount);
    platform::QueryPerformanceCounter(&Samples[i].EndCount);
    const std::int64_t cpuAfter = platform::ThreadCpuTimeNs();
    SampleCpuNs[i] = cpuBefore < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpuBefore;
    LoopIndex.fetch_add(1, std::memory_order_relaxed);
  }
}

void TSleepTest::SampleWithProbe() {
  // The probe is read outside the CPU clock's readings, which are outside the counter's:
  // neither adds to the measured time, and the probe's cost stays out of the CPU time.
  LoopIndex.store(0, std::memory_order_relaxed);
  while (LoopIndex.load(std::memory_order_relaxed) < SampleCount) {
    const std::int32_t i = LoopIndex.load(std::memory_order_relaxed);
    FProbe->Before();
    const std::int64_t cpuBefore = FMethod != nullptr ? platform::ThreadCpuTimeNs() : -1;
    platform::QueryPerformanceCounter(&Samples[i].BeginCount);
    if (FMethod != nullptr) {
      FMethod->Wait(static_cast<std::uint32_t>(i), Samples[i].BeginCount);
    } else {
      platform::Sleep(static_cast<std::uint32_t>(i));
    }
    platform::QueryPerformanceCounter(&Samples[i].EndCount);
    const std::int64_t cpuAfter = FMethod != nullptr ? platform::ThreadCpuTimeNs() : -1;
    FProbe->After(&SampleProbe[i], Samples[i].BeginCount, Samples[i].EndCount);
    SampleCpuNs[i] = cpuBefore < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpuBefore;
    LoopIndex.fetch_add(1, std::memory_order_relaxed);
  }
}

void TSleepTest::Execute() {
  FreeOnTerminate = true;
  platform::TakeFailure();  // what failed on this thread before is not this run's
  SetPriority(platform::THREAD_PRIORITY_TIME_CRITICAL);
  if (FHiRes) platform::timeBeginPeriod(TimeCaps.wPeriodMin);

  std::fill(std::begin(SampleProbe), std::end(SampleProbe), platform::SampleEvidence{});
  // Opened here: what it reads belongs to this thread. Before the warm-up sleep, so that
  // its first reads are not in the first sample.
  if (FProbe != nullptr) FProbe->Open();

  platform::Sleep(1);

  // Nothing but the two readings and the sleep between them; LoopIndex is read afresh
  // at each use so that the window sees it advance (relaxed: a stale value is fine).
  if (FProbe != nullptr) {
    SampleWithProbe();
  } else if (FMethod != nullptr) {
    SampleWithMethod();
  } else {
    LoopIndex.store(0, std::memory_order_relaxed);
    while (LoopIndex.load(std::memory_order_relaxed) < SampleCount) {
      platform::QueryPerformanceCounter(&Samples[LoopIndex.load(std::memory_order_relaxed)].BeginCount);
      platform::Sleep(static_cast<std::uint32_t>(LoopIndex.load(std::memory_order_relaxed)));
      platform::QueryPerformanceCounter(&Samples[LoopIndex.load(std::memory_order_relaxed)].EndCount);
      LoopIndex.fetch_add(1, std::memory_order_relaxed);
    }
    std::fill(std::begin(SampleCpuNs), std::end(SampleCpuNs), -1);
  }

  std::int64_t freq = 0;
  platform::QueryPerformanceFrequency(&freq);
  // Checked once, after the pass, so that nothing but the readings and the wait is in it.
  RunFailure = platform::TakeFailure();

  for (int i = 0; i < SampleCount; ++i) {
    TSleepSample& s = Samples[i];
    // Wrapping subtraction: a counter that jumped cannot cause undefined behaviour.
    s.DurCount = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.EndCount) -
                                           static_cast<std::uint64_t>(s.BeginCount));
    s.SleepMs = i;
    // The float step, stored and read back as a float: 32-bit x86 would otherwise carry
    // the x87 register's 64 bits into the next step, and the step would lose nothing.
    volatile float single = static_cast<float>(s.DurCount);
    // Without a counter frequency there is no time to report: not a number.
    s.ActualMs = freq > 0 ? static_cast<float>((1000.0L * single) / static_cast<long double>(freq))
                          : std::numeric_limits<float>::quiet_NaN();
  }

  if (FHiRes) platform::timeEndPeriod(TimeCaps.wPeriodMin);

  // The release that hands the finished table to whoever reads the flag with acquire.
  TestRunning.store(false, std::memory_order_release);
}
