#!/usr/bin/env python3
"""napwatch's benchmarks side by side, each figure against a reference taken in the
same run: the sampling run against a bare kernel loop, the counter read against
clock_gettime, cyclictest as a peer, the high-resolution mode against the default, and
the window's costs against a bare Qt window.

    bench/compare.py --build-dir build/release [--runs N] [--quick]
"""

import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

SAMPLES = 70


def median(values):
    return statistics.median(values)


def p99(values):
    ordered = sorted(values)
    return ordered[max(math.ceil(0.99 * len(ordered)), 1) - 1]


def read(path, default="unknown"):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def offscreen_env():
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.setdefault("XDG_RUNTIME_DIR", "/tmp")
    return env


def run_json(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, check=True, **kwargs)
    return json.loads(result.stdout)


def machine_lines():
    return [
        f"cores: {os.cpu_count()}, kernel: {os.uname().release}, "
        f"clock source: {read('/sys/devices/system/clocksource/clocksource0/current_clocksource')}, "
        f"default timer slack: {read('/proc/self/timerslack_ns')} ns, user id: {os.geteuid()}",
    ]


def table(rows, header):
    widths = [max(len(str(r[c])) for r in [header] + rows) for c in range(len(header))]
    fmt = "  ".join("{:>%d}" % w for w in widths)
    lines = [fmt.format(*header)]
    lines += [fmt.format(*[str(x) for x in r]) for r in rows]
    return "\n".join(lines)


def us(x):
    return f"{x:.1f}"


def overhead_section(build, runs):
    data = run_json([os.path.join(build, "bench", "napwatch_bench_overhead"), "--runs", str(runs)])
    out = [f"1. What the sampling run adds: napwatch's real run against a bare loop of "
           f"clock_gettime / clock_nanosleep / sched_yield at the same nice value and timer slack, "
           f"{runs} interleaved runs per mode (overshoot = measured - requested, us)"]
    rows = []
    pooled = {}
    for mode in ("default", "hires"):
        nap = [v for run in data[mode]["napwatch"] for v in run]
        ref = [v for run in data[mode]["reference"] for v in run]
        pooled[mode] = (nap, ref)
        # The same sleep of neighbouring runs, paired: less of the machine's drift.
        paired = [a - b for ra, rb in zip(data[mode]["napwatch"], data[mode]["reference"]) for a, b in zip(ra, rb)]
        dm, dp = median(nap) - median(ref), p99(nap) - p99(ref)
        rows.append([mode, us(median(nap)), us(median(ref)), us(dm), "met" if abs(dm) <= 1 else "missed",
                     us(p99(nap)), us(p99(ref)), us(dp), "met" if abs(dp) <= 5 else "missed", us(median(paired))])
    out.append(table(rows, ["mode", "napwatch median", "reference median", "diff", "<= 1 us",
                            "napwatch p99", "reference p99", "diff", "<= 5 us", "median paired diff"]))
    if runs >= 2:
        # The reference against itself: what the machine alone moves between runs.
        rows = []
        for mode in ("default", "hires"):
            ref = data[mode]["reference"]
            even = [v for run in ref[0::2] for v in run]
            odd = [v for run in ref[1::2] for v in run]
            rows.append([mode, us(median(even) - median(odd)), us(p99(even) - p99(odd))])
        out.append("   noise floor: the reference's even runs against its odd runs")
        out.append(table(rows, ["mode", "median diff", "p99 diff"]))
    out.append("")
    out.append("   per requested sleep (median overshoot over the runs, us; p99 is the nearest rank, so the maximum below 100 runs):")
    rows = []
    for i in range(SAMPLES):
        row = [i]
        for mode in ("default", "hires"):
            nap = [run[i] for run in data[mode]["napwatch"]]
            ref = [run[i] for run in data[mode]["reference"]]
            row += [us(median(nap)), us(median(ref)), us(median(nap) - median(ref)), us(p99(nap) - p99(ref))]
        rows.append(row)
    out.append(table(rows, ["sleep ms", "def napwatch", "def reference", "diff", "p99 diff",
                            "hires napwatch", "hires reference", "diff", "p99 diff"]))
    return out, data, pooled


