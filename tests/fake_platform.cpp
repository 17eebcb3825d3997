/*
 * Answers the platform layer's calls from a script instead of the system, and keeps a record of
 * the calls that tests read back. Reset installs the script and clears the record; the code under
 * test then runs, its calls pass through Record and take their answers from the script; Calls,
 * CallNames and Applied hand back copies. The script, the record and the read counts are shared
 * under one mutex, while a thread pinned to a CPU also has a clock of its own. Threads are real
 * ones, kept in a list so that WaitForThreads can join them.
 */
#include "fake_platform.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "measure/sleep_run.h"
#include "platform/failure.h"
#include "platform/float_precision.h"
#include "platform/kernel_tracer.h"
#include "platform/platform.h"
#include "platform/tuning.h"

namespace fake {
namespace {

// Not recursive: Record takes it, so callers record first and lock afterwards. Script functions
// called with it held must not call back into Record or Calls, which would deadlock.
std::mutex gMutex;
Script gScript;
std::vector<Call> gCalls;
int gCounterReads = 0;
int gCpuReads = 0;
int gSystemStateReads = 0;
std::vector<std::string> gApplied;
// Joined at exit too, so that a test that does not wait leaves no running thread behind.
struct Threads : std::vector<std::thread> {
  // Destroying a joinable std::thread ends the program. The joins take no lock, because a body
  // still running needs gMutex to record.
  ~Threads() {
    for (std::thread& t : *this) {
      if (t.joinable()) t.join();
    }
  }
};
// Declared after the mutex and the record, so it is destroyed, and its threads joined, while those
// still exist.
Threads gThreads;

// A thread kept on a CPU, and its own clock (Script::pinnedLateNs): the CPU, the reading,
// and the wait that the next read ends (-1: none).
thread_local int tPinnedCpu = -1;
thread_local int tCpuReads = 0;  // CurrentCpu's reads on this thread
thread_local std::int64_t tPinnedClock = 1'000;
thread_local std::int64_t tPendingWaitNs = -1;

// Only a pinned thread keeps the wait. A second wait before the next counter read replaces the
// first; the two are not added.
void NoteWait(std::int64_t ns) {
  if (tPinnedCpu >= 0) tPendingWaitNs = ns;
}

// The entry is matched whole, arguments included, so failCall must read like "SleepNs(500)". A
// call that fails this way is still recorded.
void Record(std::string what) {
  std::lock_guard lock(gMutex);
  if (!gScript.failCall.empty() && what == gScript.failCall) platform::NoteFailure(gScript.failAs.c_str(), "Invalid argument");
  gCalls.push_back({std::move(what), TestRunning.load(), LoopIndex.load()});
}

}  // namespace

void Reset(Script script) {
  // Before the lock, since both the wait and the bodies it waits for take it; and before the
  // clearing, so that late entries of an earlier test don't land in the new record.
  WaitForThreads();
  std::lock_guard lock(gMutex);
  gScript = std::move(script);
  gCalls.clear();
  gCounterReads = 0;
  gCpuReads = 0;
  gSystemStateReads = 0;
  gApplied.clear();
}

std::string LastCallName() {
  std::lock_guard lock(gMutex);
  return gCalls.empty() ? std::string() : gCalls.back().what;
}

std::vector<std::string> Applied() {
  std::lock_guard lock(gMutex);
  return gApplied;
}

std::vector<Call> Calls() {
  std::lock_guard lock(gMutex);
  return gCalls;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.what);
  return names;
}

// The threads are taken out under the lock and joined without it, as their bodies need it to
// finish. A thread started after the swap is left for the next call.
void WaitForThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(gMutex);
    threads.swap(gThreads);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace fake

