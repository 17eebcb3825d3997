// The sleep sampling run: for every requested sleep of 0 to 69 ms, the real time the
// thread stayed asleep, timed with the performance counter on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/probe.h"

struct TSleepSample {
  std::int64_t BeginCount;  // counter reading just before the sleep call
  std::int64_t EndCount;    // counter reading just after the sleep call returns
  std::int64_t DurCount;    // EndCount - BeginCount, in counter ticks
  std::int32_t SleepMs;     // the requested sleep, equal to the sample's index
  float ActualMs;           // the measured duration in milliseconds
};

inline constexpr int SampleCount = 70;

// Written only by the worker of the run in progress; read once TestRunning is false.
extern TSleepSample Samples[SampleCount];

// The worker's CPU time during each sample's wait, in nanoseconds, for a run given a wait
// method; -1 for a run without one. Written and read as Samples is.
extern std::int64_t SampleCpuNs[SampleCount];

// What the probe saw around each sample, for a run given a probe; for a run without one,
// every field absent. Written and read as Samples is.
extern platform::SampleEvidence SampleProbe[SampleCount];

// True from the start of a run until its worker's last write (a release store).
extern std::atomic<bool> TestRunning;

// The index of the sample being taken; SampleCount once a run has ended.
extern std::atomic<std::int32_t> LoopIndex;

// The first system call that failed during the last run ("clock_gettime: Invalid
// argument"), which makes its table no measurement; "" if none did. Written by the worker
// before it clears TestRunning and read as Samples is.
extern std::string RunFailure;

// A run whose system calls failed: what() is RunFailure.
class RunFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The timer device's capabilities; zero until QueryTimerCaps has filled them.
extern platform::TIMECAPS TimeCaps;

// Fills TimeCaps, once, before any run starts.
void QueryTimerCaps();

// QueryTimerCaps unless TimeCaps is filled already: for readers that may come first.
void EnsureTimerCaps();

// What a starter does just before it creates a worker: sets TestRunning and puts the
// progress back to 0, so that no poll shows the previous run's index.
void BeginSleepTest();

// Starts a run and waits for it on the calling thread: sets TestRunning, starts a
// TSleepTest, calls poll with LoopIndex every 50 ms while the run measures, and returns
// once an acquire load has seen the flag clear, so that Samples holds the whole run.
// If no worker can be created, TestRunning is cleared and the std::system_error that
// names the failed call is passed on; a run during which a system call failed ends in a
// RunFailedError. With a method, each sample waits with it instead of
// Sleep, and its CPU time is kept in SampleCpuNs; the method must outlive the run. With a
// probe, the worker opens it and reads it around each sample into SampleProbe; it too must
// outlive the run.
void RunSleepTestToEnd(bool HiRes, const std::function<void(std::int32_t loopIndex)>& poll = {},
                       platform::TWaitMethod* method = nullptr, platform::TProbe* probe = nullptr);

// One run on a thread of its own; the object frees itself when the run is over.
class TSleepTest final : public platform::TThread {
 public:
  // Starts a run at once, in high-resolution mode if HiRes; the caller may drop the
  // result. The caller sets TestRunning first. Without a method, a sample is a Sleep;
  // without a probe, nothing but the two counter readings surrounds it.
  static TSleepTest* Create(bool HiRes, platform::TWaitMethod* method = nullptr, platform::TProbe* probe = nullptr);

 protected:
  void Execute() override;

 private:
  TSleepTest(bool HiRes, platform::TWaitMethod* method, platform::TProbe* probe)
      : FHiRes(HiRes), FMethod(method), FProbe(probe) {}
  void SampleWithMethod();
  void SampleWithProbe();

  bool FHiRes;
  platform::TWaitMethod* FMethod;
  platform::TProbe* FProbe;
};
