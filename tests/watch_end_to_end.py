"""napwatch-cli watch as a user runs it: the gate's exit status, the report that Ctrl+C
and SIGTERM leave behind, the OpenMetrics file rewritten while the watch goes on (read by
promtool and by python3-prometheus-client's parser), and its argument errors."""

import json
import math
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import tracer_lock

from terminal import read_terminal
from xml.etree import ElementTree

PROGRAM = os.environ["NAPWATCH_CLI"]
PROMTOOL = shutil.which("promtool")


def run(*args):
    return subprocess.run([PROGRAM, "watch", *args], capture_output=True, text=True, timeout=120)


class Gate(unittest.TestCase):
    def test_a_threshold_that_is_passed_exits_3_and_one_never_reached_exits_0(self):
        passed = run("--period", "1", "--samples", "200", "--threshold", "0", "--format", "json")
        self.assertEqual(passed.returncode, 3, passed.stderr)
        doc = json.loads(passed.stdout)
        # Every sleep of 1 ms comes back at least a little late: all 200 are spikes.
        self.assertEqual(doc["spikes"]["count"], 200)
        self.assertEqual(len(doc["spikes"]["first"]), 100)
        self.assertEqual(len(doc["spikes"]["worst"]), 100)
        worst = doc["spikes"]["worst"][0]["overshoot_us"]
        self.assertEqual(worst, doc["overshoot_us"]["max"])
        self.assertIn("200 of 200 samples passed the threshold; the worst was", passed.stderr)
        # No sample can be later than the whole watch lasts, and run() gives up after 120 s:
        # a threshold of 1000 s is never reached, however busy the machine.
        never = run("--period", "1", "--samples", "200", "--threshold", "1000000000", "--format", "json")
        self.assertEqual(never.returncode, 0, never.stderr)
        self.assertEqual(json.loads(never.stdout)["spikes"]["count"], 0)

    def test_the_json_histogram_holds_every_sample(self):
        result = run("--period", "0.5", "--samples", "500", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["watch"]["samples"], 500)
        self.assertEqual(doc["watch"]["stopped_by"], "samples")
        self.assertEqual(doc["watch"]["period_ms"], 0.5)
        h = doc["histogram"]
        self.assertEqual(sum(b["count"] for b in h["bins"]) + h["below_0"] + h["above_top"], 500)
        q = {x["quantile"]: x["us"] for x in doc["overshoot_us"]["quantiles"]}
        self.assertLessEqual(doc["overshoot_us"]["min"], q["p50"])
        self.assertLessEqual(q["p50"], q["p99"])
        self.assertLessEqual(q["p99.99"], doc["overshoot_us"]["max"])
        self.assertGreaterEqual(doc["watch"]["loop_us_per_sample"], 0)
        self.assertIn("timer_slack_ns", doc["settings"])


def bin_width_us(us):
    """The width of the histogram's bin at a value: 1 us to 1 ms, then 32 per doubling."""
    if us <= 1000:
        return 1.0
    doubling = 1000.0
    while us > 2 * doubling:
        doubling *= 2
    return doubling / 32


