"""napwatch-cli tune as a user runs it, briefly: as the user the tests run as, and (as root)
once more as an unprivileged user without capabilities, for whom the settings that need a
privilege are "not tried" with what they need. Either way the measuring thread ends as it
began, and the answer fits a terminal."""

import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
import unittest

from terminal import has_ended, read_terminal

PROGRAM = os.environ["NAPWATCH_CLI"]


def has_sys_nice():
    """Whether this process holds CAP_SYS_NICE (bit 23 of its effective capabilities)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> 23 & 1)
    return False


# A real-time neighbour on one CPU: 8 ms of work in every 10 ms, at SCHED_FIFO 10.
HOG = """
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[1])})
os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
print("running", flush=True)
while True:
    end = time.monotonic() + 0.008
    while time.monotonic() < end:
        pass
    time.sleep(0.002)
"""


def tune(*args, prefix=()):
    return subprocess.run([*prefix, PROGRAM, "tune", *args], capture_output=True, text=True, timeout=300)


class Tune(unittest.TestCase):
    def test_a_budget_below_one_pair_a_setting_says_what_it_will_take(self):
        result = tune("--period", "1", "--time-budget", "1s", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"^napwatch-cli tune: about \d+ s at most, one pair of runs a setting, the "
                                        r"least it measures \(more than --time-budget\); Ctrl\+C ends it early")
        self.assertGreaterEqual(json.loads(result.stdout)["tune"]["rounds"], 1)

    def check(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("napwatch-cli tune: about", result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["tune"]["state_before"], doc["tune"]["state_after"])
        self.assertIsNone(doc["tune"]["failure"])
        names = [c["name"] for c in doc["ranked"]] + [c["name"] for c in doc["not_tried"]]
        for setting in ("slack-1ns", "nice-20", "fifo-50", "dma-latency-0", "pin-cpu", "pin-isolated", "hybrid"):
            self.assertIn(setting, names)
        for c in doc["not_tried"]:
            self.assertTrue(c["why"], c)
        for c in doc["ranked"]:
            self.assertEqual(c["pairs"], 4, c["name"])
            self.assertEqual([w["wait_ms"] for w in c["waits"]], [1.0, 2.5])
            for w in c["waits"]:
                # Four pairs a side can give a verdict at 5%.
                self.assertIn(w["verdict"], ("better", "worse", "no difference that this many runs can show"))
        self.assertEqual(len(doc["hybrid_margin"]["tried"]) > 0, True)
        return doc

    def test_as_this_user_every_setting_is_tried_or_named_with_why(self):
        result = tune("--period", "1", "--period", "2.5", "--runs", "4", "--format", "json")
        doc = self.check(result)
        ranked = {c["name"]: c for c in doc["ranked"]}
        self.assertIn("slack-1ns", ranked)
        self.assertIn("pin-cpu", ranked)
        if has_sys_nice():
            for setting in ("nice-20", "fifo-50"):
                self.assertIn(setting, ranked)

    def test_without_privilege_the_privileged_settings_are_not_tried(self):
        prefix = ()
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("needs setpriv (util-linux)")
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                      "--bounding-set=-all")
        result = tune("--period", "1", "--period", "2.5", "--runs", "4", "--format", "json", prefix=prefix)
        doc = self.check(result)
        not_tried = {c["name"]: c for c in doc["not_tried"]}
        self.assertIn("fifo-50", not_tried)
        self.assertIn("CAP_SYS_NICE", not_tried["fifo-50"]["why"])
        self.assertIn("nice-20", not_tried)
        self.assertIn("dma-latency-0", not_tried)
        self.assertIn("slack-1ns", [c["name"] for c in doc["ranked"]])

    def test_the_table_fits_a_terminal_and_ends_with_the_answer(self):
        result = tune("--period", "1", "--runs", "4")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        for line in lines:
            self.assertLessEqual(len(line), 100, line)
        # The answer last: the best setting without a privilege, and the best of all.
        self.assertRegex(lines[-1], r"^best without a privilege: .*; best of all: ")
        self.assertIn("hybrid margin for a p99 lateness of at most 10.0 us", result.stdout)

    def test_the_survey_pins_away_from_a_real_time_neighbour(self):
        if os.geteuid() != 0:
            self.skipTest("a SCHED_FIFO neighbour needs root")
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two CPUs")
        quiet, busy = cpus[-2], cpus[-1]
        hog = subprocess.Popen([sys.executable, "-c", HOG, str(busy)], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(hog.stdout.readline(), "running\n")
            result = tune("--period", "1", "--runs", "1", "--cpus", f"{quiet},{busy}", "--format", "json")
        finally:
            hog.kill()
            hog.wait()
            hog.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        survey = doc["cpu_survey"]
        self.assertEqual([c["cpu"] for c in survey["cpus"]], [quiet, busy], survey)
        self.assertEqual(survey["pinned_cpu"], quiet)
        # Woken during the neighbour's 8 ms, a wait is late by what is left of them.
        self.assertGreater(survey["cpus"][1]["p99_9_us"], 2000, survey)
        self.assertGreaterEqual(survey["elapsed_s"], 10)
        pin = [c for c in doc["ranked"] + doc["not_tried"] if c["name"] == "pin-cpu"]
        self.assertEqual(pin[0]["what"], f"pinned to CPU {quiet}")
        self.assertEqual(doc["tune"]["state_before"], doc["tune"]["state_after"])

    def test_ctrl_c_during_the_survey_ends_the_tune_with_no_pin_made(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two CPUs")
        a, b = cpus[-2], cpus[-1]
        tune_ = subprocess.Popen([PROGRAM, "tune", "--period", "1", "--runs", "1", "--cpus", f"{a},{b}", "--format", "json"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The survey's 10 s are in the time it says: 6 s without it.
            self.assertEqual(tune_.stderr.readline(), "napwatch-cli tune: about 16 s at most for 1 pair a setting; "
                                                      "Ctrl+C ends it early with what it has measured\n")
            # The survey runs while a thread is kept on each CPU alone.
            seen = set()
            while {str(a), str(b)} - seen and tune_.poll() is None:
                for task in os.listdir(f"/proc/{tune_.pid}/task"):
                    try:
                        with open(f"/proc/{tune_.pid}/task/{task}/status") as status:
                            seen |= {line.split(":", 1)[1].strip() for line in status
                                     if line.startswith("Cpus_allowed_list:")}
                    except OSError:
                        pass  # the thread has ended
                time.sleep(0.02)
            tune_.send_signal(signal.SIGINT)
            out, err = tune_.communicate(timeout=120)
        finally:
            if tune_.poll() is None:
                tune_.kill()
                tune_.communicate()
        self.assertEqual(tune_.returncode, 0, err)
        doc = json.loads(out)
        self.assertTrue(doc["tune"]["interrupted"])
        self.assertEqual(doc["tune"]["rounds"], 0)
        survey = doc["cpu_survey"]
        self.assertIsNone(survey["pinned_cpu"])
        # Stopped in its first seconds: fewer than the 10 000 periods of the whole survey.
        for c in survey["cpus"]:
            self.assertLess(c["samples"], 10000, survey)
        self.assertLess(survey["elapsed_s"], 10, survey)
        pin = [c for c in doc["ranked"] + doc["not_tried"] if c["name"] == "pin-cpu"]
        for c in pin:
            self.assertEqual(c["what"], "pinned to the CPU it runs on")
        self.assertEqual(doc["tune"]["state_before"], doc["tune"]["state_after"])

    def test_the_live_line_says_the_survey_goes_on_and_counts_no_round_beyond_the_last(self):
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        leader, follower = pty.openpty()
        proc = subprocess.Popen([PROGRAM, "tune", "--period", "1", "--runs", "1", "--cpus", ",".join(map(str, cpus)),
                                 "--format", "json"], stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        try:
            seen = read_terminal(leader, b"", lambda seen: has_ended(proc), time.monotonic() + 120)
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(leader)
        self.assertEqual(proc.returncode, 0)
        text = seen.decode()
        self.assertIn(f"tune: watching {len(cpus)} CPUs, ", text)
        self.assertIn(" s of 10 s", text)
        self.assertIn("tune: round 1, ", text)
        self.assertNotIn("tune: round 2", text)
        self.assertEqual(json.loads(out)["tune"]["rounds"], 1)

    def test_bad_arguments_exit_2_with_one_line_and_measure_nothing(self):
        for args in (["--period", "abc"], ["--period", "1", "--sweep"], ["--runs", "0"], ["--runs", "2", "--time-budget", "1m"],
                     ["--time-budget", "0s"], ["--target-lateness", "-1"], ["--format", "csv"], ["extra"], ["--runs"],
                     ["--cpus", "nine"], ["--cpus", "100000"]):
            with self.subTest(args=args):
                started = time.monotonic()
                result = tune(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("napwatch-cli tune: "), result.stderr)
                self.assertLess(time.monotonic() - started, 30)


if __name__ == "__main__":
    unittest.main()
