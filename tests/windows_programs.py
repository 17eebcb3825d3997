"""The Windows programs under Wine, as a user runs them: napwatch-cli.exe's documents
read back, and the window started on a virtual display, clicked through both runs and
closed during a run. Wine's timers are Linux's: behaviour is checked, never timing."""

import csv
import io
import json
import os
import re
import struct
import subprocess
import time
import unittest
import zlib

WINE = os.environ["NAPWATCH_WINE"]
CLI = os.environ["NAPWATCH_CLI"]
WINDOW = os.environ["NAPWATCH01"]
DRIVE = os.environ["NAPWATCH01_DRIVE"]
PICTURE = os.environ["NAPWATCH_SCREENSHOT"]
SAMPLES = 70


# What Wine's own desktop process says when the virtual display of an earlier run goes
# away under it: it shares the program's standard error, but it is not the program's.
WINE_DISPLAY_CHATTER = re.compile(rb"^(X connection to \S+ broken .*|\s+after \d+ requests .*|XIO: +fatal IO error .*)\r?\n",
                                  re.M)


def wine(*args, timeout=180):
    result = subprocess.run([WINE, *args], capture_output=True, timeout=timeout)
    result.stderr = WINE_DISPLAY_CHATTER.sub(b"", result.stderr)
    return result


def printed(result):
    """What a program printed in text mode, with Windows line ends made plain."""
    return result.stdout.decode().replace("\r\n", "\n")


