"""napwatch-cli --explain on this machine, as a user runs it: the two stories it must
tell (a CPU hog beside an unprivileged napwatch: run-queue wait; an ordinary run: the
default mode's timer slack, gone in hires mode), and a probe source that the system
refuses, reported as not measured instead of as zero."""

import json
import os
import shutil
import subprocess
import sys
import unittest

PROGRAM = os.environ["NAPWATCH_CLI"]
FAILING_CALLS = os.environ.get("NAPWATCH_FAILING_CALLS", "")


def run(args, prefix=(), env=None):
    return subprocess.run([*prefix, PROGRAM, *args], capture_output=True, text=True, timeout=120, env=env)


def kernel_default_slack_us():
    with open("/proc/self/timerslack_ns") as f:
        return int(f.read()) / 1000


def samples(doc, mode):
    [r] = [r for r in doc["runs"] if r["mode"] == mode]
    return r["samples"][1:]  # sleeps 1 to 69


def largest_part(attribution):
    parts = {k: v for k, v in attribution.items()
             if k.endswith("_us") and k not in ("overshoot_us", "run_queue_wait_at_most_us") and v is not None}
    return max(parts, key=parts.get)


class Stories(unittest.TestCase):
    def test_a_hog_on_the_same_cpu_shows_as_run_queue_wait(self):
        # Both on CPU 0; the hog above napwatch's priority: as root it runs at nice -10
        # and napwatch loses the privilege to raise its own (its nice stays 0).
        root = os.geteuid() == 0
        if shutil.which("taskset") is None or (root and shutil.which("setpriv") is None):
            self.skipTest("needs taskset and setpriv (util-linux)")
        prefix = ["taskset", "-c", "0"]
        if root:
            prefix += ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
        hog = subprocess.Popen(["taskset", "-c", "0", "nice", "-n", "-10" if root else "0",
                                "sh", "-c", "while :; do :; done"])
        try:
            result = run(["--explain", "--format", "json"], prefix=prefix)
        finally:
            hog.kill()
            hog.wait()
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["runs"][0]["granted"]["nice"], 0)
        late = [s for s in samples(doc, "default") if s["attribution"]["overshoot_us"] > 500]
        # A hog that holds the CPU for whole slices makes many sleeps late by milliseconds.
        self.assertGreaterEqual(len(late), 10)
        queued = [s for s in late if largest_part(s["attribution"]) == "run_queue_wait_us"]
        self.assertGreater(len(queued), len(late) / 2, [s["attribution"] for s in late])
        [x] = doc["explanation"]
        causes = {c["cause"]: c["share"] for c in x["causes"]}
        self.assertEqual(max((v, k) for k, v in causes.items() if v is not None)[1], "run_queue_wait")
        self.assertTrue(x["advice"][0].startswith("run-queue wait is "), x["advice"])
        for s in late:
            self.assertGreaterEqual(s["evidence"]["run_queue_wait_ns"], 0)
        # Who held the CPU: looked for after the long waits for it, as many as the probe's
        # budget (a quarter of the run) allows, which a slow build or a busy machine
        # makes fewer but never none (the first look is free); the hog is the one named most.
        waited = [s for s in samples(doc, "default") if s["evidence"]["run_queue_wait_ns"] > 100000]
        named = [s["evidence"]["holder"] for s in waited if "holder" in s["evidence"]]
        self.assertEqual((x["holder_wanted"], x["holder_named"]), (len(waited), len(named)))
        self.assertGreaterEqual(len(named), 1, len(waited))
        # Each holder named is another task that ran on the hog's CPU; on a quiet machine the
        # hog is the one named most, but on a busy one (a build beside the tests) another task
        # on that CPU may hold it more often, and is then rightly the one named.
        for h in named:
            self.assertEqual(h["cpu"], 0, named)
            self.assertNotEqual(h["name"], "napwatch-cli", named)
            self.assertGreater(h["ran_ns"], 0, named)
        # The hog, where it is named, with what it is: SCHED_OTHER at its nice.
        for h in named:
            if h["pid"] == hog.pid:
                self.assertEqual((h["policy"], h["nice"]), ("SCHED_OTHER", -10 if root else 0), named)

    def test_a_watch_beside_a_hog_explains_itself_as_a_run_does(self):
        root = os.geteuid() == 0
        if shutil.which("taskset") is None or (root and shutil.which("setpriv") is None):
            self.skipTest("needs taskset and setpriv (util-linux)")
        prefix = ["taskset", "-c", "0"]
        if root:
            prefix += ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
        # As root the hog runs 4 ms in every 20 at SCHED_FIFO, which no wake-up of napwatch's
        # can preempt: some wait in every burst is a spike of 2 ms or more, however fast or busy
        # the machine. A user's hog can only be a loop at nice 0, which makes spikes likely.
        burst = ("import time\nwhile True:\n t = time.monotonic()\n while time.monotonic() - t < 0.004: pass\n"
                 " time.sleep(0.016)")
        hog = subprocess.Popen(["taskset", "-c", "0"] + (["chrt", "-f", "10", sys.executable, "-c", burst] if root else
                                                         ["sh", "-c", "while :; do :; done"]))
        try:
            result = run(["watch", "--period", "2", "--duration", "2s", "--threshold", "1000", "--explain",
                          "--format", "json"], prefix=prefix)
        finally:
            hog.kill()
            hog.wait()
        # Spikes passed the threshold: status 3, the document whole.
        self.assertEqual(result.returncode, 3, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["watch"]["granted"]["nice"], 0)
        self.assertEqual(doc["watch"]["granted"]["priority"], "refused")
        x = doc["explanation"]
        self.assertEqual(x["samples"], doc["watch"]["samples"])
        causes = {c["cause"]: c["share"] for c in x["causes"]}
        self.assertEqual(max((v, k) for k, v in causes.items() if v is not None)[1], "run_queue_wait")
        self.assertTrue(x["advice"][0].startswith("run-queue wait is "), x["advice"])
        self.assertGreaterEqual(x["holder_named"], 1)
        worst = doc["spikes"]["worst"]
        self.assertGreater(len(worst), 0)
        # The worst spikes' splits: the run-queue wait the largest part of most of those that
        # name one, and no split above its overshoot. A spike may name none: where another task
        # ran on the CPU (a neighbouring test's, on a machine of two), a wait the kernel did not
        # count may hide in the wake-up path, and the split says so rather than guess. On a
        # virtual machine the host may also pause the CPU for milliseconds, which nothing in
        # the guest counts: such a spike is wake-up path, rightly, so one alone proves nothing.
        decided = [s["attribution"] for s in worst if s["attribution"]["largest"] is not None]
        self.assertTrue(decided, [s["attribution"] for s in worst[:3]])
        queued = [a for a in decided if a["largest"] == "run_queue_wait"]
        self.assertGreater(2 * len(queued), len(decided), decided)
        for s in worst:
            a = s["attribution"]
            # A spike that names no largest part says why: a wait the kernel may not have
            # counted, or a counted wait that may lie partly outside the sample (its bound
            # above what certainly fell within), either of which could be the largest.
            if a["largest"] is None:
                self.assertTrue(a["uncounted_wait_possible"] or a["run_queue_wait_at_most_us"] > a["run_queue_wait_us"], a)
            self.assertLessEqual(sum(v for k, v in a.items() if k.endswith("_us") and k not in
                                     ("overshoot_us", "run_queue_wait_at_most_us") and v is not None),
                                 a["overshoot_us"] + 0.01)

    def test_the_default_mode_carries_the_slack_and_hires_none(self):
        result = run(["--mode", "both", "--explain", "--format", "json"])
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        slack = kernel_default_slack_us()
        default = sorted(s["attribution"]["timer_slack_us"] for s in samples(doc, "default"))
        # A timer that fires at the end of its slack window: the whole slack, in most samples.
        self.assertAlmostEqual(default[len(default) // 2], slack, places=3)
        self.assertLessEqual(default[-1], slack)
        for s in samples(doc, "hires"):
            self.assertLessEqual(s["attribution"]["timer_slack_us"], 0.001)
            self.assertEqual(s["evidence"]["timer_slack_ns"], 1)
        shares = {x["mode"]: {c["cause"]: c["share"] for c in x["causes"]} for x in doc["explanation"]}
        # 1 ns of slack a sample: a share that rounds to 0 only while the whole overshoot is
        # over 1.4 ms; beside a busy loop the CPU never idles, no wake-up pays the way out of
        # idle, and the 69 samples came back within 1 ms in all (seen: a share of 0.0001).
        hires = next(x for x in doc["explanation"] if x["mode"] == "hires")
        slack_us = next(c["us"] for c in hires["causes"] if c["cause"] == "timer_slack")
        self.assertLessEqual(slack_us, 0.001 * hires["samples"] + 1e-9)
        self.assertLess(shares["hires"]["timer_slack"], 0.001)
        self.assertGreater(shares["default"]["timer_slack"], 0)
        # Settings travel with the runs.
        self.assertIn(doc["settings"]["timer_slack_ns"], (str(int(slack * 1000)),))
        for key in ("clock_source", "preemption", "hypervisor", "steal", "rlimit_rtprio"):
            self.assertIn(key, doc["settings"])

    def test_the_table_explains_within_100_columns(self):
        result = run(["--explain"])
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout
        at = text.index("# why late: default timing, 1 run, 69 samples of 1 to 69 ms, ")
        for line in text[at:].splitlines():
            self.assertLessEqual(len(line), 100, line)
        for part in ("#   run-queue wait ", "#   timer slack ", "#   wake-up path ", "# the latest wake-ups, in us:",
                     "# what to change:\n#   - "):
            self.assertIn(part, text[at:])
        self.assertIn("# settings: clock_source ", text)


@unittest.skipUnless(FAILING_CALLS, "the failing-calls library is not built with the sanitizers")
class RefusedSources(unittest.TestCase):
    def test_a_refused_schedstat_is_not_measured_and_the_run_still_measures(self):
        env = dict(os.environ, LD_PRELOAD=FAILING_CALLS, NAPWATCH_FAIL="open-schedstat")
        result = run(["--explain", "--format", "json"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        sources = {s["source"]: s["absent"] for s in doc["runs"][0]["probe"]["sources"]}
        self.assertEqual(sources["run-queue wait"], "/proc/thread-self/schedstat: Permission denied")
        self.assertIsNone(sources["context switches"])
        for s in samples(doc, "default"):
            self.assertIsNone(s["evidence"]["run_queue_wait_ns"])
            self.assertIsNone(s["attribution"]["run_queue_wait_us"])
            self.assertIsNotNone(s["evidence"]["voluntary_switches"])
        [x] = doc["explanation"]
        self.assertIn({"source": "run-queue wait", "why": "/proc/thread-self/schedstat: Permission denied"},
                      x["not_measured"])
        self.assertEqual([c["share"] for c in x["causes"] if c["cause"] == "run_queue_wait"], [None])
        table = run(["--explain"], env=env)
        self.assertIn("#   run-queue wait  ", table.stdout)
        self.assertIn("not measured", table.stdout)


if __name__ == "__main__":
    unittest.main()
