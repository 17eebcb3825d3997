"""napwatch-cli as a Prometheus textfile source, end to end: a real run, and a watch while
it goes on, written with --output into the folder of a real node exporter's textfile
collector, scraped over the loopback address and found with the values of the file.
Everything started is stopped."""

import os
import shutil
import signal
import stat
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

PROGRAM = os.environ["NAPWATCH_CLI"]
EXPORTER = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(text):
    """Metric lines as {name{labels}: value}."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            found[key] = float(value)
    return found


class TextfileCollector(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_promtool_accepts_a_real_run(self):
        path = os.path.join(self.folder, "napwatch.prom")
        result = subprocess.run([PROGRAM, "--mode", "both", "--format", "openmetrics", "--per-sleep", "--output", path],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        with open(path) as f:
            check = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(os.listdir(self.folder), ["napwatch.prom"])
        # A second reader, of both formats: the OpenMetrics parser (strict: "# EOF", no
        # negative sums, escapes) and the Prometheus text parser, as python3-prometheus-client has them.
        from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics
        from prometheus_client.parser import text_string_to_metric_families as prometheus
        with open(path) as f:
            text = f.read()
        for parse in (openmetrics, prometheus):
            with self.subTest(parser=parse.__module__):
                families = {family.name: family for family in parse(text)}
                histogram = families["napwatch_overshoot_seconds"]
                self.assertEqual(histogram.type, "histogram")
                for mode in ("default", "hires"):
                    count = [s.value for s in histogram.samples
                             if s.name == "napwatch_overshoot_seconds_count" and s.labels["mode"] == mode]
                    self.assertEqual(count, [69.0])
                info = [s for s in families["napwatch_info"].samples]
                self.assertEqual(info[0].labels["kernel"], os.uname().release)

    def test_an_unwritable_output_is_refused_before_measuring_and_nothing_is_replaced(self):
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        targets = [(os.path.join(self.folder, "no-such-folder", "napwatch.prom"), "cannot create a file in its folder"),
                   (fifo, "it is a pipe, not a file: left as it is"),
                   (self.folder, "it is a folder, not a file: left as it is")]
        if os.geteuid() == 0:
            # As root a rename over /dev/null would make it a regular file: a node of its own here.
            device = os.path.join(self.folder, "null")
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            targets.append((device, "it is a device, not a file: left as it is"))
        for target, says in targets:
            with self.subTest(target=target):
                # 4000 runs would measure for hours: returning at all means it measured nothing.
                result = subprocess.run([PROGRAM, "--mode", "both", "--runs", "2000", "--format", "openmetrics",
                                         "--output", target], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"napwatch-cli: cannot write {target}: {says}" +
                                 ("" if says.startswith("it is") else ": No such file or directory") + "\n")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        if os.geteuid() == 0:
            self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        self.assertEqual(sorted(os.listdir(self.folder)), ["fifo"] + (["null"] if os.geteuid() == 0 else []))

    def start_exporter(self):
        """A node exporter serving this test's folder; its metrics' address."""
        port = free_port()
        exporter = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                                     "--collector.disable-defaults", "--collector.textfile",
                                     f"--collector.textfile.directory={self.folder}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            exporter.send_signal(signal.SIGTERM)
            try:
                exporter.wait(timeout=10)
            except subprocess.TimeoutExpired:
                exporter.kill()
                exporter.wait()
            exporter.stderr.close()

        self.addCleanup(stop)
        return f"http://127.0.0.1:{port}/metrics"

    def scrape(self, url, wanted, deadline):
        """The exporter's page once it holds wanted, or the last page it gave."""
        scraped = None
        while time.monotonic() < deadline:
            try:
                scraped = urllib.request.urlopen(url, timeout=5).read().decode()
                if wanted in scraped:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        return scraped

    def test_the_node_exporter_serves_a_watch_while_it_goes_on(self):
        url = self.start_exporter()
        path = os.path.join(self.folder, "napwatch-watch.prom")
        watch = subprocess.Popen([PROGRAM, "watch", "--period", "1", "--duration", "60s", "--interval", "1s",
                                  "--format", "openmetrics", "--output", path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: watch.poll() is None and watch.kill())
        counts = []
        deadline = time.monotonic() + 40
        # Scraped at least twice while the watch runs: the count it serves grows.
        while len(counts) < 2 and time.monotonic() < deadline:
            page = self.scrape(url, "napwatch_watch_overshoot_seconds_count", deadline)
            self.assertIsNotNone(page, "the node exporter never answered")
            served = samples(page)
            key = 'napwatch_watch_overshoot_seconds_count{mode="default",period="1.000ms"}'
            if key in served and (not counts or served[key] > counts[-1]):
                counts.append(served[key])
                self.assertEqual(served.get("node_textfile_scrape_error"), 0.0)
            time.sleep(0.5)
        self.assertIsNone(watch.poll(), "the watch ended before it was scraped twice")
        self.assertEqual(len(counts), 2, counts)
        self.assertGreater(counts[0], 0)
        watch.send_signal(signal.SIGINT)
        out, err = watch.communicate(timeout=30)
        self.assertEqual(watch.returncode, 0, err)
        self.assertEqual(out, "")

    def test_the_node_exporter_serves_what_napwatch_wrote(self):
        url = self.start_exporter()
        path = os.path.join(self.folder, "napwatch.prom")
        result = subprocess.run([PROGRAM, "--mode", "both", "--format", "openmetrics", "--output", path],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path) as f:
            written = samples(f.read())

        scraped = self.scrape(url, "napwatch_info", time.monotonic() + 20)
        self.assertIsNotNone(scraped, "the node exporter never answered")
        served = samples(scraped)
        for key in ('napwatch_overshoot_seconds_bucket{mode="hires",le="+Inf"}',
                    'napwatch_overshoot_seconds_count{mode="default"}',
                    'napwatch_overshoot_median_seconds{mode="default"}',
                    'napwatch_overshoot_p99_seconds{mode="hires"}',
                    'napwatch_timer_period_granted{mode="hires"}'):
            self.assertIn(key, served, scraped[:2000])
            self.assertEqual(served[key], written[key], key)
        info = [k for k in served if k.startswith("napwatch_info{")]
        self.assertEqual(len(info), 1, info)
        self.assertIn(f'kernel="{os.uname().release}"', info[0])
        # The collector found no error in the file.
        self.assertEqual(served.get('node_textfile_scrape_error'), 0.0)


if __name__ == "__main__":
    unittest.main()
