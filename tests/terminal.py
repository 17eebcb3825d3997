"""Reading what a program writes to a pseudo-terminal, for the end-to-end tests."""

import os
import select
import time


def has_ended(proc):
    """Whether the program has ended: reaped, or a zombie whose status waits to be read.
    A sanitizer's process may stay a zombie for seconds on a busy machine before its
    parent can reap it; the program itself has ended by then."""
    if proc.poll() is not None:
        return True
    try:
        with open("/proc/%d/stat" % proc.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, IndexError):
        return proc.poll() is not None


def read_terminal(leader, seen, until, deadline):
    """What the program wrote to the terminal, read until until(seen), its end or the deadline."""
    while not until(seen) and time.monotonic() < deadline:
        if select.select([leader], [], [], 0.5)[0]:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the program has ended and closed it
                break
            if not chunk:
                break
            seen += chunk
    return seen
