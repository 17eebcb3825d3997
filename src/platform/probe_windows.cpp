// Windows probe: the timer resolution in force, the thread's cycle time, the CPU it runs
// on, and whether one of this process's windows is visible (Windows 11 may drop the timer
// request of a process whose windows are all hidden). The rest of Linux's evidence has no
// counterpart that a user may read, and is named as absent.
#include "platform/probe.h"

#include "platform/timer_resolution_windows.h"

#include <windows.h>

namespace platform {
namespace {

BOOL CALLBACK FindVisible(HWND window, LPARAM found) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() && IsWindowVisible(window)) {
    *reinterpret_cast<int*>(found) = 1;
    return FALSE;
  }
  return TRUE;
}

int AnyWindowVisible() {
  int found = 0;
  EnumWindows(FindVisible, reinterpret_cast<LPARAM>(&found));
  return found;
}

class WindowsProbe final : public TProbe {
 public:
  void Open() override {
    const char* lacking = "not counted for a user on Windows";
    sources_ = {{"timer resolution", ReadTimerResolution().known() ? "" : "NtQueryTimerResolution: not available"},
                {"cycle time", ""},
                {"CPU", ""},
                {"window visible", ""},
                {"run-queue wait", lacking},
                {"context switches", lacking},
                {"interrupts", lacking},
                {"idle states", lacking}};
    ULONG64 cycles = 0;
    cyclesOk_ = QueryThreadCycleTime(GetCurrentThread(), &cycles) != 0;
    if (!cyclesOk_) sources_[1].absentWhy = "QueryThreadCycleTime: error " + std::to_string(GetLastError());
  }

  void Before() override {
    cpu_ = static_cast<int>(GetCurrentProcessorNumber());
    visible_ = AnyWindowVisible();
    resolution_ = ReadTimerResolution().current;
    ULONG64 cycles = 0;
    cycles_ = cyclesOk_ && QueryThreadCycleTime(GetCurrentThread(), &cycles) ? static_cast<std::int64_t>(cycles) : -1;
  }

  void After(SampleEvidence* e) override {
    *e = SampleEvidence{};
    ULONG64 cycles = 0;
    if (cycles_ >= 0 && QueryThreadCycleTime(GetCurrentThread(), &cycles)) {
      e->cycles = static_cast<std::int64_t>(cycles) - cycles_;
    }
    e->cpuBefore = cpu_;
    e->cpuAfter = static_cast<int>(GetCurrentProcessorNumber());
    e->resolutionBefore = resolution_;
    e->resolutionAfter = ReadTimerResolution().current;
    // Hidden before or after: the request may have been dropped for part of the sample.
    e->windowVisible = visible_ != 0 && AnyWindowVisible() != 0 ? 1 : 0;
  }

  std::vector<ProbeSource> Sources() const override { return sources_; }
  std::vector<std::string> IdleStateNames() const override { return {}; }

 private:
  std::vector<ProbeSource> sources_;
  bool cyclesOk_ = false;
  int cpu_ = -1;
  int visible_ = 0;
  std::uint32_t resolution_ = 0;
  std::int64_t cycles_ = -1;
};

}  // namespace

std::unique_ptr<TProbe> CreateProbe() { return std::make_unique<WindowsProbe>(); }

}  // namespace platform
