#include "cli/cli_app.h"
#include "platform/safe_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <tuple>

#include "platform/platform.h"
#include "platform/probe.h"
#include "report/compare.h"

#ifndef NAPWATCH_VERSION
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace cli {
namespace {

constexpr const char* kManual = R"(NAME
    napwatch-cli - how long the operating system really sleeps

SYNOPSIS
    napwatch-cli [--mode default|hires|both | --hires] [--runs N] [--method NAME]...
                 [--spin-margin-us N] [--explain [--tracer]]
                 [--format table|csv|json|openmetrics [--per-sleep]] [--output FILE]
                 [--plot FILE.svg]
    napwatch-cli compare [--format table|csv|json] [--] BEFORE AFTER
    napwatch-cli watch (--period MS | --sweep) [--mode default|hires]
                 [--duration D | --samples N] [--interval D] [--threshold US]
                 [--method NAME [--spin-margin-us N]] [--explain]
                 [--format table|json|openmetrics] [--output FILE]
                 [--raw FILE] [--plot FILE.svg]
    napwatch-cli tune [--period MS... | --sweep] [--runs N | --time-budget D]
                 [--target-lateness US] [--format table|json] [--output FILE]
    napwatch-cli --help | --version

DESCRIPTION
    For every requested sleep of 0 to 69 ms, napwatch-cli times how long the sleep
    really took with the monotonic high-resolution counter, on a worker thread at the
    highest normal priority (nice -20 where the system grants it; never a real-time
    policy). A run takes the 70 samples once; the measured times show the timer
    granularity of this machine.

MODES
    default  The system timer is left as it is. On Linux a sleep is rounded up by the
             thread's timer slack, 50 us unless something changed it.
    hires    The run asks for the finest timer period the system offers for its whole
             length. On Linux that sets the worker thread's timer slack to 1 ns; the
             slack in force before is restored when the run ends.
    both     One run of each mode per round, default first.

    On Windows, hires is timeBeginPeriod with the timer device's finest period, and
    the report shows the timer resolution before the request and while it is held.
    Windows 11 may ignore the timer request of a process that has no visible window,
    and a console program has none; napwatch-cli therefore opts out of that power
    throttling (ProcessPowerThrottling with IGNORE_TIMER_RESOLUTION) where the system
    offers it, so that a hires run measures what it says.

OPTIONS
    --mode MODE     default (the default), hires or both.
    --hires         The same as --mode hires.
    --runs N        Runs per mode, 1 to 2147483647 (default 1). With more than one,
                    a summary per requested sleep and mode follows the samples.
    --format FMT    table (default): the samples as the window shows them.
                    csv: plain RFC 4180, the header row first, then one row per sample,
                    raw values, record "sample", with what was granted to its run in
                    columns of its own; with a summary, rows of record "summary" follow.
                    json: the samples, the summary and the environment, one document.
                    openmetrics: OpenMetrics, in the subset that is also the Prometheus
                    text format the node exporter's textfile collector reads (it ends
                    with "# EOF"): per mode a histogram of the overshoot
                    (sleeps 1 to 69 ms, buckets 1 us to 100 ms), its median and p99,
                    what was granted (nice, timer slack, whether the priority and
                    timer requests took effect), an info metric (version, kernel,
                    clock source) and the time of the measurement, in seconds.
    --per-sleep     With openmetrics: a median gauge per mode and requested sleep too
                    (140 series).
    --output FILE   Write the document to FILE instead of standard output, whole or
                    not at all: a temporary file in FILE's folder, then renamed over
                    FILE, so that a reader (the textfile collector) never sees half of
                    it. A file that cannot be written is a one-line error, status 1.
    --plot FILE.svg The overshoot of each requested sleep as a picture (SVG), one line
                    per mode and way to wait (the median of its runs), written after
                    the document and in the same way; checked before measuring.
    --method NAME   Wait in this way instead of the plain sleep (repeatable, or a
                    comma-separated list, or all): each sample then also records the
                    worker's CPU time during the wait, and the output ends with a table
                    of the ways, best median overshoot first, with their CPU use.
                    Linux: sleep (relative clock_nanosleep, the default's own call),
                    absolute (clock_nanosleep to a deadline from the counter), timerfd
                    (a one-shot timerfd, read), poll (ppoll with a timeout), select
                    (pselect), condvar (a condition variable's wait_until on the
                    steady clock), spin (busy-waiting on the counter: no wake-up
                    latency, all the CPU), hybrid (sleeps to the deadline minus a
                    margin, then spins). Windows: sleep, waitable-timer,
                    high-res-timer (where the system has one), spin, hybrid. A way the
                    system lacks is skipped with a note. The CPU time is the thread's
                    own clock on Linux; on Windows it comes from GetThreadTimes, which
                    counts whole clock ticks (15.6 ms by default): it is tick-sampled,
                    and a wait that uses less than a tick of CPU may show 0 %.
    --spin-margin-us N
                    hybrid's margin, 0 to 1000000. By default it adapts during the run:
                    the 75th percentile of how late the last 64 sleeps woke, plus 20
                    us, at most 5 ms (20 ms on Windows, whose Sleep rounds to its
                    timer): it covers the body of this machine's lateness, so that
                    most waits end on time, and leaves the rare wake-up that is
                    milliseconds late to be late rather than spin milliseconds every
                    time; it starts at 500 us. A higher margin spins longer (more CPU)
                    and is caught less often by a late wake-up; tune finds the one
                    that meets a p99 target. The spin pauses the core between its
                    looks at the clock and never lasts longer than the margin.
    --explain       Why each sample was late (see WHY WAS IT LATE? below): reads a
                    probe around every sample, outside the counter readings, and
                    ends the table with each cause's share of the overshoot, the five
                    samples that woke latest with their evidence, and what to change.
                    CSV and JSON carry every sample's evidence and split as fields.
    --tracer        With --explain: also splits each sample exactly, from the
                    kernel's own tracer (see THE KERNEL'S TRACER below). Needs
                    tracefs to be writable (root); table and JSON only.
    -h, --help      This text.
    --version       The version.

COLUMNS
    N          the sample's index, equal to the requested sleep
    Begin      counter reading just before the sleep call
    End        counter reading just after it returned
    Dur        End - Begin, in counter ticks
    Sleep ms   the requested sleep in milliseconds
    Actual ms  the measured time in milliseconds: Dur through a 32-bit float,
               times 1000, divided by the counter frequency
    Summary columns: min, median, p99 (nearest rank) and max of the measured time
    in ms and of the overshoot (measured minus requested) in microseconds.

ENVIRONMENT REPORT
    Before the data in table format ("#" lines), and in the JSON document: kernel
    release, clock source, counter frequency, this program's own timer slack, and
    for every run what the system granted the worker thread, read back from inside
    it: its nice value and scheduling policy, and its timer slack. Where the system
    timer is tick based, the range of periods it offers as well; Linux timers are
    not, so the table leaves it out there (the JSON keeps the bounds the program
    accepts, 1 to 1000000 ms). CSV carries what was granted in the rows of each run. A request the
    system refused (nice -20 without the privilege, for instance) is shown as refused.

WHY WAS IT LATE?
    With --explain, the probe reads before and after each sample what any user may
    read: on Linux the thread's run-queue wait (/proc/thread-self/schedstat), its
    involuntary and voluntary context switches (getrusage), the CPU before and after,
    that CPU's interrupts and softirqs (/proc/interrupts, /proc/softirqs), the idle
    states it entered and their declared exit latency (cpuidle), and the timer slack
    in force; on Windows the timer resolution before and after, the thread's cycle
    time and whether a window of the program was visible. A source the system lacks
    or refuses is reported as not measured, with the reason, never as 0. After a
    sample that waited more than 100 us for its CPU, it names who held the CPU: the
    thread that ran most there since its previous look (/proc/PID/task/TID/schedstat
    and stat), with its policy and priority; against a real-time holder the advice is
    a real-time priority above it, never nice. The looks take at most a twentieth of
    the run.
    The overshoot of each sample is split, in this order, each part taking at most
    what the ones before it left, so that the parts never add up to more than the
    overshoot: run-queue wait (measured: runnable but not running), timer slack (at
    most the slack in force, for a wait that ends by a timer), idle exit (at most the
    deepest entered state's exit latency), tick rounding (at most one period of the
    Windows timer resolution in force), and the rest, the wake-up path: the timer
    interrupt, a hypervisor, the kernel's path to the thread, which these counters
    cannot split further. What it cannot see: causes without a counter (cache
    misses, frequency changes, firmware interrupts), and which of two overlapping
    causes came first. Advice is given only for a cause that carries at least 20% of
    the overshoot, and cites that share. On a virtual machine the host is blamed only
    where a measurement points at it: steal time during the run, or timers that the
    kernel's tracer saw fire late.

THE KERNEL'S TRACER
    With --explain --tracer, the worker's own events are recorded with tracefs, in an
    instance of napwatch's own (instances/napwatch-PID, on the monotonic clock, so
    the system's tracer and other instances are neither read nor changed): its
    timer's arming and firing, its wake-up and its switches. Each sample is then
    split exactly into way in (to the timer's soft expiry), slack used, timer late
    (past its hard expiry), interrupt to wake-up, wake-up to switch-in (with the task
    that ran meanwhile) and switch-in to return; the parts add up to the overshoot,
    to the microsecond the trace prints. The table adds their shares, how often the
    counters' largest part was the trace's, and the latest wake-ups split so; JSON
    adds "traced" to every sample and "tracer" to the explanation. A wait without a
    timer of its own (spin, hybrid's spin) is not split. The instance is removed when
    the runs end; if napwatch-cli is killed, the kernel stops the recording as its
    files close (disable_on_free), and the next --tracer removes the empty instance.

SETTINGS
    Every document carries the machine's settings that bear on a wake-up (JSON:
    "settings"; the table: one "# settings:" paragraph): on Linux the clock source,
    preemption model, nohz_full and isolated CPUs, cpuidle driver and governor,
    cpufreq governor, whether it runs under a hypervisor and the steal time during
    the measurement, SMT, RLIMIT_RTPRIO, sched_rt_runtime_us and the default timer
    slack; on Windows the version, timer resolution, power plan and power
    throttling. An item that cannot be read is named as unreadable, with why.
    compare lists the settings that differ between its two files.

COMPARE
    napwatch-cli compare [--] BEFORE AFTER reads two documents written by
    napwatch-cli --format json or by the window's Save As (JSON), and compares them
    per mode and way to wait (--method): never pooled, and a mode or way found in one
    file only is listed, not compared. When each file holds one mode and they differ
    (a default run against a hires run: what the request buys), the one is compared
    with the other and the output says which with which.
    Per requested sleep it prints the median overshoot before and after, the
    difference (after minus before: negative is better) and an interval of the
    shift; then an overall line (each run's median over sleeps 1 to 69, the median
    of those, and the p99 of all their samples) and a verdict: better, worse, no
    difference that this many runs can show, or cannot be judged.
    Why this method: samples within a run share its conditions, so the runs are the
    units that vary; with the few runs people take, a bootstrap over them says
    "better" or "worse" far more often than 5% when nothing changed (39% at 2 runs a
    side, 14% at 5). The interval is therefore Moses' interval of the Wilcoxon
    rank-sum test over whole runs: the shifts that the test would not reject, read
    off the sorted differences of every after run and every before run, with the
    critical count taken from the test's exact distribution (its normal
    approximation beyond 2500 pairs of runs). It holds its error rate whatever the
    shape of the overshoots, and a verdict is said only when the interval lies wholly
    below or above 0. The overall verdict errs in at most 5% of comparisons of
    unchanged machines. The 70 per-sleep rows of a mode are judged together: each at
    95% / 70 (Bonferroni), so that all of them together err in at most 5%, and the
    intervals shown are the ones the verdicts use. Fewer than 4 runs a side (7 for
    the per-sleep rows) cannot reach that level at all: "cannot be judged", with the
    number that can. Files whose counter frequencies differ are not compared.
    Files: only a regular file of at most 64 MiB, with at most 10000 runs; every
    number is checked (a counter frequency from 1 to 100000000000, durations from 0 to
    an hour of ticks) and one that no run can hold is refused with the file, run and
    field. Put -- before a file name that begins with "-".

WATCH
    napwatch-cli watch repeats one requested wait (--period MS, fractions allowed, for
    instance 16.667; or --sweep: 0 to 69 ms over and over) for --duration (90s, 10m,
    6h; plain seconds too; no wait is begun that would end after it) or --samples N, or
    until Ctrl+C, SIGTERM, SIGHUP, SIGUSR1 or SIGALRM, which end the wait in progress (it
    is no sample) and the watch with its complete report (a second Ctrl+C ends it at
    once). It waits with the plain sleep
    (clock_nanosleep with the exact period on Linux, a waitable timer on Windows), or
    with --method NAME, one of the ways to wait above, each for the exact period from
    the counter reading just before it (Windows' sleep takes whole milliseconds only,
    so a fractional --period needs another way); with a method the report states the
    measuring thread's CPU time as a share of the watch's. It runs at the highest
    normal priority, in the --mode asked for (default or hires).
    Memory does not grow with its length: the overshoot goes into a histogram of 1 us
    bins from 0 to 1 ms and 32 log-spaced bins per doubling from 1 ms to 16.384 s
    (64-bit counts; what falls below 0 or above the top is counted, never dropped),
    beside the exact count, minimum, mean and maximum. Its p50, p99, p99.9 and p99.99
    are nearest rank over the histogram: the upper bound of the bin that holds the
    rank, at most the exact maximum, so never below the exact quantile and at most one
    bin width above it. Every --interval (default 5m) closes an interval with its count,
    p99 and maximum; the latest 288 are kept. With --threshold US, every wait later
    than that is a spike: the first 100 and the worst 100 are kept with their time and
    size, and with --explain the probe's evidence, split, and who held the CPU (see
    WHY WAS IT LATE?); the exit status is then 3 if any sample passed it. With
    --explain the report ends as a run's does: each cause's share of the whole
    watch's overshoot, the largest part sample by sample, and what to change. Every
    report states what the system granted the measuring thread (nice, policy, slack). The table shows the summary, the
    intervals and the worst spikes, with a live line on a terminal; --format json has
    the histogram's bins, intervals, spikes and settings; --format openmetrics with
    --output FILE rewrites FILE atomically at every interval while the watch goes on, a
    histogram with buckets from 1 us to 16.384 s that the node exporter's textfile
    collector serves. --raw FILE writes every sample as a line "requested_ns
    overshoot_ns" (it grows with the watch: for checking the histogram against the
    samples). --plot FILE.svg draws the histogram (each bin's count on a log scale
    against the overshoot in us) above each interval's p99 and maximum over time,
    with the threshold as a dashed line. The window's chart opens a saved watch or
    runs document (Open...) and draws the same.

