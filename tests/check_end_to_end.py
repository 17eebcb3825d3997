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

    def test_a_check_on_two_cpus_judges_each_and_both_as_one(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two CPUs")
        cpus = allowed[:2]
        result = run(["loop:1000:200us", "--cpus", ",".join(map(str, cpus)), "--duration", "2s", "--format", "json"])
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["check"]["cpus"], cpus)
        [use] = doc["uses"]
        self.assertEqual([c["cpu"] for c in use["by_cpu"]], cpus)
        # Each CPU watched the whole 2 s of 1 ms periods; the whole is both.
        for own in use["by_cpu"]:
            self.assertLessEqual(abs(own["periods"] - 2000), 21, own)
            consistent(self, {**own, "target_rate": use["target_rate"]}, [])
        self.assertEqual(use["periods"], sum(c["periods"] for c in use["by_cpu"]))
        self.assertEqual(use["missed"], sum(c["missed"] for c in use["by_cpu"]))
        verdicts = []
        consistent(self, use, verdicts)
        self.assertEqual(result.returncode, status_for(verdicts))
        table = run(["loop:1000:200us", "--cpus", ",".join(map(str, cpus)), "--duration", "1s"])
        lines = table.stdout.splitlines()
        self.assertTrue(lines[1].startswith(f"  on CPU {cpus[0]}: "), lines[1])
        self.assertTrue(lines[2].startswith(f"  on CPU {cpus[1]}: "), lines[2])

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


BURST = ("import time\nwhile True:\n t = time.monotonic()\n while time.monotonic() - t < 0.004: pass\n"
         " time.sleep(0.016)")


