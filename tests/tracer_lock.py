"""One holder of the kernel's tracer at a time, across every run of the suite on the machine:
ctest's RESOURCE_LOCK keeps one run's tracer tests apart, and this lock keeps them from a
second run's (another clone, another build). The lock is flock(2) on a file in a fixed
place, released by the kernel when its holder ends, however it ends."""

import contextlib
import fcntl
import os
import sys
import time

# /run/lock is root's and sticky; elsewhere (a developer's machine without it) the temporary
# folder, where only the tracer's users (root) take the lock anyway.
FOLDER = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"
PATH = os.path.join(FOLDER, "napwatch-tests-tracer.lock")


@contextlib.contextmanager
def held(timeout_s=240, path=PATH):
    """Waits for the lock (up to timeout_s, saying so once if another run holds it), holds it
    for the block."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        deadline = time.monotonic() + timeout_s
        said = False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if not said:
                    print("waiting for another run's tracer tests (%s)" % path, file=sys.stderr)
                    said = True
                if time.monotonic() > deadline:
                    raise TimeoutError("the tracer's lock %s was held for %d s" % (path, timeout_s))
                time.sleep(0.2)
        yield
    finally:
        os.close(fd)


def leftover_instances():
    """napwatch's tracer instances whose process has ended. Each run removes its own as it
    ends, so any such one was left behind; another run's live ones come and go meanwhile,
    and are not this run's to count."""
    for root in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        folder = os.path.join(root, "instances")
        if os.path.isdir(folder):
            return sorted(n for n in os.listdir(folder) if n.startswith("napwatch-") and n[9:].isdigit()
                          and not os.path.exists("/proc/" + n[9:]))
    return []


class Holding:
    """A TestCase mixin: the class's tests run with the lock held."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._tracer_lock = held()
        cls._tracer_lock.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls._tracer_lock.__exit__(None, None, None)
        super().tearDownClass()
