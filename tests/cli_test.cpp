// The command-line program's parsing, statistics and documents, on scripted runs
// through the recording platform layer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <exception>
#include <ostream>
#include <string>
#include <limits>
#include <utility>
#include <vector>

#include "cli/cli_app.h"
#include "cli/console.h"
#include "platform/system_info.h"
#include "fake_platform.h"
#include "platform/platform.h"

namespace {

// Drives the command-line layer from text to finished document without real sleeping or a real
// clock. Argument tests pass a list through Parse, which puts the program's name in front because
// argument 0 is not read as an option, then check which of options, watch or tune was filled, the
// exit code and the message. Measuring tests first script the fake platform with Reset, then call
// Measure, and hand its runs to Summarize, RankMethods or Render. The scripts compute each reading
// from its call number, so an added or dropped counter read in Measure shifts the expected
// figures.
cli::Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "napwatch-cli");
  return cli::ParseArguments(static_cast<int>(args.size()), args.data());
}

TEST(Arguments, AValueThatBeginsWithASlashIsAPathOnEverySystem) {
  // Windows' own argument style (/o) is not napwatch-cli's: a POSIX path given under Wine,
  // or a root-relative one on Windows, is the option's value.
  const cli::Parsed run = Parse({"--output", "/tmp/run.json", "--plot", "/p.svg"});
  ASSERT_TRUE(run.options.has_value()) << run.err;
  EXPECT_EQ(run.options->output, "/tmp/run.json");
  EXPECT_EQ(run.options->plot, "/p.svg");
  const cli::Parsed watch = Parse({"watch", "--period", "2", "--samples", "5", "--raw", "/tmp/raw.txt"});
  ASSERT_TRUE(watch.watch.has_value()) << watch.err;
  EXPECT_EQ(watch.watch->raw, "/tmp/raw.txt");
  // The same slash text with no option in front of it is neither an option nor a value, so it is
  // refused with status 2 and options stays empty.
  const cli::Parsed stray = Parse({"/output", "x.json"});
  EXPECT_FALSE(stray.options.has_value());
  EXPECT_EQ(stray.exitCode, 2);
}

