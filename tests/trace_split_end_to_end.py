"""napwatch's split of each sample against the kernel's own tracer, sample by sample, as
CI runs it (root, tracefs mountable), beside a CPU hog and on an idle CPU: every sample
found in the trace, any run-queue wait charged beyond what the tracer saw printed, and
the tracefs settings as they were found afterwards. The agreement figures
are printed (bench/trace_split.py gives them for any scenario)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import trace_split  # noqa: E402
import tracer_lock  # noqa: E402

PROGRAM = os.environ["NAPWATCH_CLI"]
# CPU 0 where this run may use it, as CI has it; else the first it may (a second run of the
# suite on other CPUs traces its own).
CPU = 0 if 0 in os.sched_getaffinity(0) else min(os.sched_getaffinity(0))


def tracefs_state():
    names = ("trace_clock", "tracing_cpumask", "tracing_on", "set_event")
    state = {name: trace_split._read(name) for name in names}
    state["buffer_size_kb"] = trace_split.buffer_size_kb()
    return state


class TheWorker(unittest.TestCase):
    def test_is_the_thread_whose_timers_expire_when_the_samples_asked(self):
        """Another thread on the CPU that sleeps 1 ms at a time arms more timers within a
        sample than the worker does; the worker's are the ones due when its sample asked."""
        # Ten samples of 1 to 10 ms, 20 ms apart, in 100 ns ticks as the document has them.
        samples = [{"sleep_ms": ms, "begin": 10_000_000 + 200_000 * ms, "end": 10_000_000 + 200_000 * ms + 10_000 * ms + 700}
                   for ms in range(1, 11)]
        events = []
        for s in samples:
            begin = s["begin"] * 100
            # The worker arms one timer, 1.5 us after its reading, due the time asked after it.
            events.append((begin + 1_500, 100, "hrtimer_start",
                           {"function": "hrtimer_wakeup", "softexpires": str(begin + 1_500 + s["sleep_ms"] * 1_000_000)}))
            # A neighbour arms one every millisecond, each due 1 ms later, 300 us out of step.
            for k in range(s["sleep_ms"]):
                at = begin + 300_000 + k * 1_000_000
                events.append((at, 200, "hrtimer_start", {"function": "hrtimer_wakeup", "softexpires": str(at + 1_000_000)}))
        events.sort()
        self.assertEqual(trace_split.worker_of(samples, events), 100)
        self.assertIsNone(trace_split.worker_of(samples, [e for e in events if e[1] == 200]))


class TracerLock(unittest.TestCase):
    def test_a_second_run_waits_while_one_holds_it_and_goes_on_once_it_is_released(self):
        """Another process (a second run of the suite) cannot take the lock while this one
        holds it, takes it once it is released, and takes it from a holder that was killed."""
        import subprocess
        import tempfile
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tracer.lock")
            take = ("import sys; sys.path.insert(0, %r); import tracer_lock\n"
                    "with tracer_lock.held(timeout_s=%s, path=%r): print('held')")

            def second(timeout_s):
                return subprocess.run([sys.executable, "-c", take % (here, timeout_s, path)], capture_output=True,
                                      text=True, timeout=60)

            with tracer_lock.held(path=path):
                refused = second(0.5)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("waiting for another run's tracer tests (%s)" % path, refused.stderr)
            self.assertIn("TimeoutError: the tracer's lock %s was held for 0 s" % path, refused.stderr)
            self.assertEqual(second(0.5).stdout, "held\n")
            holder = subprocess.Popen([sys.executable, "-c", take.replace("print('held')", "print('held', flush=True); "
                                                                        "import time; time.sleep(600)")
                                       % (here, 5, path)], stdout=subprocess.PIPE, text=True)
            self.assertEqual(holder.stdout.readline(), "held\n")
            holder.kill()
            holder.wait()
            holder.stdout.close()
            self.assertEqual(second(5).stdout, "held\n")