def counter_section(build, quick):
    args = [os.path.join(build, "bench", "napwatch_bench_counter"), "--benchmark_format=json"]
    if quick:
        args += ["--benchmark_min_time=0.01"]
    else:
        args += ["--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                 "--benchmark_min_time=0.1"]
    data = run_json(args)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        times.setdefault(b["run_name"], []).append(b["real_time"])
    raw = median(times["BM_ClockGettimeMonotonic"])
    layer = median(times["BM_QueryPerformanceCounter"])
    ratio = layer / raw
    return [f"2. Counter read: the layer's QueryPerformanceCounter {layer:.1f} ns against "
            f"clock_gettime(CLOCK_MONOTONIC) {raw:.1f} ns (medians, interleaved): ratio {ratio:.3f} "
            f"(target <= 1.1: {'met' if ratio <= 1.1 else 'MISSED'})"]


def cyclictest_section(overhead, runs):
    nap = [run[1] for run in overhead["default"]["napwatch"]]
    header = (f"3. The peer: cyclictest, SCHED_OTHER at nice -20 like napwatch's worker (no real-time priority), "
              f"1 ms interval, {runs} wake-ups, against napwatch's {runs} samples of 1 ms in default mode")
    if shutil.which("cyclictest") is None:
        return [header, "   cyclictest is not installed (Debian's rt-tests; scripts/setup installs it)"]
    cmd = ["cyclictest", "--laptop", "--policy=other", "-t", "1", "-i", "1000", "-l", str(runs), "-q"]
    if os.geteuid() == 0:
        cmd = ["nice", "-n", "-20"] + cmd
    result = subprocess.run(cmd, capture_output=True, text=True, check=True)
    line = [l for l in result.stdout.splitlines() if l.startswith("T:")][-1]
    fields = line.replace(":", " ").split()
    value = {fields[k]: fields[k + 1] for k in range(len(fields) - 1) if fields[k] in ("Min", "Avg", "Max")}
    rows = [["cyclictest", value["Min"], value["Avg"], "", value["Max"]],
            ["napwatch 1 ms", us(min(nap)), us(statistics.mean(nap)), us(median(nap)), us(max(nap))]]
    return [header, table(rows, ["", "min us", "avg us", "median us", "max us"]),
            "   cyclictest wakes at periodic absolute times and reports how late each wake-up was;",
            "   napwatch times relative sleeps, call to return: the two are neighbours, not twins."]


def hires_section(pooled):
    default_nap = median(pooled["default"][0])
    hires_nap = median(pooled["hires"][0])
    slack_us = int(read("/proc/self/timerslack_ns", "0")) / 1000
    return [f"4. What the high-resolution mode buys: median overshoot {us(default_nap)} us by default, "
            f"{us(hires_nap)} us with the request (same interleaved runs): {us(default_nap - hires_nap)} us less, "
            f"against a default timer slack of {us(slack_us)} us"]


def child_peak_rss_kb(cmd, env):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd} exited with {proc.returncode}")
    return usage.ru_maxrss


def window_section(build, quick):
    window = os.path.join(build, "bench", "napwatch_bench_window")
    env = offscreen_env()
    fill = run_json([window, "fill", "--iterations", "5" if quick else "300"], env=env)
    out = ["5. The window (Qt offscreen platform)",
           f"   tick that fills the 70 x 6 cells: {fill['tick_ms']:.3f} ms median "
           f"(target < 2 ms: {'met' if fill['tick_ms'] < 2 else 'MISSED'}); building the same texts alone "
           f"{fill['texts_ms']:.3f} ms: ratio {fill['tick_ms'] / fill['texts_ms']:.1f}; repaint of the grid "
           f"{fill['repaint_ms']:.3f} ms"]
    startup = {"napwatch": [], "bare": []}
    for _ in range(1 if quick else 7):
        for kind in ("napwatch", "bare"):
            start = time.monotonic_ns()
            result = subprocess.run([window, "startup", kind], capture_output=True, text=True, env=env, check=True)
            startup[kind].append((int(result.stdout) - start) / 1e6)
    nap, bare = median(startup["napwatch"]), median(startup["bare"])
    out.append(f"   process start to first paint: {nap:.1f} ms against {bare:.1f} ms for an empty Qt window: "
               f"ratio {nap / bare:.2f}")
    rss_window = child_peak_rss_kb([window, "run"], env)
    rss_bare = child_peak_rss_kb([window, "startup", "bare"], env)
    rss_cli = child_peak_rss_kb([os.path.join(build, "napwatch-cli"), "--mode", "both", "--format", "json"], env)
    out.append(f"   peak resident memory: window program through a run {rss_window / 1024:.1f} MiB "
               f"(ratio {rss_window / rss_bare:.2f} to an empty Qt window, {rss_bare / 1024:.1f} MiB); "
               f"napwatch-cli --mode both {rss_cli / 1024:.1f} MiB (ratio {rss_cli / rss_bare:.2f})")
    return out


