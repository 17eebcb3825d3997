// A recording stand-in for the platform layer, linked in place of the real backend:
// it logs every call a run makes, in order, and answers counter reads from a script.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/probe.h"

namespace fake {

struct Call {
  std::string what;     // e.g. "Sleep(3)", "QueryPerformanceCounter", "BodyReturned"
  bool testRunning;     // TestRunning as the call saw it
  std::int32_t loopIndex;
};

struct Script {
  Script() = default;
  Script(std::function<std::int64_t(int n)> readings, std::int64_t ticksPerSecond)
      : counter(std::move(readings)), frequency(ticksPerSecond) {}

  // The reading returned by the n-th counter read of the process since Reset.
  std::function<std::int64_t(int n)> counter = [](int n) { return std::int64_t{1000} * n; };
  // Where set, it answers instead of counter: with the call recorded before this read
  // (such as "WaitNs:sleep(1000000, 5)") and the settings applied now.
  std::function<std::int64_t(int n, const std::string& before, const std::vector<std::string>& applied)> counterAfter;
  std::int64_t frequency = 10'000'000;
  // Where set, a thread kept on a CPU (PinCurrentThread) reads a clock of its own instead:
  // each read moves it on one tick, and the first read after a wait (SleepNs, a method's
  // WaitNs) by the wait and this many ns more, the lateness of that CPU.
  std::function<std::int64_t(int cpu)> pinnedLateNs;
  // The n-th read of the thread's CPU clock since Reset, in ns.
  std::function<std::int64_t(int n)> cpu = [](int n) { return std::int64_t{1000} * n; };
  std::string cpuSource;  // how the CPU time is counted, as the system would say it
  // Where set, what CurrentCpu answers on its n-th read on a thread kept on pinned (-1: on
  // none); otherwise the CPU it was kept on.
  std::function<int(int pinned, int n)> currentCpu;
  // Non-zero: starting a thread fails with this errno, as pthread_create does.
  int threadStartError = 0;
  // Called on a new thread before its body, e.g. to hold the body back.
  std::function<void()> beforeBody;
  // Start returns only once the body has ended: a worker that finishes before its starter
  // looks at it again.
  bool bodyEndsBeforeStartReturns = false;
  // A call (as recorded, e.g. "Sleep(12)") that fails: the platform notes the failure of
  // the system call named by failAs, for "Invalid argument", as a real backend would.
  std::string failCall;
  std::string failAs = "clock_nanosleep";
  // What LastGrantedEnvironment answers.
  platform::GrantedEnvironment granted;
  // What CreateProbe's probe finds around the n-th sample it reads (0-based, per probe),
  // and the sources it names.
  std::function<platform::SampleEvidence(int n)> probe = [](int) { return platform::SampleEvidence{}; };
  std::vector<platform::ProbeSource> probeSources;
  // The n-th answer of SystemTuningStateText since Reset (0: before a tune, 1: after).
  std::function<std::string(int n)> systemState;
  // Settings whose Apply the system refuses, as without the privilege they need.
  std::vector<std::string> refusedSettings;
  // Refuses a setting given what is applied already (a setting the system takes alone but
  // not beside another); none if empty.
  std::function<bool(const std::string& name, const std::vector<std::string>& applied)> refusedBeside;
};

void Reset(Script script = {});
std::vector<Call> Calls();
std::vector<std::string> CallNames();
// The latest call recorded ("" if none), and the settings applied now, in order.
std::string LastCallName();
std::vector<std::string> Applied();
// Waits until every thread started since Reset has returned from its body.
void WaitForThreads();

}  // namespace fake