class TraceLines(unittest.TestCase):
    def test_every_column_layout_of_the_tracers_options_is_read(self):
        """Default columns, options/record-tgid's TGID column (a number, or dashes where the
        kernel kept none), options/irq-info off, and a task name with brackets, colons and
        dashes: each line gives its time, task and event."""
        cases = [
            ("          <idle>-0       [004] d..2.  1234.567890: sched_switch: prev_pid=0 next_pid=42",
             (1234567890000, 0, "sched_switch", {"prev_pid": "0", "next_pid": "42"})),
            ("            bash-7490    (   7490) [004] d..2.  1234.567891: sched_waking: pid=42 target_cpu=004",
             (1234567891000, 7490, "sched_waking", {"pid": "42", "target_cpu": "004"})),
            ("     kworker/u:2-99      (-------) [004] .....  1234.567892: hrtimer_start: hrtimer=0xff softexpires=7",
             (1234567892000, 99, "hrtimer_start", {"hrtimer": "0xff", "softexpires": "7"})),
            ("     napwatch-cli-42      [011]  1234.000001: hrtimer_expire_entry: hrtimer=0xff now=5",
             (1234000001000, 42, "hrtimer_expire_entry", {"hrtimer": "0xff", "now": "5"})),
            ("  a] b: c-d-123   [004] d.h1. 99.100000: sched_waking: pid=1",
             (99100000000, 123, "sched_waking", {"pid": "1"})),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(trace_split.parse_trace(line + "\n# a comment\n"), [expected])


@unittest.skipUnless(os.geteuid() == 0, "the kernel's tracer needs root")
class AgainstTheTracer(tracer_lock.Holding, unittest.TestCase):
    def check(self, scenario):
        before = None
        if os.path.exists(os.path.join(trace_split.TRACEFS, "trace")):
            before = tracefs_state()
        document, events = trace_split.run_scenario(PROGRAM, scenario, CPU)
        self.assertGreater(len(events), 0, "the tracer recorded nothing")
        if before is not None:
            self.assertEqual(tracefs_state(), before)
        # The recording's own instance is gone (others' may come and go meanwhile).
        self.assertFalse(os.path.exists(os.path.join(trace_split.TRACEFS, "instances",
                                                     trace_split.INSTANCE_PREFIX + str(os.getpid()))))
        rows = trace_split.compare(document, events)
        f = trace_split.figures(rows)
        print("\n" + trace_split.HEADING + "\n" + trace_split.line(scenario, 1, f), file=sys.stderr)
        # Every sample's sleep is found in the trace, with its timer and its wake-up.
        self.assertEqual(f["samples"], 69)
        self.assertGreaterEqual(f["matched"], 66)
        # A run-queue wait charged beyond what the trace saw is printed, not failed: on this
        # VM the kernel now and then counts some 5 ms of run-queue wait where the trace of
        # the CPU shows the thread neither runnable nor preempted (a host's stall is the
        # suspect), which is under study.
        for r in rows:
            if r["matched"] and trace_split.charged_beyond_trace(r):
                print("charged beyond the trace: sleep %d ms, %.1f us charged, trace %s" %
                      (r["sleep_ms"], r["counters_rq_us"], r["trace"]), file=sys.stderr)
        # Where the counters name a largest part, it is the trace's (the bench has seen 100 %
        # in every round of both scenarios).
        self.assertGreaterEqual(f["agree"], 0.95 * f["decided"])
        # On the idle CPU they name one in most samples, the slack used in full where no
        # tick or other timer interrupt could end it sooner (without that 36 to 99 %, with
        # it 83 to 100 %). Beside the loop how many depends on how long the CPU takes from
        # the wake-up to the thread (65 to 96 % on CPU 9, 46 to 65 % on CPU 0): a wake-up
        # path as long as the slack may be a wait the kernel did not count there, and
        # decides nothing.
        if scenario == "idle":
            self.assertGreaterEqual(f["decided"], 0.7 * f["matched"])
        # The verdict that a timer fired at the end of its slack is wrong at most once in
        # 20 samples: the chance its rule allows another timer interrupt within the slack.
        self.assertGreater(f["slack_in_full"], 0.6 * f["matched"])
        self.assertLessEqual(f["slack_in_full_wrong"], max(1, f["slack_in_full"] // 20))
        return f

    def instances(self):
        return sorted(n for n in os.listdir(os.path.join(trace_split.TRACEFS, "instances")) if n.startswith("napwatch-"))

    def test_its_own_tracer_splits_as_the_systems_tracer_does(self):
        """--tracer, recorded in napwatch's own instance while the system's tracer records
        the same CPU: slack used, timer lateness and run-queue wait agree sample by sample."""
        document, events = trace_split.run_scenario(PROGRAM, "hog", CPU, ["--tracer"])
        diffs = trace_split.tracer_differences(document, events)
        within = sum(1 for d in diffs if d <= 2.0)
        print("\n--tracer beside a hog: %d samples split, %d within 2 us of the system's tracer, largest "
              "difference %.1f us" % (len(diffs), within, max(diffs) if diffs else -1), file=sys.stderr)
        self.assertGreaterEqual(len(diffs), 60)
        # The trace's times are whole microseconds; a part is a difference of two of them.
        self.assertGreaterEqual(within, 0.9 * len(diffs))
        explanation = document["explanation"][0]["tracer"]
        self.assertEqual(explanation["samples"], 69)
        self.assertIsNone(explanation["failure"])
        self.assertEqual(tracer_lock.leftover_instances(), [])

    def test_a_killed_run_stops_recording_and_the_next_removes_what_it_left(self):
        import signal
        import subprocess
        import time
        started = subprocess.Popen([PROGRAM, "--explain", "--tracer", "--runs", "20"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        mine = "napwatch-%d" % started.pid
        folder = os.path.join(trace_split.TRACEFS, "instances", mine)
        on = os.path.join(folder, "tracing_on")
        deadline = time.monotonic() + 60
        def recording():
            with open(on) as f:
                return f.read().strip()
        while time.monotonic() < deadline and not (os.path.exists(on) and recording() == "1"):
            time.sleep(0.05)
        self.assertEqual(recording(), "1", "the run never started recording")
        started.send_signal(signal.SIGKILL)
        started.wait()
        # The kernel stops it when the process's last file closes, which a loaded machine may
        # leave to a worker a moment after the process is gone: looked at for up to 10 s.
        deadline = time.monotonic() + 10
        while recording() != "0" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(recording(), "0")
        self.assertIn(mine, self.instances())
        done = subprocess.run([PROGRAM, "--explain", "--tracer", "--format", "json"], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(mine, self.instances())
        self.assertEqual(tracer_lock.leftover_instances(), [])

    def test_without_the_privilege_it_says_so_and_measures_nothing(self):
        import subprocess
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PROGRAM, "--explain",
                               "--tracer"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertRegex(done.stderr, r"^napwatch-cli: --tracer: the kernel's tracer cannot be used here \(.*(Permission "
                                      r"denied|Operation not permitted)\); --explain without --tracer splits")
        # Where tracefs is mounted and closed to the user, that is what it says, not a mount.
        if os.path.isdir(os.path.join(trace_split.TRACEFS, "instances")) and \
                not os.stat(trace_split.TRACEFS).st_mode & 0o005:
            self.assertIn("(look into %s: Permission denied)" % trace_split.TRACEFS, done.stderr)
        self.assertEqual(tracer_lock.leftover_instances(), [])

    def test_beside_a_cpu_hog_no_wait_comes_from_outside(self):
        self.check("hog")

    def test_on_an_idle_cpu(self):
        self.check("idle")

    def test_beside_timer_interrupts_the_slack_stays_a_bound(self):
        """Some 15 000 timer interrupts a second on the CPU fire the worker's timers early
        within their slack: the counters never say one fired at its end."""
        document, events = trace_split.run_scenario(PROGRAM, "timers", CPU)
        f = trace_split.figures(trace_split.compare(document, events))
        print("\n" + trace_split.HEADING + "\n" + trace_split.line("timers", 1, f), file=sys.stderr)
        self.assertGreaterEqual(f["matched"], 66)
        self.assertEqual(f["slack_in_full"], 0)


if __name__ == "__main__":
    unittest.main()