namespace platform {

void Sleep(std::uint32_t ms) { fake::Record("Sleep(" + std::to_string(ms) + ")"); }
void SleepNs(std::int64_t ns) {
  fake::Record("SleepNs(" + std::to_string(ns) + ")");
  fake::NoteWait(ns);
}

// Three sources in order of precedence: the pinned thread's own clock, then counterAfter, then
// counter. Pinned reads don't advance gCounterReads, so the script's read numbers count the other
// reads only.
bool QueryPerformanceCounter(std::int64_t* count) {
  fake::Record("QueryPerformanceCounter");
  std::lock_guard lock(fake::gMutex);
  if (fake::gScript.pinnedLateNs && fake::tPinnedCpu >= 0) {
    std::int64_t& clock = fake::tPinnedClock;
    if (fake::tPendingWaitNs >= 0) {
      const std::int64_t ns = fake::tPendingWaitNs + fake::gScript.pinnedLateNs(fake::tPinnedCpu);
      // Nanoseconds to ticks, multiplied first so that the division drops only a fraction of a
      // tick: at 10,000,000 ticks a second, a wait of 50,000 ns that ends 2,000 ns late adds 520.
      clock += ns * fake::gScript.frequency / 1'000'000'000;
      // The wait is spent: a second read straight after it moves the clock by one tick, not by the
      // wait again.
      fake::tPendingWaitNs = -1;
    } else {
      clock += 1;
    }
    *count = clock;
    return true;
  }
  if (fake::gScript.counterAfter) {
    // The last entry is this read's own, so the one before it is second from the end; empty when
    // the read is the first call recorded.
    const std::string before = fake::gCalls.size() >= 2 ? fake::gCalls[fake::gCalls.size() - 2].what : std::string();
    *count = fake::gScript.counterAfter(fake::gCounterReads++, before, fake::gApplied);
    return true;
  }
  *count = fake::gScript.counter(fake::gCounterReads++);
  return true;
}

bool QueryPerformanceFrequency(std::int64_t* frequency) {
  fake::Record("QueryPerformanceFrequency");
  std::lock_guard lock(fake::gMutex);
  *frequency = fake::gScript.frequency;
  // A scripted frequency of 0 is how a test makes this call fail.
  return *frequency != 0;
}

std::uint32_t timeGetDevCaps(TIMECAPS* caps, std::uint32_t size) {
  fake::Record("timeGetDevCaps(" + std::to_string(size) + ")");
  if (size != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  *caps = {1, 1'000'000};
  return TIMERR_NOERROR;
}

std::uint32_t timeBeginPeriod(std::uint32_t period) {
  fake::Record("timeBeginPeriod(" + std::to_string(period) + ")");
  return TIMERR_NOERROR;
}

std::uint32_t timeEndPeriod(std::uint32_t period) {
  fake::Record("timeEndPeriod(" + std::to_string(period) + ")");
  return TIMERR_NOERROR;
}

GrantedEnvironment LastGrantedEnvironment() {
  std::lock_guard lock(fake::gMutex);
  return fake::gScript.granted;
}
bool KeepTimerRequestsWhenHidden() { return false; }
std::string LockMemory() {
  fake::Record("LockMemory");
  return "";
}
void UnlockMemory() { fake::Record("UnlockMemory"); }

std::vector<int> AllowedCpus() { return {0, 1, 2, 3}; }

std::string PinCurrentThread(int cpu) {
  const std::string call = "PinCurrentThread(" + std::to_string(cpu) + ")";
  fake::Record(call);
  std::lock_guard lock(fake::gMutex);
  // Record has noted the failure already; the text returned here tells the caller. The thread
  // keeps the CPU it had before.
  if (fake::gScript.failCall == call) return fake::gScript.failAs + ": Invalid argument";
  // From here on this thread's waits are noted and, if the script has pinnedLateNs, its counter
  // reads come from its own clock.
  fake::tPinnedCpu = cpu;
  return "";
}

// Not recorded. Without a script function it gives the pinned CPU, or -1 on a thread that was
// never pinned.
int CurrentCpu() {
  std::lock_guard lock(fake::gMutex);
  if (fake::gScript.currentCpu) return fake::gScript.currentCpu(fake::tPinnedCpu, fake::tCpuReads++);
  return fake::tPinnedCpu;
}

std::int64_t ThreadCpuTimeNs() {
  fake::Record("ThreadCpuTimeNs");
  std::lock_guard lock(fake::gMutex);
  // The read number is shared by all threads, unlike CurrentCpu's, which is kept per thread.
  return fake::gScript.cpu(fake::gCpuReads++);
}

std::string ThreadCpuTimeSource() {
  std::lock_guard lock(fake::gMutex);
  return fake::gScript.cpuSource;
}

namespace {

// Records each wait with its method's name; "missing" is a method the system lacks.
class RecordingMethod final : public TWaitMethod {
 public:
  explicit RecordingMethod(std::string name) : name_(std::move(name)) {}
  const char* Name() const override { return name_.c_str(); }
  void Wait(std::uint32_t ms, std::int64_t start) override {
    fake::Record("Wait:" + name_ + "(" + std::to_string(ms) + ", " + std::to_string(start) + ")");
  }
  // Noted as well as recorded, so that a pinned thread's clock moves by this wait. Wait, in
  // milliseconds, is only recorded.
  void WaitNs(std::int64_t ns, std::int64_t start) override {
    fake::Record("WaitNs:" + name_ + "(" + std::to_string(ns) + ", " + std::to_string(start) + ")");
    fake::NoteWait(ns);
  }

 private:
  std::string name_;
};

// The plain sleep: SleepNs, recorded as such.
class PlainSleep final : public TWaitMethod {
 public:
  const char* Name() const override { return "sleep"; }
  void WaitNs(std::int64_t ns, std::int64_t) override { SleepNs(ns); }
};

}  // namespace

std::unique_ptr<TWaitMethod> CreatePlainSleep() { return std::make_unique<PlainSleep>(); }

// "missing" is listed although CreateWaitMethod refuses it, so a caller that goes through the
// names meets one that can't be made.
std::vector<std::string> WaitMethodNames() { return {"sleep", "spin", "lazy", "missing"}; }

std::unique_ptr<TWaitMethod> CreateWaitMethod(const std::string& name, const WaitOptions& options, std::string* whyNot) {
  // hybrid is made (and records its margin) but not listed, so that "all" stays as it is.
  if (name == "hybrid") return std::make_unique<RecordingMethod>("hybrid/" + std::to_string(options.spinMarginUs));
  if (name == "missing" || (name != "sleep" && name != "spin" && name != "lazy")) {
    if (whyNot != nullptr) *whyNot = name == "missing" ? "the system has none" : "not a way to wait on this system";
    return nullptr;
  }
  // "sleep" made here records "WaitNs:sleep(...)", while the one from CreatePlainSleep records
  // "SleepNs(...)"; the record tells them apart.
  return std::make_unique<RecordingMethod>(name);
}

namespace {

// Three settings that may be applied, and one that this system cannot have; the script
// refuses some, as a system refuses a setting without its privilege.
class RecordingTuning final : public TTuning {
 public:
  std::vector<TuningSetting> Settings() override {
    return {{"slack-1ns", "timer slack of 1 ns", "", "prctl", ""},
            {"nice-20", "nice -20", "CAP_SYS_NICE", "Nice=-20", ""},
            {"fifo-50", "SCHED_FIFO 50", "CAP_SYS_NICE or RLIMIT_RTPRIO", "CPUSchedulingPolicy=fifo", ""},
            {"locked", "a locked setting", "a file", "none", "no such file here"}};
  }
  // The attempt is recorded even when refused, but only a success enters gApplied. An empty string
  // means applied. refusedBeside sees the settings in force before this one.
  std::string Apply(const std::string& name) override {
    fake::Record("Apply:" + name);
    std::lock_guard lock(fake::gMutex);
    const auto& refused = fake::gScript.refusedSettings;
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) return "refused; needs a privilege";
    if (fake::gScript.refusedBeside && fake::gScript.refusedBeside(name, fake::gApplied)) return "refused beside another";
    fake::gApplied.push_back(name);
    return "";
  }
  // Recorded only: tPinnedCpu stays as it was, so this doesn't switch on the pinned clock.
  bool PinTo(int cpu) override {
    fake::Record("PinTo:" + std::to_string(cpu));
    return true;
  }
  void Undo(const std::string& name) override {
    fake::Record("Undo:" + name);
    std::lock_guard lock(fake::gMutex);
    auto& applied = fake::gApplied;
    // A name that isn't applied is recorded and otherwise ignored.
    if (const auto it = std::find(applied.begin(), applied.end(), name); it != applied.end()) applied.erase(it);
  }
};

}  // namespace

std::unique_ptr<TTuning> CreateTuning() { return std::make_unique<RecordingTuning>(); }

std::string SystemTuningStateText() {
  std::lock_guard lock(fake::gMutex);
  return fake::gScript.systemState ? fake::gScript.systemState(fake::gSystemStateReads++) : "";
}

// Lists the settings in the order applied, as "applied: nice-20 fifo-50", or just "applied:" when
// there are none.
std::string TuningStateText() {
  std::lock_guard lock(fake::gMutex);
  std::string text = "applied:";
  for (const std::string& name : fake::gApplied) text += " " + name;
  return text;
}

namespace {

// Records its reads and answers them from the script.
class RecordingProbe final : public TProbe {
 public:
  void Open() override { fake::Record("ProbeOpen"); }
  void Before() override { fake::Record("ProbeBefore"); }
  void After(SampleEvidence* evidence, std::int64_t, std::int64_t) override {
    fake::Record("ProbeAfter");
    std::lock_guard lock(fake::gMutex);
    *evidence = fake::gScript.probe(reads_++);
  }
  std::vector<ProbeSource> Sources() const override {
    std::lock_guard lock(fake::gMutex);
    return fake::gScript.probeSources;
  }
  std::vector<std::string> IdleStateNames() const override { return {"POLL", "C1", "C6"}; }

