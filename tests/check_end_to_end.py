"""napwatch-cli check on this machine, as a user runs it: bad uses refused in one line before
anything is measured; a real check's verdicts consistent with its own counts and bounds and
with its exit status; a use that a hog on the same CPU breaks said not to hold; and Ctrl+C
during a check still giving the verdicts of what was measured."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ["NAPWATCH_CLI"]


def run(args, prefix=(), timeout=120):
    return subprocess.run([*prefix, PROGRAM, "check", *args], capture_output=True, text=True, timeout=timeout)


def consistent(test, use, status_verdicts):
    """A use's figures agree with each other: its bounds hold the rate it saw, and the verdict
    is the one its bounds give against its target."""
    test.assertLessEqual(use["missed"], use["periods"], use)
    seen = use["missed"] / use["periods"]
    test.assertLessEqual(use["rate_lower"], seen + 1e-12, use)
    test.assertGreaterEqual(use["rate_upper"], seen - 1e-12, use)
    if use["rate_upper"] <= use["target_rate"]:
        test.assertEqual(use["verdict"], "holds", use)
    elif use["rate_lower"] > use["target_rate"]:
        test.assertEqual(use["verdict"], "does not hold", use)
    else:
        test.assertEqual(use["verdict"], "cannot tell yet", use)
        test.assertIsNotNone(use["needed_periods"], use)
        test.assertGreater(use["needed_periods"], use["periods"], use)
    status_verdicts.append(use["verdict"])


def status_for(verdicts):
    if "does not hold" in verdicts:
        return 3
    return 4 if "cannot tell yet" in verdicts else 0


class BadInput(unittest.TestCase):
    def test_each_bad_use_or_option_is_one_line_and_status_two_and_writes_nothing(self):
        cases = [
            (["frames:0"], "frames:0"),
            (["frames:abc"], "abc"),
            (["audio:0@48000"], "audio:0@48000"),
            (["audio:128@0"], "audio:128@0"),
            (["audio:128"], "audio:128"),
            (["bogus:5"], "bogus"),
            (["loop:1000:2ms"], "longer than its period"),
            (["loop:1000:-5us"], "loop:1000:-5us"),
            (["loop:1000:200"], "loop:1000:200"),
            (["loop:1000", "--at-most", "0"], "--at-most"),
            (["loop:1000", "--at-most", "2"], "--at-most"),
            (["loop:1000", "--budget", "5ms"], "loop:1000"),
            (["loop:1000", "--work", "1ms"], "loop:1000"),
            (["loop:1000", "--confidence", "1.5"], "--confidence"),
            (["loop:1000", "--confidence", "0.5"], "--confidence"),
            (["loop:1000", "--confidence", "0.5%"], "--confidence"),
            (["loop:1000", "--duration", "0.5ms"], "too short"),
            (["loop:1000", "--format", "csv"], "--format"),
            (["loop:1000", "--method", "teleport"], "--method"),
            (["loop:1000", "--mode", "both"], "--mode"),
            ([], "needs a use"),
        ]
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.json")
            for args, named in cases:
                with self.subTest(args=args):
                    started = time.monotonic()
                    result = run([*args, "--output", out])
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("napwatch-cli check: "), lines[0])
                    self.assertIn(named, lines[0])
                    self.assertFalse(os.path.exists(out))
                    # Refused before anything is measured: no check's minute goes by.
                    self.assertLess(time.monotonic() - started, 10)


class OnThisMachine(unittest.TestCase):
    def test_a_check_of_three_periods_agrees_with_its_own_counts_and_its_status(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "check.json")
            result = run(["loop:1000:200us", "frames:144", "audio:128@48000", "--duration", "6s",
                          "--format", "json", "--output", out])
            self.assertIn(result.returncode, (0, 3, 4), result.stderr)
            with open(out) as f:
                doc = json.load(f)
        self.assertEqual([u["use"] for u in doc["uses"]], ["loop:1000:200us", "frames:144", "audio:128@48000"])
        # Three distinct periods share 6 s: 2 s each, on a fixed grid.
        self.assertAlmostEqual(doc["check"]["turn_s"], 2.0)
        verdicts = []
        for use, period_ms, budget_us in zip(doc["uses"], (1.0, 6.944444, 2.666667), (200.0, 3472.222, 1333.333)):
            self.assertAlmostEqual(use["period_ms"], period_ms, places=5)
            self.assertAlmostEqual(use["budget_us"], budget_us, places=2)
            self.assertEqual(use["confidence"], 0.95)
            # Every deadline of its 2 s is a period: measured or skipped, none lost.
            expected = 2000.0 / period_ms
            self.assertLessEqual(abs(use["periods"] - expected), 1 + 0.01 * expected, use)
            self.assertEqual(sum(use["periods_by_minute"]), use["periods"])
            self.assertEqual(sum(use["missed_by_minute"]), use["missed"])
            consistent(self, use, verdicts)
        self.assertEqual(result.returncode, status_for(verdicts), verdicts)

    def test_two_uses_of_one_period_share_its_watch_and_each_counts_its_own_budget(self):
        # A budget of 0 is missed by every wake-up late at all, one of 1 ms only by one a whole
        # period late: on the same watch's periods, the first misses more.
        result = run(["loop:1000:1ms", "loop:1000:0us", "--duration", "1s", "--format", "json"])
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        uses = json.loads(result.stdout)["uses"]
        self.assertEqual([u["use"] for u in uses], ["loop:1000:1ms", "loop:1000:0us"])
        loose, tight = uses
        self.assertEqual([loose["budget_us"], tight["budget_us"]], [1000.0, 0.0])
        self.assertEqual(loose["periods_by_minute"], tight["periods_by_minute"])
        self.assertGreater(tight["missed"], loose["missed"], uses)
        verdicts = []
        for use in uses:
            consistent(self, use, verdicts)
        self.assertEqual(result.returncode, status_for(verdicts), verdicts)

    def test_a_use_that_a_hog_on_its_cpu_breaks_does_not_hold(self):
        root = os.geteuid() == 0
        if shutil.which("taskset") is None or (root and shutil.which("setpriv") is None):
            self.skipTest("needs taskset and setpriv (util-linux)")
        prefix = ["taskset", "-c", "0"]
        if root:
            prefix += ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
        # As root the hog runs 4 ms in every 20 at SCHED_FIFO, which no wake-up of napwatch's
        # can preempt: a fifth of a 1 kHz loop's deadlines pass during the bursts. A user's
        # hog is a loop at nice 0, which shares the CPU with napwatch's thread.
        burst = ("import time\nwhile True:\n t = time.monotonic()\n while time.monotonic() - t < 0.004: pass\n"
                 " time.sleep(0.016)")
        hog = subprocess.Popen(["taskset", "-c", "0"] + (["chrt", "-f", "10", sys.executable, "-c", burst] if root else
                                                         ["sh", "-c", "while :; do :; done"]))
        try:
            result = run(["loop:1000:100us", "--duration", "3s", "--format", "json"], prefix=prefix)
        finally:
            hog.kill()
            hog.wait()
        self.assertEqual(result.returncode, 3, result.stderr)
        [use] = json.loads(result.stdout)["uses"]
        self.assertEqual(use["verdict"], "does not hold")
        self.assertGreater(use["rate_lower"], use["target_rate"])
        consistent(self, use, [])

    def test_ctrl_c_during_a_check_gives_the_verdicts_of_what_was_measured(self):
        process = subprocess.Popen([PROGRAM, "check", "frames:60", "--duration", "10m", "--format", "json"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertIn(process.returncode, (3, 4), err)
        doc = json.loads(out)
        self.assertTrue(doc["check"]["interrupted"])
        [use] = doc["uses"]
        self.assertGreater(use["periods"], 30)   # about 2 s of 60 Hz
        self.assertLess(use["periods"], 1000)
        verdicts = []
        consistent(self, use, verdicts)
        self.assertEqual(process.returncode, status_for(verdicts))

    def test_a_use_whose_turn_never_came_is_said_not_measured(self):
        # Turns of a minute: stopped after 2 s, the 1 kHz loop has had none.
        process = subprocess.Popen([PROGRAM, "check", "frames:60", "loop:1000", "--duration", "10m"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertIn(process.returncode, (3, 4), err)
        lines = out.splitlines()
        self.assertEqual(lines[1], "loop:1000 (1.000 ms, budget 200.0 us): cannot tell yet: not measured (the check "
                                   "stopped before its turn)")
        self.assertIn("  to tell: not measured: the check stopped before this use's turn", lines)
        self.assertNotIn("would tell", out.split("\nloop:1000\n")[1])

    def test_the_table_starts_with_a_line_per_use(self):
        result = run(["frames:144", "loop:1000", "--duration", "2s"])
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^frames:144 \(6\.944 ms, budget 3\.472 ms\): (holds|does not hold|cannot tell yet): "
                                   r"[0-9,]+ of [0-9,]+ missed, at (most|least) 1 in [0-9,]+ \(95%\)$")
        self.assertRegex(lines[1], r"^loop:1000 \(1\.000 ms, budget 200\.0 us\): ")


if __name__ == "__main__":
    unittest.main()
