"""napwatch.service as installed, run the way systemd would run it: its ExecStart line,
as its user, with its capabilities, umask, limits and a clean environment, into a
folder owned and protected as Debian's /var/lib/prometheus/node-exporter is. The file
it writes must be valid for promtool; under strace, every system call must pass the
unit's filter and nothing may be written outside the folder it may write."""

import math
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ["NAPWATCH_SOURCE"]
BUILD = os.environ["NAPWATCH_BUILD"]
NODE_EXPORTER_FOLDER = "/var/lib/prometheus/node-exporter"
# As prometheus-node-exporter 1.5.0 on Debian 12 ships it.
DEBIAN_FOLDER_OWNER = (0, 0, 0o755)
# What systemd gives a system service besides the unit's own variables.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def read_unit(path):
    """{key: [values in order]} of the unit's [Service] section."""
    entries, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                entries.setdefault(key.strip(), []).append(value.strip())
    return entries


def unit_environment(unit):
    env = {}
    for line in unit.get("Environment", []):
        for assignment in shlex.split(line):
            name, _, value = assignment.partition("=")
            env[name] = value
    return env


def command_line(unit, env):
    """ExecStart split into words as systemd splits it: ${NAME} replaced within its word,
    a word that is $NAME alone replaced by the variable's own words."""
    (line,) = unit["ExecStart"]
    words = []
    for word in shlex.split(line.lstrip("-@:+!")):
        alone = re.fullmatch(r"\$(\w+)", word)
        if alone:
            words += env[alone.group(1)].split()
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], word))
    return words


def capability_list(values):
    """CapabilityBoundingSet= values as setpriv's names: 'CAP_SYS_NICE' -> 'sys_nice'."""
    caps = []
    for value in values:
        if value.startswith("~"):
            raise ValueError("a set given by what it leaves out is not read here")
        caps = [] if not value else caps + [c.lower().removeprefix("cap_") for c in value.split()]
    return caps


def debian_folder_owner():
    """The owner, group and mode of the node exporter's folder as its package left it on
    this machine; Debian's where the package is not installed."""
    owner = subprocess.run(["dpkg-query", "-S", NODE_EXPORTER_FOLDER], capture_output=True, text=True)
    if owner.returncode == 0 and "prometheus-node-exporter" in owner.stdout:
        info = os.stat(NODE_EXPORTER_FOLDER)
        return info.st_uid, info.st_gid, info.st_mode & 0o7777
    return DEBIAN_FOLDER_OWNER


def expand_syscall_filter(entry, cache={}):
    """A SystemCallFilter= entry as system call names: groups through systemd-analyze."""
    if not entry.startswith("@"):
        return {entry}
    if entry not in cache:
        listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", entry],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
        names = set()
        for line in listing[1:]:
            line = line.strip()
            if line and not line.startswith("#"):
                names |= expand_syscall_filter(line)
        cache[entry] = names
    return cache[entry]


def allowed_syscalls(unit):
    """The system calls the unit's SystemCallFilter= lines allow; None without a filter."""
    allowed = None
    for value in unit.get("SystemCallFilter", []):
        if not value:
            allowed = None
            continue
        deny = value.startswith("~")
        names = set().union(*(expand_syscall_filter(e) for e in value.lstrip("~").split()))
        if allowed is None:
            if deny:
                raise ValueError("a deny list with no allow list before it is not read here")
            allowed = set()
        allowed = allowed - names if deny else allowed | names
    return allowed


def program_calls(trace, program):
    """(system call, its line) of every call made after `program` was executed."""
    calls, started = [], False
    for line in trace.splitlines():
        match = re.match(r"\d+\s+(\w+)\(", line)
        if not match:
            continue
        if not started:
            started = match.group(1) == "execve" and line.split("(", 1)[1].startswith(f'"{program}"') \
                and line.rstrip().endswith("= 0")
            continue
        calls.append((match.group(1), line))
    return calls