def methods_section(build, runs):
    # Each round is about 40 s (every way through a run and a bare loop): a third of the runs.
    rounds = max(1, runs // 3)
    data = run_json([os.path.join(build, "bench", "napwatch_bench_methods"), "--runs", str(rounds)])
    out = [f"6. Ways to wait (napwatch-cli --method): each method through the sampling run against a bare loop of "
           f"the same kernel call on a plain thread, {rounds} interleaved run(s), sleeps 1 to 69 ms, default mode "
           f"(overshoot, us)"]
    rows = []
    for name, runs_ in data["methods"].items():
        nap = [v for run in runs_["napwatch"] for v in run[1:]]
        ref = [v for run in runs_["reference"] for v in run[1:]]
        rows.append([name, us(median(nap)), us(median(ref)), us(median(nap) - median(ref)),
                     us(p99(nap)), us(p99(ref))])
    out.append(table(rows, ["method", "napwatch median", "bare median", "diff", "napwatch p99", "bare p99"]))
    if "spin" in data["methods"]:
        spin = median([v for run in data["methods"]["spin"]["napwatch"] for v in run[1:]])
        floor = data["counter_read_ns"] / 1000
        out.append(f"   spin's median overshoot {spin * 1000:.0f} ns against the counter's read cost "
                   f"{data['counter_read_ns']:.1f} ns (its floor): ratio {spin / floor:.1f}")
    return out


def compare_document(path, runs, seed, shift_us):
    """A document as napwatch-cli --format json writes it, of runs drawn at random."""
    import random
    rng = random.Random(seed)
    doc_runs = []
    reading = 10_000_000_000
    for r in range(runs):
        level = rng.gauss(100, 20) + shift_us
        samples = []
        for n in range(SAMPLES):
            dur = n * 10_000 + round((level + rng.expovariate(1 / 30)) * 10)
            samples.append({"n": n, "begin": reading, "end": reading + dur, "dur": dur, "sleep_ms": n,
                            "actual_ms": dur / 10_000})
            reading += dur + 7
        doc_runs.append({"run": r + 1, "mode": "default", "granted": {"priority": "granted", "nice": -20},
                         "samples": samples})
    with open(path, "w") as f:
        json.dump({"program": "napwatch-cli", "version": "bench", "environment": {"counter_frequency": 10_000_000},
                   "runs": doc_runs}, f)


def compare_section(build, quick):
    import tempfile
    cli = os.path.join(build, "napwatch-cli")
    folder = tempfile.mkdtemp()
    out = ["7. napwatch-cli compare on large files, against starting the program (--version) in the same script"]
    try:
        start_s = []
        for _ in range(3 if quick else 7):
            t = time.monotonic()
            subprocess.run([cli, "--version"], capture_output=True, check=True)
            start_s.append(time.monotonic() - t)
        start = median(start_s)
        rows = []
        for runs in ((40,) if quick else (40, 400, 1000)):
            before, after = os.path.join(folder, f"b{runs}.json"), os.path.join(folder, f"a{runs}.json")
            compare_document(before, runs, 1, 0)
            compare_document(after, runs, 2, -10)
            took = []
            for _ in range(1 if quick else 3):
                t = time.monotonic()
                subprocess.run([cli, "compare", before, after], capture_output=True, check=True)
                took.append(time.monotonic() - t)
            size_kb = os.path.getsize(before) / 1024
            rss_kb = child_peak_rss_kb([cli, "compare", before, after], os.environ.copy())
            rows.append([str(runs), f"{size_kb / 1024:.1f} MiB", f"{median(took):.3f} s", f"{median(took) / start:.1f}",
                         f"{rss_kb / 1024:.1f} MiB", f"{rss_kb / (2 * size_kb):.2f}"])
        out.append(table(rows, ["runs a side", "file", "compare", "ratio to start", "peak RSS", "RSS / both files"]))
        out.append(f"   program start alone: {start * 1000:.1f} ms")
    finally:
        shutil.rmtree(folder)
    return out


def probe_section(build, quick):
    doc = run_json([os.path.join(build, "bench", "napwatch_bench_probe"), "--pairs", "1" if quick else "6",
                    "--alternated", "50" if quick else "3000"])
    rows = []
    for name, with_us, without_us in (("whole runs", doc["with_us"], doc["without_us"]),
                                      ("alternated samples", doc["alternated_with_us"], doc["alternated_without_us"])):
        paired = [a - b for a, b in zip(with_us, without_us)]
        rows.append([name, str(len(with_us)), us(median(with_us)), us(median(without_us)),
                     us(median(with_us) - median(without_us)), us(median(paired))])
    return ["8. The probe of --explain and the window, read around each sample (outside the two counter",
            f"   readings), default mode: {doc['pairs']} pairs of runs (sleeps 1 to 69), and single sleeps of",
            "   1 to 4 ms alternated with and without it on one thread",
            table(rows, ["compared", "samples", "median with", "median without", "difference", "paired"]),
            f"   the probe's two reads per sample take {doc['probe_read_us']:.1f} us of the sample's turn, "
            "outside the measured time"]


def watch_section(build, quick):
    import tempfile
    cli = os.path.join(build, "napwatch-cli")
    bare_loop = os.path.join(build, "bench", "napwatch_bench_bare_loop")
    folder = tempfile.mkdtemp()
    out = ["9. napwatch-cli watch: resident memory after few and after many samples (--period 0, a yield),",
           "   and its overshoot at --period 1 against a bare loop of the same call, in alternating blocks",
           "   on the same CPU"]
    try:
        few, many = (10_000, 100_000) if quick else (10_000, 10_000_000)
        rss = {}
        for n in (few, many):
            rss[n] = child_peak_rss_kb([cli, "watch", "--period", "0", "--samples", str(n), "--format", "json"],
                                       os.environ.copy())
        out.append(f"   peak RSS after {few} samples: {rss[few] / 1024:.2f} MiB; after {many}: {rss[many] / 1024:.2f} MiB "
                   f"(difference {(rss[many] - rss[few]) / 1024:+.2f} MiB)")
        # A thread kept on each CPU: each one's histogram and lists are as fixed as the one's.
        cpus = len(os.sched_getaffinity(0))
        for n in (few, many):
            rss[("cpus", n)] = child_peak_rss_kb([cli, "watch", "--period", "0", "--cpus", "all", "--samples", str(n),
                                                  "--format", "json"], os.environ.copy())
        out.append(f"   with a thread on each of the {cpus} CPUs (--cpus all; --samples counts each thread's): "
                   f"{rss[('cpus', few)] / 1024:.2f} MiB after {few} each, {rss[('cpus', many)] / 1024:.2f} MiB after "
                   f"{many} each (difference {(rss[('cpus', many)] - rss[('cpus', few)]) / 1024:+.2f} MiB)")
        per_cpu = json.loads(subprocess.run([cli, "watch", "--period", "1", "--cpus", "all", "--samples",
                                             "500" if quick else "20000", "--format", "json"],
                                            capture_output=True, text=True, check=True).stdout)["cpus"]
        out.append("   the loop's own time a sample on each CPU at --period 1: " +
                   ", ".join(f"cpu {c['cpu']} {c['loop_us_per_sample']:.2f} us" for c in per_cpu))
        samples = 500 if quick else 20_000
        blocks = 2 if quick else 20
        # Both on the same CPU: CPUs differ in the interrupts they take, and a process that
        # lands on the other one would measure the CPU, not the loop.
        pin = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] if shutil.which("taskset") else []
        rows = []
        for round_ in range(1 if quick else 3):
            raw = os.path.join(folder, "raw.txt")

            def watch(n):
                done = subprocess.run([*pin, cli, "watch", "--period", "1", "--samples", str(n), "--raw", raw,
                                       "--format", "json"], capture_output=True, text=True, check=True)
                with open(raw) as f:
                    return [int(line.split()[1]) / 1000 for line in f], json.loads(done.stdout)

            def bare(n):
                loop = subprocess.run([*pin, bare_loop, "1000000", str(n)], capture_output=True, text=True, check=True)
                return [int(v) / 1000 for v in loop.stdout.split()]

            # Short blocks of each in turn, A B B A ..., so that a drift of the machine during
            # the round falls on both alike; the medians are over all of a side's samples.
            watched, looped, own = [], [], []
            for block in range(blocks):
                first_watch = block % 4 in (0, 3)
                for kind in (("watch", "bare") if first_watch else ("bare", "watch")):
                    if kind == "watch":
                        values, doc = watch(samples // blocks)
                        watched += values
                        own.append(doc["watch"]["loop_us_per_sample"])
                    else:
                        looped += bare(samples // blocks)
            rows.append([str(round_ + 1), str(len(watched)), us(median(watched)), us(median(looped)),
                         us(median(watched) - median(looped)), f"{median(own):.2f}"])
        out.append(table(rows, ["round", "samples", "watch median", "bare loop median", "difference",
                                "watch's own us a sample"]))
        out.append("   (its own time: a sample's turn beyond the measured wait: the counter reads, the histogram")
        out.append("   and the raw line)")
    finally:
        shutil.rmtree(folder)
    return out


def check_section(build, quick):
    """The check's loop beside the plain watch's: the same grid at 1 ms on the same CPU, the
    check counting three budgets' misses a wake-up and by minute, in alternating runs."""
    cli = os.path.join(build, "napwatch-cli")
    pin = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] if shutil.which("taskset") else []
    seconds = 1 if quick else 10
    rows = []
    for round_ in range(1 if quick else 3):
        watched, checked = [], []
        for k in range(2 if quick else 6):
            for kind in (("watch", "check") if k % 2 == 0 else ("check", "watch")):
                if kind == "watch":
                    doc = run_json([*pin, cli, "watch", "--grid", "--period", "1", "--samples", str(1000 * seconds),
                                    "--format", "json"])
                    watched.append(doc["watch"]["loop_us_per_sample"])
                else:
                    done = subprocess.run([*pin, cli, "check", "loop:1000:100us", "loop:1000:200us", "loop:1000:500us",
                                           "--duration", f"{seconds}s", "--format", "json"],
                                          capture_output=True, text=True)
                    if done.returncode not in (0, 3, 4):
                        raise RuntimeError(done.stderr)
                    checked.append(json.loads(done.stdout)["uses"][0]["loop_us_per_sample"])
        rows.append([str(round_ + 1), f"{median(watched):.3f}", f"{median(checked):.3f}",
                     f"{median(checked) / median(watched):.2f}"])
    return ["10. napwatch-cli check: the loop's own time a wake-up (counter reads, histogram, three budgets'",
            "    misses in all and by minute) beside the plain watch on the same 1 ms grid and CPU, alternating runs",
            table(rows, ["round", "watch us a sample", "check us a sample", "check / watch"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--runs", type=int, default=20, help="interleaved runs per mode (default 20)")
    parser.add_argument("--quick", action="store_true", help="each benchmark once, briefly: figures not meaningful")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    runs = 1 if args.quick else args.runs

    lines = ["napwatch benchmarks" + (" (quick mode: checks that they run; the figures mean little)" if args.quick else ""),
             *machine_lines(), ""]
    section, overhead, pooled = overhead_section(args.build_dir, runs)
    lines += section + [""]
    lines += counter_section(args.build_dir, args.quick) + [""]
    lines += cyclictest_section(overhead, runs) + [""]
    lines += hires_section(pooled) + [""]
    lines += window_section(args.build_dir, args.quick) + [""]
    lines += methods_section(args.build_dir, runs) + [""]
    lines += compare_section(args.build_dir, args.quick) + [""]
    lines += probe_section(args.build_dir, args.quick) + [""]
    lines += watch_section(args.build_dir, args.quick) + [""]
    lines += check_section(args.build_dir, args.quick)
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