class AgainstTheSamples(unittest.TestCase):
    def test_the_quantiles_agree_with_the_raw_samples_within_one_bin(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        raw = os.path.join(folder, "raw.txt")
        result = run("--period", "1", "--samples", "2000", "--raw", raw, "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        with open(raw) as f:
            pairs = [tuple(int(v) for v in line.split()) for line in f]
        self.assertEqual(len(pairs), 2000)
        self.assertEqual({requested for requested, _ in pairs}, {1_000_000})
        overshoots = sorted(over / 1000 for _, over in pairs)
        self.assertAlmostEqual(doc["overshoot_us"]["min"], overshoots[0], places=3)
        self.assertAlmostEqual(doc["overshoot_us"]["max"], overshoots[-1], places=3)
        fractions = {"p50": 0.5, "p99": 0.99, "p99.9": 0.999, "p99.99": 0.9999}
        for q in doc["overshoot_us"]["quantiles"]:
            exact = overshoots[math.ceil(fractions[q["quantile"]] * len(overshoots)) - 1]
            self.assertGreaterEqual(q["us"] + 1e-9, exact, q)
            self.assertLessEqual(q["us"] - exact, bin_width_us(exact) + 1e-9, q)

    def test_a_raw_file_that_cannot_be_written_stops_it_before_it_measures(self):
        result = run("--period", "1", "--samples", "10", "--raw", "/nonexistent-folder/raw.txt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "napwatch-cli: cannot write /nonexistent-folder/raw.txt: "
                                        "cannot create a file in its folder: No such file or directory\n")

    def test_a_full_disk_loses_neither_the_watch_nor_its_report(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        output = os.path.join(folder, "watch.json")
        # The raw file fails at its end (20 samples stay in the buffer) and in the middle
        # (200,000 lines overflow it): the watch goes on, its report is whole, and the
        # exit status and a line say what the raw file holds.
        for samples, period in ((20, "1"), (200000, "0")):
            with self.subTest(samples=samples):
                result = run("--period", period, "--samples", str(samples), "--raw", "/dev/full", "--format", "json",
                             "--output", output)
                self.assertEqual(result.returncode, 1, result.stderr)
                with open(output) as f:
                    watch = json.load(f)["watch"]
                self.assertEqual(watch["samples"], samples)
                held = re.fullmatch(r"napwatch-cli: cannot write /dev/full: No space left on device; it holds at most "
                                    r"the first (\d+) samples, and the watch went on\n", result.stderr)
                self.assertIsNotNone(held, result.stderr)
                self.assertLessEqual(int(held.group(1)), samples)
                # The report itself says what the raw file holds: a device's is a bound.
                self.assertEqual(watch["raw"], {"file": "/dev/full", "failure": "No space left on device",
                                                "samples": int(held.group(1)), "samples_exact": False})
                if samples > 20:
                    # Given up at the first failure: at most the lines of a buffer or two.
                    self.assertLess(int(held.group(1)), samples / 4)
        # The report to a full file system goes to standard output instead, and says so.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            return
        full = os.path.join(folder, "full")
        os.mkdir(full)

        # No room left: every command's result goes to standard output instead, and says so.
        for command in (["watch", "--period", "1", "--samples", "20", "--format", "json"],
                        ["--runs", "1", "--format", "json"],
                        ["tune", "--period", "1", "--time-budget", "1s", "--format", "json"]):
            with self.subTest(command=command[0]):
                result = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount -t tmpfs -o size=16k none {full} && (dd if=/dev/zero of={full}/fill bs=4k count=64 "
                     f"2>/dev/null; true) && exec \"$@\"", "sh", PROGRAM, *command, "--output",
                     os.path.join(full, "out.json")], capture_output=True, text=True, timeout=600)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(json.loads(result.stdout)["program"], "napwatch-cli")
                self.assertRegex(result.stderr, r"napwatch-cli: cannot write .*/full/out.json: .*No space left on "
                                                r"device\nnapwatch-cli: the report went to standard output instead\n$")
        # The raw samples on a disk that fills part-way: the file keeps whole lines only, and
        # the report and the last line say exactly how many.
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs -o size=64k none {full} && exec \"$@\"", "sh", "sh", "-c",
             f"\"$0\" watch --period 0 --samples 100000 --format json --raw {full}/raw.txt && exit 9; "
             f"status=$?; wc -c < {full}/raw.txt >&2; tail -c 1 {full}/raw.txt | od -An -c >&2; "
             f"grep -c '' {full}/raw.txt >&2; exit $status", PROGRAM],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        held = re.fullmatch(r"napwatch-cli: cannot write .*/full/raw.txt: No space left on device; it holds the first "
                            r"(\d+) samples, each line whole, and the watch went on", lines[0])
        self.assertIsNotNone(held, result.stderr)
        size, counted = int(lines[1]), int(lines[-1])
        self.assertEqual(counted, int(held.group(1)))
        self.assertGreater(counted, 1000)
        self.assertLess(counted, 100000)
        self.assertGreater(size, 60000)  # the disk was filled to its last whole line, near enough
        self.assertEqual(lines[2].strip(), "\\n")  # the file ends with a newline
        watch = json.loads(result.stdout)["watch"]
        self.assertEqual(watch["samples"], 100000)
        self.assertEqual(watch["raw"]["samples"], counted)
        self.assertTrue(watch["raw"]["samples_exact"])

    def test_every_writer_is_refused_a_file_a_watch_writes_while_it_writes(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        output = os.path.join(folder, "watch.prom")
        plot = os.path.join(folder, "watch.svg")
        first = subprocess.Popen([PROGRAM, "watch", "--period", "1", "--samples", "1000000", "--format", "openmetrics",
                                  "--output", output, "--plot", plot], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)

        def claims():
            """The files the first watch holds open that are its claims: named as its outputs, not them."""
            held = []
            for fd in os.listdir(f"/proc/{first.pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{first.pid}/fd/{fd}")
                except OSError:
                    continue
                if os.path.basename(target) in ("watch.prom", "watch.svg") and os.path.dirname(target) != folder:
                    held.append(target)
            return held

        try:
            deadline = time.monotonic() + 60
            while len(claims()) < 2 and time.monotonic() < deadline and first.poll() is None:
                time.sleep(0.05)
            held = claims()
            self.assertEqual(len(held), 2)
            # Kept where no other user may reach them, not beside the files.
            for lock in held:
                self.assertEqual(os.stat(os.path.dirname(os.path.dirname(lock))).st_mode & 0o077, 0)
            self.assertFalse([name for name in os.listdir(folder) if "lock" in name])
            # The same file by another name: through a link to it.
            os.symlink(output, os.path.join(folder, "link.prom"))
            if not os.path.exists(output):
                open(output, "w").close()
            refused = f"another napwatch-cli (process {first.pid}) is writing it; two programs writing one file " \
                      "would each lose the other's result\n"
            writers = {
                "a watch's report": (["watch", "--period", "1", "--samples", "5", "--format", "openmetrics",
                                      "--output", os.path.join(folder, "link.prom")], "link.prom"),
                "a watch's picture": (["watch", "--period", "1", "--samples", "5", "--plot", plot], "watch.svg"),
                "a watch's raw samples": (["watch", "--period", "1", "--samples", "5", "--raw", output], "watch.prom"),
                "a watch's trace": (["watch", "--period", "1", "--samples", "5", "--threshold", "100",
                                     "--trace-worst", output], "watch.prom"),
                "a run's document": (["--runs", "1", "--format", "json", "--output", output], "watch.prom"),
                "a run's picture": (["--runs", "1", "--plot", plot], "watch.svg"),
                "a tune's report": (["tune", "--output", output], "watch.prom"),
            }
            for what, (command, name) in writers.items():
                with self.subTest(what):
                    result = subprocess.run([PROGRAM, *command], capture_output=True, text=True, timeout=120)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, f"napwatch-cli: cannot write {os.path.join(folder, name)}: "
                                                    + refused)
            # Names that share a long beginning are files of their own.
            long = os.path.join(folder, "n" * 200)
            result = run("--period", "1", "--samples", "5", "--format", "json", "--output", long + "-a.json",
                         "--plot", long + "-b.svg")
            self.assertEqual(result.returncode, 0, result.stderr)
        finally:
            first.send_signal(signal.SIGTERM)
            first.wait(timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr.read())
        first.stderr.close()
        for lock in held:
            self.assertFalse(os.path.exists(lock))
        with open(output) as f:
            self.assertTrue(f.read().endswith("# EOF\n"))

    def test_where_run_is_closed_to_root_its_claims_are_kept_in_tmp(self):
        # As in a service sandboxed without a RuntimeDirectory: /run read-only.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("closing /run to root needs root and unshare")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        output = os.path.join(folder, "w.json")
        held = os.stat(folder)
        claim = f"/tmp/napwatch-0/{held.st_dev}-{held.st_ino}/w.json"
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs -o ro none /run || exit 9; \"$@\" & for i in $(seq 200); do "
             f"if [ -e {claim} ]; then echo held >&2; break; fi; sleep 0.05; done; wait $!", "sh",
             PROGRAM, "watch", "--period", "1000", "--samples", "3", "--format", "json", "--output", output],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "held\n")
        self.assertFalse(os.path.exists(claim))
        with open(output) as f:
            self.assertEqual(json.load(f)["watch"]["samples"], 3)

    def test_a_file_name_that_would_act_on_the_terminal_is_shown_escaped(self):
        result = run("--period", "1", "--samples", "3", "--raw", "/nonexistent-folder/\x1b[2J\x07raw.txt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "napwatch-cli: cannot write /nonexistent-folder/\\x1B[2J\\x07raw.txt: "
                                        "cannot create a file in its folder: No such file or directory\n")

    def test_a_fifo_that_nothing_reads_is_refused_and_one_that_is_read_gets_every_sample(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "raw.fifo")
        os.mkfifo(fifo)
        # Opening it to write would wait for a reader, before a single sample.
        result = run("--period", "1", "--samples", "10", "--raw", fifo)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"napwatch-cli: cannot write {fifo}: a FIFO that nothing reads: "
                                        "it would hold the watch before it measures\n")
        # With a reader, the samples stream through it.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            result = run("--period", "1", "--samples", "10", "--raw", fifo)
            lines = os.read(reader, 65536).decode().splitlines()
        finally:
            os.close(reader)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(lines), 10)


