"""Reading what a program writes to a pseudo-terminal, for the end-to-end tests."""

import os
import select
import time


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