TUNE
    napwatch-cli tune measures what each setting buys on this machine: a baseline
    (the plain sleep, default timing, as the process is) against each setting the
    process can apply, one at a time, in pairs of runs (the baseline, then the
    setting) whose order among the settings turns every round, so that a drift of the
    machine falls on all alike; then the best two together. A run waits each of the
    requested times (default 1, 2, 5, 10 and 16.667 ms; --period MS, repeatable; or
    --sweep, 0 to 69 ms once each) 5 times. Linux: timer slack 1 ns, nice -20,
    SCHED_FIFO 50, /dev/cpu_dma_latency held at 0, pinned to its CPU, pinned to a CPU
    the kernel keeps apart (isolcpus=, nohz_full=), and the hybrid wait; Windows: a
    1 ms timer period, the finest period, the high priority class, power throttling
    off, the high-resolution waitable timer and the hybrid wait. Each is applied to
    the measuring thread only (the timer period and priority class of Windows belong
    to the process) and undone after each run; one the process may not apply is "not
    tried", with the privilege or file it needs. The hybrid's margin is found first:
    the smallest of 0, 10, 20, 50, 100, 200, 500, 1000, 2000 and 5000 us whose p99
    lateness over 500 waits meets --target-lateness (default 10 us), with its CPU
    cost; a margin fails at its 6th wait later than the target, and if none meets
    it the hybrid runs with the one that came closest. For each
    setting and wait: the median and p99 overshoot against the baseline's, the
    difference of the runs' medians with its 95% interval and a verdict (the same
    rank-sum test as compare, 5% error rate each; 4 pairs are the fewest that can
    give one), the CPU time as a share of the time waited, what it needs and how to
    keep it; a p99 twice the baseline's or more is said, as the ranking goes by the
    median. It ends with the best setting that needs no privilege and the best of
    all. --runs N pairs a setting, or --time-budget D (default 3m), which it says
    before it starts; Ctrl+C ends it with what it has measured.

