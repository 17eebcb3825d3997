#!/usr/bin/env python3
"""napwatch's split of each late wake-up, checked against the kernel's own tracer.

Runs `napwatch-cli --explain` pinned to one CPU while tracefs records that CPU's
scheduler and timer events on the same clock (mono), then splits every sample again
from the events:

  slack used      the timer's expiry (hrtimer_expire_entry's now) past its soft expiry,
                  at most the slack it was armed with;
  run-queue wait  from the wake-up (sched_waking) to the switch-in (sched_switch), plus
                  any other time within the sample the thread spent runnable;
  rest            the overshoot less the two.

and prints, per scenario and round: samples matched, the share whose largest part the
counters named (the rest they call undecided), how often that name agrees with the
trace's, the samples whose timer the counters said fired at the end of its slack and,
of them, those the trace saw fire sooner (the verdict's errors), the median absolute
difference of the run-queue wait, how often the counters
charged more run-queue wait than the trace saw within the sample, the samples whose wait
behind another task the kernel did not count (a wake-up that preempts: the kernel's
switch reuses the wake-up's clock) and the agreement among the others, and the task that
held the CPU in the trace. Needs root (tracefs); records in an instance of its own,
so the system's tracer and anybody else's recording are left as they are.

  bench/trace_split.py [--cli build/release/napwatch-cli] [--scenario idle hog ...]
                       [--rounds 3] [--cpu 0] [--json] [--tracer]
"""
import argparse
import bisect
import contextlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys

TRACEFS = "/sys/kernel/tracing"
EVENTS = ["sched:sched_switch", "sched:sched_waking", "timer:hrtimer_start", "timer:hrtimer_expire_entry"]

# name: (what loads the CPU, or None; napwatch's extra arguments)
SCENARIOS = {
    "idle": (None, []),
    "idle-hires": (None, ["--mode", "hires"]),
    "hog": (["nice", "-n", "0", "sh", "-c", "while :; do :; done"], []),
    "hog-5": (["nice", "-n", "-5", "sh", "-c", "while :; do :; done"], []),
    # Bursts of 4 ms at SCHED_FIFO 10, every 20 ms.
    "fifo": (["chrt", "-f", "10", sys.executable, "-c",
              "import time\nwhile True:\n t=time.monotonic()\n while time.monotonic()-t<0.004: pass\n time.sleep(0.02)"],
             []),
    # Sleeps of 50 us with 1 us of slack, one after the other: some 15 000 timer interrupts
    # a second on the CPU, which fire the worker's timer early within its slack.
    "timers": ([sys.executable, "-c",
                "import ctypes, time\nctypes.CDLL(None).prctl(29, 1000, 0, 0, 0)\nwhile True: time.sleep(0.00005)"],
               []),
    # A datagram every 100 us over loopback, to a receiver on the same CPU.
    "udp": ([sys.executable, "-c",
             "import os, socket, time\nr = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "r.bind(('127.0.0.1', 0))\nport = r.getsockname()[1]\n"
             "if os.fork() == 0:\n    while True: r.recv(64)\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "while True:\n    s.sendto(b'x', ('127.0.0.1', port))\n    time.sleep(0.0001)"],
            []),
}


# The recording's own instance of the tracer: the system's buffer and settings, and
# anybody else's instance, are never touched, so tracefs is left exactly as found (a
# buffer resized and set back would not be: the kernel rounds a size to its pages).
INSTANCE_PREFIX = "trace_split-"


def _read(name, where=TRACEFS):
    with open(os.path.join(where, name)) as f:
        return f.read()


def _write(name, text, append=False, where=TRACEFS):
    # tracefs files take no seek: plain writes, appended where a list grows.
    fd = os.open(os.path.join(where, name), os.O_WRONLY | (os.O_APPEND if append else os.O_TRUNC))
    try:
        os.write(fd, (text or "\n").encode())
    finally:
        os.close(fd)


def buffer_size_kb():
    """The system buffer's size per CPU; a buffer not yet allocated says the size it will
    take ("7 (expanded: 1408)")."""
    text = _read("buffer_size_kb")
    expanded = re.search(r"expanded:\s*(\d+)", text)
    return expanded.group(1) if expanded else text.split()[0]


def _remove_leftovers(instances):
    """Instances of recordings whose process is gone (killed before it removed its own)."""
    for name in os.listdir(instances):
        pid = name[len(INSTANCE_PREFIX):]
        if name.startswith(INSTANCE_PREFIX) and pid.isdigit() and not os.path.exists("/proc/" + pid):
            with contextlib.suppress(OSError):
                os.rmdir(os.path.join(instances, name))


_current = None  # the instance that take_trace reads


@contextlib.contextmanager
def tracer(cpu):
    """An instance of tracefs of this process's own, recording EVENTS on one CPU on the
    mono clock; removed on the way out, also when the caller fails or a SIGTERM arrives."""
    global _current
    if not os.path.exists(os.path.join(TRACEFS, "trace")):
        os.makedirs(TRACEFS, exist_ok=True)
        subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS], check=True, capture_output=True)
    instances = os.path.join(TRACEFS, "instances")
    _remove_leftovers(instances)
    where = os.path.join(instances, INSTANCE_PREFIX + str(os.getpid()))
    os.mkdir(where)
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        _write("trace_clock", "mono", where=where)
        _write("buffer_size_kb", "16384", where=where)
        _write("tracing_cpumask", "%x" % (1 << cpu), where=where)
        for event in EVENTS:
            _write("set_event", event + "\n", append=True, where=where)
        _write("tracing_on", "1", where=where)
        _current = where
        yield
    finally:
        _current = None
        with contextlib.suppress(OSError):
            _write("tracing_on", "0", where=where)
            _write("set_event", "", where=where)
        os.rmdir(where)
        signal.signal(signal.SIGTERM, previous)


