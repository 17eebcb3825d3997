// napwatch-cli's own arguments: the runs to make, and how to report them.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <vector>

#include "platform/platform.h"

#ifndef NAPWATCH_VERSION
// Fallback that --version prints when the build defines no NAPWATCH_VERSION.
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace cli {

// Turns the command line into Options in three stages: CLI11 collects the raw texts, the checks
// below judge them one by one, and the accepted values are then copied over. The first check that
// fails returns its Failure, so their order decides which message a user with several mistakes
// sees. A Parsed with options set is returned only from the last line.
Parsed ParseRun(int argc, const char* const* argv) {
  CLI::App app{"how long the operating system really sleeps", "napwatch-cli"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", std::string("napwatch-cli ") + NAPWATCH_VERSION);
  // What CLI11 would reject in its own words is taken in and judged below, in ours.
  app.allow_extras();
  std::string mode = "default";
  // Kept as text, so that a value such as "abc" reaches the number check below and gets its
  // message there.
  std::string runsText = "1";
  std::string format = "table";
  bool hires = false;
  CLI::Option* const modeOption = Valued(app, "--mode", mode);
  CLI::Option* const runsOption = Valued(app, "--runs", runsText);
  CLI::Option* const formatOption = Valued(app, "--format", format);
  CLI::Option* const hiresOption = app.add_flag("--hires", hires);
  std::vector<std::string> methodTexts;
  CLI::Option* const methodOption =
      app.add_option("--method", methodTexts)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string marginText;
  CLI::Option* const marginOption = Valued(app, "--spin-margin-us", marginText);
  std::string output;
  CLI::Option* const outputOption = Valued(app, "--output", output);
  bool perSleep = false;
  CLI::Option* const perSleepOption = app.add_flag("--per-sleep", perSleep);
  bool explain = false;
  CLI::Option* const explainOption = app.add_flag("--explain", explain);
  bool tracer = false;
  CLI::Option* const tracerOption = app.add_flag("--tracer", tracer);
  std::string plot;
  CLI::Option* const plotOption = Valued(app, "--plot", plot);
  // The variables above are filled only by this call. Whatever it returns ends the parse here,
  // before a check has run.
  if (std::optional<Parsed> stop = ParseOrStop(app, argc, argv, Failure)) return *stop;

  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    // Must come before the front() further down, which is undefined on an empty string.
    if (first.empty()) return Failure("an empty argument was given; napwatch-cli takes only options");
    // A "--" followed by something is reported by what follows it; a lone "--" falls through and
    // is called an unknown option.
    if (first == "--" && extras.size() > 1) {
      return Failure("unexpected argument '" + extras[1] + "'; napwatch-cli takes only options");
    }
    if (first.front() == '-') return Failure("unknown option '" + first + "'");
    return Failure("unexpected argument '" + first + "'; napwatch-cli takes only options");
  }
  // The same rule for every option: once at most.
  for (const CLI::Option* option :
       {modeOption, runsOption, formatOption, hiresOption, marginOption, outputOption, perSleepOption, explainOption,
        tracerOption, plotOption}) {
    // --method is left out of the list because its values add up across repeats.
    if (option->count() > 1) return Failure(option->get_name() + " is given more than once");
  }
  for (const auto& [option, value, expected] :
       {std::tuple{modeOption, &mode, "default, hires or both"}, std::tuple{runsOption, &runsText, "a whole number from 1 to 2147483647"},
        std::tuple{formatOption, &format, "table, csv, json or openmetrics"},
        std::tuple{outputOption, &output, "a file name"}, std::tuple{plotOption, &plot, "a file name, such as runs.svg"}}) {
    // The count tells "given but empty" from "not given": output and plot are empty by default,
    // and that is no error.
    if (option->count() == 1 && value->empty()) return Failure(option->get_name() + " needs a value: " + expected);
  }
  if (mode != "default" && mode != "hires" && mode != "both") {
    return Failure("--mode " + mode + " is not a mode; expected default, hires or both");
  }
  if (format != "table" && format != "csv" && format != "json" && format != "openmetrics") {
    return Failure("--format " + format + " is not a format; expected table, csv, json or openmetrics");
  }
  if (perSleep && format != "openmetrics") return Failure("--per-sleep is for --format openmetrics only");
  if (explain && format == "openmetrics") return Failure("--explain is for --format table, csv or json");
  if (tracer && !explain) return Failure("--tracer splits what --explain explains; give both");
  // openmetrics needs no mention: --tracer requires --explain, and that pair has already been
  // turned away for openmetrics.
  if (tracer && format == "csv") return Failure("--tracer is for --format table or json");
  // Asks for the count, not the text, since mode holds "default" even when --mode was not given.
  // Even --hires with --mode hires is refused.
  if (hires && modeOption->count() > 0) return Failure("--hires and --mode cannot be used together; --hires is --mode hires");

  std::int64_t runs = 0;
  const char* first = runsText.data();
  const char* last = first + runsText.size();
  // Parsed as 64 bits so that 3000000000 is read whole and called too large, while "12x" stops
  // before the end and is called no whole number. "-3" parses and is left for the last check.
  const auto [end, ec] = std::from_chars(first, last, runs);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == last && runs > std::numeric_limits<std::int32_t>::max())) {
    return Failure("--runs " + runsText + " is too large; expected a whole number from 1 to 2147483647");
  }
  if (ec != std::errc() || end != last) {
    return Failure("--runs " + runsText + " is not a whole number; expected a whole number from 1 to 2147483647");
  }
  if (runs < 1) return Failure("--runs " + runsText + " is too small; expected a whole number from 1 to 2147483647");

  Options options;
  // --method may be given again, or hold a comma-separated list; "all" is every way this
  // system knows.
  if (methodOption->count() > 0 &&
      (methodTexts.empty() || std::any_of(methodTexts.begin(), methodTexts.end(), [](const std::string& t) { return t.empty(); }))) {
    return Failure("--method needs a value: a way to wait, or all");
  }
  for (const std::string& text : methodTexts) {
    // Walks the comma-separated items: in "a,b" the commas are found at 1 and then, by way of
    // npos, at the size 3, which leaves from at 4 and ends the loop. The <= matters: "a," gives
    // one more, empty item, which is refused.
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      const std::string name = text.substr(from, comma - from);
      from = comma + 1;
      std::vector<std::string> names;
      if (name == "all") {
        names = platform::WaitMethodNames();
      } else if (std::find(KnownMethods().begin(), KnownMethods().end(), name) != KnownMethods().end()) {
        names = {name};
      } else {
        std::string expected;
        for (const std::string& known : platform::WaitMethodNames()) expected += known + ", ";
        return Failure("--method " + (name.empty() ? std::string("''") : name) + " is not a way to wait; expected " +
                       expected + "or all");
      }
      for (const std::string& n : names) {
        // A name keeps its first place and is not added twice, so a method listed both by name and
        // through "all" is measured once per round.
        if (std::find(options.methods.begin(), options.methods.end(), n) == options.methods.end()) {
          options.methods.push_back(n);
        }
      }
    }
  }
  // Must follow the method loop, because it looks for "hybrid" among the names already expanded
  // there; an "all" that includes hybrid satisfies it.
  if (marginOption->count() == 1) {
    std::int64_t margin = -1;
    const auto [marginEnd, marginError] = std::from_chars(marginText.data(), marginText.data() + marginText.size(), margin);
    if (marginText.empty()) return Failure("--spin-margin-us needs a value: microseconds from 0 to 1000000");
    if (marginError != std::errc() || marginEnd != marginText.data() + marginText.size() || margin < 0 ||
        margin > 1'000'000) {
      return Failure("--spin-margin-us " + marginText + " is not a whole number of microseconds from 0 to 1000000");
    }
    // Only the hybrid wait spins; a margin for the others would be taken and ignored.
    if (std::find(options.methods.begin(), options.methods.end(), "hybrid") == options.methods.end()) {
      return Failure("--spin-margin-us is for --method hybrid only");
    }
    options.spinMarginUs = margin;
  }
  // The checks above hold runs to 1 through 2147483647, so the narrowing loses nothing.
  options.runs = static_cast<std::int32_t>(runs);
  if (hires || mode == "hires") {
    options.modes = {true};
  } else if (mode == "both") {
    options.modes = {false, true};
  }
  // Table needs no test of its own: the format was limited to the four names above.
  options.format = format == "csv"           ? Format::Csv
                   : format == "json"        ? Format::Json
                   : format == "openmetrics" ? Format::OpenMetrics
                                             : Format::Table;
  options.perSleep = perSleep;
  options.explain = explain;
  options.tracer = tracer;
  options.output = output;
  // Both must be given before they are compared, as each is empty when its option is absent.
  if (!plot.empty() && !output.empty() && SamePath(plot, output)) {
    return Failure("--plot and --output name the same file; the picture needs a file of its own");
  }
  if (!plot.empty() && !IsSvgName(plot)) return Failure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  options.plot = plot;
  Parsed parsed;
  parsed.options = options;
  return parsed;
}

}  // namespace cli