def live_samples(seen):
    """The sample count of the latest live line in what a watch wrote to its terminal."""
    counts = re.findall(rb"watch \d+:\d\d:\d\d  (\d+) samples", seen)
    return int(counts[-1]) if counts else 0


class Interrupted(unittest.TestCase):
    def test_ctrl_c_and_sigterm_end_the_watch_with_its_whole_report(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            # Its live line on a terminal says how far it is: the signal comes once it has
            # measured more than 100 samples, however long it took to start.
            leader, follower = pty.openpty()
            watch = subprocess.Popen([PROGRAM, "watch", "--period", "1", "--format", "json"],
                                     stdout=subprocess.PIPE, stderr=follower, text=True)
            os.close(follower)
            try:
                seen = read_terminal(leader, b"", lambda seen: live_samples(seen) > 100, time.monotonic() + 120)
                self.assertGreater(live_samples(seen), 100, seen[-400:])
                watch.send_signal(sig)
                # The report on standard output, while the terminal is read to its end.
                out = []
                reader = threading.Thread(target=lambda: out.append(watch.stdout.read()))
                reader.start()
                seen = read_terminal(leader, seen, lambda seen: False, time.monotonic() + 60)
                watch.wait(timeout=60)
                reader.join(timeout=60)
            finally:
                if watch.poll() is None:
                    watch.kill()
                    watch.wait()
                os.close(leader)
            self.assertEqual(watch.returncode, 0, seen[-400:])
            doc = json.loads(out[0])
            self.assertEqual(doc["watch"]["stopped_by"], "interrupt")
            self.assertTrue(doc["watch"]["finished"])
            # Stopped after its live line showed more than 100: none lost from the histogram.
            self.assertGreater(doc["watch"]["samples"], 100)
            h = doc["histogram"]
            self.assertEqual(sum(b["count"] for b in h["bins"]) + h["below_0"] + h["above_top"],
                             doc["watch"]["samples"])
            self.assertEqual(sum(i["samples"] for i in doc["intervals"]), doc["watch"]["samples"])

    def test_a_stop_ends_a_long_wait_in_progress_and_leaves_every_file_whole(self):
        # A wait of 1000 s, the longest period, stopped once the watch says it measures:
        # every signal that stops a watch, each with another way to wait. A minute is far
        # beyond what a stop takes, and far below the wait it must cut.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for sig, method in ((signal.SIGINT, None), (signal.SIGTERM, "timerfd"), (signal.SIGHUP, "hybrid"),
                            (signal.SIGUSR1, "condvar"), (signal.SIGALRM, "absolute"), (signal.SIGPIPE, "poll")):
            with self.subTest(signal=sig.name, method=method):
                output = os.path.join(folder, sig.name + ".json")
                raw = os.path.join(folder, sig.name + ".raw")
                args = [PROGRAM, "watch", "--period", "1000000", "--format", "json", "--output", output, "--raw", raw]
                if method:
                    args += ["--method", method]
                leader, follower = pty.openpty()
                started_at = time.monotonic()
                watch = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=follower)
                os.close(follower)
                try:
                    seen = read_terminal(leader, b"", lambda seen: b"samples" in seen, time.monotonic() + 60)
                    self.assertIn(b"samples", seen)
                    time.sleep(0.3)
                    stopped_at = time.monotonic()
                    watch.send_signal(sig)
                    read_terminal(leader, seen, lambda seen: False, time.monotonic() + 60)
                    watch.wait(timeout=60)
                    ended_at = time.monotonic()
                    took = ended_at - stopped_at
                finally:
                    if watch.poll() is None:
                        watch.kill()
                        watch.wait()
                    os.close(leader)
                self.assertEqual(watch.returncode, 0)
                self.assertLess(took, 60)
                with open(output) as f:
                    doc = json.load(f)
                self.assertEqual(doc["watch"]["stopped_by"], "interrupt")
                self.assertTrue(doc["watch"]["finished"])
                # The wait that was cut is no sample, but its time is the watch's: from the
                # live line's first sight to the signal at least, the program's life at most.
                self.assertEqual(doc["watch"]["samples"], 0)
                self.assertGreaterEqual(doc["watch"]["elapsed_s"], 0.3)
                self.assertLess(doc["watch"]["elapsed_s"], ended_at - started_at)
                with open(raw) as f:
                    self.assertEqual(f.read(), "")
                # Its claims on the files are gone with it.
                if os.geteuid() == 0:
                    held = os.stat(folder)
                    self.assertFalse(os.path.exists(f"/run/napwatch/{held.st_dev}-{held.st_ino}"))


