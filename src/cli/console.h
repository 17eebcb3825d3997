// The terminal side of napwatch-cli that differs between systems: whether standard error
// is a terminal, and what Ctrl+C does. One file per system implements it.
#pragma once

namespace cli {

// Standard output as raw bytes (CSV ends its records with CRLF itself), and a progress
// line's control sequences understood by the terminal.
void PrepareConsole();

// From now on Ctrl+C (and, on POSIX, SIGTERM) ends the program at once with status
// 128 + the signal's number, printing nothing but the clearing of a progress line.
void InstallInterruptHandler();

// A progress line is on standard error, to be cleared if the program is interrupted.
void SetProgressShown();
bool ProgressShown();

// From now on an interrupt waits until the program has ended on its own, so that the
// document goes out whole.
void HoldInterrupts();

bool StandardErrorIsTerminal();

}  // namespace cli
