#!/usr/bin/env python3
"""napwatch-cli compare on the largest documents it reads, against small ones in the same
script: peak resident memory and time of a compare of two documents of 10,000 runs (the most
a document may hold; napwatch-cli's own JSON without its indentation, near the 64 MiB that
compare reads), as ratios to a compare of two documents of 10 runs, to the durations the
runs hold (70 numbers of 8 bytes a run) and to the files' size; and a document of one run
more, which is refused.

    bench/compare_memory.py --build-dir build/release [--rounds 3] [--quick]

The runs are a real run's (napwatch-cli --mode both --format json, a default and a
high-resolution run, about 5 s), each repeated with its durations moved a little, so that
every field napwatch-cli writes is there as it writes it.
"""

import argparse
import copy
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"
MAX_DOCUMENT_BYTES = 64 * 1024 * 1024  # kMaxDocumentBytes
MAX_RUNS = 10_000                      # kMaxRunsPerDocument
SAMPLES = 70


def write_document(template, runs, shift_ticks, path):
    """template's runs repeated to runs of them, each sample's duration moved by a few ticks;
    written run by run, so that the script holds one run at a time. Returns its size."""
    head, tail = json.dumps(dict(template, runs="\0"), separators=(",", ":")).split('"\\u0000"')
    frequency = template["environment"]["counter_frequency"]
    with open(path, "w") as f:
        f.write(head + "[")
        for k in range(runs):
            run = copy.deepcopy(template["runs"][k % len(template["runs"])])
            run["run"] = k // len(template["runs"]) + 1
            for sample in run["samples"]:
                sample["dur"] += shift_ticks + (k * 7919 + sample["n"] * 31) % 200
                # Counter readings of ten digits, whatever the machine's uptime: a document
                # of 10,000 runs is 62 MiB on every machine.
                sample["begin"] = 1_000_000_000 + sample["n"] * 800_000
                sample["end"] = sample["begin"] + sample["dur"]
                sample["actual_ms"] = round(sample["dur"] * 1000 / frequency, 4)
            f.write(("," if k else "") + json.dumps(run, separators=(",", ":")))
        f.write("]" + tail)
    return os.path.getsize(path)


def measured(cmd, expect_ok, folder):
    """Wall time (s) and peak resident memory (KiB) of one run of cmd. GNU time starts it: a
    child's peak counts its parent's memory at the fork, which for this script is more than
    a small compare's."""
    report = os.path.join(folder, "time.txt")
    start = time.monotonic()
    done = subprocess.run([GNU_TIME, "-f", "%M", "-o", report, *cmd], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    if (done.returncode == 0) != expect_ok:
        raise RuntimeError(f"{' '.join(cmd)} exited with {done.returncode}: {done.stderr.strip()}")
    with open(report) as f:
        return took, int(f.read().split()[-1])


def medians(cmd, rounds, folder, expect_ok=True):
    runs = [measured(cmd, expect_ok, folder) for _ in range(rounds)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), runs


def table(rows, header):
    widths = [max(len(str(r[c])) for r in [header] + rows) for c in range(len(header))]
    fmt = "  ".join("{:>%d}" % w for w in widths)
    return "\n".join([fmt.format(*header)] + [fmt.format(*[str(x) for x in r]) for r in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--rounds", type=int, default=3, help="compares of each pair (default 3); medians")
    parser.add_argument("--quick", action="store_true",
                        help="1,000 runs a side, one round: checks that it runs; the figures mean little")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"{GNU_TIME} is not installed (Debian's time; scripts/setup installs it)")
    large = 1_000 if args.quick else MAX_RUNS
    rounds = 1 if args.quick else args.rounds
    cli = os.path.join(args.build_dir, "napwatch-cli")
    folder = tempfile.mkdtemp()
    try:
        template_path = os.path.join(folder, "template.json")
        subprocess.run([cli, "--mode", "both", "--format", "json", "--output", template_path],
                       check=True, stdout=subprocess.DEVNULL)
        with open(template_path) as f:
            template = json.load(f)
        pairs = {}
        for runs in (10, large):
            before, after = os.path.join(folder, f"before{runs}.json"), os.path.join(folder, f"after{runs}.json")
            size = write_document(template, runs, 0, before) + write_document(template, runs, 100, after)
            pairs[runs] = (before, after, size)
        largest = max(os.path.getsize(p) for p in pairs[large][:2])
        if largest > MAX_DOCUMENT_BYTES:
            raise RuntimeError(f"a document of {large} runs is {largest} bytes, more than compare reads")
        over = os.path.join(folder, "over.json")
        write_document(template, MAX_RUNS + 1, 0, over)

        figures = {runs: medians([cli, "compare", before, after], rounds, folder)
                   for runs, (before, after, _) in pairs.items()}
        # One run more than a document may hold.
        refused = medians([cli, "compare", over, pairs[10][0]], rounds, folder, expect_ok=False)

        small_s, small_kb, _ = figures[10]
        large_s, large_kb, every = figures[large]
        durations_kb = 2 * large * SAMPLES * 8 / 1024
        files_kb = pairs[large][2] / 1024
        rows = [[f"{runs} a side", f"{pairs[runs][2] / 2**20:.2f}", f"{s:.3f}", f"{kb / 1024:.1f}"]
                for runs, (s, kb, _) in figures.items()]
        rows.append([f"{MAX_RUNS + 1} and 10, refused", f"{(os.path.getsize(over) + pairs[10][2] / 2) / 2**20:.2f}",
                     f"{refused[0]:.3f}", f"{refused[1] / 1024:.1f}"])
        lines = [
            "napwatch-cli compare on the largest documents it reads" +
            (" (quick mode: checks that it runs; the figures mean little)" if args.quick else ""),
            f"   {rounds} round(s), medians; each round of the large pair: " +
            ", ".join(f"{s:.2f} s / {kb / 1024:.1f} MiB" for s, kb in every),
            table(rows, ["runs", "both files MiB", "compare s", "peak RSS MiB"]),
            f"   against the small pair: time {large_s / small_s:.0f} times, peak RSS {large_kb / small_kb:.1f} times",
            f"   peak RSS beyond the small pair's, per byte of the durations kept ({durations_kb / 1024:.1f} MiB): "
            f"{(large_kb - small_kb) / durations_kb:.2f}",
            f"   peak RSS per byte of both files: {large_kb / files_kb:.3f}; "
            f"time per MiB of both files: {large_s / (files_kb / 1024) * 1000:.1f} ms",
            f"   the refusal against the large pair's compare: time {refused[0] / large_s:.2f}, "
            f"peak RSS {refused[1] / large_kb:.2f}",
        ]
        print("\n".join(lines))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
