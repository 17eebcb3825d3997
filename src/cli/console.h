// The terminal side of napwatch-cli that differs between systems: the arguments as they
// were typed, how messages reach the user, whether standard error is a terminal, and what
// Ctrl+C (or closing the console) does. One file per system implements it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// Standard output as raw bytes (CSV ends its records with CRLF itself), and a progress
// line's control sequences understood by the terminal where it can be told to.
void PrepareConsole();

// The arguments as UTF-8, whatever the system's code page: Windows hands a program its
// command line in UTF-16, and argv in the ANSI code page, which cannot hold every name.
std::vector<std::string> Arguments(int argc, char** argv);

// A document or a help text (UTF-8) to standard output, whole: as UTF-16 to a Windows
// console, which would show UTF-8 bytes in its own code page; as the bytes themselves to a
// file or a pipe, and anywhere on POSIX. False if it could not all be written.
bool WriteOutput(const std::string& text);

// A message (UTF-8) to standard error: as UTF-16 to a Windows console, which would show
// UTF-8 bytes in its own code page; as bytes anywhere else.
void WriteError(const std::string& text);

// Whether standard error clears a line on "\033[K" (a terminal, or a Windows console that
// took virtual terminal processing); without, progress pads with blanks instead.
bool TerminalClearsLines();

// From now on Ctrl+C (and, on POSIX, SIGTERM, SIGHUP, SIGUSR1, SIGALRM and SIGPIPE) ends the
// program at once with status 128 + the signal's number, printing nothing but the
// clearing of a progress line.
void InstallInterruptHandler();

// From now on the first Ctrl+C (or another of those signals, or a closing console) asks the program to
// stop, which StopRequested then says, so that a long measurement can end with its report;
// a second one ends it at once, as InstallInterruptHandler's do.
void StopOnInterrupt();
bool StopRequested();

// A progress line is on standard error, to be cleared if the program is interrupted.
void SetProgressShown();
bool ProgressShown();

// From now on an interrupt waits until the program has ended on its own, so that the
// document goes out whole. On Windows, a console that is closing meanwhile waits for
// MainPathDone, a few seconds at most, instead of ending the process mid-write.
void HoldInterrupts();
void MainPathDone();

bool StandardErrorIsTerminal();

// What one progress update writes: the line start, the text and, without a clearing
// sequence, blanks over what a longer earlier line left (widest is kept between calls).
std::string ProgressUpdate(const std::string& text, bool clearsLines, std::size_t* widest);
// What takes the progress line away at the end.
std::string ProgressClear(bool clearsLines, std::size_t widest);

}  // namespace cli
