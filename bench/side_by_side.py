#!/usr/bin/env python3
"""napwatch-cli watch beside cyclictest (rt-tests), interleaved, on every CPU.

    bench/side_by_side.py --build-dir build/release [--rounds 3] [--seconds 60] [--periods 1,16.667]

Both keep a thread on each CPU on a fixed grid of absolute deadlines, at SCHED_OTHER and
nice -20, with memory locked and the system left as it is (cyclictest --default-system: no
/dev/cpu_dma_latency request). For each round and period the two run one after the other,
in alternating order, so that a drift of the machine falls on both alike. Needs root (for
nice -20 and mlockall) and cyclictest.

cyclictest counts whole microseconds (the truncated lateness) into buckets of 1 us up to
its histogram's top, beyond which a sample is only an overflow; napwatch's quantiles are
the upper bound of the 1 us bin that holds the rank up to 1 ms (so up to 1 us above the
truncated value), and its min and max are exact.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HIST_TOP_US = 2000  # cyclictest's histogram top, as it is commonly run (-h 2000)


def nearest_rank(buckets, total, fraction):
    """The bucket (us) that holds the nearest rank, from (us, count) pairs in order."""
    rank = max(1, -(-int(fraction * total * 1000) // 1000))
    seen = 0
    for us, count in buckets:
        seen += count
        if seen >= rank:
            return us
    return None  # beyond the histogram's top


def cyclictest(period_us, seconds, folder):
    hist, js = os.path.join(folder, "ct.hist"), os.path.join(folder, "ct.json")
    cmd = ["nice", "-n", "-20", "cyclictest", "-t", "-a", "-m", "-d", "0", "--policy=other", "--default-system",
           "-i", str(period_us), "-D", str(seconds), "-q", "-h", str(HIST_TOP_US), f"--histfile={hist}",
           f"--json={js}"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    with open(js) as f:
        doc = json.load(f)
    threads = sorted(doc["thread"].items(), key=lambda kv: int(kv[0]))
    columns = {int(k): [] for k, _ in threads}
    with open(hist) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.split()
            us = int(fields[0])
            for k, count in enumerate(fields[1:1 + len(threads)]):
                columns[k].append((us, int(count)))
    rows = {}
    for k, thread in threads:
        buckets = columns[int(k)]
        total = thread["cycles"]
        overflow = total - sum(c for _, c in buckets)
        q = [nearest_rank(buckets, total, f) for f in (0.5, 0.99, 0.999)]
        rows[thread["cpu"]] = {"samples": total, "p50": q[0], "p99": q[1], "p99.9": q[2], "max": thread["max"],
                               "overflow": overflow}
    return " ".join(cmd), rows


def napwatch(cli, period_ms, seconds):
    cmd = [cli, "watch", "--period", period_ms, "--grid", "--method", "absolute", "--cpus", "all", "--duration",
           f"{seconds}s", "--format", "json"]
    doc = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    rows = {}
    for c in doc["cpus"]:
        q = {x["quantile"]: x["us"] for x in c["overshoot_us"]["quantiles"]}
        rows[c["cpu"]] = {"samples": c["samples"], "p50": q["p50"], "p99": q["p99"], "p99.9": q["p99.9"],
                          "max": c["overshoot_us"]["max"], "missed": c.get("missed_periods", 0)}
    return " ".join(cmd), rows


def text(v):
    if v is None:
        return f"> {HIST_TOP_US}"
    return f"{v:.1f}" if isinstance(v, float) else str(v)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--periods", default="1,16.667")
    args = parser.parse_args()
    if shutil.which("cyclictest") is None:
        sys.exit("side_by_side: cyclictest is not installed (apt-get install rt-tests)")
    if os.geteuid() != 0:
        sys.exit("side_by_side: needs root, for nice -20 and mlockall on both sides")
    cli = os.path.join(args.build_dir, "napwatch-cli")
    folder = tempfile.mkdtemp()
    lines = []
    commands = set()
    diffs = {}  # period: napwatch's p50 minus cyclictest's, a CPU and round each
    medians = {}  # (period, tool, cpu): that tool's p50 on that CPU, a round each
    try:
        for round_ in range(1, args.rounds + 1):
            for period in args.periods.split(","):
                period_us = round(float(period) * 1000)
                order = ("napwatch", "cyclictest") if round_ % 2 == 1 else ("cyclictest", "napwatch")
                results = {}
                for tool in order:
                    if tool == "napwatch":
                        cmd, results[tool] = napwatch(cli, period, args.seconds)
                    else:
                        cmd, results[tool] = cyclictest(period_us, args.seconds, folder)
                    commands.add(cmd)
                for cpu in sorted(results["napwatch"]):
                    n, c = results["napwatch"][cpu], results["cyclictest"].get(cpu, {})
                    if c.get("p50") is not None:
                        diffs.setdefault(period, []).append(n["p50"] - c["p50"])
                        medians.setdefault((period, "napwatch-cli", cpu), []).append(n["p50"])
                        medians.setdefault((period, "cyclictest", cpu), []).append(c["p50"])
                    lines.append([str(round_), period, str(cpu)] +
                                 [f"{text(n[k])} / {text(c.get(k))}" for k in ("samples", "p50", "p99", "p99.9", "max")] +
                                 [str(n["missed"]), str(c.get("overflow", "-"))])
                print(f"round {round_}, period {period} ms done", file=sys.stderr)
    finally:
        shutil.rmtree(folder)
    header = ["round", "period ms", "cpu", "samples", "p50 us", "p99 us", "p99.9 us", "max us", "missed (nw)",
              "overflow (ct)"]
    widths = [max(len(r[k]) for r in [header] + lines) for k in range(len(header))]
    print("napwatch-cli / cyclictest, each CPU on its own thread")
    for r in [header] + lines:
        print("  ".join(v.rjust(w) for v, w in zip(r, widths)))
    # napwatch's p50 is the upper bound of its 1 us bin, cyclictest's the truncated value: the
    # same lateness can differ by up to 2 us between them.
    print("median (p50) of napwatch-cli minus cyclictest's, over CPUs and rounds:")
    for period, d in diffs.items():
        d = sorted(d)
        within = sum(1 for v in d if abs(v) <= 3)
        print(f"  {period} ms: {len(d)} pairs, {within} within 3 us; from {d[0]:+.1f} to {d[-1]:+.1f} us, "
              f"middle {d[len(d) // 2]:+.1f} us")
    # What a tool repeats of itself: the same CPU's p50 in two rounds. A difference between
    # the tools is only worth reading against it.
    print("each tool against itself, the same CPU in another round (|difference| of the p50):")
    for period in diffs:
        for tool in ("napwatch-cli", "cyclictest"):
            d = sorted(abs(a - b) for (p, t, _), v in medians.items() if p == period and t == tool
                       for i, a in enumerate(v) for b in v[i + 1:])
            if d:
                within = sum(1 for v in d if v <= 3)
                print(f"  {period} ms, {tool}: {len(d)} pairs, {within} within 3 us; middle {d[len(d) // 2]:.1f} us, "
                      f"largest {d[-1]:.1f} us")
    print("commands:")
    for cmd in sorted(commands):
        print("  " + cmd)


if __name__ == "__main__":
    main()
