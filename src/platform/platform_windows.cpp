// Windows backend: the kernel's sleep, performance-counter and thread services and the
// multimedia timer service, called as they are. What the system granted is read back:
// the thread's priority, the process's priority class and the timer resolution.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/float_precision.h"
#include "platform/power_throttling_windows.h"
#include "platform/timer_resolution_windows.h"
#include "platform/windows_version.h"

#include <windows.h>
#include <intrin.h>
#include <mmsystem.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

std::mutex gGrantedMutex;
GrantedEnvironment gGranted;

// Windows 10 2004 (build 19041) made a timer period request per process.
bool TimerPeriodIsPerProcess() {
  static const bool perProcess = [] {
    const OSVERSIONINFOW info = RealWindowsVersion();
    return info.dwMajorVersion > 10 || (info.dwMajorVersion == 10 && info.dwBuildNumber >= 19041);
  }();
  return perProcess;
}


}  // namespace

void Sleep(std::uint32_t ms) { ::Sleep(ms); }

void SleepNs(std::int64_t ns) {
  if (ns <= 0) {
    ::Sleep(0);
    return;
  }
  // One timer per thread, kept: a wait of its own, relative, in units of 100 ns.
  thread_local HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  if (timer == nullptr) {
    NoteFailure("CreateWaitableTimer", "error " + std::to_string(GetLastError()));
    return;
  }
  LARGE_INTEGER due;
  due.QuadPart = -((ns + 99) / 100);
  if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    NoteFailure("SetWaitableTimer", "error " + std::to_string(GetLastError()));
    return;
  }
  if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
    NoteFailure("WaitForSingleObject", "error " + std::to_string(GetLastError()));
  }
}

bool QueryPerformanceCounter(std::int64_t* count) {
  LARGE_INTEGER value;
  const bool ok = ::QueryPerformanceCounter(&value) != 0;
  if (!ok) NoteFailure("QueryPerformanceCounter", "error " + std::to_string(GetLastError()));
  *count = ok ? value.QuadPart : 0;
  return ok;
}

bool QueryPerformanceFrequency(std::int64_t* frequency) {
  LARGE_INTEGER value;
  const bool ok = ::QueryPerformanceFrequency(&value) != 0 && value.QuadPart > 0;
  if (!ok) NoteFailure("QueryPerformanceFrequency", "no high-resolution counter");
  *frequency = ok ? value.QuadPart : 0;
  return ok;
}

