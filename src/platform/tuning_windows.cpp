// Windows: a 1 ms timer period, the finest period the system grants, the high priority
// class and the power-throttling opt-out. The timer period and the priority class belong
// to the process (Windows has no form for one thread); they are undone all the same.
#include "platform/tuning.h"

#include "platform/power_throttling_windows.h"

#include "platform/timer_resolution_windows.h"

#include <windows.h>
#include <mmsystem.h>

#include <sstream>

namespace platform {
namespace {

using NtSetTimerResolutionFn = LONG(WINAPI*)(ULONG desired, BOOLEAN set, PULONG current);

// Sets nothing itself: it returns the address of ntdll's function, or null where the system lacks
// it, and its callers test for that.
NtSetTimerResolutionFn SetResolution() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr
                          : reinterpret_cast<NtSetTimerResolutionFn>(
                                reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetTimerResolution")));
}

// Reads the thread's last error, so it must be called straight after the failed call, before
// another one replaces the code.
std::string Error(const char* call) { return std::string(call) + " failed with error " + std::to_string(GetLastError()); }

class WindowsTuning final : public TTuning {
 public:
  explicit WindowsTuning(const PowerThrottlingCalls& calls) : calls_(calls) {}

  std::vector<TuningSetting> Settings() override {
    std::vector<TuningSetting> all{
        {"period-1ms", "a timer period of 1 ms (timeBeginPeriod)", "", "timeBeginPeriod(1) while the program runs", ""},
        {"period-finest", "the finest timer period the system grants (NtSetTimerResolution)", "",
         "NtSetTimerResolution(finest, TRUE) from ntdll while the program runs", ""},
        {"high-priority-class", "the process's HIGH_PRIORITY_CLASS", "",
         "SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS), or start /high", ""},
        {"no-power-throttling", "power throttling off (execution speed and timer resolution)", "",
         "SetProcessInformation(ProcessPowerThrottling) with the bits controlled and off", ""},
    };
    if (SetResolution() == nullptr || ReadTimerResolution().finest == 0) {
      all[1].notTried = "ntdll has no NtSetTimerResolution or does not report the finest resolution";
    }
    if (calls_.set == nullptr) all[3].notTried = "this system has no SetProcessInformation";
    return all;
  }

  std::string Apply(const std::string& name) override {
    if (name == "period-1ms") return timeBeginPeriod(1) == TIMERR_NOERROR ? "" : "timeBeginPeriod(1) was refused";
    if (name == "period-finest") {
      const auto set = SetResolution();
      ULONG current = 0;
      finest_ = ReadTimerResolution().finest;
      if (set == nullptr || finest_ == 0) return "NtSetTimerResolution is not available";
      if (set(finest_, TRUE, &current) < 0) return "NtSetTimerResolution refused the finest period";
      CountTimerPeriodRequest(+1);
      return "";
    }
    if (name == "high-priority-class") {
      priorityClass_ = GetPriorityClass(GetCurrentProcess());
      if (priorityClass_ == 0) return Error("GetPriorityClass");
      return SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) ? "" : Error("SetPriorityClass");
    }
    if (name == "no-power-throttling") {
      if (calls_.set == nullptr) return "this system has no SetProcessInformation";
      // The controls as they were (the program's own opt-out, as a rule), for the undo.
      hadThrottling_ = ReadPowerThrottling(calls_, &throttlingBefore_);
      const PowerThrottlingResult r = ControlPowerThrottling(true, calls_);
      if (r.Whole()) return "";
      // A part that held is undone with the rest: the setting is both parts or nothing.
      if (r.executionSpeed || r.timerResolution) PutThrottlingBack();
      const std::string error = r.error != 0 ? " (error " + std::to_string(r.error) + ")" : "";
      if (r.executionSpeed) {
        return "SetProcessInformation refused the timer-resolution control" + error +
               ", which Windows 10 does not know; execution speed alone took, and was undone";
      }
      return "SetProcessInformation refused the power-throttling controls" + error;
    }
    return "not a setting of this system";
  }

  void Undo(const std::string& name) override {
    if (name == "period-1ms") timeEndPeriod(1);
    if (name == "period-finest") {
      ULONG current = 0;
      if (const auto set = SetResolution(); set != nullptr && set(finest_, FALSE, &current) >= 0) {
        CountTimerPeriodRequest(-1);
      }
    }
    if (name == "high-priority-class" && priorityClass_ != 0) SetPriorityClass(GetCurrentProcess(), priorityClass_);
    if (name == "no-power-throttling") PutThrottlingBack();
  }

 private:
  // The controls as Apply found them, or, where they could not be read, handed back to
  // the system.
  void PutThrottlingBack() {
    if (!hadThrottling_ || !WritePowerThrottling(calls_, throttlingBefore_)) ControlPowerThrottling(false, calls_);
  }

  PowerThrottlingCalls calls_;
  bool hadThrottling_ = false;
  PROCESS_POWER_THROTTLING_STATE throttlingBefore_{};
  ULONG finest_ = 0;
  DWORD priorityClass_ = 0;
};

}  // namespace

std::unique_ptr<TTuning> CreateTuning(const PowerThrottlingCalls& calls) { return std::make_unique<WindowsTuning>(calls); }

std::unique_ptr<TTuning> CreateTuning() { return CreateTuning(SystemPowerThrottlingCalls()); }

std::string TuningStateText() {
  std::ostringstream out;
  out << "priority class " << GetPriorityClass(GetCurrentProcess()) << " thread priority "
      << GetThreadPriority(GetCurrentThread()) << " " << PowerThrottlingStateText(SystemPowerThrottlingCalls());
  return out.str();
}

// The number is in units of 100 ns: 156250 is 15.625 ms and 10000 is 1 ms. 0 means that it could
// not be read.
std::string SystemTuningStateText() {
  // The finest period any process asked for: another program may change it at any time.
  return "timer resolution " + std::to_string(ReadTimerResolution().current) + " (100 ns units)";
}

}  // namespace platform