def take_trace():
    _write("tracing_on", "0", where=_current)
    text = _read("trace", where=_current)
    _write("trace", "", where=_current)
    return text


# task-pid, then the TGID column where options/record-tgid is on ("(   7490)", or dashes where
# the kernel did not keep it), the CPU, the flags where options/irq-info is on (the default),
# the time and the event. The task's name may hold spaces, dashes and brackets.
LINE = re.compile(r"^\s*(.+?)-(\d+)\s+(?:\(\s*(?:\d+|-+)\)\s+)?\[(\d+)\]\s+(?:[^\s:]+\s+)?(\d+)\.(\d+): (\w+): (.*)$")


def parse_trace(text):
    """Events in order: (ts_ns, task_pid, name, fields)."""
    events = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ts = int(m.group(4)) * 1_000_000_000 + int(m.group(5).ljust(9, "0")[:9])
        fields = dict(re.findall(r"(\w+)=(\S+)", m.group(7)))
        events.append((ts, int(m.group(2)), m.group(6), fields))
    return events


def trace_split(events, begin_ns, end_ns, requested_ns, worker):
    """The trace's split of one sample, or None where its events are missing."""
    inside = [e for e in events if begin_ns - 2_000 <= e[0] <= end_ns + 2_000]
    start = next((e for e in inside if e[2] == "hrtimer_start" and e[1] == worker and
                  e[3].get("function") == "hrtimer_wakeup"), None)
    if start is None:
        return None
    timer = start[3]["hrtimer"]
    soft, hard = int(start[3]["softexpires"]), int(start[3]["expires"])
    expire = next((e for e in inside if e[2] == "hrtimer_expire_entry" and e[3].get("hrtimer") == timer
                   and e[0] >= start[0]), None)
    if expire is None:
        return None
    fired = int(expire[3]["now"])
    # Runnable but not running within the sample: from a wake-up, or a preemption, to the
    # next switch-in.
    runnable_since, queued, runnable, holders = None, 0, 0, {}
    for ts, pid, name, f in inside:
        if not begin_ns <= ts <= end_ns:
            continue
        if name == "sched_waking" and int(f.get("pid", -1)) == worker:
            runnable_since = ts
        elif name == "sched_switch":
            if int(f["prev_pid"]) == worker and f.get("prev_state", "").startswith("R"):
                runnable_since = ts
            elif int(f["next_pid"]) == worker and runnable_since is not None:
                # The task switched out for it is the one that held the CPU; an idle CPU's
                # way out of idle (a host that runs the vCPU late among it) is the wake-up
                # path, not a wait behind another task, though the thread was runnable.
                runnable += ts - runnable_since
                if int(f["prev_pid"]) == 0:
                    runnable_since = None
                    continue
                queued += ts - runnable_since
                runnable_since = None
                holder = "%s pid %s prio %s" % (f["prev_comm"], f["prev_pid"], f["prev_prio"])
                holders[holder] = holders.get(holder, 0) + 1
    overshoot = end_ns - begin_ns - requested_ns
    slack_used = max(0, min(fired, hard) - soft)
    rest = overshoot - queued - slack_used
    holder = max(holders, key=holders.get) if holders else ""
    # The call's way in: from the time asked for, counted from the first reading, to the
    # timer's soft expiry.
    way_in = min(max(0, soft - (begin_ns + requested_ns)), max(0, overshoot))
    return {"overshoot_us": overshoot / 1000, "slack_us": slack_used / 1000, "run_queue_us": queued / 1000,
            "way_in_us": way_in / 1000,
            "runnable_us": runnable / 1000,
            "rest_us": rest / 1000, "timer_late_us": max(0, fired - hard) / 1000, "holder": holder}


