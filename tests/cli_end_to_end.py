"""The built napwatch-cli, run as a user runs it: each format read back by a real
parser, the environment report, the progress line on a terminal, Ctrl+C, and
argument errors."""

import csv
import io
import json
import os
import platform
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from terminal import has_ended, read_terminal

PROGRAM = os.environ["NAPWATCH_CLI"]
PROMTOOL = shutil.which("promtool")
SAMPLES = 70


def run(*args, **kwargs):
    return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=120, **kwargs)


def kernel_default_slack_ns():
    with open("/proc/self/timerslack_ns") as f:
        return int(f.read())


class Formats(unittest.TestCase):
    def test_json_both_modes_reads_back_with_summary_and_what_was_granted(self):
        result = run("--mode", "both", "--runs", "2", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")  # not a terminal: no progress
        doc = json.loads(result.stdout)
        env = doc["environment"]
        self.assertEqual(env["counter_frequency"], 10_000_000)
        self.assertEqual(env["timer_period_ms"], {"min": 1, "max": 1_000_000})
        self.assertTrue(env["kernel"] and env["clock_source"])
        self.assertEqual([(r["run"], r["mode"]) for r in doc["runs"]],
                         [(1, "default"), (1, "hires"), (2, "default"), (2, "hires")])
        for r in doc["runs"]:
            self.assertEqual(len(r["samples"]), SAMPLES)
            granted = r["granted"]
            if r["mode"] == "hires":
                self.assertEqual(granted["timer_period"], "granted")
                self.assertEqual(granted["timer_slack_ns"], 1)
            else:
                self.assertEqual(granted["timer_period"], "not requested")
                # A new thread inherits the slack of the program's own thread.
                self.assertEqual(granted["timer_slack_ns"], env["timer_slack_ns"])
            self.assertEqual(granted["scheduling_policy"], "SCHED_OTHER")
            if granted["priority"] == "granted":
                self.assertEqual(granted["nice"], -20)
            for n, s in enumerate(r["samples"]):
                self.assertEqual((s["n"], s["sleep_ms"]), (n, n))
                self.assertEqual(s["dur"], s["end"] - s["begin"])
                self.assertGreaterEqual(s["actual_ms"], n - 0.0001)
        self.assertEqual(len(doc["summary"]), 2 * SAMPLES)
        for row in doc["summary"]:
            self.assertEqual(row["runs"], 2)
            a, o = row["actual_ms"], row["overshoot_us"]
            self.assertLessEqual(a["min"], a["median"])
            self.assertLessEqual(a["median"], a["p99"])
            self.assertLessEqual(a["p99"], a["max"])
            self.assertAlmostEqual(o["median"], (a["median"] - row["sleep_ms"]) * 1000, delta=0.01)

    def test_csv_is_plain_rfc4180_with_samples_then_summary(self):
        result = run("--hires", "--runs", "2", "--format", "csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        raw = subprocess.run([PROGRAM, "--format", "csv"], capture_output=True, timeout=120).stdout
        self.assertTrue(raw.startswith(b"record,run,mode,"), raw[:80])
        self.assertIn(b"\r\n", raw)
        self.assertNotIn(b"#", raw)
        # A plain reader takes the first line as the header, with nothing to skip.
        rows = list(csv.DictReader(io.StringIO(result.stdout, newline="")))
        samples = [r for r in rows if r["record"] == "sample"]
        summary = [r for r in rows if r["record"] == "summary"]
        self.assertEqual(len(samples), 2 * SAMPLES)
        self.assertEqual(len(summary), SAMPLES)
        self.assertEqual(len(rows), 3 * SAMPLES)
        for r in samples:
            self.assertEqual(r["mode"], "hires")
            self.assertEqual(int(r["dur"]), int(r["end"]) - int(r["begin"]))
            # Full float precision: ticks / 10^4 to within the float's own rounding.
            self.assertAlmostEqual(float(r["actual_ms"]), int(r["dur"]) / 10_000, delta=1e-6 * max(1.0, float(r["actual_ms"])))
            # What was granted to the run, in its own columns.
            self.assertEqual(r["timer_period"], "granted")
            self.assertEqual(r["timer_slack_ns"], "1")
            self.assertEqual(r["scheduling_policy"], "SCHED_OTHER")
            self.assertIn(r["priority"], ("granted", "refused"))
        for r in summary:
            self.assertEqual(r["count"], "2")
            self.assertEqual(r["timer_period"], "")
            self.assertLessEqual(float(r["min_ms"]), float(r["max_ms"]))

    def test_table_shows_the_grid_texts_aligned(self):
        result = run()
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if line and not line.startswith("#")]
        self.assertEqual(lines[0].split(), ["N", "Begin", "End", "Dur", "Sleep", "ms", "Actual", "ms"])
        self.assertEqual(len(lines), 1 + SAMPLES)
        self.assertEqual(len({len(line) for line in lines}), 1)  # every row as wide
        for n, line in enumerate(lines[1:]):
            fields = line.split()
            self.assertEqual(int(fields[0]), n)
            self.assertEqual(int(fields[4]), n)
            self.assertRegex(fields[5], r"^\d+\.\d\d$")
        self.assertNotIn("summary", result.stdout)  # one run: no summary
        # Linux timers have no period: the report says nothing of one.
        self.assertNotIn("# timer period:", result.stdout)
        self.assertIn("# counter frequency: 10000000 ticks per second", result.stdout)


class Environment(unittest.TestCase):
    def test_default_slack_is_the_kernels_and_hires_slack_is_one_nanosecond(self):
        doc = json.loads(run("--mode", "both", "--format", "json").stdout)
        default, hires = doc["runs"]
        self.assertEqual(default["granted"]["timer_slack_ns"], kernel_default_slack_ns())
        self.assertEqual(hires["granted"]["timer_slack_ns"], 1)

    def test_a_refused_nice_is_shown_as_refused(self):
        if os.geteuid() == 0:
            # Without the privilege: the program copied where an unprivileged user can run it.
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder)
            os.chmod(folder, 0o755)
            program = os.path.join(folder, "napwatch-cli")
            shutil.copy(PROGRAM, program)
            result = subprocess.run([program, "--format", "json"], capture_output=True, text=True,
                                    timeout=120, user=65534, group=65534, extra_groups=[], cwd=folder)
        else:
            probe = subprocess.run(["nice", "-n", "-20", "true"], capture_output=True)
            if b"Permission denied" not in probe.stderr and probe.returncode == 0:
                self.skipTest("this user may raise priority")
            result = run("--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        granted = json.loads(result.stdout)["runs"][0]["granted"]
        self.assertEqual(granted["priority"], "refused")
        self.assertNotEqual(granted["nice"], -20)
        table = subprocess.run([PROGRAM], capture_output=True, text=True, timeout=120).stdout
        self.assertIn("priority time-critical requested, ", table)


class Terminal(unittest.TestCase):
    def test_progress_line_on_a_terminal_and_data_on_standard_output(self):
        leader, follower = pty.openpty()
        proc = subprocess.Popen([PROGRAM, "--hires"], stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        seen = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            elif proc.poll() is not None:
                break
        out, _ = proc.communicate(timeout=60)
        os.close(leader)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"run 1/1  hires", seen)
        self.assertIn(b"sleep ", seen)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-40:])  # the line is cleared at the end
        self.assertIn(b"Actual ms", out)

    def test_ctrl_c_ends_at_once_without_half_a_document(self):
        # Ctrl+C once the first run's progress is on the terminal: the program is measuring,
        # however long it took to start.
        leader, follower = pty.openpty()
        proc = subprocess.Popen([PROGRAM, "--mode", "both", "--runs", "5", "--format", "json"],
                                stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        try:
            seen = read_terminal(leader, b"", lambda seen: b"run 1/5  default" in seen, time.monotonic() + 120)
            self.assertIn(b"run 1/5  default", seen)
            start = time.monotonic()
            proc.send_signal(signal.SIGINT)
            # The terminal read on, so that the program never waits to write to it.
            read_terminal(leader, seen, lambda seen: has_ended(proc), time.monotonic() + 60)
            ended = time.monotonic()
            out, _ = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(leader)
        # Nine more runs were ahead, each at least the 2.415 s its sleeps add up to (a sleep
        # never ends early): ending at once is far below that, however busy the machine.
        self.assertLess(ended - start, 9 * 2.415)
        self.assertEqual(proc.returncode, 128 + signal.SIGINT)
        self.assertEqual(out, b"")


    def test_ctrl_c_while_the_document_is_written_waits_for_its_end(self):
        # Standard output is a pipe that is not read: the document fills it and the program
        # waits to write the rest. A Ctrl+C then must not cut the document in half.
        import fcntl
        import termios
        proc = subprocess.Popen([PROGRAM, "--mode", "both", "--runs", "2", "--explain", "--format", "json"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            capacity = fcntl.fcntl(proc.stdout.fileno(), 1032)  # F_GETPIPE_SZ
            waiting = bytearray(4)
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and proc.poll() is None:
                fcntl.ioctl(proc.stdout.fileno(), termios.FIONREAD, waiting)
                if int.from_bytes(waiting, "little") >= capacity:
                    break
                time.sleep(0.05)
            self.assertIsNone(proc.poll(), "the document fitted in the pipe: nothing was left to wait for")
            proc.send_signal(signal.SIGINT)
            time.sleep(0.2)
            out, _ = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertGreater(len(out), capacity)
        # The interrupt came after the measurement: the document is the run's result.
        self.assertEqual(proc.returncode, 0)
        document = json.loads(out)
        self.assertEqual(len(document["runs"]), 4)


def task_wchan(pid, tid):
    """Where the kernel has the thread wait ("anon_pipe_write", "do_sigtimedwait.isra.0"), "" once gone."""
    try:
        with open("/proc/%d/task/%d/wchan" % (pid, tid)) as f:
            return f.read()
    except OSError:
        return ""


def task_status(pid, tid):
    """The thread's /proc status lines by name ({} once gone)."""
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return {}


def tasks(pid):
    try:
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


def signal_taken_or_held(pid, sig, taker, switches):
    """Whether the program is done with a signal sent to it: the thread that takes the stop
    signals with sigwait (taker, which had made switches voluntary switches) has taken it and
    waits again; or, without such a thread, a handler has taken it and every thread sleeps,
    or every thread blocks it and it stays pending."""
    if taker is not None:
        return (int(task_status(pid, taker).get("voluntary_ctxt_switches", -1)) > switches and
                "sigtimedwait" in task_wchan(pid, taker))
    bit = 1 << (sig - 1)
    each = [status for status in (task_status(pid, t) for t in tasks(pid)) if status]
    if any(int(s["ShdPnd"], 16) & bit or int(s["SigPnd"], 16) & bit for s in each):
        return all(int(s["SigBlk"], 16) & bit for s in each)
    return all(s["State"][0] in "SD" for s in each)


class StopSignalsWhileWriting(unittest.TestCase):
    """Every stop signal, as a table, arriving while the program waits to write the rest of
    its document to a full pipe: the document still comes out whole."""

    STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM, signal.SIGPIPE)

    def wait_for(self, what, done):
        deadline = time.monotonic() + 120
        while not done():
            self.assertLess(time.monotonic(), deadline, "never " + what)
            time.sleep(0.01)

    def test_a_stop_signal_while_the_document_waits_on_a_full_pipe_leaves_it_whole(self):
        import fcntl
        import termios
        for sig in self.STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([PROGRAM, "--format", "json"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    # A pipe of one page, which the document (70 samples, about 14 kB) overfills.
                    fd = proc.stdout.fileno()
                    fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
                    capacity = fcntl.fcntl(fd, getattr(fcntl, "F_GETPIPE_SZ", 1032))
                    waiting = bytearray(4)

                    def blocked_on_the_full_pipe():
                        self.assertIsNone(proc.poll(), "the document fitted in the pipe: nothing was left to wait for")
                        fcntl.ioctl(fd, termios.FIONREAD, waiting)
                        return (int.from_bytes(waiting, "little") >= capacity and
                                "pipe_write" in task_wchan(proc.pid, proc.pid))

                    self.wait_for("blocked writing to the full pipe", blocked_on_the_full_pipe)
                    taker = next((t for t in tasks(proc.pid) if "sigtimedwait" in task_wchan(proc.pid, t)), None)
                    switches = int(task_status(proc.pid, taker).get("voluntary_ctxt_switches", -1)) if taker else -1
                    proc.send_signal(sig)
                    # Nothing is read until the program is done with the signal, one way or the other.
                    self.wait_for("done with the signal", lambda: has_ended(proc) or
                                  signal_taken_or_held(proc.pid, sig, taker, switches))
                    out, err = proc.communicate(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                # The signal came after the measurement: the document is the run's result.
                self.assertEqual(proc.returncode, 0, err)
                self.assertGreater(len(out), capacity)
                document = json.loads(out)
                self.assertEqual([len(r["samples"]) for r in document["runs"]], [SAMPLES])


class HasEnded(unittest.TestCase):
    """The Ctrl+C test's measure of the program's end: a wrong one makes that test vacuous."""

    # The system call that ends only the calling thread (exit, not exit_group).
    EXIT_THREAD = {"x86_64": 60, "aarch64": 93}.get(platform.machine())

    def test_a_running_program_has_not_ended(self):
        proc = subprocess.Popen(["sleep", "30"])
        try:
            time.sleep(0.2)
            self.assertFalse(has_ended(proc))
        finally:
            proc.kill()
            proc.wait()

    @unittest.skipIf(EXIT_THREAD is None, "no thread exit call known for this machine")
    def test_a_program_whose_main_thread_is_gone_has_ended_before_it_can_be_reaped(self):
        # The main thread ends and another lives on: a zombie that cannot be reaped yet, the
        # state a ThreadSanitizer build was seen to stay in for seconds after a Ctrl+C.
        child = ("import ctypes, threading, time\n"
                 "threading.Thread(target=time.sleep, args=(30,)).start()\n"
                 "ctypes.CDLL(None).syscall(%d, 0)\n" % self.EXIT_THREAD)
        proc = subprocess.Popen([sys.executable, "-c", child])
        try:
            deadline = time.monotonic() + 20
            while not has_ended(proc) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(has_ended(proc))
            self.assertIsNone(proc.returncode, "reaped: the other thread ended too soon")
        finally:
            proc.kill()
            proc.wait()


class ThreadStart(unittest.TestCase):
    @unittest.skipIf(os.environ.get("NAPWATCH_SANITIZE"), "a sanitizer's runtime needs more address space than the limit leaves")
    def test_a_worker_that_cannot_start_gives_one_line_and_status_one(self):
        import resource

        def starve():
            # A thread's stack is as large as the stack limit; the address space has no room for it.
            resource.setrlimit(resource.RLIMIT_STACK, (4 << 30, 4 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        result = subprocess.run([PROGRAM, "--mode", "both"], capture_output=True, text=True, timeout=60,
                                preexec_fn=starve)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertRegex(result.stderr, r"^napwatch-cli: cannot start the measuring thread: pthread_create: .+\n$")
        self.assertNotIn("terminate", result.stderr)


@unittest.skipUnless(os.environ.get("NAPWATCH_FAILING_CALLS"), "no preloadable library in a sanitizer build")
class FailingCalls(unittest.TestCase):
    def test_a_call_that_fails_makes_the_run_fail_with_its_name(self):
        for call, args in (("clock_gettime", []), ("clock_gettime", ["--method", "spin,hybrid"]),
                           ("clock_nanosleep", []), ("clock_nanosleep", ["--method", "absolute"]),
                           ("timerfd_settime", ["--method", "timerfd"])):
            with self.subTest(call=call, args=args):
                env = dict(os.environ, LD_PRELOAD=os.environ["NAPWATCH_FAILING_CALLS"], NAPWATCH_FAIL=call)
                # A spin on a clock that cannot be read must still end: the timeout says it did.
                result = subprocess.run([PROGRAM, "--format", "json", *args], capture_output=True, text=True,
                                        timeout=60, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "napwatch-cli: a system call failed while measuring, so the run is "
                                                f"no measurement: {call}: Invalid argument\n")


    def test_a_write_the_disk_refuses_is_a_failure_and_leaves_no_temporary_file(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        target = os.path.join(folder, "napwatch.prom")
        for call, says, left in (("fsync-file", "cannot flush to disk", []),
                                 ("rename", "cannot replace the file", []),
                                 # Renamed already, but not yet safe on the disk: said, not hidden.
                                 ("fsync-folder", "cannot flush its folder to disk", ["napwatch.prom"])):
            with self.subTest(call=call):
                env = dict(os.environ, LD_PRELOAD=os.environ["NAPWATCH_FAILING_CALLS"], NAPWATCH_FAIL=call)
                result = subprocess.run([PROGRAM, "--format", "openmetrics", "--output", target], capture_output=True,
                                        text=True, timeout=60, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                # The document is not lost with the file: it goes to standard output, said so.
                self.assertEqual(result.stderr, f"napwatch-cli: cannot write {target}: {says}: Input/output error\n"
                                                "napwatch-cli: the report went to standard output instead\n")
                self.assertTrue(result.stdout.endswith("# EOF\n"), result.stdout[-200:])
                self.assertEqual(os.listdir(folder), left)
                for name in left:
                    os.remove(os.path.join(folder, name))


# Bytes no system should hold, as a hostile or broken one might: a terminal's escape
# sequences, a bell, a carriage return, and a byte that is not UTF-8.
HOSTILE = b"0-1\x1b[2J\x07\r\xff"
HOSTILE_SHOWN = "0-1\\x1B[2J\\x07\\x0D\\xFF"


def hostile_outputs(folder, environment):
    """Every document napwatch-cli writes, with the system's text hostile: the isolated CPUs
    and the cpuidle driver bound over in a mount namespace of their own (as root), the kernel
    release through uname (preloaded); bytes, so that nothing is decoded on the way."""
    mounts = []
    if os.geteuid() == 0 and shutil.which("unshare"):
        for target in ("/sys/devices/system/cpu/isolated", "/sys/devices/system/cpu/cpuidle/current_driver"):
            if os.path.exists(target):
                source = os.path.join(folder, os.path.basename(target))
                with open(source, "wb") as f:
                    f.write(HOSTILE + b"\n")
                mounts.append((source, target))
    outputs = {}
    for name, args in (("run table", []), ("run json", ["--format", "json"]), ("run csv", ["--format", "csv"]),
                       ("run openmetrics", ["--format", "openmetrics"]), ("explain", ["--explain"]),
                       ("watch table", ["watch", "--period", "1", "--samples", "5"]),
                       ("watch json", ["watch", "--period", "1", "--samples", "5", "--format", "json"])):
        command = [PROGRAM, *args]
        if mounts:
            script = " && ".join(f"mount --bind {source} {target}" for source, target in mounts) + ' && exec "$@"'
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *command]
        result = subprocess.run(command, capture_output=True, timeout=120, env=environment)
        outputs[name] = result
    return [target for _, target in mounts], outputs


class HostileSystemText(unittest.TestCase):
    def test_bytes_from_the_system_reach_every_output_escaped(self):
        environment = dict(os.environ)
        preloaded = bool(os.environ.get("NAPWATCH_FAILING_CALLS"))
        if preloaded:
            environment.update(LD_PRELOAD=os.environ["NAPWATCH_FAILING_CALLS"], NAPWATCH_RELEASE=os.fsdecode(HOSTILE))
        if not preloaded and os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace, or the preloadable library")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        bound, outputs = hostile_outputs(folder, environment)
        for name, result in outputs.items():
            with self.subTest(output=name):
                self.assertEqual(result.returncode, 0, result.stderr[-400:])
                out = result.stdout
                # Nothing a terminal acts on, nothing that is not UTF-8; CSV ends records with CRLF.
                text = out.decode("utf-8")
                for raw in ("\x1b", "\x07", "\u009b"):
                    self.assertNotIn(raw, text)
                self.assertNotIn("\r", text.replace("\r\n", "\n") if name == "run csv" else text)
                if name.endswith("json"):
                    doc = json.loads(text)
                    if "/sys/devices/system/cpu/isolated" in bound:
                        self.assertEqual(doc["settings"]["isolated_cpus"], HOSTILE_SHOWN)
                if name.endswith("openmetrics") and PROMTOOL:
                    check = subprocess.run([PROMTOOL, "check", "metrics"], input=out, capture_output=True, timeout=60)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                if preloaded and name in ("run json", "run openmetrics"):
                    if name == "run json":
                        self.assertEqual(json.loads(text)["environment"]["kernel"], HOSTILE_SHOWN)
                    else:  # a label value, its backslashes escaped
                        self.assertIn('kernel="' + HOSTILE_SHOWN.replace("\\", "\\\\") + '"', text)


class Methods(unittest.TestCase):
    def test_ways_to_wait_report_cpu_and_end_with_a_ranking(self):
        result = run("--method", "spin", "--method", "sleep,hybrid", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual([r["method"] for r in doc["runs"]], ["spin", "sleep", "hybrid"])
        for r in doc["runs"]:
            for n, s in enumerate(r["samples"]):
                # No way returns before its deadline.
                self.assertGreaterEqual(s["dur"], n * 10_000, (r["method"], n))
                self.assertEqual(s["method"], r["method"])
                self.assertGreaterEqual(s["cpu_ns"], 0)
        ranking = {m["method"]: m for m in doc["methods"]}
        # Compared with each other, never with a fixed share: a spin on a shared core gets
        # only its part of it.
        spin, sleep, hybrid = (ranking[m]["cpu_percent"] for m in ("spin", "sleep", "hybrid"))
        self.assertGreater(spin, 10 * sleep, ranking)
        self.assertLess(hybrid, spin / 5, ranking)
        medians = [m["overshoot_us"]["median"] for m in doc["methods"]]
        self.assertEqual(medians, sorted(medians))
        table = run("--method", "absolute,timerfd,poll,select,condvar")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("# ways to wait, best first", table.stdout)
        self.assertIn("CPU %", table.stdout)


class Compare(unittest.TestCase):
    def test_two_saved_runs_compare_in_every_format_and_bad_files_exit_two(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        before, after = os.path.join(folder, "before.json"), os.path.join(folder, "after.json")
        for path in (before, after):
            result = run("--runs", "2", "--format", "json")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, "w") as f:
                f.write(result.stdout)
        table = run("compare", before, after)
        self.assertEqual(table.returncode, 0, table.stderr)
        # A file name that would clear the screen, C1's CSI among it, is shown escaped, in the
        # heading and in an error alike.
        hostile = os.path.join(folder, "\x1b[2J\u009b2Jafter.json")
        shutil.copy(after, hostile)
        for result, stream, name in ((run("compare", before, hostile), "stdout", "after.json"),
                                     (run("compare", hostile + ".missing", before), "stderr", "after.json.missing")):
            self.assertIn("\\x1B[2J\\u009B2J" + name, getattr(result, stream))
            for raw in ("\x1b", "\u009b", "\x07"):
                self.assertNotIn(raw, result.stdout + result.stderr)
        # Two runs a side cannot support a 95% verdict, and it says so.
        self.assertIn("verdict, default: cannot be judged: 2 and 2 runs", table.stdout)
        self.assertIn("95% interval", table.stdout)
        doc = json.loads(run("compare", before, after, "--format", "json").stdout)
        group = doc["comparison"]["groups"][0]
        self.assertEqual(group["mode"], "default")
        self.assertEqual(len(group["sleeps"]), SAMPLES)
        self.assertTrue(group["overall"]["verdict"].startswith("cannot be judged"))
        rows = list(csv.DictReader(io.StringIO(run("compare", before, after, "--format", "csv").stdout, newline="")))
        self.assertEqual(len(rows), SAMPLES + 1)

        # A name that begins with "-" after "--".
        dashed = os.path.join(folder, "-after.json")
        shutil.copy(after, dashed)
        result = subprocess.run([PROGRAM, "compare", "--", before, "-after.json"], capture_output=True, text=True,
                                timeout=60, cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)

        cut = os.path.join(folder, "cut.json")
        with open(before) as f, open(cut, "w") as g:
            g.write(f.read()[:5000])
        empty = os.path.join(folder, "empty.json")
        open(empty, "w").close()
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        for args, says in (([before, os.path.join(folder, "missing.json")], "there is no file"),
                           ([before, cut], "cut short"),
                           ([before, empty], "is empty"),
                           ([before, folder], "is a folder"),
                           ([before, fifo], "is a pipe"),   # refused at once, never waited on
                           ([before, "/dev/zero"], "is a device"),
                           ([before], "two files")):
            with self.subTest(args=args):
                result = run("compare", *args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(says, result.stderr)

    def test_help_and_version_to_a_full_device_say_why_they_fail(self):
        for args in (["--help"], ["--version"], ["compare", "--help"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([PROGRAM, *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "napwatch-cli: cannot write standard output: No space left on device\n")


class BadInput(unittest.TestCase):
    def test_errors_exit_two_with_one_line_and_measure_nothing(self):
        for args in (["--runs", "0"], ["--runs", "abc"], ["--format", "xml"], ["--mode", "x"],
                     ["--runs", "4294967296"], ["--bogus"], ["--runs"], ["--runs", "1", "--runs", "1"], [""],
                     ["--plot", ""], ["--plot", "r.svg", "--output", "./r.svg"]):
            with self.subTest(args=args):
                start = time.monotonic()
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("napwatch-cli: "))
                # A run's sleeps alone add up to 2.415 s.
                self.assertLess(time.monotonic() - start, 2.415)

    def test_help_explains_modes_and_columns(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for part in ("MODES", "hires", "timer slack", "COLUMNS", "Actual ms", "EXIT STATUS"):
            self.assertIn(part, result.stdout)


if __name__ == "__main__":
    unittest.main()