class Fix(unittest.TestCase):
    """--fix beside a hog on the check's CPU: the setting it names as holding holds again in a
    check of its own run as the output says; the settings it cannot try say why."""

    def setUp(self):
        if shutil.which("taskset") is None or shutil.which("chrt") is None:
            self.skipTest("needs taskset and chrt (util-linux)")
        if len(os.sched_getaffinity(0)) < 2 or 0 not in os.sched_getaffinity(0):
            self.skipTest("needs CPU 0 and another CPU")
        self.root = os.geteuid() == 0
        # As root, SCHED_FIFO bursts of 4 ms in every 20, which only a real-time thread of a
        # higher priority preempts: a fifth of a 2 ms loop's deadlines pass during them. A
        # user's hog is a loop at nice 0 on the same CPU.
        command = ["chrt", "-f", "10", sys.executable, "-c", BURST] if self.root else ["sh", "-c", "while :; do :; done"]
        self.hog = subprocess.Popen(["taskset", "-c", "0", *command])
        self.addCleanup(self.hog.wait)
        self.addCleanup(self.hog.kill)

    def test_the_setting_named_as_holding_holds_when_applied_as_it_says(self):
        use = ["loop:500:1ms", "--at-most", "0.1", "--cpus", "0"]
        result = run([*use, "--duration", "6s", "--fix", "--format", "json"], timeout=180)
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        doc = json.loads(result.stdout)
        [checked] = doc["uses"]
        fixes = {f["name"]: f for f in checked["fixes"]}
        for fix in checked["fixes"]:
            consistent(self, {**fix, "target_rate": checked["target_rate"]}, [])
            self.assertEqual(fix["periods"], fix["baseline"]["periods"], fix)
        if self.root:
            # The bursts break the loop as it runs; SCHED_FIFO above them, or another CPU, holds it.
            self.assertEqual(checked["verdict"], "does not hold", checked["summary"])
            self.assertEqual(fixes["fifo-50"]["verdict"], "holds", fixes["fifo-50"])
            self.assertEqual(fixes["fifo-50"]["baseline"]["verdict"], "does not hold", fixes["fifo-50"])
            self.assertTrue(fixes["fifo-50"]["fewer_misses"], fixes["fifo-50"])
            self.assertGreater(checked["misses_made_of"]["samples"], 0)
        else:
            self.assertIn("nice-20", [n["name"] for n in doc["fix"]["not_tried"]] + list(fixes))
        self.assertIn(checked["fix_holding"], fixes)
        named = fixes[checked["fix_holding"]]
        self.assertEqual(named["verdict"], "holds")
        # Applied as it says: SCHED_FIFO by chrt, the CPU by --cpus.
        again = list(use)
        prefix = []
        neighbour = None
        for part in named["name"].split("+"):
            if part.startswith("fifo-"):
                prefix = ["chrt", "-f", part[5:]]
            elif part == "pin-cpu":
                again[again.index("--cpus") + 1] = str(doc["fix"]["pinned_cpu"])
            elif part == "busy-neighbour":
                neighbour = True
            elif part not in ("slack-1ns", "nice-20") or not self.root:
                self.skipTest("named " + named["name"] + ", which this test does not apply")
            # As root the check's own thread already runs at nice -20; the slack of 1 ns is --mode hires.
            elif part == "slack-1ns":
                again += ["--mode", "hires"]
        if neighbour:
            # As its line says: a SCHED_IDLE spinner kept on the loop's CPU.
            cpu = again[again.index("--cpus") + 1]
            spinner = subprocess.Popen(["chrt", "--idle", "0", "taskset", "-c", cpu, "sh", "-c", "while :; do :; done"])
            self.addCleanup(spinner.wait)
            self.addCleanup(spinner.kill)
        second = run([*again, "--duration", "4s", "--format", "json"], prefix=prefix)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        [held] = json.loads(second.stdout)["uses"]
        self.assertEqual(held["verdict"], "holds", held["summary"])

    def test_each_use_explains_its_own_misses_and_the_baseline_waits_as_the_check_did(self):
        # Two uses of one period between another's, each with its own budget: each use's
        # misses explained are its own (a probed wait is one of them only if it missed).
        result = run(["loop:1000", "frames:60", "loop:1000:100us", "--method", "hybrid", "--mode", "hires",
                      "--duration", "3s", "--fix", "--format", "json"], timeout=180)
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual([u["use"] for u in doc["uses"]], ["loop:1000", "frames:60", "loop:1000:100us"])
        for use in doc["uses"]:
            self.assertLessEqual(use["misses_made_of"]["samples"], use["missed"], use["use"])
        loose, _, tight = doc["uses"]
        self.assertLessEqual(loose["misses_made_of"]["samples"], tight["misses_made_of"]["samples"])
        self.assertEqual(doc["fix"]["baseline_method"], "hybrid")
        self.assertEqual(doc["fix"]["mode"], "hires")

    def test_ctrl_c_during_the_fixes_ends_them_with_what_they_measured(self):
        process = subprocess.Popen([PROGRAM, "check", "loop:500", "--duration", "2s", "--fix", "--format", "json"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The check's own 2 s, then the fixes (a watch of the CPUs first, then the pairs).
        time.sleep(4)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        self.assertIn(process.returncode, (0, 3, 4), err)
        doc = json.loads(out)
        self.assertTrue(doc["fix"]["interrupted"], doc["fix"])
        self.assertTrue(doc["check"]["interrupted"])
        self.assertEqual(doc["fix"]["state_before"], doc["fix"]["state_after"])

    def test_the_table_says_what_would_make_it_hold_and_what_was_not_tried(self):
        result = run(["loop:500:1ms", "--at-most", "0.1", "--cpus", "0", "--duration", "3s", "--fix"], timeout=120)
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        self.assertIn("\n# What would make each use hold (--fix): ", result.stdout)
        self.assertRegex(result.stdout, r"\nloop:500:1ms: (\S+ holds it|no setting was shown to hold it|none of the "
                                        r"settings tried holds it)")
        self.assertIn("\nnot tried:\n", result.stdout)
        self.assertIn("\n  pin-isolated: ", result.stdout.split("\nnot tried:\n")[1])
        self.assertIn("(--fix)", result.stderr)
        for line in result.stdout.split("\n# What would make")[1].splitlines():
            self.assertLessEqual(len(line), 100, line)


if __name__ == "__main__":
    unittest.main()
