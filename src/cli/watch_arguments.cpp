// napwatch-cli watch: one requested wait, repeated for a long time.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace cli {
// Turns the arguments of a watch into a WatchCommand, or into the failure or other answer that
// ends the program. The texts are gathered first, then checked for form, then against each other,
// and the first broken rule returns through WatchFailure. Later checks read what earlier ones
// stored: --grid and --duration need the period, and --trace-worst needs the threshold and the
// CPUs, so the blocks cannot be reordered freely. Whether the chosen way to wait can be had on
// this system is not decided here, only whether its name is known.
Parsed ParseWatch(int argc, const char* const* argv) {
  // argv[1] is "watch".
  CLI::App app{"one requested wait, repeated for a long time", "napwatch-cli watch"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  // Texts that start empty mean "not given" further down; mode, interval and format start with a
  // default that goes through the same checks as a user's value.
  std::string period, mode = "default", duration, samples, interval = "5m", threshold, format = "table", output, method,
      raw, plot, margin, cpus, traceWorst;
  bool sweep = false, explain = false, grid = false;
  // The code below picks options by position (0 is --period, 15 is --cpus), so a new one belongs
  // at the end, or the indices must change with it.
  CLI::Option* const options[] = {Valued(app, "--period", period),     Valued(app, "--mode", mode),
                                  Valued(app, "--duration", duration), Valued(app, "--samples", samples),
                                  Valued(app, "--interval", interval), Valued(app, "--threshold", threshold),
                                  Valued(app, "--format", format),     Valued(app, "--output", output),
                                  Valued(app, "--method", method),     app.add_flag("--sweep", sweep),
                                  app.add_flag("--explain", explain),  Valued(app, "--raw", raw),
                                  Valued(app, "--plot", plot),         Valued(app, "--spin-margin-us", margin),
                                  app.add_flag("--grid", grid),        Valued(app, "--cpus", cpus),
                                  Valued(app, "--trace-worst", traceWorst)};
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, WatchFailure)) return *stop;
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return WatchFailure(problem);
  for (const CLI::Option* option : options) {
    // A minimum above 0 marks an option that must have a value; flags expect none and are passed
    // over.
    if (option->count() == 1 && option->get_expected_min() > 0 && option->results().empty()) {
      return WatchFailure(option->get_name() + " needs a value");
    }
  }
  // Refuses an explicit empty text, which the later empty() tests would take for an option left
  // out. The flags at 9, 10 and 14 have no text to test.
  for (const auto& [option, value] : {std::pair{options[0], &period}, std::pair{options[1], &mode},
                                      std::pair{options[2], &duration}, std::pair{options[3], &samples},
                                      std::pair{options[4], &interval}, std::pair{options[5], &threshold},
                                      std::pair{options[6], &format}, std::pair{options[7], &output},
                                      std::pair{options[11], &raw},      std::pair{options[8], &method},
                                      std::pair{options[12], &plot},     std::pair{options[13], &margin},
                                      std::pair{options[15], &cpus},     std::pair{options[16], &traceWorst}}) {
    if (option->count() == 1 && value->empty()) return WatchFailure(option->get_name() + " needs a value");
  }
  // begin and end come from separate calls, so KnownMethods has to return the same container each
  // time, not a fresh copy.
  if (!method.empty() && std::find(KnownMethods().begin(), KnownMethods().end(), method) == KnownMethods().end()) {
    std::string expected;
    for (const std::string& known : platform::WaitMethodNames()) expected += (expected.empty() ? "" : ", ") + known;
    return WatchFailure("--method " + method + " is not a way to wait; expected one of " + expected);
  }
  // -1 stands for no margin given, since 0 is a margin the user may ask for.
  std::int64_t spinMarginUs = -1;
  if (!margin.empty()) {
    if (method != "hybrid") return WatchFailure("--spin-margin-us is for --method hybrid only");
    const auto [marginEnd, marginError] = std::from_chars(margin.data(), margin.data() + margin.size(), spinMarginUs);
    // The whole text must be used up: 1.5 stops at the dot and 50us at the u, and both are
    // refused.
    if (marginError != std::errc() || marginEnd != margin.data() + margin.size() || spinMarginUs < 0 ||
        spinMarginUs > 1'000'000) {
      return WatchFailure("--spin-margin-us " + margin + " is not a whole number of microseconds from 0 to 1000000");
    }
  }
  // The two lists together cover all six pairs of the four files. Comparing the pointers keeps an
  // option from clashing with itself, and files not asked for are skipped.
  for (const std::string* a : {&output, &raw, &plot}) {
    for (const std::string* b : {&raw, &plot, &traceWorst}) {
      if (a != b && !a->empty() && !b->empty() && SamePath(*a, *b)) {
        return WatchFailure("--output, --raw, --plot and --trace-worst must name different files");
      }
    }
  }
  WatchCommand command;
  measure::WatchOptions& w = command.watch;
  // Equal means both or neither were given, and exactly one is required; the value of sweep then
  // tells which message fits.
  if (sweep == (options[0]->count() > 0)) {
    return WatchFailure(sweep ? "--sweep and --period cannot be used together"
                              : "it needs --period MS (for instance 16.667) or --sweep");
  }
  w.sweep = sweep;
  if (!sweep) {
    // Millionths of a millisecond are nanoseconds: 16.667 gives 16'667'000. A period of 0 passes
    // here and is refused only with --grid.
    const std::int64_t ns = ParseMillionths(period, 1'000'000);
    if (ns < 0) return WatchFailure("--period " + period + " is not a number of milliseconds from 0 to 1000000, with up to 6 decimals");
    w.periodNs = ns;
  }
  if (grid && sweep) return WatchFailure("--grid needs one --period: a sweep's waits are not a grid");
  if (grid && w.periodNs == 0) return WatchFailure("--grid needs a --period above 0");
  w.grid = grid;
  if (mode != "default" && mode != "hires") {
    return WatchFailure("--mode " + mode + " is not a mode for a watch; expected default or hires (one watch, one mode)");
  }
  w.hiRes = mode == "hires";
  if (options[2]->count() > 0 && options[3]->count() > 0) return WatchFailure("--duration and --samples cannot be used together");
  if (options[2]->count() > 0) {
    w.durationNs = ParseDurationNs(duration);
    if (w.durationNs <= 0) return WatchFailure("--duration " + duration + " is not a duration such as 90s, 10m or 6h");
    // No wait is begun that would end after the duration: one longer than it measures nothing.
    if (!sweep && w.periodNs > w.durationNs) {
      return WatchFailure("--duration " + duration + " is shorter than --period " + period +
                          " ms: no wait would end within it");
    }
  }
  if (options[3]->count() > 0) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(samples.data(), samples.data() + samples.size(), n);
    // A number beyond 64 bits is reported through ec, and trailing characters through end.
    if (ec != std::errc() || end != samples.data() + samples.size() || n < 1) {
      return WatchFailure("--samples " + samples + " is not a whole number from 1 to 9223372036854775807");
    }
    w.maxSamples = n;
  }
  // Parsed even when the option is absent, as the default 5m takes this path too and gives
  // 300'000'000'000 ns.
  w.intervalNs = ParseDurationNs(interval);
  if (w.intervalNs < 1'000'000'000) return WatchFailure("--interval " + interval + " is not a duration of 1s or more, such as 30s or 5m");
  if (options[5]->count() > 0) {
    // The limit is an hour in microseconds. 12.5 is read as 12'500'000 and kept as 12'500 ns; what
    // is finer than a nanosecond is cut off, so 0.0004 becomes 0, which is still a threshold.
    const std::int64_t us = ParseMillionths(threshold, 3'600'000'000);
    if (us < 0) return WatchFailure("--threshold " + threshold + " is not a number of microseconds");
    w.thresholdNs = us / 1000;  // millionths of a microsecond to nanoseconds
  }
  if (format != "table" && format != "json" && format != "openmetrics") {
    return WatchFailure("--format " + format + " is not a format for a watch; expected table, json or openmetrics");
  }
  // Other names were refused above, so the last branch can only be the table.
  command.format = format == "json" ? Format::Json : format == "openmetrics" ? Format::OpenMetrics : Format::Table;
  if (!plot.empty() && !IsSvgName(plot)) return WatchFailure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  command.output = output;
  command.raw = raw;
  command.plot = plot;
  command.method = method;
  command.spinMarginUs = spinMarginUs;
  command.explain = explain;
  if (options[15]->count() > 0) {
    // CpuList returns what is wrong with the list, or an empty text once command.cpus is filled.
    if (const std::string wrong = CpuList(cpus, platform::AllowedCpus(), &command.cpus); !wrong.empty()) {
      return WatchFailure("--cpus " + cpus + " " + wrong);
    }
    // Each thread's samples would need a file of their own.
    if (!raw.empty()) return WatchFailure("--raw and --cpus cannot be used together: the file holds one thread's samples");
  }
  if (!traceWorst.empty()) {
    // A negative threshold means none was given. This and the next test read fields set above, so
    // they must stay after the --threshold and --cpus blocks.
    if (w.thresholdNs < 0) return WatchFailure("--trace-worst keeps the events around the worst spike: give --threshold US too");
    if (!command.cpus.empty()) return WatchFailure("--trace-worst and --cpus cannot be used together: the tracer follows one thread");
    command.traceWorst = traceWorst;
  }
  Parsed parsed;
  // Setting this member is what tells WatchMain to start a watch rather than answer and leave.
  parsed.watch = command;
  return parsed;
}

}  // namespace cli
