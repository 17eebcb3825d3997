// The version Windows really is: GetVersionEx answers what the program's manifest allows,
// ntdll's RtlGetVersion tells the truth. Only for the Windows files.
#pragma once

#include <windows.h>

namespace platform {

// All zero where it cannot be read.
inline OSVERSIONINFOW RealWindowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<RtlGetVersionFn>(
                                          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get == nullptr || get(&info) != 0) return OSVERSIONINFOW{};
  return info;
}

}  // namespace platform
