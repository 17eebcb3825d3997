"""Napwatch installed like any Linux desktop program: the installed tree, its desktop
entry and AppStream data validated by their own tools, and the Debian package unpacked
and run."""

import gzip
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["NAPWATCH_SOURCE"]
BUILD = os.environ["NAPWATCH_BUILD"]
CPACK = os.environ["NAPWATCH_CPACK"]
APP_ID = "io.napwatch.Napwatch"
VERSION = os.environ["NAPWATCH_VERSION"]


def scratch(test):
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder)
    return folder


class Metadata(unittest.TestCase):
    def test_desktop_entry_and_appstream_data_pass_their_validators(self):
        desktop = os.path.join(SOURCE, "packaging", "linux", APP_ID + ".desktop")
        result = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stdout + result.stderr)
        metainfo = os.path.join(SOURCE, "packaging", "linux", APP_ID + ".metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class InstalledTree(unittest.TestCase):
    def test_cmake_install_puts_everything_in_the_usual_places(self):
        prefix = scratch(self)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        for path in ("bin/napwatch01", "bin/napwatch-cli",
                     f"share/applications/{APP_ID}.desktop", f"share/metainfo/{APP_ID}.metainfo.xml",
                     f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     "share/man/man1/napwatch01.1.gz", "share/man/man1/napwatch-cli.1.gz",
                     "share/doc/napwatch/copyright", "share/doc/napwatch/prometheus/napwatch-alerts.yml",
                     "lib/systemd/system/napwatch.service", "lib/systemd/system/napwatch.timer",
                     "lib/systemd/system/napwatch-watch.service"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
        self.assertTrue(os.access(os.path.join(prefix, "bin", "napwatch-cli"), os.X_OK))
        # The pages as written, compressed.
        for page in ("napwatch01", "napwatch-cli"):
            with gzip.open(os.path.join(prefix, f"share/man/man1/{page}.1.gz"), "rt") as installed, \
                    open(os.path.join(SOURCE, "packaging", "linux", f"{page}.1")) as written:
                self.assertEqual(installed.read(), written.read(), page)
        service = open(os.path.join(prefix, "lib/systemd/system/napwatch.service")).read()
        self.assertIn(f"ExecStart={prefix}/bin/napwatch-cli --mode both --runs 5 --format openmetrics", service)
        self.assertIn("CapabilityBoundingSet=CAP_SYS_NICE", service)
        timer = open(os.path.join(prefix, "lib/systemd/system/napwatch.timer")).read()
        self.assertIn("OnCalendar=hourly", timer)
        self.assertIn("RandomizedDelaySec=", timer)
        if shutil.which("systemd-analyze"):
            units = [os.path.join(prefix, "lib/systemd/system", u)
                     for u in ("napwatch.service", "napwatch.timer", "napwatch-watch.service")]
            verify = subprocess.run(["systemd-analyze", "verify", "--man=no", *units], capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


class ManPages(unittest.TestCase):
    """Both pages as man shows them: no warning from groff, the usual sections in their
    order, and each example on lines of its own."""

    SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"]
    PAGES = {
        "napwatch-cli": {
            "NAME": ["napwatch-cli - how long the operating system really sleeps"],
            "SYNOPSIS": ["napwatch-cli compare [--format table|csv|json] [--] before after",
                         "napwatch-cli --help | --version"],
            "OPTIONS": ["--mode mode", "--runs n", "--format format", "--per-sleep", "--output file",
                        "--method name", "--spin-margin-us n", "-h, --help", "--version"],
            "EXAMPLES": ["napwatch-cli",
                         "napwatch-cli --mode both --runs 20 --format csv > sleeps.csv",
                         "napwatch-cli --runs 10 --format json > before.json",
                         "napwatch-cli --runs 10 --format json > after.json",
                         "napwatch-cli compare before.json after.json"],
        },
        "napwatch01": {
            "NAME": ["napwatch01 - how long the operating system really sleeps, in a window"],
            "SYNOPSIS": ["napwatch01"],
            "DESCRIPTION": ["DefaultTiming", "Hi Res Timing", "Copy   Ctrl+C", "Select All   Ctrl+A",
                            "Save As...   Ctrl+S", "Chart   Ctrl+G", "Log scale", "Save Image..."],
            "EXAMPLES": ["napwatch01 &", "napwatch-cli compare napwatch-default.json cli.json"],
        },
    }

    def render(self, page):
        path = os.path.join(SOURCE, "packaging", "linux", f"{page}.1")
        shown = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                               env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        self.assertEqual((shown.returncode, shown.stderr), (0, ""), page)
        return shown.stdout

    def test_pages_render_without_warnings_in_sections_of_their_own(self):
        for page, expected in self.PAGES.items():
            with self.subTest(page=page):
                sections, current = {}, None
                for line in self.render(page).splitlines():
                    if line and not line[0].isspace():
                        current = line
                        sections.setdefault(current, [])
                    elif current is not None and line.strip():
                        sections[current].append(line.strip())
                headings = [h for h in sections if h in self.SECTIONS]
                self.assertEqual(headings, self.SECTIONS)
                for section, lines in expected.items():
                    for line in lines:
                        self.assertIn(line, sections[section], f"{section}: {line}")


class DebianPackage(unittest.TestCase):
    def test_the_package_unpacks_runs_and_passes_lintian(self):
        out = scratch(self)
        subprocess.run([CPACK, "-G", "DEB", "-B", out], cwd=BUILD, check=True, capture_output=True)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])
        self.assertEqual(debs[0], f"napwatch_{VERSION}_amd64.deb")

        fields = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
        self.assertIn(f"Version: {VERSION}", fields)
        self.assertIn("Section: utils", fields)
        self.assertRegex(fields, r"Depends: .*libc6.*libqt6widgets6")  # computed from the binaries

        root = scratch(self)
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        cli = os.path.join(root, "usr", "bin", "napwatch-cli")
        version = subprocess.run([cli, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(version.stdout, f"napwatch-cli {VERSION}\n")
        run = subprocess.run([cli, "--format", "json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        samples = json.loads(run.stdout)["runs"][0]["samples"]
        self.assertEqual(len(samples), 70)
        self.assertGreaterEqual(samples[20]["actual_ms"], 20)

        lint = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True)
        print(lint.stdout)
        self.assertNotIn("E: ", lint.stdout)
        # The man pages' own check, down to its pedantic tags: nothing at all.
        manual = subprocess.run(["lintian", "--check-part", "documentation/manual", "--display-info", "--pedantic",
                                 "--tag-display-limit", "0", deb], capture_output=True, text=True)
        self.assertEqual(manual.returncode, 0, manual.stdout + manual.stderr)
        self.assertEqual([line for line in manual.stdout.splitlines() if line[:3] in ("E: ", "W: ", "I: ", "P: ", "X: ")],
                         [])


if __name__ == "__main__":
    unittest.main()