EXIT STATUS
    0 on success; 3 for a watch with --threshold that some sample passed; 1 if the output cannot be written (checked before measuring, and
    a path that is not a regular file is never replaced), if no measuring thread
    could be started, or if a system call failed during a run (one line names the
    failed call; no document, since such a run is no measurement); 2 for bad arguments (nothing is
    measured) and for files that compare cannot read or compare; 128 + the signal's
    number when interrupted (nothing is printed).

EXAMPLES
    napwatch-cli
    napwatch-cli --mode both --runs 20 --format csv > sleeps.csv
    napwatch-cli --mode both --runs 3 --format json
    napwatch-cli --mode both --runs 3 --explain
    napwatch-cli --runs 10 --format json > before.json   # then change the machine
    napwatch-cli --runs 10 --format json > after.json
    napwatch-cli compare before.json after.json
    napwatch-cli watch --period 16.667 --duration 10m --threshold 2000
    napwatch-cli watch --sweep --interval 1m --format openmetrics --output \
        /var/lib/prometheus/node-exporter/napwatch-watch.prom
)";

// A message on one line, whatever it quotes: a file name or an argument with control
// characters or bytes that are not UTF-8 is shown escaped, never acted on by the terminal.
// The picture is SVG: a name that promises another format (x.png) would hold the wrong
// bytes, so only a name ending in .svg is taken.
bool IsSvgName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".svg";
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return platform::SafeText(text);
}