std::uint32_t timeGetDevCaps(TIMECAPS* caps, std::uint32_t size) {
  if (caps == nullptr || size != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  ::TIMECAPS native{};
  const MMRESULT rc = ::timeGetDevCaps(&native, sizeof native);
  if (rc != TIMERR_NOERROR) return rc;
  caps->wPeriodMin = native.wPeriodMin;
  caps->wPeriodMax = native.wPeriodMax;
  return TIMERR_NOERROR;
}

std::atomic<int> gHeldPeriodRequests{0};

void CountTimerPeriodRequest(int delta) { gHeldPeriodRequests.fetch_add(delta); }

std::uint32_t PeriodInForce() {
  return PeriodInForce(TimerPeriodIsPerProcess(), gHeldPeriodRequests.load(), ReadTimerResolution());
}

std::uint32_t timeBeginPeriod(std::uint32_t period) {
  const TimerResolution before = ReadTimerResolution();
  const MMRESULT rc = ::timeBeginPeriod(period);
  if (rc == TIMERR_NOERROR) CountTimerPeriodRequest(+1);
  std::lock_guard lock(gGrantedMutex);
  gGranted.periodRequested = true;
  gGranted.periodGranted = rc == TIMERR_NOERROR;
  ++gGranted.periodRequests;
  gGranted.resolutionBefore = before;
  // Read while the request is held, at its release: just after the request, the timer
  // may not have switched yet.
  gGranted.resolutionHeld = TimerResolution{};
  return rc;
}

std::uint32_t timeEndPeriod(std::uint32_t period) {
  const TimerResolution held = ReadTimerResolution();
  const MMRESULT rc = ::timeEndPeriod(period);
  if (rc == TIMERR_NOERROR) {
    CountTimerPeriodRequest(-1);
    std::lock_guard lock(gGrantedMutex);
    ++gGranted.periodReleases;
    gGranted.resolutionHeld = held;
  }
  return rc;
}

GrantedEnvironment LastGrantedEnvironment() {
  std::lock_guard lock(gGrantedMutex);
  return gGranted;
}

PowerThrottlingCalls SystemPowerThrottlingCalls() {
  PowerThrottlingCalls calls;
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return calls;
  calls.set = reinterpret_cast<ProcessInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetProcessInformation")));
  calls.get = reinterpret_cast<ProcessInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcessInformation")));
  return calls;
}

bool ReadPowerThrottling(const PowerThrottlingCalls& calls, PROCESS_POWER_THROTTLING_STATE* state) {
  if (calls.get == nullptr) return false;
  *state = PROCESS_POWER_THROTTLING_STATE{};
  state->Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  return calls.get(GetCurrentProcess(), ProcessPowerThrottling, state, sizeof *state) != 0;
}

bool WritePowerThrottling(const PowerThrottlingCalls& calls, const PROCESS_POWER_THROTTLING_STATE& state) {
  if (calls.set == nullptr) return false;
  PROCESS_POWER_THROTTLING_STATE copy = state;
  copy.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  return calls.set(GetCurrentProcess(), ProcessPowerThrottling, &copy, sizeof copy) != 0;
}

PowerThrottlingResult ControlPowerThrottling(bool control, const PowerThrottlingCalls& calls) {
  PowerThrottlingResult result;
  if (calls.set == nullptr) {
    result.available = false;
    return result;
  }
  constexpr ULONG kSpeed = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  constexpr ULONG kTimer = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.ControlMask = control ? kSpeed | kTimer : 0;
  state.StateMask = 0;  // controlled bits off: full speed, requests hold
  bool ok = WritePowerThrottling(calls, state);
  if (!ok) {
    result.error = GetLastError();  // the pair's refusal, before another call sets another
    if (!control) return result;
    state.ControlMask = kSpeed;
    ok = WritePowerThrottling(calls, state);
    if (!ok) return result;
  }
  PROCESS_POWER_THROTTLING_STATE back{};
  if (!ReadPowerThrottling(calls, &back)) back = state;  // what the call took, as far as anyone can tell
  auto held = [&](ULONG bit) { return control ? (back.ControlMask & bit) != 0 && (back.StateMask & bit) == 0
                                              : (back.ControlMask & bit) == 0; };
  result.executionSpeed = held(kSpeed);
  result.timerResolution = held(kTimer);
  return result;
}

PowerThrottlingResult ControlPowerThrottling(bool control) {
  return ControlPowerThrottling(control, SystemPowerThrottlingCalls());
}

std::string PowerThrottlingStateText(const PowerThrottlingCalls& calls) {
  PROCESS_POWER_THROTTLING_STATE state{};
  if (!ReadPowerThrottling(calls, &state)) return "power throttling unknown";
  return "power throttling control " + std::to_string(state.ControlMask) + " state " + std::to_string(state.StateMask);
}

// Windows has no lock for a process's whole memory: VirtualLock locks given pages within a
// working set that the process would have to size itself.
std::string LockMemory() { return "Windows has no mlockall; the working set is left to the system"; }
void UnlockMemory() {}

std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return cpus;
  // The process's own group: at most as many CPUs as a mask has bits.
  for (int cpu = 0; cpu < static_cast<int>(8 * sizeof process); ++cpu) {
    if ((process >> cpu) & 1) cpus.push_back(cpu);
  }
  return cpus;
}

int CurrentCpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

std::string PinCurrentThread(int cpu) {
  if (cpu < 0 || cpu >= static_cast<int>(8 * sizeof(DWORD_PTR))) return "SetThreadAffinityMask: error 87";
  if (SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(1) << cpu) == 0) {
    return "SetThreadAffinityMask: error " + std::to_string(GetLastError());
  }
  return "";
}

bool KeepTimerRequestsWhenHidden() {
  // Windows 11 may ignore the timer-resolution request of a process whose windows are
  // hidden or minimized, and a hidden or minimised window's process may be moved to
  // efficiency cores and lower clocks (Windows 10 1709 on), which would inflate what it
  // measures: both are opted out of.
  return ControlPowerThrottling(true).Whole();
}

struct TThread::Native {
  // The thread function, in the system's calling convention (stdcall on 32-bit Windows).
  static DWORD WINAPI Start(LPVOID object) {
    RunBody(static_cast<TThread*>(object));
    return 0;
  }

  HANDLE handle = nullptr;
  bool deletingItself = false;  // written and read only by the object's own thread
};

TThread::TThread() : native_(new Native) {}

TThread::~TThread() {
  // Last resort only: by now the derived part is gone, so the owner waits first.
  WaitFor();
  if (native_->handle != nullptr) CloseHandle(native_->handle);
  delete native_;
}

