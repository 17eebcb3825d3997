#include "cli/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

namespace cli {
namespace {

// Read by the console's control handler, which runs on a thread of its own.
std::atomic<bool> gProgressShown{false};
std::atomic<bool> gHeld{false};

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // Handled: the program ends on its own once the document is out.
  if (gHeld.load()) return TRUE;
  if (gProgressShown.load()) {
    const char clear[] = "\r\033[K";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), clear, sizeof clear - 1, &written, nullptr);
  }
  ExitProcess(128 + 2);  // as for SIGINT on POSIX
}

}  // namespace

void PrepareConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnControl, TRUE); }

void SetProgressShown() { gProgressShown.store(true); }
bool ProgressShown() { return gProgressShown.load(); }

void HoldInterrupts() { gHeld.store(true); }

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace cli
