// Windows probe: the timer resolution in force, the thread's cycle time, the CPU it runs
// on, and whether one of this process's windows is visible (Windows 11 may drop the timer
// request of a process whose windows are all hidden). The rest of Linux's evidence has no
// counterpart that a user may read, and is named as absent.
#include "platform/probe.h"

#include "platform/timer_resolution_windows.h"

#include <windows.h>

namespace platform {
namespace {

// user32, looked up only if the process has loaded it: a console program that has not has
// no window at all, and loading it would connect a console program to the desktop.
struct User32 {
  using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
  using WindowProcessFn = DWORD(WINAPI*)(HWND, LPDWORD);
  using IsVisibleFn = BOOL(WINAPI*)(HWND);
  EnumWindowsFn enumWindows = nullptr;
  WindowProcessFn windowProcess = nullptr;
  IsVisibleFn isVisible = nullptr;
  IsVisibleFn isIconic = nullptr;
};

User32 LoadedUser32() {
  User32 u;
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return u;
  u.enumWindows = reinterpret_cast<User32::EnumWindowsFn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnumWindows")));
  u.windowProcess = reinterpret_cast<User32::WindowProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetWindowThreadProcessId")));
  u.isVisible = reinterpret_cast<User32::IsVisibleFn>(reinterpret_cast<void*>(GetProcAddress(user32, "IsWindowVisible")));
  u.isIconic = reinterpret_cast<User32::IsVisibleFn>(reinterpret_cast<void*>(GetProcAddress(user32, "IsIconic")));
  return u;
}

struct Search {
  const User32* user32;
  bool owns = false, shown = false;
};

// A window counts as shown if it is visible and not minimised. One covered by others is
// shown to this test: Windows does not tell a program that cheaply.
BOOL CALLBACK FindShown(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD process = 0;
  search->user32->windowProcess(window, &process);
  if (process != GetCurrentProcessId()) return TRUE;
  search->owns = true;
  if (search->user32->isVisible(window) && !(search->user32->isIconic != nullptr && search->user32->isIconic(window))) {
    search->shown = true;
    return FALSE;
  }
  return TRUE;
}

// 1 if a window of this process is shown, 0 if it has windows and none is, -1 if it has
// none (a console program's console belongs to another process) or user32 cannot tell.
// Windows 11 drops the timer request of a process that owns windows when they are all
// minimised, covered or otherwise out of sight; a process without windows is not one of
// those.
int AnyWindowShown(const User32& user32) {
  if (user32.enumWindows == nullptr || user32.windowProcess == nullptr || user32.isVisible == nullptr) return -1;
  Search search{&user32};
  user32.enumWindows(FindShown, reinterpret_cast<LPARAM>(&search));
  return !search.owns ? -1 : search.shown ? 1 : 0;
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
    user32_ = LoadedUser32();
    if (AnyWindowShown(user32_) < 0) {
      sources_[3].absentWhy =
          "this process owns no window (a console program): Windows 11 drops the timer request only of a process "
          "whose windows are all out of sight";
    }
    ULONG64 cycles = 0;
    cyclesOk_ = QueryThreadCycleTime(GetCurrentThread(), &cycles) != 0;
    if (!cyclesOk_) sources_[1].absentWhy = "QueryThreadCycleTime: error " + std::to_string(GetLastError());
  }

  void Before() override {
    cpu_ = static_cast<int>(GetCurrentProcessorNumber());
    visible_ = AnyWindowShown(user32_);
    resolution_ = PeriodInForce();
    ULONG64 cycles = 0;
    cycles_ = cyclesOk_ && QueryThreadCycleTime(GetCurrentThread(), &cycles) ? static_cast<std::int64_t>(cycles) : -1;
  }

  void After(SampleEvidence* e, std::int64_t, std::int64_t) override {
    *e = SampleEvidence{};
    ULONG64 cycles = 0;
    if (cycles_ >= 0 && QueryThreadCycleTime(GetCurrentThread(), &cycles)) {
      e->cycles = static_cast<std::int64_t>(cycles) - cycles_;
    }
    e->cpuBefore = cpu_;
    e->cpuAfter = static_cast<int>(GetCurrentProcessorNumber());
    e->resolutionBefore = resolution_;
    e->resolutionAfter = PeriodInForce();
    // Hidden before or after: the request may have been dropped for part of the sample.
    // Without windows at both ends, nothing is said.
    const int after = AnyWindowShown(user32_);
    e->windowVisible = visible_ < 0 && after < 0 ? -1 : visible_ == 1 && after == 1 ? 1 : 0;
  }

  std::vector<ProbeSource> Sources() const override { return sources_; }
  std::vector<std::string> IdleStateNames() const override { return {}; }

 private:
  std::vector<ProbeSource> sources_;
  User32 user32_;
  bool cyclesOk_ = false;
  int cpu_ = -1;
  int visible_ = 0;
  std::uint32_t resolution_ = 0;
  std::int64_t cycles_ = -1;
};

}  // namespace

// Windows names no holder: there is nothing to look for.
std::unique_ptr<TProbe> CreateProbe(int) { return std::make_unique<WindowsProbe>(); }

}  // namespace platform