TEST(WatchEnd, TheThresholdLineNamesHowManyPassedAndTheWorst) {
  measure::WatchState state;
  // A state with nothing recorded gives an empty string rather than a line saying that 0 of 0
  // passed.
  EXPECT_EQ(cli::ThresholdPassedLine(state), "");
  // The total holds nanoseconds, hence the factor of 1,000. All four samples are recorded, the
  // harmless 10 us one too, because the line's "of 4" counts samples and not spikes.
  for (const std::int64_t us : {10, 1'200, 5'000, 1'500}) state.total.Record(us * 1'000);
  // The count is a field of its own beside the list of worst spikes. This state is built by hand,
  // so the two must be kept in agreement here.
  state.spikeCount = 3;
  // Kept worst first, as the watch leaves them.
  for (const std::int64_t us : {5'000, 1'500, 1'200}) {
    measure::WatchSpike spike;
    // The extra 999 ns shows that the line cuts down to whole microseconds: 5,000,999 ns must
    // print as 5000 us, where rounding would give 5001.
    spike.overshootNs = us * 1'000 + 999;
    state.worstSpikes.push_back(spike);
  }
  EXPECT_EQ(cli::ThresholdPassedLine(state),
            "napwatch-cli: 3 of 4 samples passed the threshold; the worst was 5000 us late");
}

// One refused command line. The name becomes the suffix of the test's name, so GoogleTest needs it
// to be unique in the table and free of spaces and punctuation.
struct BadArguments {
  const char* name;
  std::vector<const char*> args;
  const char* named;  // what the message must name
};

// Listed by name, not as a byte dump.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class ArgumentErrors : public testing::TestWithParam<BadArguments> {};

// Checks each refused command line for the same shape: no options, status 2, nothing for standard
// output, and one short line that names the problem and points to --help.
TEST_P(ArgumentErrors, OneLineNamingTheProblemAndExitStatusTwo) {
  const cli::Parsed parsed = Parse(GetParam().args);
  EXPECT_FALSE(parsed.options.has_value());
  EXPECT_EQ(parsed.exitCode, 2);
  EXPECT_TRUE(parsed.out.empty());
  EXPECT_NE(parsed.err.find(GetParam().named), std::string::npos) << parsed.err;
  EXPECT_NE(parsed.err.find("(napwatch-cli --help lists every option)\n"), std::string::npos) << parsed.err;
  // A line a terminal shows whole: the problem, not the whole usage.
  EXPECT_LT(parsed.err.size(), 240u) << parsed.err;
  // Must stop the test here. For an empty string find returns npos and size() - 1 wraps round to
  // the same value, so the next comparison would pass with no message at all.
  ASSERT_FALSE(parsed.err.empty());
  // The first newline is also the last character, which proves both that the line is ended and
  // that there is only one.
  EXPECT_EQ(parsed.err.find('\n'), parsed.err.size() - 1) << parsed.err;
  // The argument library's own wording says neither which option nor what was wrong.
  for (const char* foreign : {"required", "At Most", "not expected", "TEXT", "excludes", " not in {"}) {
    // Any of these fragments in the message means that a library error got through without being
    // reworded.
    EXPECT_EQ(parsed.err.find(foreign), std::string::npos) << parsed.err;
  }
}

// The number cases sit on the edges: 2147483648 is one more than a 32-bit int holds, and the
// twenty-digit value is past 64 bits, yet both must read as too large and not as malformed. After
// --runs, "-4" is taken as a value and is too small, while "--hires" is taken as the next option,
// so the value is missing. Repeating an option is refused even when both values agree, as with csv
// twice.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    testing::Values(BadArguments{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'"},
                    BadArguments{"RunsZero", {"--runs", "0"}, "--runs 0 is too small"},
                    BadArguments{"PlotNotSvg", {"--plot", "runs.png"}, "--plot runs.png: the picture is SVG; name it FILE.svg"},
                    BadArguments{"RunsNegative", {"--runs", "-4"}, "--runs -4 is too small"},
                    BadArguments{"RunsNotANumber", {"--runs", "abc"}, "--runs abc is not a whole number"},
                    BadArguments{"RunsWithTrailingText", {"--runs", "3x"}, "--runs 3x is not a whole number"},
                    BadArguments{"RunsBeyondInt32", {"--runs", "2147483648"}, "--runs 2147483648 is too large"},
                    BadArguments{"RunsBeyondInt64", {"--runs", "99999999999999999999"}, "too large"},
                    BadArguments{"RunsWithoutValue", {"--runs"}, "--runs needs a value"},
                    BadArguments{"RunsWithEmptyValue", {"--runs="}, "--runs needs a value"},
                    BadArguments{"RunsFollowedByAnOption", {"--runs", "--hires"}, "--runs needs a value"},
                    BadArguments{"FormatWithoutValue", {"--format"}, "--format needs a value: table, csv, json or openmetrics"},
                    BadArguments{"ModeWithoutValue", {"--mode"}, "--mode needs a value: default, hires or both"},
                    BadArguments{"UnknownFormat", {"--format", "xml"}, "--format xml is not a format"},
                    BadArguments{"UnknownMode", {"--mode", "turbo"}, "--mode turbo is not a mode"},
                    BadArguments{"HiresWithMode", {"--hires", "--mode", "both"}, "--hires and --mode cannot be used together"},
                    BadArguments{"RunsTwice", {"--runs", "1", "--runs", "2"}, "--runs is given more than once"},
                    BadArguments{"ModeTwice", {"--mode", "both", "--mode=hires"}, "--mode is given more than once"},
                    BadArguments{"FormatTwice", {"--format", "csv", "--format", "csv"}, "--format is given more than once"},
                    BadArguments{"HiresTwice", {"--hires", "--hires"}, "--hires is given more than once"},
                    BadArguments{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
                    BadArguments{"EmptyArgument", {""}, "an empty argument"},
                    BadArguments{"ArgumentAfterDashDash", {"--", "x"}, "unexpected argument 'x'"},
                    BadArguments{"StrayArgument", {"extra"}, "unexpected argument 'extra'"},
                    BadArguments{"PerSleepWithoutOpenMetrics", {"--per-sleep"}, "--per-sleep is for --format openmetrics only"},
                    BadArguments{"TracerWithoutExplain", {"--tracer"}, "--tracer splits what --explain explains; give both"},
                    BadArguments{"TracerInCsv", {"--explain", "--tracer", "--format", "csv"}, "--tracer is for --format table or json"},
                    BadArguments{"TracerTwice", {"--explain", "--tracer", "--tracer"}, "--tracer is given more than once"},
                    BadArguments{"OutputWithoutValue", {"--output"}, "--output needs a value"},
                    BadArguments{"OutputTwice", {"--output", "a", "--output", "b"}, "--output is given more than once"}),
    [](const testing::TestParamInfo<BadArguments>& info) { return info.param.name; });

TEST(Arguments, ModesRunsAndFormats) {
  const auto defaults = Parse({}).options;
  ASSERT_TRUE(defaults);
  // In the list of modes false stands for default and true for hires. The list's order is the
  // order of measuring, so "both" must give default first.
  EXPECT_EQ(defaults->modes, std::vector<bool>{false});
  EXPECT_EQ(defaults->runs, 1);
  EXPECT_EQ(defaults->format, cli::Format::Table);

  // 2147483647 is the largest count accepted; the table of refused arguments holds the next number
  // up.
  const auto both = Parse({"--mode", "both", "--runs", "2147483647", "--format", "json"}).options;
  ASSERT_TRUE(both);
  EXPECT_EQ(both->modes, (std::vector<bool>{false, true}));
  EXPECT_EQ(both->runs, 2147483647);
  EXPECT_EQ(both->format, cli::Format::Json);

  EXPECT_EQ(Parse({"--hires"}).options->modes, std::vector<bool>{true});
  // The form with an equals sign must give the same result as a value in the next argument.
  EXPECT_EQ(Parse({"--runs=7", "--mode=both"}).options->runs, 7);
  EXPECT_EQ(Parse({"--mode", "hires", "--format", "csv"}).options->format, cli::Format::Csv);
}

// tune's target is a lateness in microseconds, as its help says.
TEST(Arguments, TuneTargetLatenessIsInMicroseconds) {
  // The fraction matters: 2.5 us has to become 2,500 ns, so the value cannot be read as a whole
  // number of microseconds first. Zero is a valid target and not a missing one.
  for (const auto& [text, ns] : {std::pair{"25", 25'000LL}, std::pair{"2.5", 2'500LL}, std::pair{"0", 0LL}}) {
    const cli::Parsed parsed = Parse({"tune", "--target-lateness", text});
    ASSERT_TRUE(parsed.tune) << text << ": " << parsed.err;
    EXPECT_EQ(parsed.tune->tune.targetLatenessNs, ns) << text;
  }
}

// tune --cpus: the CPUs surveyed (this machine may run on 0 to 3), and the survey's length
// from the budget: a tenth of it within 2 to 30 s, or 10 s beside a number of pairs.
TEST(Arguments, TuneSurveysTheCpusForATenthOfItsBudget) {
  // The rows cover each branch of the length rule. One minute gives 6 s, a plain tenth; one second
  // gives 0.1 s, raised to 2 s; one hour gives 360 s, cut to 30 s; a number of pairs gives the
  // fixed 10 s. With no budget named the survey is 18 s, a tenth of 180 s. The row with "3,1" also
  // shows that the CPUs come back in ascending order.
  const struct {
    std::vector<const char*> args;
    std::vector<int> cpus;
    std::int64_t surveyNs;
  } cases[] = {
      {{"tune", "--cpus", "all"}, {0, 1, 2, 3}, 18'000'000'000},
      {{"tune", "--cpus", "3,1", "--time-budget", "1m"}, {1, 3}, 6'000'000'000},
      {{"tune", "--cpus", "0-1", "--time-budget", "1s"}, {0, 1}, 2'000'000'000},
      {{"tune", "--cpus", "2", "--time-budget", "1h"}, {2}, 30'000'000'000},
      {{"tune", "--runs", "3", "--cpus", "all"}, {0, 1, 2, 3}, 10'000'000'000},
  };
  for (const auto& c : cases) {
    const cli::Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.tune) << c.args.back() << ": " << parsed.err;
    EXPECT_EQ(parsed.tune->tune.surveyCpus, c.cpus) << c.args.back();
    EXPECT_EQ(parsed.tune->tune.surveyNs, c.surveyNs) << c.args.back();
  }
  // Without --cpus the list stays empty, which keeps "no survey asked for" apart from "all", where
  // the CPUs are written out.
  EXPECT_TRUE(Parse({"tune"}).tune->tune.surveyCpus.empty());
  // Three different refusals: a well-formed list naming a CPU outside the permitted set, a range
  // with no end, and an empty value, which counts as no value given.
  for (const auto& [arg, message] :
       {std::pair{"9", "--cpus 9 names CPU 9, which this process may not run on (it may run on 0-3)"},
        std::pair{"1-", "--cpus 1- is not a list of CPUs such as 0,2-3, or all"}, std::pair{"", "--cpus needs a value"}}) {
    const cli::Parsed parsed = Parse({"tune", "--cpus", arg});
    EXPECT_FALSE(parsed.tune) << arg;
    EXPECT_EQ(parsed.exitCode, 2) << arg;
    EXPECT_NE(parsed.err.find(message), std::string::npos) << parsed.err;
  }
}

TEST(Arguments, HelpAndVersionGoToStandardOutput) {
  const cli::Parsed help = Parse({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Help leaves options empty just as an error does, so a caller has to look at the exit code, not
  // at the missing options, to tell the two apart.
  EXPECT_FALSE(help.options);
  for (const char* part : {"SYNOPSIS", "MODES", "hires", "COLUMNS", "Actual ms", "EXIT STATUS"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const cli::Parsed version = Parse({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
  // same idiom is used further down.
  EXPECT_EQ(version.out.rfind("napwatch-cli ", 0), 0u);
}

// Five runs per mode whose sample i lasts i ms plus a known overshoot per run.
class ScriptedRuns : public testing::Test {
 protected:
  // The values are out of order on purpose of the check: the third run has 500 ticks but the
  // median is 300, so a summary that took the middle run without sorting would fail.
  static constexpr std::int64_t kOvershootTicks[5] = {300, 100, 500, 200, 400};  // 30, 10, 50, 20, 40 us

  // Reset has to come before Measure, which draws its readings from the script. The frequency
  // given to Summarize must be the script's own 10 MHz, or the ticks turn into wrong times.
  void SetUp() override {
    // Each run reads the counter twice per sample; read n belongs to run n / 140.
    fake::Reset({[](int n) {
                   // Turns a read number into a run, a sample and a start or end. Read 161 is in
                   // run 1 (161 / 140), its remainder 21 gives sample 10, and being odd it is the
                   // end of that sample.
                   const int run = n / (2 * SampleCount);
                   const int i = (n % (2 * SampleCount)) / 2;
                   const std::int64_t begin = std::int64_t{1'000'000'000} * (run + 1) + std::int64_t{2'000'000} * i;
                   // Two neighbouring runs form one round and share an overshoot, hence run / 2.
                   // Odd runs are the hires ones and get 5,000 ticks, 500 us, on top, so a mix-up
                   // of modes shows in the figures.
                   const std::int64_t extra = kOvershootTicks[(run / 2) % 5] + (run % 2 == 1 ? 5'000 : 0);
                   // A millisecond is 10,000 ticks at 10 MHz. For read 161 the start is
                   // 2,020,000,000 and the end is 100,000 + 5,300 ticks later, so that 10 ms sleep
                   // is 530 us late.
                   return n % 2 == 0 ? begin : begin + 10'000 * i + extra;
                 },
                 10'000'000});
    options_.modes = {false, true};  // rounds of default then hires
    options_.runs = 5;
    runs_ = cli::Measure(options_);
    summary_ = cli::Summarize(runs_, 10'000'000);
  }

  cli::Options options_;
  std::vector<cli::RunResult> runs_;
  std::vector<cli::SummaryRow> summary_;
};

TEST_F(ScriptedRuns, RunsAlternateModesAndKeepTheirOwnTables) {
  ASSERT_EQ(runs_.size(), 10u);
  for (std::size_t k = 0; k < runs_.size(); ++k) {
    EXPECT_EQ(runs_[k].run, static_cast<int>(k / 2) + 1);
    EXPECT_EQ(runs_[k].hiRes, k % 2 == 1);
    // Recomputes the script's duration for the 10 ms sleep. For k = 3, the hires run of round 2,
    // it is 100,000 + 100 + 5,000 = 105,100 ticks, so a table shared between runs would be
    // noticed.
    EXPECT_EQ(runs_[k].samples[10].DurCount, 100'000 + kOvershootTicks[k / 2] + (k % 2 == 1 ? 5'000 : 0));
  }
  int periodRequests = 0;
  for (const std::string& call : fake::CallNames()) periodRequests += call.rfind("timeBeginPeriod", 0) == 0;
  // One request for each of the five hires runs; a default run must not ask for a timer period.
  EXPECT_EQ(periodRequests, 5);
}

TEST_F(ScriptedRuns, SummaryGivesKnownStatisticsPerModeAndSleep) {
  // One row for each pair of mode and sleep length, 2 x 70 = 140, and the sleep of 0 ms has a row
  // too. Default rows come first, then hires.
  ASSERT_EQ(summary_.size(), 2u * SampleCount);
  for (const cli::SummaryRow& row : summary_) {
    SCOPED_TRACE(row.sleepMs);
    EXPECT_EQ(row.count, 5);
    const double extraUs = row.hiRes ? 500.0 : 0.0;
    EXPECT_NEAR(row.overshootUs.min, 10 + extraUs, 0.01);
    EXPECT_NEAR(row.overshootUs.median, 30 + extraUs, 0.01);
    // With only five values the 99th percentile is the largest one, so it equals the maximum.
    EXPECT_NEAR(row.overshootUs.p99, 50 + extraUs, 0.01);
    EXPECT_NEAR(row.overshootUs.max, 50 + extraUs, 0.01);
    EXPECT_NEAR(row.actualMs.median, row.sleepMs + (30 + extraUs) / 1000, 1e-5);
  }
  EXPECT_FALSE(summary_.front().hiRes);
  EXPECT_TRUE(summary_.back().hiRes);
}

TEST_F(ScriptedRuns, JsonDocumentReadsBackWithEveryRunAndTheSummary) {
  const std::string text = cli::Render(cli::Format::Json, cli::ReadEnvironment(), runs_, summary_);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["environment"]["counter_frequency"], 10'000'000);
  EXPECT_EQ(doc["environment"]["timer_period_ms"]["min"], 1);
  ASSERT_EQ(doc["runs"].size(), 10u);
  EXPECT_EQ(doc["runs"][1]["mode"], "hires");
  EXPECT_EQ(doc["runs"][0]["granted"]["timer_period"], "not requested");
  // Run 3 is the hires run of the second round, so a document that repeated the first run's
  // samples would not match.
  const nlohmann::json& sample = doc["runs"][3]["samples"][10];
  EXPECT_EQ(sample["dur"], runs_[3].samples[10].DurCount);
  // Read back as a float because the value was measured as one; the comparison is exact, so the
  // document must carry enough digits to restore it.
  EXPECT_EQ(sample["actual_ms"].get<float>(), runs_[3].samples[10].ActualMs);
  ASSERT_EQ(doc["summary"].size(), 140u);
  EXPECT_NEAR(doc["summary"][5]["overshoot_us"]["p99"].get<double>(), 50.0, 0.01);
}

TEST(StartFailure, NoWorkerMeansAnErrorNamingTheCallAndNoRunLeftRunning) {
  fake::Script failing;
  // The fake platform makes the start of the worker thread fail with this error, so Measure has to
  // throw before any sample is taken.
  failing.threadStartError = EAGAIN;
  fake::Reset(failing);
  cli::Options options;
  options.modes = {false, true};
  try {
    cli::Measure(options);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    const std::string line = cli::StartFailureLine(error);
    // Only the text up to the failing call is fixed; the system's own wording for the error
    // follows it and is not compared.
    EXPECT_EQ(line.rfind("napwatch-cli: cannot start the measuring thread: pthread_create: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
  // The flag is shared beyond this call, so the failing path has to leave it lowered just as a
  // finished run does.
  EXPECT_FALSE(TestRunning.load());
}

TEST(Csv, PlainRfc4180WithWhatWasGrantedInEachRow) {
  fake::Reset();
  cli::Options options;
  options.modes = {false, true};
  const auto runs = cli::Measure(options);
  const std::string csv = cli::Render(cli::Format::Csv, cli::ReadEnvironment(), runs, {});
  EXPECT_EQ(csv.rfind("record,run,mode,n,begin,end,dur,sleep_ms,actual_ms,priority,nice,scheduling_policy,timer_period,"
                      "timer_slack_ns,count,",
                      0),
            0u);
  // RFC 4180 has no comment lines, so notes that another format could mark with '#' must not
  // appear.
  EXPECT_EQ(csv.find('#'), std::string::npos);
  // The default script moves the counter 1,000 ticks per read. The hires run is the second, so its
  // sample 3 starts at read 140 + 6 = 146, which gives 146000 and 147000. Its run number is still
  // 1, because runs are numbered within their mode. The empty fields at the end belong to columns
  // that a sample row does not fill.
  const std::string hiresRow = "sample,1,hires,3,146000,147000,1000,3,0.1,refused,,unknown,refused,,,,,,,,,,\r\n";
  EXPECT_NE(csv.find(hiresRow), std::string::npos) << csv.substr(0, 400);
  EXPECT_NE(csv.find("sample,1,default,0,0,1000,1000,0,0.1,refused,,unknown,not requested,,"), std::string::npos);
}

TEST_F(ScriptedRuns, OpenMetricsHasTheHistogramGaugesAndInfoAndPassesPromtool) {
  cli::Environment env;
  env.counterFrequency = 10'000'000;
  env.kernel = "6.1.0-test";
  env.clockSource = "tsc";
  env.measuredAtUnixMs = 1'765'000'000'500;
  const std::string text = cli::Render(cli::Format::OpenMetrics, env, runs_, summary_);
  // Default runs oversleep every sample by 10, 20, 30, 40 or 50 us: 69 sleeps each.
  for (const char* line : {
           "napwatch_overshoot_seconds_bucket{mode=\"default\",le=\"1e-05\"} 69\n",
           "napwatch_overshoot_seconds_bucket{mode=\"default\",le=\"2e-05\"} 138\n",
           "napwatch_overshoot_seconds_bucket{mode=\"default\",le=\"5e-05\"} 345\n",
           "napwatch_overshoot_seconds_bucket{mode=\"default\",le=\"+Inf\"} 345\n",
           "napwatch_overshoot_seconds_count{mode=\"hires\"} 345\n",
           "napwatch_overshoot_seconds_bucket{mode=\"hires\",le=\"5e-04\"} 0\n",
           "napwatch_overshoot_seconds_bucket{mode=\"hires\",le=\"0.001\"} 345\n",
           "napwatch_overshoot_median_seconds{mode=\"default\"} 3e-05\n",
           "napwatch_overshoot_p99_seconds{mode=\"hires\"} 0.00055\n",
           "napwatch_priority_granted{mode=\"default\"} 0\n",
           "napwatch_timer_period_granted{mode=\"hires\"} 0\n",
           "napwatch_info{version=\"" NAPWATCH_TEST_VERSION "\",kernel=\"6.1.0-test\",clocksource=\"tsc\"} 1\n",
           "napwatch_last_measurement_timestamp_seconds 1765000000.5\n",
           "# TYPE napwatch_overshoot_seconds histogram\n"}) {
    // Buckets are cumulative: the bound 2e-05 holds the runs late by 10 and by 20 us, 2 x 69 =
    // 138. The sleep of 0 ms is left out, which is why a run adds 69 and not 70. Hires samples are
    // 510 to 550 us late, so none is within 5e-04 and all 345 are within 0.001.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("sleep_ms="), std::string::npos);  // low cardinality unless asked
  // 69 samples late by each of 10 to 50 us: 10.35 ms, summed exactly, without float noise.
  EXPECT_NE(text.find("napwatch_overshoot_seconds_sum{mode=\"default\"} 0.01035\n"), std::string::npos);
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  EXPECT_EQ(text.find("\n\n"), std::string::npos);  // OpenMetrics has no empty lines

  // A sample that ended before its time (Windows' Sleep may) makes the sum no counter:
  // the histogram goes without it. A kernel's name with a quote and a backslash is escaped.
  std::vector<cli::RunResult> early = runs_;
  // This run is a default one, so only that mode loses its sum; the hires sum has to stay.
  early[0].samples[5].DurCount = 40'000;  // 4 ms for 5
  env.kernel = "6.1 \"rt\" \\build";
  const std::string withEarly = cli::Render(cli::Format::OpenMetrics, env, early, summary_);
  EXPECT_EQ(withEarly.find("napwatch_overshoot_seconds_sum{mode=\"default\"}"), std::string::npos);
  EXPECT_NE(withEarly.find("napwatch_overshoot_seconds_sum{mode=\"hires\"}"), std::string::npos);
  EXPECT_NE(withEarly.find(",kernel=\"6.1 \\\"rt\\\" \\\\build\","), std::string::npos) << withEarly;
  env.kernel = "6.1.0-test";
  // Default runs did not request a timer period, so there is no grant to report, and a 0 here
  // would read as a refusal.
  EXPECT_EQ(text.find("napwatch_timer_period_granted{mode=\"default\"}"), std::string::npos);

  env.perSleep = true;
  const std::string perSleep = cli::Render(cli::Format::OpenMetrics, env, runs_, summary_);
  std::size_t series = 0;
  // The brace in the search text restricts the count to sample lines, since the lines that
  // describe the metric carry its name without labels. Stepping on by one character keeps the loop
  // from finding the same place again.
  for (std::size_t at = perSleep.find("napwatch_overshoot_by_sleep_median_seconds{"); at != std::string::npos;
       at = perSleep.find("napwatch_overshoot_by_sleep_median_seconds{", at + 1)) {
    ++series;
  }
  // 70 sleep lengths in two modes. Unlike the histogram, this includes the sleep of 0 ms.
  EXPECT_EQ(series, 140u);

#ifndef _WIN32
  // Prometheus's own checker of the text format (on Linux, where the set-up installs it).
  const std::string path = testing::TempDir() + "napwatch-scripted.prom";
  {
    // The inner block closes the stream, and so flushes it, before promtool opens the file.
    std::ofstream out(path, std::ios::binary);
    out << perSleep;
  }
  // Error output is joined to standard output because popen captures only the latter, and the
  // checker's complaints are wanted in the failure message.
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  // A status of 0 means the checker ran and accepted the text. If the shell cannot find promtool
  // it returns a nonzero status, so the test fails and does not skip.
  EXPECT_EQ(pclose(pipe), 0) << said;
  std::remove(path.c_str());
#endif
}

TEST(NoFrequency, SamplesWithoutATimeAreNullInJsonAndLeftOutOfTheSummary) {
  // A frequency of 0 leaves the ticks without a unit: durations are still counted but no
  // milliseconds can be worked out.
  fake::Reset({[](int n) { return std::int64_t{100} * n; }, 0});
  cli::Options options;
  options.runs = 2;
  const auto runs = cli::Measure(options);
  const auto summary = cli::Summarize(runs, 0);
  ASSERT_EQ(summary.size(), static_cast<std::size_t>(SampleCount));
  // The row for a sleep length is kept with a count of 0 and NaN statistics, so the summary has
  // its usual number of rows.
  EXPECT_EQ(summary[0].count, 0);
  EXPECT_TRUE(std::isnan(summary[0].actualMs.median));
  const nlohmann::json doc = nlohmann::json::parse(cli::Render(cli::Format::Json, {}, runs, summary));
  // JSON has no NaN, so a missing time has to be written as null for the document to parse.
  EXPECT_TRUE(doc["runs"][0]["samples"][0]["actual_ms"].is_null());
  EXPECT_TRUE(doc["summary"][0]["actual_ms"]["median"].is_null());
  const std::string table = cli::Render(cli::Format::Table, {}, runs, summary);
  EXPECT_NE(table.find("n/a"), std::string::npos);
}

}  // namespace

namespace {

TEST(Methods, ArgumentsExpandAllKeepOrderAndRefuseUnknownWays) {
  const auto all = Parse({"--method", "all"}).options;
  ASSERT_TRUE(all);
  EXPECT_EQ(all->methods, platform::WaitMethodNames());
  // Unlike --runs, --method may be repeated: lists add up in the order of first mention, and the
  // second "spin" is dropped without an error.
  const auto some = Parse({"--method", "spin,sleep", "--method", "spin", "--method", "hybrid", "--spin-margin-us", "40"}).options;
  ASSERT_TRUE(some);
  EXPECT_EQ(some->methods, (std::vector<std::string>{"spin", "sleep", "hybrid"}));
  EXPECT_EQ(some->spinMarginUs, 40);
  EXPECT_TRUE(Parse({}).options->methods.empty());  // the plain sleep, output as before
  // -1 marks a margin that was not given. It cannot clash with a user's value, since negative
  // margins are refused below.
  EXPECT_EQ(Parse({}).options->spinMarginUs, -1);

  for (const auto& [args, says] : std::vector<std::pair<std::vector<const char*>, std::string>>{
           {{"--method", "nap"}, "--method nap is not a way to wait"},
           {{"--method"}, "--method needs a value"},
           {{"--spin-margin-us", "-5"}, "--spin-margin-us -5 is not"},
           {{"--spin-margin-us", "2000000"}, "--spin-margin-us 2000000 is not"},
           {{"--spin-margin-us", "1", "--spin-margin-us", "2"}, "--spin-margin-us is given more than once"},
           {{"--spin-margin-us", "10"}, "--spin-margin-us is for --method hybrid only"},
           {{"--method", "spin,sleep", "--spin-margin-us", "10"}, "--spin-margin-us is for --method hybrid only"}}) {
    const cli::Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.exitCode, 2) << says;
    EXPECT_NE(parsed.err.find(says), std::string::npos) << parsed.err;
  }
}

// Run r (0-based, in the order they run) oversleeps each sample by 10 (r + 1) us; each
// wait costs 5 us of CPU.
class MethodRuns : public testing::Test {
 protected:
  // Of the three methods the middle one does not exist on the fake platform. It must use up no
  // readings, so that spin becomes run 1 and is 20 us late.
  void SetUp() override {
    fake::Script script([](int n) {
                          const int run = n / (2 * SampleCount);
                          const int i = (n % (2 * SampleCount)) / 2;
                          const std::int64_t begin = std::int64_t{1'000'000'000} * (run + 1) + std::int64_t{2'000'000} * i;
                          return n % 2 == 0 ? begin : begin + 10'000 * i + 100 * (run + 1);
                        },
                        10'000'000);
    // CPU readings come in pairs around a wait: reads 6 and 7 give 3,000,000 and 3,005,000 ns, a
    // difference of 5,000. One extra read would shift the pairs, and the differences would become
    // 995,000.
    script.cpu = [](int n) { return std::int64_t{1'000'000} * (n / 2) + (n % 2) * 5'000; };
    fake::Reset(script);
    options_.methods = {"lazy", "missing", "spin"};
    options_.modes = {false};
    // The last argument collects each skipped method with its reason, so an unavailable way to
    // wait does not end the measurement.
    runs_ = cli::Measure(options_, {}, &unavailable_);
  }

  cli::Options options_;
  std::vector<cli::RunResult> runs_;
  std::vector<std::pair<std::string, std::string>> unavailable_;
};

TEST_F(MethodRuns, EachSampleWaitsWithItsMethodFromItsFirstReadingAndKeepsItsCpuTime) {
  ASSERT_EQ(runs_.size(), 2u);  // "missing" is skipped
  EXPECT_EQ(unavailable_, (std::vector<std::pair<std::string, std::string>>{{"missing", "the system has none"}}));
  EXPECT_EQ(runs_[0].method, "lazy");
  EXPECT_EQ(runs_[1].method, "spin");
  const std::vector<std::string> calls = fake::CallNames();
  // The run's calls: the counter, the method's wait from that reading, the counter; the
  // CPU clock outside them.
  const auto first = std::find(calls.begin(), calls.end(), "Wait:lazy(0, 1000000000)");
  ASSERT_NE(first, calls.end());
  // The CPU clock is read outside the two counter reads so that its own cost does not count as
  // lateness.
  EXPECT_EQ(*(first - 2), "ThreadCpuTimeNs");
  EXPECT_EQ(*(first - 1), "QueryPerformanceCounter");
  EXPECT_EQ(*(first + 1), "QueryPerformanceCounter");
  EXPECT_EQ(*(first + 2), "ThreadCpuTimeNs");
  // The second argument is the sample's first reading, here 2,000,000,000 + 69 x 2,000,000, so the
  // wait is timed from the measured start and not from a later reading.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Wait:spin(69, 2138000000)"), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("Sleep(", 0) == 0; }),
            2);  // only the warm-ups
  for (const cli::RunResult& run : runs_) {
    for (const std::int64_t cpu : run.cpuNs) EXPECT_EQ(cpu, 5'000);
  }
}

TEST_F(MethodRuns, TheRankingSortsByMedianOvershootWithCpuBesideIt) {
  const auto ranking = report::RankMethods(runs_, 10'000'000);
  ASSERT_EQ(ranking.size(), 2u);
  EXPECT_EQ(ranking[0].method, "lazy");  // 10 us late, against spin's 20 us
  EXPECT_DOUBLE_EQ(ranking[0].overshootUs.median, 10.0);
  EXPECT_DOUBLE_EQ(ranking[1].overshootUs.median, 20.0);
  EXPECT_EQ(ranking[0].samples, 69);
  // 69 waits of 5 us CPU over sleeps of 1..69 ms plus 10 us each: 345 us / 2415.69 ms.
  EXPECT_NEAR(ranking[0].cpuPercent, 100.0 * 345.0 / 2'415'690.0, 1e-9);

  const std::string table = cli::Render(cli::Format::Table, {}, runs_, {});
  const std::size_t waysAt = table.find("# ways to wait, best first");
  ASSERT_NE(waysAt, std::string::npos);
  // Searching from the heading onwards skips any earlier mention of the methods in the table of
  // runs.
  EXPECT_LT(table.find("lazy  default", waysAt), table.find("spin  default", waysAt)) << table.substr(waysAt);
  // Ranked by median, each way's tail agrees: nothing more is said.
  // One wait of lazy's 32 ms late: first by its median, worst by its tail, and said so.
  std::vector<cli::RunResult> tail = runs_;
  // 320,000 ticks are 32 ms, and with the usual 10 us this wait is 32,010 us late. One value in 69
  // leaves the median alone but becomes the 99th percentile.
  tail[0].samples[69].DurCount += 320'000;
  report::Environment env;
  // Only the tick count was altered, so the frequency is needed to turn it into the microseconds
  // the sentence quotes.
  env.counterFrequency = 10'000'000;
  EXPECT_EQ(cli::Render(cli::Format::Table, env, runs_, {}).find("by the tail instead"), std::string::npos);
  const std::string told = cli::Render(cli::Format::Table, env, tail, {});
  EXPECT_NE(told.find("\n# by the tail instead: spin (default) has the lowest p99, 20.0 us, against 32010.0 us for "
                      "lazy, the highest of all\n"),
            std::string::npos)
      << told.substr(told.find("# ways to wait"));
  const nlohmann::json doc = nlohmann::json::parse(cli::Render(cli::Format::Json, {}, runs_, {}));
  EXPECT_EQ(doc["runs"][1]["method"], "spin");
  EXPECT_EQ(doc["runs"][1]["samples"][3]["cpu_ns"], 5000);
  EXPECT_EQ(doc["methods"][0]["method"], "lazy");
  const std::string csv = cli::Render(cli::Format::Csv, {}, runs_, {});
  EXPECT_NE(csv.find(",method,cpu_ns,cpu_percent\r\n"), std::string::npos);
  // A sample row has its CPU time but leaves the percentage empty; that figure belongs to the
  // ranking rows, which start with "method" and have no run number.
  EXPECT_NE(csv.find(",spin,5000,\r\n"), std::string::npos);
  EXPECT_NE(csv.find("\r\nmethod,,default,"), std::string::npos);
}

TEST(Methods, WithoutMethodsTheDocumentsAreAsBefore) {
  fake::Reset();
  const auto runs = cli::Measure(cli::Options{});
  EXPECT_EQ(runs[0].method, "");
  const std::string csv = cli::Render(cli::Format::Csv, {}, runs, {});
  // Not even the header may mention methods, so a reader of the plain format sees the same columns
  // as without the feature.
  EXPECT_EQ(csv.find("method"), std::string::npos);
  EXPECT_EQ(cli::Render(cli::Format::Json, {}, runs, {}).find("cpu_ns"), std::string::npos);
}

// Progress on a console that clears lines, and on one that cannot (Windows 7, 8.1, the
// legacy console), where a shorter line must blank out what a longer one left.
TEST(Progress, ClearsWithTheSequenceOrOverwritesWithBlanks) {
  // Carries the width of the longest line shown from one call to the next; the caller owns it and
  // sets it to 0 to start a new display.
  std::size_t widest = 0;
  EXPECT_EQ(cli::ProgressUpdate("run 1/2  sleep 10 ms", true, &widest), "\r\033[Krun 1/2  sleep 10 ms");
  EXPECT_EQ(cli::ProgressClear(true, widest), "\r\033[K");
  widest = 0;
  EXPECT_EQ(cli::ProgressUpdate("run 1/2  sleep 10 ms", false, &widest), "\rrun 1/2  sleep 10 ms");
  // The earlier line has 20 characters and this one 19, so one blank is added to cover the last
  // "s".
  EXPECT_EQ(cli::ProgressUpdate("run 1/2  sleep 9 ms", false, &widest), "\rrun 1/2  sleep 9 ms ");
  // Blanks out the full 20 characters and then returns to the first column, so that the next
  // output starts at the left edge.
  EXPECT_EQ(cli::ProgressClear(false, widest), "\r" + std::string(20, ' ') + "\r");
  EXPECT_EQ(std::string(cli::ProgressUpdate("x", false, &widest)).find('\033'), std::string::npos);
}

struct WindowsVersion {
  unsigned major, minor, build;
  const char* name;
};

class WindowsNames : public testing::TestWithParam<WindowsVersion> {};

// Windows 10 and 11 both report version 10.0, so the build number decides: 19045 is still 10,
// while 22000 is already 11. A version without a known name, such as 5.1, falls back to its bare
// numbers.
TEST_P(WindowsNames, AsPeopleKnowThem) {
  const WindowsVersion& v = GetParam();
  EXPECT_EQ(report::WindowsName(v.major, v.minor, v.build), v.name);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsNames,
                         testing::Values(WindowsVersion{10, 0, 22631, "Windows 11 (10.0.22631)"},
                                         WindowsVersion{10, 0, 22000, "Windows 11 (10.0.22000)"},
                                         WindowsVersion{10, 0, 19045, "Windows 10 (10.0.19045)"},
                                         WindowsVersion{6, 3, 9600, "Windows 8.1 (6.3.9600)"},
                                         WindowsVersion{6, 1, 7601, "Windows 7 (6.1.7601)"},
                                         WindowsVersion{5, 1, 2600, "Windows 5.1.2600"}),
                         [](const testing::TestParamInfo<WindowsVersion>& info) {
                           // Built from the numbers because GoogleTest does not allow the spaces,
                           // dots and brackets of the display name; the first case becomes
                           // Build10_0_22631.
                           return "Build" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor) +
                                  "_" + std::to_string(info.param.build);
                         });

}  // namespace
