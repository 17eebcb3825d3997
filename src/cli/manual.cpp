// The manual that --help prints, whichever subcommand it is given to.
#include "cli/cli_arguments.h"

namespace cli {

// A raw string literal, so every line break, indent and backslash below is printed as it stands,
// including the backslash that continues the last example's command. The text starts right after
// the opening parenthesis, which avoids a blank first line, and its last line break comes from the
// closing delimiter standing on a line of its own. A closing parenthesis directly followed by a
// double quote would end the literal early, so the text must not contain that pair. Nothing here
// is derived from the code: the statuses, such as compare's 2 or 128 + 2 = 130 after Ctrl+C, and
// the accepted formats must be changed by hand with it.
const char* const kManual = R"(NAME
    napwatch-cli - how long the operating system really sleeps

SYNOPSIS
    napwatch-cli [--mode default|hires|both | --hires] [--runs N] [--method NAME]...
                 [--spin-margin-us N] [--explain [--tracer]]
                 [--format table|csv|json|openmetrics [--per-sleep]] [--output FILE]
                 [--plot FILE.svg]
    napwatch-cli compare [--format table|csv|json] [--] BEFORE AFTER
    napwatch-cli watch (--period MS [--grid] | --sweep) [--mode default|hires]
                 [--cpus all|LIST] [--duration D | --samples N] [--interval D]
                 [--threshold US [--trace-worst FILE]]
                 [--method NAME [--spin-margin-us N]] [--explain]
                 [--format table|json|openmetrics] [--output FILE]
                 [--raw FILE] [--plot FILE.svg]
    napwatch-cli tune [--period MS... | --sweep] [--runs N | --time-budget D]
                 [--target-lateness US] [--cpus all|LIST]
                 [--format table|json] [--output FILE]
    napwatch-cli check USE... [--duration D] [--work MS | --budget US]
                 [--at-most RATE] [--confidence C] [--mode default|hires]
                 [--method NAME] [--cpus LIST] [--fix]
                 [--format table|json|openmetrics] [--output FILE]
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
    Windows 11 may ignore the timer request of a process whose windows are all out of
    sight, and may slow a background process down; a run and a watch opt out of both
    (ProcessPowerThrottling, execution speed and IGNORE_TIMER_RESOLUTION, in one call
    read back) where the system offers it, so that they measure what they say.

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
                    own clock on Linux; on Windows the thread's cycle count, turned
                    into time at the time-stamp counter's rate where CPUID says that
                    counter is invariant, and otherwise GetThreadTimes, which counts
                    whole clock ticks (15.6 ms by default), so that a wait using less
                    than a tick of CPU may show 0 %; the table and JSON say which.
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
    that CPU's interrupts, local timer interrupts and softirqs (/proc/interrupts,
    /proc/softirqs), the tasks running on every CPU (/proc/loadavg), the idle
    states it entered and their declared exit latency (cpuidle), and the timer slack
    in force; on Windows the timer resolution before and after, the thread's cycle
    time and whether a window of the program was visible. A source the system lacks
    or refuses is reported as not measured, with the reason, never as 0. After a
    sample that waited more than 100 us for its CPU, it names who held the CPU: the
    thread that ran most there since its previous look (/proc/PID/task/TID/schedstat
    and stat), with its policy and priority; against a real-time holder the advice is
    a real-time priority above it, never nice. The looks take at most a quarter of
    a run's time, a twentieth of a watch's.
    The overshoot of each sample is split, in this order, each part taking at most
    what the ones before it left, so that the parts never add up to more than the
    overshoot: run-queue wait (measured: runnable but not running), timer slack (at
    most the slack in force, for a wait that ends by a timer; all of it where nothing
    could fire the timer sooner: the kernel fires a timer early within its slack only
    from another timer interrupt of its CPU, so on Linux, where no tick of the CPU
    fell due near the slack (the tick's times, on multiples of its period, are
    checked once by a spin) and the CPU's local timer interrupts beyond its ticks are
    too few to have landed there once in 20 samples, the slack was used in full),
    idle exit (at most the deepest entered state's exit latency), tick rounding (at
    most one period of the Windows timer resolution in force), and the rest, the
    wake-up path: the timer interrupt, a hypervisor, the kernel's path to the thread,
    which these counters cannot split further, and a wait behind a task that the
    wake-up preempted, which the kernel does not count: where other tasks ran on the
    CPU for a twentieth of the sample or more (the cgroup v1 cpuacct root's usage of
    it; without one, for any of it) and a task was running or runnable just after it
    (/proc/loadavg), the wake-up path is never named the largest part. A largest
    part is named only where no other part could be as large. What it cannot see:
    causes without a counter (cache misses, frequency changes, firmware interrupts),
    and which of two overlapping causes came first. Advice is given only for a cause that carries at
    least 20% of the overshoot, and cites that share. On a virtual machine the host
    is blamed only where a measurement points at it: steal time during the run, or
    timers that the kernel's tracer saw fire late.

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
    until Ctrl+C, SIGTERM, SIGHUP, SIGUSR1, SIGALRM or SIGPIPE, which end the wait in progress (it
    is no sample) and the watch with its complete report (a second Ctrl+C ends it at
    once). It waits with the plain sleep
    (clock_nanosleep with the exact period on Linux, a waitable timer on Windows), or
    with --method NAME, one of the ways to wait above, each for the exact period from
    the counter reading just before it (Windows' sleep takes whole milliseconds only,
    so a fractional --period needs another way); with a method the report states the
    measuring thread's CPU time as a share of the watch's. With --grid it keeps time as
    a frame or control loop does: the deadlines lie a period apart from the start, each
    wait lasts what is left to the next one, the overshoot is the wake-up's lateness past
    its deadline, and a wake-up after the deadline beyond misses that period: it is
    skipped and counted (the report gives the number). With --explain or --trace-worst
    a deadline that passes while the watch itself looks between two waits (for the
    CPU's holder, some milliseconds; at the kernel's events) is skipped too, not
    measured, and counted apart. It runs at the highest normal
    priority, in the --mode asked for (default or hires), with the process's memory
    locked in RAM (mlockall) where the system grants it; the report says whether it was.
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
    with the threshold as a dashed line. On Linux the window's chart opens a saved
    watch or runs document (Open...) and draws the same; the Windows window has none.

    With --cpus all, or a list such as 0,2-3, the watch runs one measuring thread kept
    on each of those CPUs (each with its own histogram, intervals, spikes, missed periods
    and way to wait; --samples counts each thread's), so that the CPU a device's
    interrupts or a neighbour's work lands on shows. The first table is of all their
    samples together; a second ranks the CPUs, the quietest first (by p99.9, then the
    maximum); each spike names its CPU. JSON adds "cpus", each CPU's own figures with
    its rank; OpenMetrics labels every series with cpu="N" and has no unlabelled whole;
    the picture draws a line for each CPU. A CPU this process may not run on is refused
    before anything is measured, and a thread that cannot be kept on its CPU measures
    nothing (the report names the failed call). With --explain each thread has a
    probe of its own: the whole watch's split is of all their waits, and a table
    after it gives each CPU's split as shares of that CPU's overshoot, the quietest
    first (JSON: each CPU's "explanation"). Not with --raw, which holds one thread's
    samples.

    With --threshold US and --trace-worst FILE (Linux, root: the kernel's tracer, in an
    instance of napwatch's own as for a run's --tracer), the tracer records the watch's
    thread's timer and scheduler events as it goes, in a ring that forgets the oldest;
    whenever a spike is the worst so far, the events from 2 ms before its wait began to
    0.1 ms after it ended are kept (read between two waits, outside every timed interval),
    and FILE gets those of the worst spike once the watch has ended: tracefs's own lines,
    under a heading that names the spike, so that who held the CPU and when the timer
    fired can be read from the kernel itself. Not with --cpus.

TUNE
    napwatch-cli tune measures what each setting buys on this machine: a baseline
    (the plain sleep, default timing, as the process is) against each setting the
    process can apply, one at a time, in pairs of runs (the baseline, then the
    setting) whose order among the settings turns every round, so that a drift of the
    machine falls on all alike; then the best two together. A run waits each of the
    requested times (default 1, 2, 5, 10 and 16.667 ms; --period MS, repeatable; or
    --sweep, 0 to 69 ms once each) 5 times. Linux: timer slack 1 ns, nice -20,
    SCHED_FIFO 50, /dev/cpu_dma_latency held at 0, pinned to its CPU, pinned to a CPU
    the kernel keeps apart (isolcpus=, nohz_full=), a busy neighbour (a SCHED_IDLE
    thread spinning on its CPU, which keeps a virtual CPU from halting and so from
    waiting for its host to wake it, at the cost of the core), and the hybrid wait;
    Windows: a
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
    before it starts; Ctrl+C ends it with what it has measured. With --cpus all,
    or a list such as 0,2-3, it first watches those CPUs at once, a thread kept on
    each waiting 1 ms on a fixed grid for a tenth of the budget (2 to 30 s; 10 s
    with --runs), ranks them as watch --cpus does, and pins to the quietest: the
    pin-cpu setting and its advice name that CPU; without it, pin-cpu pins to the
    CPU the thread runs on.

CHECK
    napwatch-cli check answers whether this machine holds a use: a wake-up every
    period, late by at most a budget, missing that deadline at most at a target rate.
    USE is one of
      frames:HZ          a frame loop that sleeps to each frame's start (144, 60, ...):
                         budget half the period (the other half draws the frame),
                         target one miss in 10 minutes (a stutter a viewer rarely sees)
      audio:FRAMES@RATE  an audio callback (128@48000 is 2.667 ms): budget half the
                         period (the callback mixes the buffer in the rest), target one
                         miss an hour (each miss is an audible click)
      loop:HZ            a control loop (1000, 4000, ...): budget a fifth of the
                         period (the control work takes the rest), target one miss a
                         minute (a late step the loop rides out)
      period:MS          anything else: budget half the period, one miss in 10 minutes
    and may give its own budget after a second colon (loop:1000:200us, frames:144:2ms),
    which wins over --work MS (budget = period - work) and --budget US, which apply to
    every use given. --at-most sets the target: one miss in a time (1/10min, 1/1h,
    1/30s) or a rate per period (1e-5). Each distinct period is watched on a fixed grid
    (as watch --grid), the periods in turns of at most a minute, sharing --duration
    (default 60s); uses of one period share its watch. A period misses when its
    wake-up comes later than the budget; a deadline skipped by a later wake-up misses
    too. For each use: k of n periods missed, and exact one-sided binomial bounds
    (Clopper-Pearson, each at --confidence, default 95%) on the rate of misses. The use
    holds when the upper bound is at or below the target, does not hold when the lower
    bound is above it; otherwise the watch was too short to tell, and the length that
    would tell, if misses kept coming at the rate seen, is given. With two whole
    minutes or more, the worst minute's misses are tested against chance at the
    overall rate: misses in a burst are said to be one, not a steady rate. The first
    lines give a verdict per use; --format json gives every count, bound, budget and
    target per use (in "uses"); openmetrics gives per use (label use) the periods, the
    misses, the bound and whether it holds, for an alert such as
    NapwatchUseNoLongerHeld in packaging/prometheus.
    --cpus LIST keeps a thread on each CPU named, all at once (as watch --cpus): each
    use's first line counts them as one (a loop placed on any of them), and a line per
    CPU beneath it gives that CPU's own verdict (JSON: "by_cpu").
    --fix then measures what would make each use hold, for about as long again as
    --duration (longer for short ones: each setting has a pair of runs at least; the
    start says how long at most): the settings that tune tries (timer slack of 1 ns, nice -20,
    SCHED_FIFO, the PM QoS latency, the quietest CPU of a short watch of every CPU,
    the hybrid wait with its CPU cost; on Windows the timer period and the
    high-resolution waitable timer), each on the uses' own grid in tune's interleaved
    pairs against the check as it ran, judged as the check judges: each use's misses,
    their bounds against its target, and the tail (p99), never the median. It names
    the best that holds, what it needs (a privilege, a kernel command line, a unit
    setting) and how to keep it; where none holds, what the check's own misses were
    made of (each probed as --explain does) and who held the CPU.

EXIT STATUS
    0 on success (a check: every use holds); 3 for a watch with --threshold that some
    sample passed, and for a check of which a use does not hold; 4 for a check of which
    a use cannot be told yet (and none fails); 1 if the output cannot be written (checked before measuring, and
    a path that is not a regular file is never replaced; another napwatch writing the same
    file is refused; a document that fails at the end goes to standard output instead), if no measuring thread
    could be started, or if a system call failed during a run (one line names the
    failed call; no document, since such a run is no measurement); 2 for bad arguments (nothing is
    measured) and for files that compare cannot read or compare; 128 + the signal's
    number when a run is interrupted (nothing is printed). A watch or a tune that
    Ctrl+C, SIGTERM or SIGHUP stops writes what it measured and exits as it would have
    at its end (0, or 3 for a watch whose threshold was passed).

EXAMPLES
    napwatch-cli
    napwatch-cli --mode both --runs 20 --format csv > sleeps.csv
    napwatch-cli --mode both --runs 3 --format json
    napwatch-cli --mode both --runs 3 --explain
    napwatch-cli --runs 10 --format json > before.json   # then change the machine
    napwatch-cli --runs 10 --format json > after.json
    napwatch-cli compare before.json after.json
    napwatch-cli watch --period 16.667 --duration 10m --threshold 2000
    napwatch-cli check frames:144 audio:128@48000 loop:1000:200us --duration 60s
    napwatch-cli watch --sweep --interval 1m --format openmetrics --output \
        /var/lib/prometheus/node-exporter/napwatch-watch.prom
)";

}  // namespace cli