def written_paths(calls):
    """The paths of the calls that create, change or remove a folder entry or open a file
    for writing."""
    changing = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "link",
                "linkat", "symlink", "symlinkat", "creat", "truncate", "chmod", "fchmodat", "chown", "fchownat",
                "lchown", "mknod", "mknodat", "utimensat"}
    for name, line in calls:
        opened_for_writing = name in ("open", "openat", "openat2") and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", line)
        if name in changing or opened_for_writing:
            for path in re.findall(r'"((?:[^"\\]|\\.)*)"', line.split(") = ")[0]):
                yield path, line


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run the unit as its user and with its capabilities as systemd does")
class ServiceAsInstalled(unittest.TestCase):
    UNIT = "napwatch.service"
    OVERRIDES = {}     # what a drop-in would set
    STOP_AFTER_WAITS = None  # a continuous unit: stopped, as systemctl stop does, once its file counts more waits

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        os.chmod(cls.scratch, 0o755)  # a user other than root reaches the folder inside
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        prefix = os.path.join(cls.scratch, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        cls.unit = read_unit(os.path.join(prefix, "lib", "systemd", "system", cls.UNIT))
        cls.env = {**unit_environment(cls.unit), **cls.OVERRIDES}

        user = (cls.unit.get("User") or ["root"])[-1]
        caps = capability_list(cls.unit["CapabilityBoundingSet"]) if "CapabilityBoundingSet" in cls.unit else None
        held = subprocess.run(["setpriv", "--dump"], capture_output=True, text=True, check=True).stdout
        bounding = re.search(r"Capability bounding set: (.*)", held).group(1).split(",")
        missing = [c for c in caps or [] if c not in bounding]
        if missing:
            raise unittest.SkipTest(f"this process cannot hand the unit's capabilities on: {', '.join(missing)}")

        # The folder as Debian ships it, the file named as the unit names it: what a
        # drop-in that changes NAPWATCH_OUTPUT does.
        cls.folder = os.path.join(cls.scratch, "node-exporter")
        os.mkdir(cls.folder)
        uid, gid, mode = debian_folder_owner()
        os.chown(cls.folder, uid, gid)
        os.chmod(cls.folder, mode)
        print(f"folder owned by {uid}:{gid}, mode {mode:04o}, as {user}, capabilities {caps}")
        cls.output = os.path.join(cls.folder, os.path.basename(cls.env["NAPWATCH_OUTPUT"]))
        cls.command = command_line(cls.unit, {**cls.env, "NAPWATCH_OUTPUT": cls.output})

        setpriv = ["setpriv"]
        if user != "root":
            account = pwd.getpwnam(user)
            group = (cls.unit.get("Group") or [str(account.pw_gid)])[-1]
            setpriv += [f"--reuid={user}", f"--regid={group}", "--init-groups"]
        ambient = capability_list(cls.unit.get("AmbientCapabilities", []))
        setpriv += ["--inh-caps=" + ",".join(["-all"] + ["+" + c for c in ambient])]
        setpriv += ["--ambient-caps=" + ",".join(["-all"] + ["+" + c for c in ambient])]
        if caps is not None:
            setpriv += ["--bounding-set=" + ",".join(["-all"] + ["+" + c for c in caps])]
        if cls.unit.get("NoNewPrivileges", ["no"])[-1] == "yes":
            setpriv.append("--no-new-privs")

        umask = int(cls.unit.get("UMask", ["0022"])[-1], 8)
        nice_limit = cls.unit.get("LimitNICE", [None])[-1]

        def as_systemd_sets_up():
            os.umask(umask)
            if nice_limit is not None:
                # -20 or +19 is a nice value; a bare number is the limit itself.
                limit = 20 - int(nice_limit) if nice_limit[0] in "+-" else int(nice_limit)
                resource.setrlimit(resource.RLIMIT_NICE, (limit, limit))

        cls.trace_file = os.path.join(cls.scratch, "trace") if shutil.which("strace") else None
        strace = ["strace", "-f", "-qq", "-o", cls.trace_file] if cls.trace_file else []
        arguments = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                         env={"PATH": SERVICE_PATH, **cls.env, "NAPWATCH_OUTPUT": cls.output},
                         preexec_fn=as_systemd_sets_up)
        if cls.STOP_AFTER_WAITS is None:
            cls.result = subprocess.run(strace + setpriv + ["--"] + cls.command, timeout=240, **arguments)
        else:
            service = subprocess.Popen(strace + setpriv + ["--"] + cls.command, **arguments)
            # Its own file says how far it is (and that it is measuring, its signal handling
            # in place), however slowly it started under strace on a busy machine.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and service.poll() is None:
                try:
                    with open(cls.output) as f:
                        count = watch_count(f.read())
                except FileNotFoundError:
                    count = None
                if count is not None and count > cls.STOP_AFTER_WAITS:
                    break
                time.sleep(0.2)
            # SIGTERM to the program, as systemctl stop sends it (not to strace).
            cls.stopped_at = time.time()
            for pid in (p for p in os.listdir("/proc") if p.isdigit()):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        words = f.read().split(b"\0")
                except OSError:
                    continue
                if words[0] == cls.command[0].encode() and cls.output.encode() in words:
                    os.kill(int(pid), signal.SIGTERM)
            out, err = service.communicate(timeout=120)
            cls.result = subprocess.CompletedProcess(service.args, service.returncode, out, err)

    def test_the_run_writes_a_valid_file_that_the_collector_can_read(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stdout, "")
        self.assertEqual(os.listdir(self.folder), [os.path.basename(self.output)])
        # The node exporter runs as prometheus, not as the writer.
        self.assertTrue(os.stat(self.output).st_mode & 0o004, oct(os.stat(self.output).st_mode))
        with open(self.output) as f:
            text = f.read()
            f.seek(0)
            check = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # What the capability is kept for: the worker got nice -20, in every mode.
        granted = re.findall(r"^napwatch_priority_granted\{.*\} (\S+)$", text, re.M)
        nice = re.findall(r"^napwatch_nice\{.*\} (\S+)$", text, re.M)
        self.assertTrue(granted and nice, text[:2000])
        self.assertEqual(set(granted), {"1"})
        self.assertEqual(set(nice), {"-20"})

    def trace(self):
        if self.trace_file is None:
            self.skipTest("strace is not installed")
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        with open(self.trace_file) as f:
            calls = program_calls(f.read(), self.command[0])
        self.assertTrue(calls, "the trace never shows the program started")
        return calls

    def test_every_system_call_passes_the_units_filter(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        allowed = allowed_syscalls(self.unit)
        self.assertIsNotNone(allowed, "the unit has no SystemCallFilter")
        refused = {name: line for name, line in self.trace() if name not in allowed}
        self.assertEqual(refused, {})

    def test_nothing_is_written_outside_the_output_folder(self):
        # Nor outside the folder the unit gives the program for its claims on the files it
        # writes: under ProtectSystem=strict only a RuntimeDirectory= of the unit's is
        # writable in /run, and it must outlive the service and be root's alone.
        runtime = ["/run/" + name for name in self.unit.get("RuntimeDirectory", [])]
        self.assertEqual(runtime, ["/run/napwatch"])
        self.assertEqual(self.unit.get("RuntimeDirectoryMode"), ["0700"])
        self.assertEqual(self.unit.get("RuntimeDirectoryPreserve"), ["yes"])
        inside = [self.folder + "/"] + [folder + "/" for folder in runtime]
        outside = [line for path, line in written_paths(self.trace())
                   if path not in runtime and not any(path.startswith(place) for place in inside)]
        self.assertEqual(outside, [])


def watch_count(text):
    """The number of waits a watch's OpenMetrics file counts, or None without one."""
    count = re.search(r'^napwatch_watch_overshoot_seconds_count\{mode="default",period="sweep"\} (\d+)$', text, re.M)
    return int(count.group(1)) if count else None


class WatchServiceAsInstalled(ServiceAsInstalled):
    """The continuous unit: a watch with a short interval, stopped after a few intervals."""
    UNIT = "napwatch-watch.service"
    OVERRIDES = {"NAPWATCH_INTERVAL": "1s"}
    # Waits of 0 to 69 ms, a second's interval: more than one interval's file could count.
    STOP_AFTER_WAITS = 100

    def test_the_run_writes_a_valid_file_that_the_collector_can_read(self):
        # Stopped, it ends on its own with status 0, and the file holds the whole watch.
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stdout, "")
        self.assertEqual(os.listdir(self.folder), [os.path.basename(self.output)])
        self.assertTrue(os.stat(self.output).st_mode & 0o004, oct(os.stat(self.output).st_mode))
        with open(self.output) as f:
            text = f.read()
            f.seek(0)
            check = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        count = watch_count(text)
        self.assertIsNotNone(count, text[:2000])
        # It was stopped once its file counted over a hundred waits: the whole watch, not the
        # latest interval's (a second of waits of 0 to 69 ms holds fewer than 50) ...
        self.assertGreater(count, self.STOP_AFTER_WAITS)
        # ... written once more as it stopped.
        written = re.search(r"^napwatch_watch_last_write_timestamp_seconds (\S+)$", text, re.M)
        self.assertIsNotNone(written, text[-500:])
        self.assertGreaterEqual(float(written.group(1)), math.floor(self.stopped_at * 1000) / 1000 - 1e-6)


