#include "cli/console.h"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace cli {
namespace {

// Read by the console's control handler, which runs on a thread of its own.
std::atomic<bool> gProgressShown{false};
std::atomic<bool> gHeld{false};
std::atomic<bool> gClearsLines{false};
// Set once the main path has written its document; a closing console waits for it.
HANDLE gDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

std::wstring Wide(const std::string& utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(length - 1));
  return text;
}

std::atomic<bool> gStopMode{false};
std::atomic<bool> gStopRequested{false};

BOOL WINAPI OnControl(DWORD event) {
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing) return FALSE;
  // The first one asks a watch to stop and report; a closing console then waits for the
  // report, within the five seconds Windows allows.
  if (gStopMode.load() && !gStopRequested.exchange(true)) {
    if (closing) WaitForSingleObject(gDone, 4'000);
    return TRUE;
  }
  if (gHeld.load()) {
    // The document is being written. Ctrl+C: the program ends on its own once it is out.
    // A closing console ends the process as soon as this returns, so wait for the main
    // path first, within the five seconds Windows allows.
    if (closing) WaitForSingleObject(gDone, 4'000);
    return TRUE;
  }
  if (gProgressShown.load()) WriteError(ProgressClear(gClearsLines.load(), 79));
  // As for SIGINT on POSIX. Not ExitProcess: this runs on a thread of its own, and
  // ExitProcess would run every library's detach while the other threads, stopped where
  // they stood, may hold the locks those need.
  TerminateProcess(GetCurrentProcess(), 128 + 2);
  return TRUE;
}

}  // namespace

void PrepareConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Consoles before Windows 10 (and the legacy console) refuse the flag: then progress
  // overwrites itself with blanks instead of the clearing sequence.
  gClearsLines.store(GetConsoleMode(err, &mode) != 0 &&
                     SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int k = 0; k < count; ++k) arguments.push_back(Utf8(wide[k]));
  LocalFree(wide);
  return arguments;
}

bool WriteOutput(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    // What the C library may hold goes first, then the text in pieces: WriteConsoleW
    // takes a limited buffer at a time.
    std::fflush(stdout);
    const std::wstring wide = Wide(text);
    constexpr std::size_t kPiece = 8192;
    for (std::size_t at = 0; at < wide.size();) {
      std::size_t n = std::min(kPiece, wide.size() - at);
      // A pair of surrogates stays together.
      if (at + n < wide.size() && n > 1 && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
      DWORD written = 0;
      if (!WriteConsoleW(out, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) return false;
      at += written;
    }
    return true;
  }
  // A file or a pipe: UTF-8 bytes, as every other output of the program.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

void WriteError(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) {
    const std::wstring wide = Wide(text);
    DWORD written = 0;
    WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // A file or a pipe: UTF-8, as every other output of the program.
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool TerminalClearsLines() { return gClearsLines.load(); }

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnControl, TRUE); }

void StopOnInterrupt() {
  gStopMode.store(true);
  InstallInterruptHandler();
}

bool StopRequested() { return gStopRequested.load(); }

void SetProgressShown() { gProgressShown.store(true); }
bool ProgressShown() { return gProgressShown.load(); }

void HoldInterrupts() { gHeld.store(true); }

void MainPathDone() { SetEvent(gDone); }

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace cli
