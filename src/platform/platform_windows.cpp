// Windows backend: the kernel's sleep, performance-counter and thread services and the
// multimedia timer service, called as they are.
#include "platform/platform.h"

#include <windows.h>
#include <mmsystem.h>

#include <mutex>
#include <system_error>

namespace platform {
namespace {

std::mutex gGrantedMutex;
GrantedEnvironment gGranted;

}  // namespace

void Sleep(std::uint32_t ms) { ::Sleep(ms); }

bool QueryPerformanceCounter(std::int64_t* count) {
  LARGE_INTEGER value;
  const bool ok = ::QueryPerformanceCounter(&value) != 0;
  *count = ok ? value.QuadPart : 0;
  return ok;
}

bool QueryPerformanceFrequency(std::int64_t* frequency) {
  LARGE_INTEGER value;
  const bool ok = ::QueryPerformanceFrequency(&value) != 0;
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

std::uint32_t timeBeginPeriod(std::uint32_t period) {
  const MMRESULT rc = ::timeBeginPeriod(period);
  std::lock_guard lock(gGrantedMutex);
  gGranted.periodRequested = true;
  gGranted.periodGranted = rc == TIMERR_NOERROR;
  return rc;
}

std::uint32_t timeEndPeriod(std::uint32_t period) { return ::timeEndPeriod(period); }

GrantedEnvironment LastGrantedEnvironment() {
  std::lock_guard lock(gGrantedMutex);
  return gGranted;
}

struct TThread::Native {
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
  auto trampoline = [](LPVOID arg) -> DWORD {
    RunBody(static_cast<TThread*>(arg));
    return 0;
  };
  // Created suspended so that the handle is stored before the body can use it.
  HANDLE handle = CreateThread(nullptr, 0, trampoline, this, CREATE_SUSPENDED, nullptr);
  if (handle == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
  }
  native_->handle = handle;
  ResumeThread(handle);
}

void TThread::RunBody(TThread* self) {
  self->Execute();
  if (self->FreeOnTerminate) {
    self->native_->deletingItself = true;
    delete self;
  }
}

void TThread::SetPriority(int level) {
  const bool granted = SetThreadPriority(native_->handle, level) != 0;
  std::lock_guard lock(gGrantedMutex);
  gGranted = GrantedEnvironment{};
  gGranted.requestedPriority = level;
  gGranted.priorityGranted = granted && GetThreadPriority(native_->handle) == level;
}

}  // namespace platform