void TThread::WaitFor() {
  if (native_->handle == nullptr || native_->deletingItself) return;
  WaitForSingleObject(native_->handle, INFINITE);
}

void TThread::Start() {
  // Created suspended so that the handle is stored before the body can use it.
  HANDLE handle = CreateThread(nullptr, 0, &Native::Start, this, CREATE_SUSPENDED, nullptr);
  if (handle == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
  }
  native_->handle = handle;
  ResumeThread(handle);
}

void TThread::RunBody(TThread* self) {
  UseFullLongDoublePrecision();
  self->Execute();
  if (self->FreeOnTerminate) {
    self->native_->deletingItself = true;
    delete self;
  }
}

void TThread::SetPriority(int level) {
  const bool set = SetThreadPriority(native_->handle, level) != 0;
  const int readBack = GetThreadPriority(native_->handle);
  const DWORD priorityClass = GetPriorityClass(GetCurrentProcess());
  std::lock_guard lock(gGrantedMutex);
  gGranted = GrantedEnvironment{};
  gGranted.requestedPriority = level;
  gGranted.threadPriority = readBack == THREAD_PRIORITY_ERROR_RETURN ? kUnknownPriority : readBack;
  gGranted.priorityGranted = set && readBack == level;
  gGranted.priorityClass = priorityClass;
  gGranted.resolutionBefore = ReadTimerResolution();
  gGranted.timerPeriodPerProcess = TimerPeriodIsPerProcess();
}

namespace {

// The rate at which a thread's cycle count (QueryThreadCycleTime) advances, in cycles a
// nanosecond; 0 where the count cannot be read. Windows counts a thread's cycles with the
// processor's time-stamp counter, read as the thread is switched in and out, so the rate
// is the time-stamp counter's: measured once, against the performance counter, across a
// 10 ms sleep (the two counters read back to back at each end, a few hundred ns apart:
// an error below 1e-4 of any figure). The sleep costs no CPU time and comes before any
// reading is used.
// Whether the processor's time-stamp counter runs at one rate in every power state and
// on every core (CPUID leaf 0x80000007, EDX bit 8): only then do a thread's cycles
// measure its time, as Microsoft's documentation warns they otherwise do not.
bool InvariantTsc() {
  static const bool invariant = [] {
    int info[4] = {};
    __cpuid(info, static_cast<int>(0x80000000u));
    if (static_cast<unsigned>(info[0]) < 0x80000007u) return false;
    __cpuid(info, static_cast<int>(0x80000007u));
    return (static_cast<unsigned>(info[3]) & (1u << 8)) != 0;
  }();
  return invariant;
}

double CyclesPerNs() {
  static const double rate = [] {
    if (!InvariantTsc()) return 0.0;
    ULONG64 cycles = 0;
    if (!QueryThreadCycleTime(GetCurrentThread(), &cycles)) return 0.0;
    LARGE_INTEGER frequency, before, after;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0.0;
    const unsigned long long tscBefore = __rdtsc();
    QueryPerformanceCounter(&before);
    ::Sleep(10);
    const unsigned long long tscAfter = __rdtsc();
    QueryPerformanceCounter(&after);
    const double ns = static_cast<double>(after.QuadPart - before.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
    return ns > 0 && tscAfter > tscBefore ? static_cast<double>(tscAfter - tscBefore) / ns : 0.0;
  }();
  return rate;
}

}  // namespace

// From the thread's cycle count where the system keeps one: GetThreadTimes adds a whole
// clock tick (15.6 ms by default) to whichever thread is running when the tick comes, so
// a spin that starts after a tick and ends before the next is charged nothing.
std::int64_t ThreadCpuTimeNs() {
  ULONG64 cycles = 0;
  if (const double rate = CyclesPerNs(); rate > 0 && QueryThreadCycleTime(GetCurrentThread(), &cycles)) {
    return static_cast<std::int64_t>(static_cast<double>(cycles) / rate);
  }
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  auto ns = [](const FILETIME& t) {
    return ((static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
  };
  return ns(kernel) + ns(user);
}

std::string ThreadCpuTimeSource() {
  if (CyclesPerNs() > 0) return "from the thread's cycle count, at the invariant time-stamp counter's rate";
  return std::string("from GetThreadTimes, which charges whole clock ticks: a short spin may not show") +
         (InvariantTsc() ? "" : " (the time-stamp counter is not invariant here, so cycles are no measure of time)");
}

}  // namespace platform
