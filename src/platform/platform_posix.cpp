// POSIX backend: CLOCK_MONOTONIC, clock_nanosleep, per-thread nice values and the
// per-thread timer slack stand in for the first platform's timer services.
#include "platform/platform.h"

#include "platform/failure.h"
#include "platform/stop_signals_posix.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;  // ticks of 100 ns
constexpr std::int64_t kNanosPerTick = 1'000'000'000 / kTicksPerSecond;

// Linux timers are not tick based; the record's unit is the millisecond.
constexpr TIMECAPS kCaps{1, 1'000'000};

// The finest slack the kernel offers; 0 would mean "back to the default".
constexpr unsigned long kFinestSlackNs = 1;

struct PeriodRequest {
  std::uint32_t period;
  long previousSlackNs;
};
// The timer slack is a per-thread setting, so the requests are too.
thread_local std::vector<PeriodRequest> tPeriodRequests;

std::mutex gGrantedMutex;
GrantedEnvironment gGranted;

int NiceForLevel(int level) {
  if (level >= THREAD_PRIORITY_TIME_CRITICAL) return -20;
  if (level <= THREAD_PRIORITY_IDLE) return 19;
  switch (level) {
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    default: return 10;  // the levels below normal
  }
}

void RecordSlack(GrantedEnvironment& env) {
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  env.timerSlackNs = slack < 0 ? -1 : slack;
}

}  // namespace

void Sleep(std::uint32_t ms) {
  if (ms == 0) {
    if (sched_yield() != 0) NoteFailure("sched_yield", errno);
    return;
  }
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  // A relative sleep resumed with what is left, so a signal cannot shorten a sample.
  int rc = 0;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining)) == EINTR) {
  }
  if (rc != 0) NoteFailure("clock_nanosleep", rc);  // it returns the error, not errno
}

void SleepNs(std::int64_t ns) {
  if (ns <= 0) {
    if (sched_yield() != 0) NoteFailure("sched_yield", errno);
    return;
  }
  timespec remaining{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  int rc = 0;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining)) == EINTR) {
  }
  if (rc != 0) NoteFailure("clock_nanosleep", rc);
}

bool QueryPerformanceCounter(std::int64_t* count) {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    NoteFailure("clock_gettime", errno);
    *count = 0;
    return false;
  }
  *count = static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / kNanosPerTick;
  return true;
}

bool QueryPerformanceFrequency(std::int64_t* frequency) {
  *frequency = kTicksPerSecond;
  return true;
}

std::uint32_t timeGetDevCaps(TIMECAPS* caps, std::uint32_t size) {
  if (caps == nullptr || size != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  *caps = kCaps;
  return TIMERR_NOERROR;
}

std::uint32_t timeBeginPeriod(std::uint32_t period) {
  if (period < kCaps.wPeriodMin || period > kCaps.wPeriodMax) return TIMERR_NOCANDO;
  const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool granted = previous >= 0 && prctl(PR_SET_TIMERSLACK, kFinestSlackNs, 0, 0, 0) == 0;
  {
    std::lock_guard lock(gGrantedMutex);
    gGranted.periodRequested = true;
    gGranted.periodGranted = granted;
    ++gGranted.periodRequests;
    RecordSlack(gGranted);
  }
  if (!granted) return TIMERR_NOCANDO;
  tPeriodRequests.push_back({period, previous});
  return TIMERR_NOERROR;
}

std::uint32_t timeEndPeriod(std::uint32_t period) {
  for (auto it = tPeriodRequests.rbegin(); it != tPeriodRequests.rend(); ++it) {
    if (it->period != period) continue;
    // The kernel reads a slack of 0 as "the default"; the kept value is never 0.
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(it->previousSlackNs), 0, 0, 0);
    tPeriodRequests.erase(std::next(it).base());
    std::lock_guard lock(gGrantedMutex);
    ++gGranted.periodReleases;
    return TIMERR_NOERROR;
  }
  return TIMERR_NOCANDO;
}

GrantedEnvironment LastGrantedEnvironment() {
  std::lock_guard lock(gGrantedMutex);
  return gGranted;
}