def largest_in_trace(split):
    parts = {"run_queue_wait": split["run_queue_us"], "timer_slack": split["slack_us"], "rest": split["rest_us"]}
    return max(parts, key=parts.get)


def run_scenario(cli, scenario, cpu, more=()):
    load, extra = SCENARIOS[scenario]
    extra = extra + list(more)
    hog = None
    if load is not None:
        hog = subprocess.Popen(["taskset", "-c", str(cpu)] + load, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        with tracer(cpu):
            # Without the privilege to raise its own priority, as a user would run it.
            done = subprocess.run(["taskset", "-c", str(cpu), "setpriv", "--bounding-set=-sys_nice",
                                   "--inh-caps=-sys_nice", cli, "--explain", "--format", "json"] + extra,
                                  capture_output=True, text=True, timeout=600)
            text = take_trace()
    finally:
        if hog is not None:
            os.killpg(hog.pid, signal.SIGKILL)
            hog.wait()
    if done.returncode != 0:
        raise RuntimeError("napwatch-cli failed (%d): %s" % (done.returncode, done.stderr.strip()))
    return json.loads(done.stdout), parse_trace(text)


def worker_of(samples, events):
    """The worker: the thread whose sleep timers expire when the samples asked (soft expiry
    within 50 us after the reading before the sleep plus the time asked for), in the first
    ten samples whose events the trace kept (a full buffer drops the oldest). Another thread
    on the CPU that sleeps often (a watch at 1 ms) arms more timers in a sample than the
    worker does, but not at that time."""
    times = [e[0] for e in events]
    workers, looked = {}, 0
    for s in samples:
        begin, asked = s["begin"] * 100, s["sleep_ms"] * 1_000_000
        if begin < (times[0] if times else 0):
            continue
        looked += 1
        for ts, pid, name, f in events[bisect.bisect_left(times, begin):bisect.bisect_right(times, s["end"] * 100)]:
            if name == "hrtimer_start" and f.get("function") == "hrtimer_wakeup" \
                    and -200 <= int(f.get("softexpires", -1)) - (begin + asked) <= 50_000:
                workers[pid] = workers.get(pid, 0) + 1
        if looked == 10:
            break
    return max(workers, key=workers.get) if workers else None


def compare(document, events):
    """Sample by sample: the counters' split against the trace's."""
    rows = []
    for run in document["runs"]:
        samples = [s for s in run["samples"] if s["sleep_ms"] > 0]
        worker = worker_of(samples, events)
        if worker is None:
            continue
        for s in samples:
            split = trace_split(events, s["begin"] * 100, s["end"] * 100, s["sleep_ms"] * 1_000_000, worker)
            if split is None:
                rows.append({"matched": False})
                continue
            a = s["attribution"]
            holder = s.get("evidence", {}).get("holder")
            rows.append({"matched": True, "mode": run["mode"], "sleep_ms": s["sleep_ms"], "trace": split,
                         "counters_rq_us": a["run_queue_wait_us"], "counters_largest": a.get("largest"),
                         "counters_slack_us": a.get("timer_slack_us"),
                         "counters_slack_in_full": bool(a.get("timer_slack_used_in_full")),
                         "kernel_rq_us": s.get("evidence", {}).get("run_queue_wait_ns", -1) / 1000,
                         "trace_largest": largest_in_trace(split),
                         "counters_holder_tid": holder["tid"] if holder else None})
    return rows


def tracer_differences(document, events):
    """Sample by sample, napwatch's own tracer split (--tracer) against this one's, recorded
    at the same time by the system's tracer: the largest difference of the way in, slack
    used, timer lateness and run-queue wait, in us, for every sample both split."""
    diffs = []
    for run in document["runs"]:
        samples = [s for s in run["samples"] if s["sleep_ms"] > 0]
        worker = worker_of(samples, events)
        for s in samples:
            mine = s.get("traced")
            if mine is None or worker is None:
                continue
            split = trace_split(events, s["begin"] * 100, s["end"] * 100, s["sleep_ms"] * 1_000_000, worker)
            if split is None:
                continue
            diffs.append(max(abs(mine["way_in_us"] - split["way_in_us"]),
                             abs(mine["slack_used_us"] - split["slack_us"]),
                             abs(mine["timer_late_us"] - split["timer_late_us"]),
                             abs(mine["run_queue_us"] - split["run_queue_us"])))
    return diffs


# The trace prints whole microseconds, and the kernel counts a run-queue wait on its run
# queue's clock, read a little before each switch: a few microseconds either way.
TOLERANCE_US = 5.0


def charged_beyond_trace(row):
    """Whether the counters charged the sample more run-queue wait than the trace saw it
    runnable within the sample (the kernel counts a wait on an idle CPU's way out too)."""
    return (row["counters_rq_us"] or 0) > row["trace"]["runnable_us"] + TOLERANCE_US


def figures(rows):
    matched = [r for r in rows if r["matched"]]
    decided = [r for r in matched if r["counters_largest"] is not None]

    def as_trace(key):
        return key if key in ("run_queue_wait", "timer_slack") else "rest"

    agree = [r for r in decided if as_trace(r["counters_largest"]) == r["trace_largest"]]
    # Where a wake-up preempts the running task, the kernel reuses the wake-up's clock for
    # the switch that follows (wakeup_preempt's rq_clock_skip_update), so the thread's wait
    # for that switch is counted as 0: the trace saw it queued, its schedstat did not.
    uncounted = [r for r in matched if r["trace"]["run_queue_us"] > TOLERANCE_US and r["kernel_rq_us"] == 0]
    counted = [r for r in decided if r not in uncounted]
    diffs = [abs((r["counters_rq_us"] or 0) - r["trace"]["run_queue_us"]) for r in matched]
    beyond = [r for r in matched if charged_beyond_trace(r)]
    queued = [r for r in matched if r["trace"]["run_queue_us"] > 100]
    # The counters' verdict that a timer fired at the end of its slack, and the samples where
    # the trace saw it fire sooner (more than 1 us before the end).
    in_full = [r for r in matched if r["counters_slack_in_full"]]
    return {
        "samples": len(rows),
        "matched": len(matched),
        "decided": len(decided),
        "agree": len(agree),
        "uncounted": len(uncounted),
        "decided_counted": len(counted),
        "agree_counted": sum(1 for r in counted if r in agree),
        "slack_in_full": len(in_full),
        "slack_in_full_wrong": sum(1 for r in in_full if r["trace"]["slack_us"] < (r["counters_slack_us"] or 0) - 1.0),
        "rq_median_abs_diff_us": statistics.median(diffs) if diffs else None,
        "rq_charged_beyond_trace": len(beyond),
        "queued_over_100us": len(queued),
        "holders": sorted({r["trace"]["holder"] for r in queued if r["trace"]["holder"]}),
        # Of the samples the trace saw queued over 100 us: those whose holder the counters
        # named, and those where it is the thread the trace saw run most in the wait.
        "holder_named": sum(1 for r in queued if r["counters_holder_tid"] is not None),
        "holder_agree": sum(1 for r in queued if r["counters_holder_tid"] is not None and r["trace"]["holder"]
                            and r["trace"]["holder"].split(" pid ")[1].split(" ")[0] == str(r["counters_holder_tid"])),
        "median_slack_used_us": statistics.median([r["trace"]["slack_us"] for r in matched]) if matched else None,
        "median_overshoot_us": statistics.median([r["trace"]["overshoot_us"] for r in matched]) if matched else None,
    }


HEADING = ("scenario    round  matched   named  agree  in full  wrong  rq |d| us  rq>trace  uncounted  agree  queued  "
           "named  agree  holder in the trace (queued > 100 us)")


def line(scenario, round_, f):
    pct = lambda a, b: "%5.1f%%" % (100.0 * a / b) if b else "    -"
    return "%-11s %5d %7d/%-4d %s %s %8d %6d %10s %9d %10d %s %7d %s %s  %s" % (
        scenario, round_, f["matched"], f["samples"], pct(f["decided"], f["matched"]), pct(f["agree"], f["decided"]),
        f["slack_in_full"], f["slack_in_full_wrong"],
        "%.1f" % f["rq_median_abs_diff_us"] if f["rq_median_abs_diff_us"] is not None else "-",
        f["rq_charged_beyond_trace"], f["uncounted"], pct(f["agree_counted"], f["decided_counted"]),
        f["queued_over_100us"], pct(f["holder_named"], f["queued_over_100us"]),
        pct(f["holder_agree"], f["holder_named"]), ", ".join(f["holders"][:2]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                                      "napwatch-cli"))
    parser.add_argument("--scenario", nargs="+", default=["idle", "idle-hires", "hog", "fifo"],
                        choices=sorted(SCENARIOS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--json", action="store_true", help="one JSON document instead of the table")
    parser.add_argument("--tracer", action="store_true",
                        help="napwatch records with --tracer too: its own split against this one, part by part")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("trace_split: the kernel's tracer needs root")
    if shutil.which("setpriv") is None:
        sys.exit("trace_split: setpriv (util-linux) is needed")
    results = []
    if not args.json:
        print(HEADING)
    for scenario in args.scenario:
        for round_ in range(1, args.rounds + 1):
            document, events = run_scenario(os.path.abspath(args.cli), scenario, args.cpu,
                                            ["--tracer"] if args.tracer else [])
            f = figures(compare(document, events))
            if args.tracer:
                diffs = tracer_differences(document, events)
                f["tracer_split"] = len(diffs)
                f["tracer_within_2us"] = sum(1 for d in diffs if d <= 2.0)
                f["tracer_max_diff_us"] = max(diffs) if diffs else None
            results.append({"scenario": scenario, "round": round_, **f})
            if not args.json:
                print(line(scenario, round_, f), flush=True)
                if args.tracer:
                    print("%-11s %5d   --tracer: %d samples split, %d within 2 us of this trace in every part, "
                          "largest difference %s us" % (scenario, round_, f["tracer_split"], f["tracer_within_2us"],
                                                        "%.1f" % f["tracer_max_diff_us"]
                                                        if f["tracer_max_diff_us"] is not None else "-"), flush=True)
    if args.json:
        print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
