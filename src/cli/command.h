// The life every subcommand of napwatch-cli shares, led by Drive: its files claimed, what it
// needs made ready, Ctrl+C taken, its workers started (or none started at all), waited for
// with a live line, its document written whole, and its exit status. What differs is each
// subcommand's TCommand, in a file of its own; main picks the subcommand by name.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_app.h"
#include "measure/worker.h"

namespace cli {

// Each subcommand's whole life, in a file of its own: its arguments (argv[1] is its name,
// but for the runs, which have none) parsed, its work done, its outputs written; the status
// to exit with.
int RunMain(int argc, const char* const* argv);
int CompareMain(int argc, const char* const* argv);
int WatchMain(int argc, const char* const* argv);
int TuneMain(int argc, const char* const* argv);
int CheckMain(int argc, const char* const* argv);

// The files a command writes, each claimed for the command's length before anything else is
// done: checked writable, and held against every other writer (a watch, a run, the window's
// Save), so that no result is measured only to be refused or written over.
struct Outputs {
  std::string document;             // the document's file; "": standard output
  std::vector<std::string> whole;   // files written whole after it; "" for one not asked for
  std::string stream;               // a file written as the command goes; "": none
};

// What Ctrl+C (and the other stop signals) does while a command works.
enum class Interrupts {
  Untouched,  // the system's own way: a command that measures nothing
  EndAtOnce,  // the program ends at once (InstallInterruptHandler), as in a run
  Stop,       // the first asks the workers to stop and report what they have (StopOnInterrupt)
};

// What one subcommand holds of its own; Drive calls it step by step, in the order below.
class TCommand {
 public:
  virtual ~TCommand() = default;
  // The files it writes, claimed first.
  virtual Outputs Files() const = 0;
  // Whatever it needs before it works (a way to wait, the kernel's tracer, a stream): 0 once
  // ready, or the status to exit with, why said.
  virtual int Prepare() { return 0; }
  // What Ctrl+C does from now until its document is written.
  virtual Interrupts OnInterrupt() const = 0;
  // Its workers, ready to start, which Drive starts in order. A command whose work is done on
  // this thread (each of the runs waits for a worker of its own) does it here and gives none.
  // Throws the std::exception that names a start that failed.
  virtual std::vector<measure::TWorker*> Begin() = 0;
  // Once every worker has started.
  virtual void Started() {}
  // While a worker runs, every PollPeriod: its live line (ShowProgress) and whatever follows
  // the measuring as it goes.
  virtual std::chrono::milliseconds PollPeriod() const { return std::chrono::milliseconds(100); }
  virtual void Poll() {}
  // Once every worker has ended and the live line is gone: 0 and the document to write, or
  // the status to exit with and nothing written, why said.
  virtual int Document(std::string* document) = 0;
  // The files written whole after the document, each path with its content: none of them can
  // lose the result, which is out already.
  virtual std::vector<std::pair<std::string, std::string>> After() { return {}; }
  // The status to exit with once everything is written, what it means said.
  virtual int Status() { return 0; }
};

// Leads command through its life; the status to exit with. Its files are claimed until the
// end. A worker that cannot start stops and ends those started, says why in one line, and
// gives 1, nothing written. The document goes out whole, held from interrupts (but for a
// command that leaves them Untouched); where its file fails it goes to standard output, said
// so, with status 1.
int Drive(TCommand& command);

// What the arguments alone give (--help, --version, or why they are wrong), written out; the
// status to exit with.
int Answer(const Parsed& parsed);

// One line to standard error; what it quotes (a file name, the system's words) escaped.
void Say(const std::string& line);

// Whether standard error is a terminal, where a live line is shown.
bool ShowsProgress();
// The live line, written over the last one, on a terminal only.
void ShowProgress(const std::string& line);
// Takes the live line away, if one was shown.
void ClearProgress();

}  // namespace cli
