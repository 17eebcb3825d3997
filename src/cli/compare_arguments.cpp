// napwatch-cli compare: two saved documents and the format of their comparison.
#include "cli/cli_arguments.h"

#include <vector>

namespace cli {

// Turns compare's arguments into a Parsed that carries either filled CompareOptions or an early
// stop from ParseOrStop or Failure. The library handles the declared flags and leaves everything
// else in remaining(), which the loop sorts into file names and unknown options. The checks then
// run in a fixed order, file count before format, and the first one that fails decides the
// message. No file is opened here, so a bad path passes and shows only when the documents are
// loaded.
Parsed ParseCompare(int argc, const char* const* argv) {
  // argv[1] is "compare".
  CLI::App app{"compare two saved documents of runs", "napwatch-cli compare"};
  app.set_help_flag("-h,--help");
  // Without this the parser itself would reject the two file names, as no positional is declared
  // for them. It also lets unknown options through, so the loop below has to refuse them.
  app.allow_extras();
  std::string format = "table";
  CLI::Option* const formatOption = Valued(app, "--format", format);
  // Dropping the program's name puts "compare" in the place of argv[0], which the parser skips, so
  // it is not taken for a file.
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, Failure)) return *stop;
  std::vector<std::string> files;
  bool onlyFiles = false;  // after "--", a name that begins with "-" is a file's
  for (const std::string& extra : app.remaining()) {
    // Only the first "--" is a switch. With "--", "--", "b.json" left over, the files are "--" and
    // "b.json".
    if (extra == "--" && !onlyFiles) {
      onlyFiles = true;
      continue;
    }
    // The size test lets a lone "-" through as a file name, while "-x" is refused.
    if (!onlyFiles && extra.size() > 1 && extra.front() == '-') {
      return Failure("unknown option '" + extra + "' for compare (put -- before a file name that begins with -)");
    }
    files.push_back(extra);
  }
  if (files.size() != 2) {
    return Failure("compare needs two files, BEFORE and AFTER; " + std::to_string(files.size()) + " given");
  }
  // The count tells a typed --format from the default, which the string alone cannot: "table" may
  // be either.
  if (formatOption->count() > 1) return Failure("--format is given more than once");
  // An empty value gets its own message, because the one below would quote nothing.
  if (formatOption->count() == 1 && format.empty()) return Failure("--format needs a value: table, csv or json");
  if (format != "table" && format != "csv" && format != "json") {
    return Failure("--format " + format + " is not a format; expected table, csv or json");
  }
  CompareOptions options;
  // Position alone decides the roles: the first name is BEFORE and the second AFTER, so swapping
  // them turns the sign of every difference.
  options.before = files[0];
  options.after = files[1];
  // Table can be the fallback only because the check above has already refused every other name.
  options.format = format == "csv" ? Format::Csv : format == "json" ? Format::Json : Format::Table;
  Parsed parsed;
  // CompareMain tests this field to choose between running the comparison and answering at once,
  // so it is set only after every check has passed.
  parsed.compare = options;
  return parsed;
}

}  // namespace cli