class UnitFile(unittest.TestCase):
    def test_each_unit_may_write_the_folder_it_names(self):
        for name in ("napwatch.service.in", "napwatch-watch.service.in"):
            unit = read_unit(os.path.join(SOURCE, "packaging", "systemd", name))
            self.assertEqual(unit["ProtectSystem"], ["strict"], name)
            writable = [p.lstrip("-+") for p in " ".join(unit.get("ReadWritePaths", [])).split()]
            self.assertIn(os.path.dirname(unit_environment(unit)["NAPWATCH_OUTPUT"]), writable, name)


class Helpers(unittest.TestCase):
    """The unit file read as systemd reads it, and the trace read as strace writes it:
    a fault here would let the checks above pass on nothing."""

    def test_exec_start_takes_the_units_variables(self):
        unit = {"Environment": ['NAPWATCH_OUTPUT=/a/b.prom "OTHER=x y"'],
                "ExecStart": ["/usr/bin/napwatch-cli --format openmetrics --output ${NAPWATCH_OUTPUT} --x=${OTHER}"]}
        env = unit_environment(unit)
        self.assertEqual(env, {"NAPWATCH_OUTPUT": "/a/b.prom", "OTHER": "x y"})
        self.assertEqual(command_line(unit, env),
                         ["/usr/bin/napwatch-cli", "--format", "openmetrics", "--output", "/a/b.prom", "--x=x y"])
        # A variable alone in its word gives its own words.
        unit = {"Environment": ["NAPWATCH_WAIT=--period\\x2016.667", '"SPLIT=--period 16.667"'],
                "ExecStart": ["/usr/bin/napwatch-cli watch $SPLIT --x"]}
        self.assertEqual(command_line(unit, unit_environment(unit)),
                         ["/usr/bin/napwatch-cli", "watch", "--period", "16.667", "--x"])

    def test_capabilities_and_filters_accumulate_and_reset(self):
        for values, expected in ((["CAP_SYS_NICE"], ["sys_nice"]),
                                 (["CAP_SYS_NICE CAP_KILL"], ["sys_nice", "kill"]),
                                 (["CAP_KILL", "", "CAP_SYS_NICE"], ["sys_nice"]),
                                 ([""], [])):
            self.assertEqual(capability_list(values), expected, values)
        if shutil.which("systemd-analyze"):
            allowed = allowed_syscalls({"SystemCallFilter": ["@system-service", "~@privileged", "~sched_setaffinity"]})
            for name, expected in (("setpriority", True), ("clock_nanosleep", True), ("rename", True),
                                   ("setuid", False), ("sched_setaffinity", False), ("reboot", False)):
                self.assertEqual(name in allowed, expected, name)

    def test_only_the_programs_own_writes_are_found(self):
        trace = "\n".join([
            '7 openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3',
            '7 execve("/usr/bin/setpriv", ["setpriv"], 0x0 /* 1 var */) = 0',
            '7 openat(AT_FDCWD, "/before/exec", O_WRONLY|O_CREAT, 0666) = 3',
            '7 execve("/p/bin/napwatch-cli", ["/p/bin/napwatch-cli"], 0x0 /* 1 var */) = 0',
            '7 openat(AT_FDCWD, "/sys/devices/x", O_RDONLY) = 3',
            '8 openat(AT_FDCWD, "/f/.n.prom.napwatch-7-1-0", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 3',
            '8 clock_nanosleep(CLOCK_MONOTONIC, 0, {tv_sec=0, tv_nsec=1000000},  <unfinished ...>',
            '7 <... clock_nanosleep resumed>NULL) = 0',
            '7 rename("/f/.n.prom.napwatch-7-1-0", "/f/n.prom") = 0',
            '7 unlink("/elsewhere") = -1 ENOENT (No such file or directory)',
            '7 +++ exited with 0 +++',
        ])
        calls = program_calls(trace, "/p/bin/napwatch-cli")
        self.assertEqual([name for name, _ in calls], ["openat", "openat", "clock_nanosleep", "rename", "unlink"])
        self.assertEqual([path for path, _ in written_paths(calls)],
                         ["/f/.n.prom.napwatch-7-1-0", "/f/.n.prom.napwatch-7-1-0", "/f/n.prom", "/elsewhere"])


if __name__ == "__main__":
    unittest.main()