// Linux applies a thread's timer slack whether or not the process shows a window.
bool KeepTimerRequestsWhenHidden() { return false; }

std::string LockMemory() {
  // What is mapped now, each page locked as it is first touched and kept in RAM from then
  // on: what the loop uses is touched in its first turns, and nothing is brought in that it
  // never uses (a thread's whole stack, or a sanitizer's reserved terabytes). Kernels before
  // 4.4 know no MCL_ONFAULT, and lock it all at once instead. Not MCL_FUTURE: under a
  // memory-lock limit every later mapping (a thread's stack, a large allocation) would then
  // fail once the limit is reached; the caller locks once the measuring thread is running.
  int locked = mlockall(MCL_CURRENT | MCL_ONFAULT);
  if (locked != 0 && errno == EINVAL) locked = mlockall(MCL_CURRENT);
  if (locked == 0) return "";
  const int error = errno;
  std::string why = std::string("mlockall: ") + std::strerror(error);
  rlimit limit{};
  if ((error == ENOMEM || error == EPERM) && getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
    why += limit.rlim_cur == RLIM_INFINITY
               ? " (RLIMIT_MEMLOCK unlimited)"
               : " (RLIMIT_MEMLOCK " + std::to_string(limit.rlim_cur / 1024) + " KiB; CAP_IPC_LOCK lifts it)";
  }
  return why;
}

void UnlockMemory() { munlockall(); }

std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string PinCurrentThread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return "sched_setaffinity: " + std::string(std::strerror(EINVAL));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return "sched_setaffinity: " + std::string(std::strerror(errno));
  return "";
}

int CurrentCpu() { return sched_getcpu(); }

struct TThread::Native {
  pthread_t handle{};
  bool started = false;
  bool deletingItself = false;  // written and read only by the object's own thread
  pid_t tid = 0;                // written and read only by the object's own thread
};

TThread::TThread() : native_(new Native) {}

TThread::~TThread() {
  // Last resort only: by now the derived part is gone, so the owner waits first.
  WaitFor();
  delete native_;
}

void TThread::WaitFor() {
  if (!native_->started || native_->deletingItself) return;
  pthread_join(native_->handle, nullptr);
  native_->started = false;
}

void TThread::Start() {
  auto trampoline = [](void* arg) -> void* {
    RunBody(static_cast<TThread*>(arg));
    return nullptr;
  };
  // Set before the thread exists: its body may delete the object and read the flag.
  native_->started = true;
  // The thread takes none of the signals that end a program or stop a watch: another of
  // the process's threads takes them, so none interrupts a sample (whose sleep, resumed,
  // would come back late), and a runtime that acts on a signal only at a thread's next
  // library call (ThreadSanitizer's) acts on it at once.
  sigset_t stop, previous;
  sigemptyset(&stop);
  for (const int signal : kStopSignals) sigaddset(&stop, signal);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  const int rc = pthread_create(&native_->handle, nullptr, trampoline, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    native_->started = false;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
}

void TThread::RunBody(TThread* self) {
  self->native_->tid = gettid();
  self->Execute();
  if (self->FreeOnTerminate) {
    // Nobody will join a thread whose object deletes itself.
    pthread_detach(pthread_self());
    self->native_->deletingItself = true;
    delete self;
  }
}

void TThread::SetPriority(int level) {
  const pid_t tid = native_->tid;
  if (tid == 0) return;
  const int nice = NiceForLevel(level);
  // Refused without privilege: the thread keeps the value it has.
  const bool granted = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
  errno = 0;
  const int readBack = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  const bool readOk = errno == 0;
  std::lock_guard lock(gGrantedMutex);
  gGranted = GrantedEnvironment{};
  gGranted.requestedPriority = level;
  gGranted.niceValue = readOk ? readBack : kUnknownNice;
  gGranted.priorityGranted = granted && readOk && readBack == nice;
  gGranted.schedulingPolicy = sched_getscheduler(tid);
  RecordSlack(gGranted);
}

std::int64_t ThreadCpuTimeNs() {
  timespec cpu;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return -1;
  return static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
}

std::string ThreadCpuTimeSource() { return ""; }

}  // namespace platform