Parsed Failure(const std::string& message) {
  Parsed parsed;
  // One short line: the problem, and where every option is described.
  parsed.err = "napwatch-cli: " + OneLine(message) + " (napwatch-cli --help lists every option)\n";
  parsed.exitCode = 2;
  return parsed;
}

}  // namespace

Parsed ParseCompare(int argc, const char* const* argv) {
  // argv[1] is "compare".
  CLI::App app{"compare two saved documents of runs", "napwatch-cli compare"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::string format = "table";
  CLI::Option* const formatOption = app.add_option("--format", format)->expected(0, 1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast);
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::ParseError& error) {
    return Failure(error.what());
  }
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

std::int64_t ParseDurationNs(const std::string& text) {
  // A number with at most 9 decimals, then a unit: whole nanoseconds, no floating point.
  std::size_t k = 0;
  std::int64_t whole = 0, fraction = 0, scale = 1;
  bool digits = false;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
    if (whole > 1'000'000'000) return -1;
    whole = whole * 10 + (text[k++] - '0');
    digits = true;
  }
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
      if (scale >= 1'000'000'000) return -1;
      fraction = fraction * 10 + (text[k++] - '0');
      scale *= 10;
      digits = true;
    }
  }
  if (!digits) return -1;
  const std::string unit = text.substr(k);
  std::int64_t perUnit = 0;
  if (unit.empty() || unit == "s") {
    perUnit = 1'000'000'000;
  } else if (unit == "ms") {
    perUnit = 1'000'000;
  } else if (unit == "m") {
    perUnit = 60'000'000'000;
  } else if (unit == "h") {
    perUnit = 3'600'000'000'000;
  } else {
    return -1;
  }
  // At most 1000 days: far beyond any watch, far within 64 bits.
  if (whole > 1000LL * 86'400'000'000'000 / perUnit) return -1;
  return whole * perUnit + static_cast<std::int64_t>(static_cast<long double>(fraction) * perUnit / scale);
}

