#include "cli/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "cli/cli_arguments.h"
#include "cli/console.h"
#include "platform/atomic_file.h"
#include "platform/safe_text.h"

namespace cli {
namespace {

std::size_t gWidest = 0;  // the longest progress line so far, for a console that cannot clear

bool WriteAll(const std::string& text) { return WriteOutput(text); }

// The claims on a command's files, each held until the command ends.
class TClaims {
 public:
  // False, with why said, if any of the files cannot be written or is being written by
  // another program.
  bool Take(const Outputs& files) {
    if (!files.document.empty() && !Hold(files.document, platform::CheckWritable(files.document))) return false;
    for (const std::string& path : files.whole) {
      if (!path.empty() && !Hold(path, platform::CheckWritable(path))) return false;
    }
    // A pipe or a device there is no file to keep whole, and is left to the stream's own checks.
    return files.stream.empty() || platform::IsOtherThanAFile(files.stream) || Hold(files.stream, "");
  }

 private:
  // Claims path ("": nothing to claim) unless problem already says why it cannot be written.
  bool Hold(const std::string& path, std::string problem) {
    if (path.empty()) return true;
    if (problem.empty()) problem = claims_.emplace_back(std::make_unique<platform::TFileClaim>())->Take(path);
    if (problem.empty()) return true;
    Say("napwatch-cli: cannot write " + path + ": " + problem);
    return false;
  }

  std::vector<std::unique_ptr<platform::TFileClaim>> claims_;
};

// A whole file written atomically; false, with why said, if it could not be.
bool WriteFile(const std::string& path, const std::string& content) {
  const std::string failure = platform::WriteFileAtomically(path, content);
  if (!failure.empty()) Say("napwatch-cli: cannot write " + path + ": " + failure);
  return failure.empty();
}

// The document to output, or to standard output without one. A result is never lost to a
// file that fails at the end (a full disk): it then goes to standard output, said so, and
// the answer is still false.
bool WriteDocument(const std::string& output, const std::string& document) {
  if (!output.empty() && WriteFile(output, document)) return true;
  if (WriteAll(document)) {
    if (!output.empty()) Say("napwatch-cli: the report went to standard output instead");
    return output.empty();
  }
  Say(std::string("napwatch-cli: cannot write standard output: ") + std::strerror(errno));
  return false;
}

}  // namespace

std::string StartFailureLine(const std::exception& error) {
  return "napwatch-cli: cannot start the measuring thread: " + OneLine(error.what()) + "\n";
}

void Say(const std::string& line) { WriteError(platform::SafeText(line) + "\n"); }

bool ShowsProgress() {
  static const bool terminal = StandardErrorIsTerminal();
  return terminal;
}

void ShowProgress(const std::string& line) {
  if (!ShowsProgress()) return;
  WriteError(ProgressUpdate(line, TerminalClearsLines(), &gWidest));
  SetProgressShown();
}

void ClearProgress() {
  if (!ProgressShown()) return;
  WriteError(ProgressClear(TerminalClearsLines(), gWidest));
}

int Answer(const Parsed& parsed) {
  WriteError(parsed.err);
  if (!WriteAll(parsed.out)) {
    Say(std::string("napwatch-cli: cannot write standard output: ") + std::strerror(errno));
    return 1;
  }
  return parsed.exitCode;
}

int Drive(TCommand& command) {
  const Outputs files = command.Files();
  TClaims claims;
  if (!claims.Take(files)) return 1;
  if (const int status = command.Prepare(); status != 0) return status;
  const Interrupts interrupts = command.OnInterrupt();
  if (interrupts == Interrupts::Stop) StopOnInterrupt();
  if (interrupts == Interrupts::EndAtOnce) InstallInterruptHandler();
  std::vector<measure::TWorker*> workers;
  try {
    workers = command.Begin();
    for (measure::TWorker* worker : workers) worker->Begin();
  } catch (const std::exception& error) {
    // Those already started end, and nothing is reported as measured.
    for (measure::TWorker* worker : workers) worker->RequestStop();
    for (measure::TWorker* worker : workers) worker->End();
    ClearProgress();
    WriteError(StartFailureLine(error));
    return 1;
  }
  command.Started();
  auto running = [&workers] {
    return std::any_of(workers.begin(), workers.end(), [](const measure::TWorker* w) { return w->Running(); });
  };
  while (running()) {
    std::this_thread::sleep_for(command.PollPeriod());
    if (StopRequested()) {
      for (measure::TWorker* worker : workers) worker->RequestStop();
    }
    command.Poll();
  }
  for (measure::TWorker* worker : workers) worker->End();
  ClearProgress();
  std::string document;
  if (const int status = command.Document(&document); status != 0) return status;
  // The document goes out whole: an interrupt now waits until it is written.
  if (interrupts != Interrupts::Untouched) HoldInterrupts();
  if (!WriteDocument(files.document, document)) return 1;
  for (const auto& [path, content] : command.After()) {
    if (!WriteFile(path, content)) return 1;
  }
  return command.Status();
}

}  // namespace cli
