// napwatch-cli compare: its arguments (two saved documents and the format of their
// comparison), and its life: the two read and compared on this thread, and the comparison
// written to standard output.
#include "cli/cli_arguments.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cli/console.h"
#include "analysis/compare.h"
#include "document/documents.h"
#include "document/runs_document.h"

namespace cli {

Parsed ParseCompare(int argc, const char* const* argv) {
  // argv[1] is "compare".
  CLI::App app{"compare two saved documents of runs", "napwatch-cli compare"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::string format = "table";
  CLI::Option* const formatOption = Valued(app, "--format", format);
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, Failure)) return *stop;
  std::vector<std::string> files;
  bool onlyFiles = false;  // after "--", a name that begins with "-" is a file's
  for (const std::string& extra : app.remaining()) {
    if (extra == "--" && !onlyFiles) {
      onlyFiles = true;
      continue;
    }
    if (!onlyFiles && extra.size() > 1 && extra.front() == '-') {
      return Failure("unknown option '" + extra + "' for compare (put -- before a file name that begins with -)");
    }
    files.push_back(extra);
  }
  if (files.size() != 2) {
    return Failure("compare needs two files, BEFORE and AFTER; " + std::to_string(files.size()) + " given");
  }
  if (formatOption->count() > 1) return Failure("--format is given more than once");
  if (formatOption->count() == 1 && format.empty()) return Failure("--format needs a value: table, csv or json");
  if (format != "table" && format != "csv" && format != "json") {
    return Failure("--format " + format + " is not a format; expected table, csv or json");
  }
  CompareOptions options;
  options.before = files[0];
  options.after = files[1];
  options.format = format == "csv" ? Format::Csv : format == "json" ? Format::Json : Format::Table;
  Parsed parsed;
  parsed.compare = options;
  return parsed;
}

CompareOutcome RunCompare(const CompareOptions& options) {
  CompareOutcome outcome;
  try {
    const report::Comparison comparison =
        report::Compare(report::LoadRunsDocument(options.before), report::LoadRunsDocument(options.after));
    outcome.out = report::RenderComparison(options.format, comparison);
  } catch (const report::CompareError& error) {
    outcome.err = "napwatch-cli: compare: " + OneLine(error.what()) + "\n";
    outcome.exitCode = 2;
  }
  return outcome;
}

namespace {

// Nothing to claim and no worker: the documents are read, and the comparison goes to
// standard output.
class TCompareLife final : public TCommand {
 public:
  explicit TCompareLife(CompareOptions options) : options_(std::move(options)) {}

  Outputs Files() const override { return {}; }
  Interrupts OnInterrupt() const override { return Interrupts::Untouched; }
  std::vector<measure::TWorker*> Begin() override { return {}; }

  int Document(std::string* document) override {
    CompareOutcome outcome = RunCompare(options_);
    WriteError(outcome.err);
    if (outcome.exitCode != 0) return outcome.exitCode;
    *document = std::move(outcome.out);
    return 0;
  }

 private:
  CompareOptions options_;
};

}  // namespace

int CompareMain(int argc, const char* const* argv) {
  Parsed parsed = ParseCompare(argc, argv);
  if (!parsed.compare) return Answer(parsed);
  TCompareLife life(std::move(*parsed.compare));
  return Drive(life);
}

}  // namespace cli