 private:
  // Counted per probe, so a new probe asks the script from read 0 again.
  int reads_ = 0;
};

}  // namespace

std::unique_ptr<TProbe> CreateProbe(int) { return std::make_unique<RecordingProbe>(); }

std::unique_ptr<TKernelTracer> OpenKernelTracer(std::string* why) {
  *why = "the recording platform has no kernel tracer";
  return nullptr;
}

// As Linux: a tracer the system has, which the recording platform cannot open.
std::string KernelTracerAbsence() { return ""; }

// Every thread is kept in fake::gThreads, so that a test can join those that free their
// objects; an owner's WaitFor joins its own object's thread only, as the real one does.
struct TThread::Native {
  std::thread::id id;
};

TThread::TThread() : native_(new Native) {}
TThread::~TThread() {
  WaitFor();
  delete native_;
}
void TThread::WaitFor() {
  // A default id means the thread never started. The second case is an object freed by its own
  // body's thread, which would otherwise wait for itself.
  if (native_->id == std::thread::id() || native_->id == std::this_thread::get_id()) return;
  std::thread mine;
  {
    std::lock_guard lock(fake::gMutex);
    auto it = std::find_if(fake::gThreads.begin(), fake::gThreads.end(),
                           [this](const std::thread& t) { return t.get_id() == native_->id; });
    if (it == fake::gThreads.end()) return;  // joined already
    // Moved out of the list so that the join can run without the lock, which the body needs to
    // finish.
    mine = std::move(*it);
    fake::gThreads.erase(it);
  }
  mine.join();
}

void TThread::Start() {
  std::thread* started = nullptr;
  {
    std::lock_guard lock(fake::gMutex);
    if (fake::gScript.threadStartError != 0) {
      // Thrown before a thread exists, so the id stays default and the destructor has nothing to
      // wait for.
      throw std::system_error(fake::gScript.threadStartError, std::generic_category(), "pthread_create");
    }
    fake::gThreads.emplace_back(&TThread::RunBody, this);
    // Written under the lock that the body takes before it starts, and may free the object.
    native_->id = fake::gThreads.back().get_id();
    if (fake::gScript.bodyEndsBeforeStartReturns) started = &fake::gThreads.back();
  }
  // Joined outside the lock, as the body takes it. The object may be freed by now, so nothing
  // after this may touch its members.
  if (started != nullptr) started->join();
}

void TThread::RunBody(TThread* self) {
  platform::UseFullLongDoublePrecision();  // as the real thread does
  std::function<void()> beforeBody;
  {
    // Start holds this lock until it has written the id, so the body can't run, or free the
    // object, before then. The hook is copied and then called unlocked.
    std::lock_guard lock(fake::gMutex);
    beforeBody = fake::gScript.beforeBody;
  }
  if (beforeBody) beforeBody();
  self->Execute();
  fake::Record("BodyReturned");
  if (self->FreeOnTerminate) {
    fake::Record("Freed");
    // The destructor's WaitFor returns at once on this thread. The std::thread itself stays in
    // gThreads for WaitForThreads to join.
    delete self;
  }
}

void TThread::SetPriority(int level) { fake::Record("SetPriority(" + std::to_string(level) + ")"); }

}  // namespace platform