namespace {

// A decimal number of a unit with up to 6 decimals, as whole thousandths of thousandths:
// "16.667" ms is 16667000 ns. -1 if it is not one, or above most.
std::int64_t ParseMillionths(const std::string& text, std::int64_t most) {
  std::size_t k = 0;
  std::int64_t value = 0;
  int decimals = -1;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9' || decimals == 6) return -1;
    value = value * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
    if (value > most * 1'000'000) return -1;
  }
  if (text.empty() || text == "." || text.back() == '.') return -1;
  for (int d = std::max(decimals, 0); d < 6; ++d) value *= 10;
  return value > most * 1'000'000 ? -1 : value;
}

// Whether two names given on the command line are one file (as far as can be told
// before either exists): the same absolute path once "." and ".." and links are resolved.
bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto resolved = [](const std::string& name, std::error_code& error) {
    const std::filesystem::path absolute = std::filesystem::absolute(std::u8string(name.begin(), name.end()), error);
    return error ? absolute : std::filesystem::weakly_canonical(absolute, error);
  };
  std::error_code ea, eb;
  const std::filesystem::path pa = resolved(a, ea), pb = resolved(b, eb);
  return !ea && !eb && pa == pb;
}

// What is wrong with a subcommand's arguments beyond what its parser checks: an argument
// left over, or an option given more than once; "" if nothing.
std::string LeftoverOrRepeated(const CLI::App& app, std::span<CLI::Option* const> options) {
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    return extras.front().rfind('-', 0) == 0 ? "unknown option '" + extras.front() + "'"
                                             : "unexpected argument '" + extras.front() + "'";
  }
  for (const CLI::Option* option : options) {
    if (option->count() > 1) return option->get_name() + " is given more than once";
  }
  return "";
}

Parsed WatchFailure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli watch: " + OneLine(message) + "\n";
  parsed.exitCode = 2;
  return parsed;
}