@unittest.skipUnless(PROMTOOL, "promtool is installed by scripts/setup")
class OpenMetricsFile(unittest.TestCase):
    def watch_writing(self, *args):
        """Runs a watch that rewrites an OpenMetrics file every second for 6 s; returns the
        file as first seen while the watch went on, its path, and the watch's standard output."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "napwatch-watch.prom")
        watch = subprocess.Popen([PROGRAM, "watch", *args, "--interval", "1s", "--duration", "6s",
                                  "--format", "openmetrics", "--output", path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The first interval closes a little after 1 s (a sweep's waits take up to 69 ms).
            deadline = time.monotonic() + 30
            while not os.path.exists(path) and time.monotonic() < deadline and watch.poll() is None:
                time.sleep(0.1)
            self.assertIsNone(watch.poll(), "the file should appear while the watch goes on")
            with open(path) as f:
                during = f.read()
        finally:
            out, err = watch.communicate(timeout=60)
        self.assertEqual(watch.returncode, 0, err)
        return during, path, out

    def test_the_file_is_rewritten_while_the_watch_goes_on(self):
        during, path, out = self.watch_writing("--sweep")
        self.assertEqual(out, "")
        with open(path) as f:
            final = f.read()
        for text in (during, final):
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertTrue(text.endswith("# EOF\n"))
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
        counts = {}
        for text in (during, final):
            for family in text_string_to_metric_families(text):
                if family.name == "napwatch_watch_overshoot_seconds":
                    counts[text is final] = [s.value for s in family.samples if s.name.endswith("_count")][0]
        self.assertGreater(counts[False], 0)
        self.assertGreater(counts[True], counts[False])  # the final file holds the whole watch
        self.assertIn('period="sweep"', final)

    def test_with_a_thread_on_each_cpu_each_has_its_series_while_the_watch_goes_on(self):
        during, _, _ = self.watch_writing("--period", "1", "--cpus", "all")
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=during, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        for cpu in sorted(os.sched_getaffinity(0)):
            self.assertIn(f'napwatch_watch_overshoot_seconds_count{{mode="default",period="1.000ms",cpu="{cpu}"}} ', during)


SVG = "{http://www.w3.org/2000/svg}"


class Pictures(unittest.TestCase):
    """The SVG that --plot writes, read by an XML parser and drawn by librsvg."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def rendered(self, svg):
        png = os.path.join(self.folder, "drawn.png")
        drawn = subprocess.run(["rsvg-convert", "-o", png, svg], capture_output=True, text=True, timeout=60)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        with open(png, "rb") as f:
            header = f.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")

    def test_a_watch_draws_every_bin_and_interval_of_its_document(self):
        svg, doc = os.path.join(self.folder, "watch.svg"), os.path.join(self.folder, "watch.json")
        result = run("--period", "1", "--samples", "1500", "--interval", "1s", "--threshold", "100000",
                     "--format", "json", "--output", doc, "--plot", svg)
        # The threshold is here to be drawn; whether a busy machine passed it is not the
        # point: either status, as long as it agrees with the document.
        self.assertIn(result.returncode, (0, 3), result.stderr)
        with open(doc) as f:
            watch = json.load(f)
        self.assertEqual(result.returncode, 3 if watch["spikes"]["count"] > 0 else 0, result.stderr)
        root = ElementTree.parse(svg).getroot()
        bars = [e for e in root.iter(SVG + "rect") if e.get("class") == "bin"]
        self.assertEqual(len(bars), len(watch["histogram"]["bins"]))
        self.assertEqual([int(b.get("data-count")) for b in bars], [b["count"] for b in watch["histogram"]["bins"]])
        for line in ("interval-p99", "interval-max"):
            points = [e for e in root.iter(SVG + "circle") if e.get("class") == line]
            self.assertEqual(len(points), len(watch["intervals"]), line)
        texts = [e.text for e in root.iter(SVG + "text")]
        self.assertIn("napwatch-cli watch: default timing, period 1.000 ms", texts)
        self.assertIn("1500 samples in", next(t for t in texts if t and "samples in" in t))
        # The threshold as a dashed line across each pane: the histogram and the intervals.
        self.assertEqual(len([e for e in root.iter(SVG + "line") if e.get("class") == "threshold"]), 2)
        self.assertEqual(self.rendered(svg), (900, 780))

    def test_runs_draw_one_series_per_mode_of_seventy_points(self):
        svg = os.path.join(self.folder, "runs.svg")
        result = subprocess.run([PROGRAM, "--mode", "both", "--plot", svg, "--format", "json"], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(json.loads(result.stdout)["runs"]), 2)
        root = ElementTree.parse(svg).getroot()
        self.assertEqual(len([e for e in root.iter(SVG + "polyline") if e.get("class") == "series"]), 2)
        self.assertEqual(len([e for e in root.iter(SVG + "circle") if e.get("class") == "series"]), 140)
        texts = [e.text for e in root.iter(SVG + "text")]
        self.assertIn("default timing", texts)
        self.assertIn("hires timing", texts)
        width, height = self.rendered(svg)
        self.assertEqual(width, 900)

    def test_a_picture_that_cannot_be_written_stops_it_before_it_measures(self):
        missing = os.path.join(self.folder, "no such folder", "w.svg")
        for args in (["watch", "--period", "1", "--samples", "100000"], ["--runs", "1000"]):
            started = time.monotonic()
            result = subprocess.run([PROGRAM, *args, "--plot", missing], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("napwatch-cli: cannot write " + missing, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertLess(time.monotonic() - started, 30)


class WaysToWait(unittest.TestCase):
    def test_a_watch_waits_with_the_method_asked_for_and_states_its_cpu_time(self):
        for method in ("timerfd", "hybrid", "spin"):
            with self.subTest(method=method):
                result = run("--period", "2.5", "--samples", "200", "--method", method, "--format", "json")
                self.assertEqual(result.returncode, 0, result.stderr)
                doc = json.loads(result.stdout)
                self.assertEqual(doc["watch"]["method"], method)
                self.assertEqual(doc["watch"]["period_ms"], 2.5)
                self.assertEqual(doc["watch"]["samples"], 200)
                # Each waits for the exact period from the reading before it: never early.
                self.assertEqual(doc["histogram"]["below_0"], 0)
                self.assertGreaterEqual(doc["watch"]["cpu_percent"], 0)
                self.assertLessEqual(doc["watch"]["cpu_percent"], 101)
        # A fixed hybrid margin is taken; the table names the method.
        table = run("--period", "2.5", "--samples", "50", "--method", "hybrid", "--spin-margin-us", "300")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("period 2.500 ms, hybrid, stopped by samples", table.stdout)
        self.assertIn("the measuring thread's CPU time:", table.stdout)


class Grid(unittest.TestCase):
    def test_a_watch_on_the_grid_takes_the_duration_over_the_period(self):
        # 2 s at 2 ms: 1000 deadlines; each is a wait or a missed period (a busy machine may
        # make the last wake-up pass one more).
        result = run("--period", "2", "--grid", "--duration", "2s", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        watch = json.loads(result.stdout)["watch"]
        self.assertTrue(watch["grid"])
        self.assertIn(watch["samples"] + watch["missed_periods"], (1000, 1001))
        self.assertLessEqual(watch["elapsed_s"], 2.0 + 0.5)


class EveryCpu(unittest.TestCase):
    def test_a_thread_on_each_cpu_measures_its_own_samples(self):
        allowed = sorted(os.sched_getaffinity(0))
        result = run("--period", "1", "--cpus", "all", "--samples", "300", "--grid", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual([c["cpu"] for c in doc["cpus"]], allowed)
        self.assertEqual(sorted(c["rank"] for c in doc["cpus"]), list(range(1, len(allowed) + 1)))
        for c in doc["cpus"]:
            self.assertEqual(c["samples"], 300)
            h = c["histogram"]
            self.assertEqual(sum(b["count"] for b in h["bins"]) + h["below_0"] + h["above_top"], 300)
        self.assertEqual(doc["watch"]["samples"], 300 * len(allowed))
        self.assertEqual(doc["watch"]["missed_periods"], sum(c["missed_periods"] for c in doc["cpus"]))
        self.assertEqual(doc["overshoot_us"]["max"], max(c["overshoot_us"]["max"] for c in doc["cpus"]))

    def test_each_thread_is_kept_on_its_cpu_as_the_kernel_sees_it(self):
        allowed = sorted(os.sched_getaffinity(0))
        watch = subprocess.Popen([PROGRAM, "watch", "--period", "1", "--cpus", "all", "--duration", "3s"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = set()
        try:
            while watch.poll() is None:
                for task in os.listdir(f"/proc/{watch.pid}/task") if os.path.exists(f"/proc/{watch.pid}") else []:
                    try:
                        with open(f"/proc/{watch.pid}/task/{task}/status") as status:
                            for line in status:
                                if line.startswith("Cpus_allowed_list:"):
                                    seen.add(line.split(":", 1)[1].strip())
                    except OSError:
                        pass  # the thread has ended
                time.sleep(0.02)
        finally:
            watch.wait(timeout=120)
        self.assertEqual(watch.returncode, 0)
        # One thread allowed on each CPU alone; the process's other threads as they were.
        self.assertTrue({str(cpu) for cpu in allowed} <= seen, seen)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs")
    def test_each_cpu_waits_its_own_way_and_its_spikes_are_its_own(self):
        # A way to wait keeps state (a timerfd, a margin): one shared by two threads would
        # wake the wrong one or never return.
        result = run("--period", "1", "--cpus", "all", "--samples", "300", "--method", "timerfd", "--threshold", "0",
                     "--format", "json")
        self.assertEqual(result.returncode, 3, result.stderr)
        doc = json.loads(result.stdout)
        for c in doc["cpus"]:
            self.assertEqual(c["samples"], 300)
            self.assertEqual(c["histogram"]["below_0"], 0)
        # The worst spike is the maximum of the CPU it names: each thread is on the CPU it is called by.
        worst = doc["spikes"]["worst"][0]
        named = next(c for c in doc["cpus"] if c["cpu"] == worst["cpu"])
        self.assertEqual(named["overshoot_us"]["max"], worst["overshoot_us"])

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs")
    def test_each_cpu_is_explained_by_a_probe_of_its_own(self):
        # Two threads feed the whole's explainer: only ThreadSanitizer (the tsan stage) sees its lock missing.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        result = run("--period", "1", "--cpus", ",".join(map(str, cpus)), "--samples", "200", "--explain",
                     "--threshold", "0", "--format", "json")
        self.assertEqual(result.returncode, 3, result.stderr)
        doc = json.loads(result.stdout)
        # Every wait over 0 is probed, each into its own CPU's split and into the whole's.
        self.assertEqual([c["explanation"]["samples"] for c in doc["cpus"]], [200, 200])
        self.assertEqual(doc["explanation"]["samples"], 400)
        for c in doc["cpus"]:
            self.assertAlmostEqual(c["explanation"]["overshoot_us"], c["overshoot_us"]["mean"] * 200, delta=1)
        # A spike's evidence is read by the probe of the thread that waited: on its CPU.
        for spike in doc["spikes"]["worst"] + doc["spikes"]["first"]:
            self.assertEqual(spike["evidence"]["cpu_before"], spike["cpu"], spike)
        table = run("--period", "1", "--cpus", ",".join(map(str, cpus)), "--samples", "50", "--explain")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("# why late on each CPU, the quietest first", table.stdout)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs")
    @unittest.skipUnless(os.environ.get("NAPWATCH_FAILING_CALLS"), "no preloadable library in a sanitizer build")
    def test_a_thread_that_cannot_start_ends_those_already_running(self):
        # No limit: a first thread left running would keep the watch going for ever.
        env = dict(os.environ, LD_PRELOAD=os.environ["NAPWATCH_FAILING_CALLS"], NAPWATCH_FAIL="pthread_create-2")
        result = subprocess.run([PROGRAM, "watch", "--period", "1", "--cpus", "all"], capture_output=True, text=True,
                                timeout=60, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "napwatch-cli: cannot start the measuring thread: pthread_create: "
                                        "Resource temporarily unavailable\n")

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs")
    def test_a_cpu_the_process_may_not_run_on_is_refused_before_measuring(self):
        first, second = sorted(os.sched_getaffinity(0))[:2]
        result = subprocess.run(["taskset", "-c", str(first), PROGRAM, "watch", "--period", "1", "--cpus",
                                 f"{first},{second}", "--samples", "5"], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"--cpus {first},{second} names CPU {second}, which this process may not run on "
                      f"(it may run on {first})", result.stderr)


class WorstSpikeTrace(tracer_lock.Holding, unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "the kernel's tracer needs root")
    def test_the_kernels_events_around_the_worst_spike_are_kept_in_a_file(self):
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "worst.txt")
            # A threshold of 0: every wait is a spike, so there is a worst one.
            result = run("--period", "1", "--samples", "200", "--threshold", "0", "--trace-worst", trace,
                         "--format", "json")
            self.assertEqual(result.returncode, 3, result.stderr)
            spikes = json.loads(result.stdout)["spikes"]
            kept = spikes["worst_trace"]
            self.assertEqual(kept["file"], trace)
            self.assertEqual(kept["overshoot_us"], spikes["worst"][0]["overshoot_us"])
            with open(trace) as f:
                lines = f.read().splitlines()
            events = [line for line in lines if not line.startswith("#")]
            self.assertEqual(len(events), kept["events"])
            stamps = [float(re.search(r"\s(\d+\.\d{6}):\s", line).group(1)) for line in events]
            # Every event within the span kept, on the trace's clock, in order; the wait's own
            # timer fired and the thread was switched in again within it.
            self.assertTrue(all(kept["from_mono_s"] - 1e-6 <= t <= kept["to_mono_s"] + 1e-6 for t in stamps), stamps)
            self.assertEqual(stamps, sorted(stamps))
            self.assertTrue(any("hrtimer_expire_entry" in line for line in events), events)
            self.assertTrue(any("sched_switch" in line and "next_comm=napwatch-cli" in line for line in events), events)
        # The tracer's own instance is gone with the watch.
        self.assertEqual(tracer_lock.leftover_instances(), [])
        # A file name that is not UTF-8 and would act on a terminal: written as named, said escaped.
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(os.fsencode(folder), b"worst\xff\x1b[2J.txt")
            result = subprocess.run([PROGRAM, "watch", "--period", "1", "--samples", "20", "--threshold", "0",
                                     "--trace-worst", trace, "--format", "json"], capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 3, result.stderr)
            self.assertTrue(os.path.exists(trace))
            self.assertEqual(json.loads(result.stdout)["spikes"]["worst_trace"]["file"],
                             os.fsdecode(folder) + "/worst\\xFF\\x1B[2J.txt")

    def test_without_the_tracer_or_a_threshold_it_is_refused_before_measuring(self):
        no_threshold = run("--period", "1", "--samples", "5", "--trace-worst", "worst.txt")
        self.assertEqual(no_threshold.returncode, 2)
        self.assertIn("--trace-worst keeps the events around the worst spike: give --threshold US too",
                      no_threshold.stderr)
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "worst.txt")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
            os.chmod(folder, 0o777)
            refused = subprocess.run([*prefix, PROGRAM, "watch", "--period", "1", "--samples", "5", "--threshold",
                                      "0", "--trace-worst", trace], capture_output=True, text=True, timeout=120)
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertEqual(refused.stdout, "")
            self.assertIn("--trace-worst: the kernel's tracer cannot be used here (", refused.stderr)
            self.assertFalse(os.path.exists(trace))


class MemoryLock(unittest.TestCase):
    # The sanitizers' runtimes take mlockall over and do nothing (locking their shadow memory
    # would bring terabytes in), so under them there is no lock to see either way.
    @unittest.skipIf(os.environ.get("NAPWATCH_SANITIZE"), "the sanitizer's runtime makes mlockall do nothing")
    def test_memory_is_locked_where_granted_and_the_refusal_is_said(self):
        if os.geteuid() == 0:
            granted = run("--period", "1", "--samples", "20", "--format", "json")
            self.assertEqual(granted.returncode, 0, granted.stderr)
            self.assertTrue(json.loads(granted.stdout)["watch"]["memory_locked"])
            # Without CAP_IPC_LOCK, and a limit of 64 KiB: refused, said, and measured all the same.
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        else:
            prefix = []
        refused = subprocess.run(["prlimit", "--memlock=65536:65536", *prefix, PROGRAM, "watch", "--period", "1",
                                  "--samples", "20", "--format", "json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(refused.returncode, 0, refused.stderr)
        watch = json.loads(refused.stdout)["watch"]
        self.assertEqual(watch["samples"], 20)
        self.assertFalse(watch["memory_locked"])
        self.assertRegex(watch["memory_not_locked"], r"^mlockall: .*\(RLIMIT_MEMLOCK 64 KiB; CAP_IPC_LOCK lifts it\)$")


class Arguments(unittest.TestCase):
    def test_bad_arguments_exit_2_with_one_line_and_measure_nothing(self):
        for args in (["--samples", "10"], ["--period", "abc"], ["--period", "1", "--sweep"],
                     ["--period", "1", "--mode", "both"], ["--period", "1", "--duration", "10x"],
                     ["--period", "1", "--duration", "1s", "--samples", "5"], ["--period", "1", "--method", "bogus"],
                     ["--period", "1", "--spin-margin-us", "50"], ["--period", "1", "--method", "spin", "--spin-margin-us", "5"],
                     ["--period", "1", "--method", "hybrid", "--spin-margin-us", "-3"], ["--period", "1", "--plot", ""],
                     ["--period", "1", "--output", "a.json", "--plot", "./a.json"], ["--period", "1", "--method"],
                     ["--period", "1", "--interval", "0.5s"], ["--period", "1", "--format", "csv"],
                     ["--period", "1", "--threshold", "-5"], ["--period", "-1"], ["--period", "1", "extra"],
                     ["--period", "20000", "--duration", "1s"], ["--period", "1", "--plot", "w.png"],
                     ["--sweep", "--grid"], ["--period", "0", "--grid"], ["--period", "0"]):
            started = time.monotonic()
            result = run(*args)
            self.assertEqual(result.returncode, 2, (args, result.stderr))
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr.count("\n"), 1, (args, result.stderr))
            self.assertTrue(result.stderr.startswith("napwatch-cli watch: "), result.stderr)
            # Refused before measuring: far less than one wait of its own limits.
            self.assertLess(time.monotonic() - started, 30)

    def test_a_period_of_0_without_a_limit_says_what_the_sleep_can_keep_and_with_one_yields(self):
        result = run("--period", "0")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr, "napwatch-cli watch: --period 0 yields and waits for nothing, keeping a core busy "
                                        "until stopped; give --samples or --duration, or a period the sleep can keep "
                                        "(from 0.001 ms)\n")
        limited = run("--period", "0", "--samples", "1000", "--format", "json")
        self.assertEqual(limited.returncode, 0, limited.stderr)
        self.assertEqual(json.loads(limited.stdout)["watch"]["samples"], 1000)


if __name__ == "__main__":
    unittest.main()