def bmp_to_png(bmp_path, png_path):
    """A 24-bit bottom-up BMP, as the driver saves it, written as PNG."""
    data = open(bmp_path, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(height - 1, -1, -1):
        line = data[offset + y * stride: offset + y * stride + width * 3]
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(b"\x00" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    open(png_path, "wb").write(png)


class CommandLine(unittest.TestCase):
    def test_both_modes_as_json_with_what_windows_granted(self):
        result = wine(CLI, "--mode", "both", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        env = doc["environment"]
        print("environment:", json.dumps(env))
        self.assertGreater(env["counter_frequency"], 0)
        self.assertGreaterEqual(env["timer_period_ms"]["min"], 1)
        self.assertGreaterEqual(env["timer_period_ms"]["max"], env["timer_period_ms"]["min"])
        self.assertTrue(env["kernel"].startswith("Windows "), env["kernel"])
        self.assertEqual(env["clock_source"], "QueryPerformanceCounter")
        self.assertIn("timer_requests_kept_when_hidden", env)
        self.assertEqual([r["mode"] for r in doc["runs"]], ["default", "hires"])
        for r in doc["runs"]:
            g = r["granted"]
            print(r["mode"], "granted:", json.dumps(g))
            print(r["mode"], "samples 0, 1, 10, 69:",
                  [(s["sleep_ms"], s["dur"], s["actual_ms"]) for s in (r["samples"][i] for i in (0, 1, 10, 69))])
            self.assertEqual(len(r["samples"]), SAMPLES)
            self.assertIn("thread_priority", g)
            self.assertIn(g["priority_class"], ("NORMAL_PRIORITY_CLASS", "HIGH_PRIORITY_CLASS",
                                                "ABOVE_NORMAL_PRIORITY_CLASS", "BELOW_NORMAL_PRIORITY_CLASS",
                                                "IDLE_PRIORITY_CLASS", "REALTIME_PRIORITY_CLASS"))
            self.assertEqual(g["timer_period"], "granted" if r["mode"] == "hires" else "not requested")
            for n, s in enumerate(r["samples"]):
                self.assertEqual((s["n"], s["sleep_ms"]), (n, n))
                self.assertEqual(s["dur"], s["end"] - s["begin"])
                self.assertGreaterEqual(s["dur"], 0)
            begins = [s["begin"] for s in r["samples"]]
            self.assertEqual(begins, sorted(begins))
            if "timer_resolution_100ns" in g:
                before = g["timer_resolution_100ns"]["before"]
                self.assertLessEqual(before["finest"], before["current"])
                self.assertLessEqual(before["current"], before["coarsest"])

    def test_a_name_beyond_the_ansi_code_page_is_written_and_compared(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # Greek is in no Western ANSI code page: it reaches the program only as UTF-16.
        unix = os.path.join(folder, "Jörg", "αβγ résumé.json")
        os.mkdir(os.path.dirname(unix))
        windows = "Z:" + unix.replace("/", "\\")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        result = subprocess.run([WINE, CLI, "--format", "json", "--output", windows], capture_output=True,
                                timeout=180, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(os.path.dirname(unix)), ["αβγ résumé.json"])
        with open(unix) as f:
            self.assertEqual(len(json.load(f)["runs"]), 1)
        compared = subprocess.run([WINE, CLI, "compare", windows, windows], capture_output=True, timeout=180, env=env)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("verdict, default: cannot be judged: 1 and 1 runs", compared.stdout.decode())
        # A message that names the path names it whole.
        missing = subprocess.run([WINE, CLI, "compare", windows, windows[:-5] + "-x.json"], capture_output=True,
                                 timeout=180, env=env)
        self.assertEqual(missing.returncode, 2)
        self.assertIn("αβγ résumé-x.json", missing.stderr.decode("utf-8", "replace"))

    def test_table_reports_the_timer_period_and_csv_keeps_its_line_ends(self):
        table = wine(CLI, "--hires")
        self.assertEqual(table.returncode, 0, table.stderr)
        text = printed(table)
        self.assertRegex(text, r"# timer period: \d+ to \d+ ms")
        self.assertIn("# timer requests honoured while hidden: ", text)
        self.assertIn("thread priority", text)
        rows = [line for line in text.splitlines() if line and not line.startswith("#")]
        self.assertEqual(len(rows), 1 + SAMPLES)
        raw = wine(CLI, "--format", "csv").stdout
        self.assertTrue(raw.startswith(b"record,run,mode,"), raw[:60])
        self.assertNotIn(b"\r\r\n", raw)  # standard output is not in text mode
        samples = list(csv.DictReader(io.StringIO(raw.decode(), newline="")))
        self.assertEqual(len(samples), SAMPLES)

    def test_explain_names_what_windows_does_not_count_and_splits_by_the_tick(self):
        result = wine(CLI, "--explain", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        sources = {s["source"]: s["absent"] for s in doc["runs"][0]["probe"]["sources"]}
        self.assertEqual(sources["run-queue wait"], "not counted for a user on Windows")
        self.assertIsNone(sources["CPU"])
        self.assertRegex(sources["window visible"], r"^this process owns no window")
        self.assertIn("windows_version", doc["settings"])
        for s in doc["runs"][0]["samples"][1:]:
            a, e = s["attribution"], s["evidence"]
            self.assertIsNone(a["run_queue_wait_us"])
            self.assertIsNone(a["timer_slack_us"])
            # A console program owns no window (its console is another process's): no evidence,
            # and the source says why.
            self.assertNotIn("window_visible", e)
            if sources["timer resolution"] is None:
                # The tick part is at most one period of the resolution in force.
                tick = max(e["timer_resolution_100ns_before"], e["timer_resolution_100ns_after"]) / 10
                self.assertLessEqual(a["tick_rounding_us"], tick + 1e-6)
            parts = sum(v for k, v in a.items() if k not in ("overshoot_us", "largest") and v is not None)
            self.assertLessEqual(parts, max(0, a["overshoot_us"]) + 0.01)

    def test_the_ways_to_wait_say_where_their_cpu_time_came_from(self):
        # The cycle count only where CPUID says the time-stamp counter is invariant (its rate
        # then measures time); GetThreadTimes' ticks otherwise. The table and JSON say which.
        table = printed(wine(CLI, "--method", "spin,sleep", "--runs", "1", timeout=300))
        source = re.search(r"^# the CPU time (from .*)$", table, re.M)
        self.assertIsNotNone(source, table)
        self.assertRegex(source.group(1), r"^from (the thread's cycle count, at the invariant time-stamp counter's rate|"
                                          r"GetThreadTimes, which charges whole clock ticks)")
        doc = json.loads(wine(CLI, "--method", "spin", "--runs", "1", "--format", "json", timeout=300).stdout)
        self.assertEqual(doc["environment"]["cpu_source"], source.group(1))
        with open("/proc/cpuinfo") as f:
            invariant = "nonstop_tsc" in f.read()  # Wine's CPUID is the host's
        # Wine may have no cycle count at all; what it says of the counter is CPUID's.
        if source.group(1).startswith("from the thread's cycle count"):
            self.assertTrue(invariant, source.group(1))
        self.assertEqual("is not invariant here" in source.group(1), not invariant, source.group(1))

    def test_a_watch_waits_with_the_waitable_timer_and_gates(self):
        result = wine(CLI, "watch", "--period", "2.5", "--samples", "100", "--threshold", "0", "--format", "json")
        # Every wait comes back at least a little late: all of them pass a threshold of 0.
        self.assertEqual(result.returncode, 3, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["watch"]["samples"], 100)
        self.assertEqual(doc["watch"]["period_ms"], 2.5)
        self.assertEqual(doc["spikes"]["count"], 100)
        self.assertGreaterEqual(doc["overshoot_us"]["min"], 0)
        self.assertIn("windows_version", doc["settings"])

    def test_a_watch_takes_a_way_to_wait_and_writes_raw_samples_and_a_picture_to_any_name(self):
        import shutil
        import tempfile
        from xml.etree import ElementTree
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # Beyond any Western ANSI code page: the names reach the system only as UTF-16.
        raw = os.path.join(folder, "\u0441\u044d\u043c\u043f\u043b\u044b.txt")
        plot = os.path.join(folder, "\u03b5\u03b9\u03ba\u03cc\u03bd\u03b1.svg")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        result = subprocess.run([WINE, CLI, "watch", "--period", "2.5", "--samples", "50", "--method", "high-res-timer",
                                 "--format", "json", "--raw", "Z:" + raw.replace("/", "\\"),
                                 "--plot", "Z:" + plot.replace("/", "\\")], capture_output=True, timeout=180, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["watch"]["method"], "high-res-timer")
        self.assertIsNotNone(doc["watch"]["cpu_percent"])
        with open(raw, "rb") as f:
            data = f.read()
        self.assertNotIn(b"\r", data)  # LF lines, as on every system
        lines = [line.split() for line in data.decode().splitlines()]
        self.assertEqual(len(lines), 50)
        self.assertTrue(all(line[0] == "2500000" for line in lines))
        svg = ElementTree.parse(plot).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        # The hybrid sleeps on a waitable timer, and says how its CPU time was counted.
        hybrid = wine(CLI, "watch", "--period", "16.667", "--samples", "30", "--method", "hybrid", "--format", "json")
        self.assertEqual(hybrid.returncode, 0, hybrid.stderr)
        watch = json.loads(hybrid.stdout)["watch"]
        self.assertEqual(watch["method"], "hybrid")
        self.assertIsNotNone(watch["cpu_percent"])
        self.assertRegex(watch["cpu_source"], r"^from (the thread's cycle count|GetThreadTimes)")
        # Sleep itself takes whole milliseconds: a period of 2.5 is refused before measuring.
        refused = wine(CLI, "watch", "--period", "2.5", "--samples", "50", "--method", "sleep")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn(b"waits whole milliseconds only", refused.stderr)
        self.assertEqual(refused.stdout, b"")
        # So is a grid, whose waits are what is left to each deadline, whatever the period.
        grid = wine(CLI, "watch", "--period", "2", "--grid", "--samples", "50", "--method", "sleep")
        self.assertEqual(grid.returncode, 2, grid.stderr)
        self.assertIn(b"--grid waits what is left to each deadline", grid.stderr)
        self.assertEqual(grid.stdout, b"")

    def test_tune_tries_the_windows_settings_and_leaves_the_process_as_it_was(self):
        result = wine(CLI, "tune", "--period", "2", "--runs", "4", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["tune"]["state_before"], doc["tune"]["state_after"])
        self.assertIn("priority class", doc["tune"]["state_before"])
        ranked = {c["name"]: c for c in doc["ranked"]}
        not_tried = {c["name"]: c for c in doc["not_tried"]}
        for name in ("period-1ms", "period-finest", "high-priority-class", "no-power-throttling", "high-res-timer",
                     "hybrid"):
            self.assertTrue(name in ranked or (name in not_tried and not_tried[name]["why"]), name)
        for c in ranked.values():
            self.assertEqual(c["pairs"], 4, c["name"])
        table = wine(CLI, "tune", "--period", "2", "--runs", "4")
        self.assertEqual(table.returncode, 0, table.stderr)
        lines = table.stdout.decode().splitlines()
        for line in lines:
            self.assertLessEqual(len(line), 100, line)
        self.assertRegex(lines[-1], r"^best without a privilege: .*; best of all: ")

    def test_a_check_with_fix_tries_the_windows_settings_against_each_use(self):
        result = wine(CLI, "check", "frames:60", "--duration", "3s", "--fix", "--format", "json", timeout=300)
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        doc = json.loads(result.stdout)
        [use] = doc["uses"]
        tried = {f["name"]: f for f in use["fixes"]}
        not_tried = {c["name"]: c for c in doc["fix"]["not_tried"]}
        for name in ("period-1ms", "period-finest", "high-priority-class", "no-power-throttling", "high-res-timer",
                     "hybrid"):
            self.assertTrue(name in tried or (name in not_tried and not_tried[name]["why"]), name)
        for fix in use["fixes"]:
            self.assertEqual(fix["periods"], fix["baseline"]["periods"], fix)
            self.assertLessEqual(fix["missed"], fix["periods"], fix)
            self.assertIn(fix["verdict"], ("holds", "does not hold", "cannot tell yet"))
        # Every setting put back: the process ends its fixes as it began them.
        self.assertEqual(doc["fix"]["state_before"], doc["fix"]["state_after"])
        self.assertIn("power throttling", doc["fix"]["state_before"])

    def test_a_check_judges_each_use_and_a_bad_use_is_one_line(self):
        # A millisecond timer misses nearly every period of a 1 kHz loop: the verdict must come
        # out whole (a rate that near 1 once ended the program in the statistics).
        result = wine(CLI, "check", "loop:1000", "frames:60", "--duration", "4s", "--format", "json")
        self.assertIn(result.returncode, (0, 3, 4), result.stderr)
        doc = json.loads(result.stdout)
        self.assertEqual([u["use"] for u in doc["uses"]], ["loop:1000", "frames:60"])
        verdicts = []
        for use in doc["uses"]:
            self.assertLessEqual(use["missed"], use["periods"])
            self.assertGreater(use["periods"], 0)
            self.assertLessEqual(use["rate_lower"], use["missed"] / use["periods"] + 1e-12)
            self.assertGreaterEqual(use["rate_upper"], use["missed"] / use["periods"] - 1e-12)
            verdicts.append(use["verdict"])
        self.assertEqual(result.returncode, 3 if "does not hold" in verdicts else 4 if "cannot tell yet" in verdicts else 0)
        bad = wine(CLI, "check", "audio:128@0")
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(bad.stdout, b"")
        self.assertEqual(bad.stderr.count(b"\n"), 1, bad.stderr)

    def test_bad_arguments_exit_two_with_one_line(self):
        result = wine(CLI, "--runs", "0")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        help_text = wine(CLI, "--help").stdout.decode()
        self.assertIn("ProcessPowerThrottling", help_text)
        self.assertIn("the Windows window has none", help_text)
        # Options that ask for Linux's tracer are refused as bad arguments, as others are,
        # and so is a period of 0 with no limit, which would keep a core busy.
        for args, named in ((["--explain", "--tracer"], b"--tracer: the tracer napwatch reads is Linux's"),
                            (["watch", "--period", "1", "--threshold", "100", "--trace-worst", "t.txt"],
                             b"--trace-worst: the tracer napwatch reads is Linux's"),
                            (["watch", "--period", "0"], b"--samples or --duration")):
            refused = wine(CLI, *args)
            self.assertEqual(refused.returncode, 2, (args, refused.stderr))
            self.assertEqual(refused.stderr.count(b"\n"), 1, refused.stderr)
            self.assertIn(named, refused.stderr)


class Window(unittest.TestCase):
    def test_both_runs_through_the_real_controls(self):
        import tempfile
        saved = os.path.join(tempfile.mkdtemp(), "saved.json")
        result = wine(DRIVE, WINDOW, "run", PICTURE, "Z:" + saved.replace("/", "\\"), timeout=300)
        out = printed(result)
        print(out)
        self.assertEqual(result.returncode, 0, out)
        controls = dict(re.findall(r"^control (\S+) (\S+) ", out, re.M))
        self.assertEqual(controls["bt_DefaultTiming"], "16,24,89,25")
        self.assertEqual(controls["bt_HiRes"], "112,24,89,25")
        self.assertEqual(controls["lb_Loop"], "304,32,41,17")
        self.assertTrue(controls["Label1"].startswith("216,32,"), controls["Label1"])
        group = [int(v) for v in controls["GroupBox1"].split(",")]
        grid = [int(v) for v in controls["sg_1"].split(",")]
        self.assertEqual(group[:2] + group[3:], [0, 0, 65])
        self.assertEqual(grid[:3], [0, 65, group[2]])  # the grid fills the width below the box
        # The client area of the first platform's window, whatever this system's frame.
        self.assertIn('window 107,99 client 510,369 "Napwatch"', out)
        self.assertIn('"DefaultTiming"', out)
        self.assertIn('"Hi Res Timing"', out)
        self.assertIn('"Testing sleep(ms)"', out)
        self.assertIn("rows start 5", out)
        for mode in ("default", "hires"):
            labels = [int(v) for v in re.findall(rf"^label {mode} (-?\d+)$", out, re.M)]
            # Until its first tick, the second run still shows where the first one ended.
            if mode == "hires" and labels[0] == 70:
                labels = labels[1:]
            self.assertEqual(labels[-1], 70)
            self.assertEqual(labels, sorted(labels))
            self.assertIn(f"rows {mode} 71", out)
        self.assertRegex(out, r"exit 0 after \d+ ms\n")
        self.assertIn("picture saved", out)
        bmp_to_png(PICTURE, PICTURE[:-4] + ".png")
        bmp_to_png(PICTURE[:-4] + "-start.bmp", PICTURE[:-4] + "-start.png")
        # Select All and Copy: the captions and the 70 rows, as tab-separated lines.
        self.assertIn("clipboard first N\tBegin\tEnd\tDur\tSleep ms\tActual ms\n", out)
        self.assertIn("clipboard lines 71\n", out)
        # The pointer at rest on an "Actual ms" cell: that sample's split, the run on show's.
        tip = re.findall(r"^tooltip (.*)$", out, re.M)
        self.assertRegex(tip[0], r"^39 ms asked: -?[\d.]+ (µs|ms) late$")
        self.assertEqual(tip[1:4], ["run-queue wait: not measured", "timer slack: not measured",
                                    "idle exit: not measured"])
        self.assertRegex(tip[4], r"^tick rounding ")
        self.assertRegex(tip[5], r"^wake-up path ")
        # Save As of the run on show (the hires run), read back.
        self.assertIn("saved 1\n", out)
        with open(saved) as f:
            doc = json.load(f)
        self.assertEqual([r["mode"] for r in doc["runs"]], ["hires"])
        self.assertEqual(len(doc["runs"][0]["samples"]), SAMPLES)
        # The context menu, as the Qt window has it (the chart is not on Windows); Wine
        # does not hand its items to another process, so there the picture shows them.
        self.assertIn("menu shown\n", out)
        items = re.findall(r"^menu item (.*)$", out, re.M)
        if items:
            self.assertEqual(items, ["&Copy\tCtrl+C", "Select &All\tCtrl+A", "", "&Save As...\tCtrl+S"])
        if "menu picture saved" in out:
            bmp_to_png(PICTURE[:-4] + "-menu.bmp", PICTURE[:-4] + "-menu.png")

    def test_a_move_to_a_monitor_of_another_scale_lays_the_window_out_again(self):
        result = wine(DRIVE, WINDOW, "dpi", timeout=120)
        out = printed(result)
        self.assertEqual(result.returncode, 0, out)
        after = out.split("after window")[1]
        controls = dict(re.findall(r"^control (\S+) (\S+) ", after, re.M))
        # At 144 dots per inch, one and a half times the layout at 96, and the font with it.
        self.assertEqual(controls["bt_DefaultTiming"], "24,36,134,38")
        self.assertEqual(controls["bt_HiRes"], "168,36,134,38")
        self.assertEqual(controls["lb_Loop"], "456,48,62,26")
        self.assertTrue(controls["Label1"].startswith("324,48,"), controls["Label1"])
        label_height = int(controls["Label1"].split(",")[3])
        before = dict(re.findall(r"^control (\S+) (\S+) ", out.split("after window")[0], re.M))
        self.assertGreater(label_height, int(before["Label1"].split(",")[3]))  # the text grew too
        self.assertEqual(controls["sg_1"], "0,98,510,271")  # the grid below the taller box
        # (windows_imports holds the programs' manifests to per-monitor awareness.)

    def test_in_a_dark_palette_every_label_reads(self):
        # Face and window black, their text white: each label's text stands apart from its
        # background, not black on black.
        result = wine(DRIVE, WINDOW, "dark", timeout=120)
        out = printed(result)
        self.assertEqual(result.returncode, 0, out)
        self.assertIn("background Label1 0\n", out)
        ink = dict((name, int(n)) for name, n in re.findall(r"^ink (\S+) (\d+)$", out, re.M))
        self.assertGreater(ink["Label1"], 20, out)  # "Testing sleep(ms)"
        self.assertGreater(ink["lb_Loop"], 5, out)  # "0"

    def test_save_as_asks_before_a_name_without_its_ending_replaces_a_file(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        kept = b"record,run,mode\r\nkept,1,default\r\n"
        with open(os.path.join(folder, "run.csv"), "wb") as f:
            f.write(kept)
        # "run" typed, with run.csv there: the name Save As checks must be the one written.
        result = wine(DRIVE, WINDOW, "save-over", "Z:" + folder.replace("/", "\\"), timeout=300)
        out = printed(result)
        print(out)
        self.assertEqual(result.returncode, 0, out)
        # The file as it was, and nothing else written beside it.
        self.assertEqual(os.listdir(folder), ["run.csv"])
        with open(os.path.join(folder, "run.csv"), "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertIn('dialog "Save As"\n', out)
        self.assertRegex(out, r"(?m)^typed Z:\\.*\\run$")
        asked = re.search(r'^asked "[^"\n]*" "([^"\n]+)"$', out, re.M)
        self.assertIsNotNone(asked, out)
        self.assertIn("answer no pressed\n", out)
        self.assertIn("save as still open\n", out)  # No: back to the name, as it was
        self.assertIn("save as cancelled yes\n", out)
        self.assertRegex(out, r"exit 0 after \d+ ms\n")

    def test_closing_during_a_run_ends_the_program_without_waiting_for_the_run(self):
        result = wine(DRIVE, WINDOW, "close-during-run")
        out = printed(result)
        self.assertEqual(result.returncode, 0, out)
        took = re.search(r"^exit (\d+) after (\d+) ms$", out, re.M)
        self.assertIsNotNone(took, out)
        self.assertEqual(int(took.group(1)), 0, out)
        # The run's sleeps add up to 2415 ms from the click: a program that waited for it
        # could not have ended before then, however busy the machine.
        closed = re.search(r"^closed (\d+) ms after the click$", out, re.M)
        self.assertIsNotNone(closed, out)
        self.assertLess(int(closed.group(1)) + int(took.group(2)), 2415, out)


if __name__ == "__main__":
    unittest.main()