Parsed ParseWatch(int argc, const char* const* argv) {
  // argv[1] is "watch".
  CLI::App app{"one requested wait, repeated for a long time", "napwatch-cli watch"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::string period, mode = "default", duration, samples, interval = "5m", threshold, format = "table", output, method,
      raw, plot, margin;
  bool sweep = false, explain = false;
  auto valued = [&app](const char* name, std::string& value) {
    return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* const options[] = {valued("--period", period),       valued("--mode", mode),
                                  valued("--duration", duration),   valued("--samples", samples),
                                  valued("--interval", interval),   valued("--threshold", threshold),
                                  valued("--format", format),       valued("--output", output),
                                  valued("--method", method),       app.add_flag("--sweep", sweep),
                                  app.add_flag("--explain", explain),       valued("--raw", raw),
                                  valued("--plot", plot),                   valued("--spin-margin-us", margin)};
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::ParseError& error) {
    return WatchFailure(error.what());
  }
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return WatchFailure(problem);
  for (const CLI::Option* option : options) {
    if (option->count() == 1 && option->get_expected_min() > 0 && option->results().empty()) {
      return WatchFailure(option->get_name() + " needs a value");
    }
  }
  for (const auto& [option, value] : {std::pair{options[0], &period}, std::pair{options[1], &mode},
                                      std::pair{options[2], &duration}, std::pair{options[3], &samples},
                                      std::pair{options[4], &interval}, std::pair{options[5], &threshold},
                                      std::pair{options[6], &format}, std::pair{options[7], &output},
                                      std::pair{options[11], &raw},      std::pair{options[8], &method},
                                      std::pair{options[12], &plot},     std::pair{options[13], &margin}}) {
    if (option->count() == 1 && value->empty()) return WatchFailure(option->get_name() + " needs a value");
  }
  if (!method.empty() && std::find(KnownMethods().begin(), KnownMethods().end(), method) == KnownMethods().end()) {
    std::string expected;
    for (const std::string& known : platform::WaitMethodNames()) expected += (expected.empty() ? "" : ", ") + known;
    return WatchFailure("--method " + method + " is not a way to wait; expected one of " + expected);
  }
  std::int64_t spinMarginUs = -1;
  if (!margin.empty()) {
    if (method != "hybrid") return WatchFailure("--spin-margin-us is for --method hybrid only");
    const auto [marginEnd, marginError] = std::from_chars(margin.data(), margin.data() + margin.size(), spinMarginUs);
    if (marginError != std::errc() || marginEnd != margin.data() + margin.size() || spinMarginUs < 0 ||
        spinMarginUs > 1'000'000) {
      return WatchFailure("--spin-margin-us " + margin + " is not a whole number of microseconds from 0 to 1000000");
    }
  }
  for (const std::string* a : {&output, &raw}) {
    for (const std::string* b : {&raw, &plot}) {
      if (a != b && !a->empty() && !b->empty() && SamePath(*a, *b)) {
        return WatchFailure("--output, --raw and --plot must name different files");
      }
    }
  }
  WatchCommand command;
  measure::WatchOptions& w = command.watch;
  if (sweep == (options[0]->count() > 0)) {
    return WatchFailure(sweep ? "--sweep and --period cannot be used together"
                              : "it needs --period MS (for instance 16.667) or --sweep");
  }
  w.sweep = sweep;
  if (!sweep) {
    const std::int64_t ns = ParseMillionths(period, 1'000'000);
    if (ns < 0) return WatchFailure("--period " + period + " is not a number of milliseconds from 0 to 1000000, with up to 6 decimals");
    w.periodNs = ns;
  }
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
    if (ec != std::errc() || end != samples.data() + samples.size() || n < 1) {
      return WatchFailure("--samples " + samples + " is not a whole number from 1 to 9223372036854775807");
    }
    w.maxSamples = n;
  }
  w.intervalNs = ParseDurationNs(interval);
  if (w.intervalNs < 1'000'000'000) return WatchFailure("--interval " + interval + " is not a duration of 1s or more, such as 30s or 5m");
  if (options[5]->count() > 0) {
    const std::int64_t us = ParseMillionths(threshold, 3'600'000'000);
    if (us < 0) return WatchFailure("--threshold " + threshold + " is not a number of microseconds");
    w.thresholdNs = us / 1000;  // millionths of a microsecond to nanoseconds
  }
  if (format != "table" && format != "json" && format != "openmetrics") {
    return WatchFailure("--format " + format + " is not a format for a watch; expected table, json or openmetrics");
  }
  command.format = format == "json" ? Format::Json : format == "openmetrics" ? Format::OpenMetrics : Format::Table;
  if (!plot.empty() && !IsSvgName(plot)) return WatchFailure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  command.output = output;
  command.raw = raw;
  command.plot = plot;
  command.method = method;
  command.spinMarginUs = spinMarginUs;
  command.explain = explain;
  Parsed parsed;
  parsed.watch = command;
  return parsed;
}

Parsed TuneFailure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli tune: " + OneLine(message) + "\n";
  parsed.exitCode = 2;
  return parsed;
}

Parsed ParseTune(int argc, const char* const* argv) {
  // argv[1] is "tune".
  CLI::App app{"what each setting buys on this machine", "napwatch-cli tune"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::vector<std::string> periods;
  std::string runs, budget, target, format = "table", output;
  bool sweep = false;
  auto valued = [&app](const char* name, std::string& value) {
    return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* const periodOption =
      app.add_option("--period", periods)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* const options[] = {valued("--runs", runs), valued("--time-budget", budget),
                                  valued("--target-lateness", target), valued("--format", format),
                                  valued("--output", output), app.add_flag("--sweep", sweep)};
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::ParseError& error) {
    return TuneFailure(error.what());
  }
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return TuneFailure(problem);
  for (const auto& [option, value] : {std::pair{options[0], &runs}, std::pair{options[1], &budget},
                                      std::pair{options[2], &target}, std::pair{options[3], &format},
                                      std::pair{options[4], &output}}) {
    if (option->count() == 1 && value->empty()) return TuneFailure(option->get_name() + " needs a value");
  }
  TuneCommand command;
  measure::TuneOptions& t = command.tune;
  if (sweep && periodOption->count() > 0) return TuneFailure("--sweep and --period cannot be used together");
  if (periodOption->count() > 0) {
    t.waitsNs.clear();
    for (const std::string& text : periods) {
      const std::int64_t ns = ParseMillionths(text, 1'000);
      if (text.empty() || ns < 0) {
        return TuneFailure("--period " + text + " is not a number of milliseconds from 0 to 1000, with up to 6 decimals");
      }
      if (std::find(t.waitsNs.begin(), t.waitsNs.end(), ns) == t.waitsNs.end()) t.waitsNs.push_back(ns);
    }
  }
  if (sweep) {
    t.waitsNs.clear();
    for (int ms = 0; ms < 70; ++ms) t.waitsNs.push_back(std::int64_t{ms} * 1'000'000);
    t.samplesPerWait = 1;
  }
  if (options[0]->count() > 0 && options[1]->count() > 0) return TuneFailure("--runs and --time-budget cannot be used together");
  if (options[0]->count() > 0) {
    int n = 0;
    const auto [end, ec] = std::from_chars(runs.data(), runs.data() + runs.size(), n);
    if (ec != std::errc() || end != runs.data() + runs.size() || n < 1 || n > 10'000) {
      return TuneFailure("--runs " + runs + " is not a whole number of pairs from 1 to 10000");
    }
    t.pairs = n;
  }
  if (options[1]->count() > 0) {
    t.budgetNs = ParseDurationNs(budget);
    if (t.budgetNs < 1'000'000'000) return TuneFailure("--time-budget " + budget + " is not a duration of 1s or more, such as 3m");
  }
  if (options[2]->count() > 0) {
    const std::int64_t us = ParseMillionths(target, 1'000'000);
    if (us < 0) return TuneFailure("--target-lateness " + target + " is not a number of microseconds from 0 to 1000000");
    t.targetLatenessNs = us / 1000;
  }
  if (format != "table" && format != "json") {
    return TuneFailure("--format " + format + " is not a format for tune; expected table or json");
  }
  command.format = format == "json" ? Format::Json : Format::Table;
  command.output = output;
  Parsed parsed;
  parsed.tune = command;
  return parsed;
}

}  // namespace

Parsed ParseArguments(int argc, const char* const* argv) {
  if (argc >= 2 && std::string(argv[1]) == "tune") return ParseTune(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "compare") return ParseCompare(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "watch") return ParseWatch(argc, argv);
  CLI::App app{"how long the operating system really sleeps", "napwatch-cli"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", std::string("napwatch-cli ") + NAPWATCH_VERSION);
  // What CLI11 would reject in its own words is taken in and judged below, in ours.
  app.allow_extras();
  std::string mode = "default";
  std::string runsText = "1";
  std::string format = "table";
  bool hires = false;
  auto valued = [&app](const char* name, std::string& value) {
    return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* const modeOption = valued("--mode", mode);
  CLI::Option* const runsOption = valued("--runs", runsText);
  CLI::Option* const formatOption = valued("--format", format);
  CLI::Option* const hiresOption = app.add_flag("--hires", hires);
  std::vector<std::string> methodTexts;
  CLI::Option* const methodOption =
      app.add_option("--method", methodTexts)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string marginText;
  CLI::Option* const marginOption = valued("--spin-margin-us", marginText);
  std::string output;
  CLI::Option* const outputOption = valued("--output", output);
  bool perSleep = false;
  CLI::Option* const perSleepOption = app.add_flag("--per-sleep", perSleep);
  bool explain = false;
  CLI::Option* const explainOption = app.add_flag("--explain", explain);
  bool tracer = false;
  CLI::Option* const tracerOption = app.add_flag("--tracer", tracer);
  std::string plot;
  CLI::Option* const plotOption = valued("--plot", plot);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::CallForVersion& version) {
    Parsed parsed;
    parsed.out = std::string(version.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& error) {
    return Failure(error.what());
  }

  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.empty()) return Failure("an empty argument was given; napwatch-cli takes only options");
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
    if (option->count() > 1) return Failure(option->get_name() + " is given more than once");
  }
  for (const auto& [option, value, expected] :
       {std::tuple{modeOption, &mode, "default, hires or both"}, std::tuple{runsOption, &runsText, "a whole number from 1 to 2147483647"},
        std::tuple{formatOption, &format, "table, csv, json or openmetrics"},
        std::tuple{outputOption, &output, "a file name"}, std::tuple{plotOption, &plot, "a file name, such as runs.svg"}}) {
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
  if (tracer && format == "csv") return Failure("--tracer is for --format table or json");
  if (hires && modeOption->count() > 0) return Failure("--hires and --mode cannot be used together; --hires is --mode hires");

  std::int64_t runs = 0;
  const char* first = runsText.data();
  const char* last = first + runsText.size();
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
        if (std::find(options.methods.begin(), options.methods.end(), n) == options.methods.end()) {
          options.methods.push_back(n);
        }
      }
    }
  }
  if (marginOption->count() == 1) {
    std::int64_t margin = -1;
    const auto [marginEnd, marginError] = std::from_chars(marginText.data(), marginText.data() + marginText.size(), margin);
    if (marginText.empty()) return Failure("--spin-margin-us needs a value: microseconds from 0 to 1000000");
    if (marginError != std::errc() || marginEnd != marginText.data() + marginText.size() || margin < 0 ||
        margin > 1'000'000) {
      return Failure("--spin-margin-us " + marginText + " is not a whole number of microseconds from 0 to 1000000");
    }
    options.spinMarginUs = margin;
  }
  options.runs = static_cast<std::int32_t>(runs);
  if (hires || mode == "hires") {
    options.modes = {true};
  } else if (mode == "both") {
    options.modes = {false, true};
  }
  options.format = format == "csv"           ? Format::Csv
                   : format == "json"        ? Format::Json
                   : format == "openmetrics" ? Format::OpenMetrics
                                             : Format::Table;
  options.perSleep = perSleep;
  options.explain = explain;
  options.tracer = tracer;
  options.output = output;
  if (!plot.empty() && !output.empty() && SamePath(plot, output)) {
    return Failure("--plot and --output name the same file; the picture needs a file of its own");
  }
  if (!plot.empty() && !IsSvgName(plot)) return Failure("--plot " + plot + ": the picture is SVG; name it FILE.svg");
  options.plot = plot;
  Parsed parsed;
  parsed.options = options;
  return parsed;
}

std::string StartFailureLine(const std::exception& error) {
  return "napwatch-cli: cannot start the measuring thread: " + OneLine(error.what()) + "\n";
}

const std::vector<std::string>& KnownMethods() {
  static const std::vector<std::string> known{"sleep",  "absolute", "timerfd", "poll",           "select",
                                              "condvar", "spin",    "hybrid",  "waitable-timer", "high-res-timer"};
  return known;
}

namespace {

// Each sample of a run split from what the tracer recorded of its worker.
void SplitTraced(const platform::TraceRecording& recording, RunResult* result) {
  result->traced = true;
  result->traceFailure = recording.failure;
  result->traceLost = recording.lost;
  std::int64_t frequency = 0;
  if (!recording.failure.empty() || !platform::QueryPerformanceFrequency(&frequency) || frequency <= 0) return;
  const std::vector<report::TraceEvent> events = report::ParseTrace(recording.text);
  auto ns = [frequency](std::int64_t count) {
    return static_cast<std::int64_t>(static_cast<long double>(count) * 1e9L / frequency);
  };
  for (int i = 1; i < SampleCount; ++i) {
    const TSleepSample& s = result->samples[static_cast<std::size_t>(i)];
    result->tracedSplit[static_cast<std::size_t>(i)] =
        report::SplitSample(events, recording.tid, ns(s.BeginCount), ns(s.EndCount), std::int64_t{i} * 1'000'000);
  }
}

}  // namespace

std::vector<RunResult> Measure(const Options& options, const Progress& progress,
                               std::vector<std::pair<std::string, std::string>>* unavailable,
                               platform::TKernelTracer* tracer) {
  EnsureTimerCaps();
  // Each method is made once and keeps what it learns across runs (hybrid's margin).
  std::vector<std::unique_ptr<platform::TWaitMethod>> methods;
  if (options.methods.empty()) methods.push_back(nullptr);
  for (const std::string& name : options.methods) {
    platform::WaitOptions waitOptions;
    waitOptions.spinMarginUs = options.spinMarginUs;
    std::string whyNot;
    auto method = platform::CreateWaitMethod(name, waitOptions, &whyNot);
    if (method == nullptr) {
      if (unavailable != nullptr) unavailable->emplace_back(name, whyNot);
      continue;
    }
    methods.push_back(std::move(method));
  }
  std::vector<RunResult> results;
  // Rounds of one run per method and mode, so that a drift of the machine affects all alike.
  for (int run = 1; run <= options.runs; ++run) {
    for (const auto& method : methods) {
      for (const bool hiRes : options.modes) {
        // A probe of its own per run: it opens what it reads for the run's thread.
        std::unique_ptr<platform::TProbe> probe = options.explain ? platform::CreateProbe() : nullptr;
        if (probe != nullptr && tracer != nullptr) {
          probe = std::make_unique<platform::TTracedProbe>(std::move(probe), tracer);
        }
        RunSleepTestToEnd(
            hiRes, [&](std::int32_t loopIndex) {
              if (progress) progress(run, hiRes, loopIndex);
            },
            method.get(), probe.get());
        RunResult& result = results.emplace_back();
        result.run = run;
        result.hiRes = hiRes;
        result.method = method != nullptr ? method->Name() : "";
        std::copy(std::begin(Samples), std::end(Samples), result.samples.begin());
        std::copy(std::begin(SampleCpuNs), std::end(SampleCpuNs), result.cpuNs.begin());
        result.granted = platform::LastGrantedEnvironment();
        if (probe != nullptr) {
          result.probed = true;
          std::copy(std::begin(SampleProbe), std::end(SampleProbe), result.evidence.begin());
          result.probeSources = probe->Sources();
          result.idleStateNames = probe->IdleStateNames();
        }
        if (probe != nullptr && tracer != nullptr) SplitTraced(tracer->Take(), &result);
      }
    }
  }
  return results;
}

}  // namespace cli
