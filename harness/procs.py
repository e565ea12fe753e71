"""A process's children, from /proc.

children(pid) reads /proc/PID/task/PID/children (the children of the
process's main thread, which for a single-threaded server are all of them;
zombies included, until their parent reaps them) and gives each child's
state letter from /proc/CHILD/stat ("Z" for a zombie). The end-to-end suite
reads the same two files the same way, in tests/e2e/process.cpp (children_of).

The kernel builds that list while children come and go, and can skip one
whose older sibling was reaped during the read; a skipped child could look
like a finished one. So the list is read until two reads in a row agree.

oom_score_adj(pid) reads a process's OOM score adjustment.
"""

import os
import time
from typing import NamedTuple


class Child(NamedTuple):
    pid: int
    state: str  # the letter in /proc/PID/stat: "R", "S", "Z", ...
    # When it started, in clock ticks since boot: with the pid, it names one
    # process even where pids come round again.
    started: int = 0


def _read_once(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            pids = [int(field) for field in listing.read().split()]
    except FileNotFoundError:  # the parent itself is gone
        return []
    found = []
    for child in pids:
        try:
            with open(f"/proc/{child}/stat") as stat:
                # "pid (comm) state ...", where comm may hold spaces and parentheses
                fields = stat.read().rsplit(")", 1)[1].split()
                found.append(Child(child, fields[0], int(fields[19])))
        except (OSError, IndexError):  # reaped since the listing
            continue
    return found


def still_there(child):
    """Whether `child` (a Child from children) is still that process, a
    zombie included: the same pid with the same start time."""
    try:
        with open(f"/proc/{child.pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19]) == child.started
    except (OSError, IndexError, ValueError):
        return False


def children(pid, attempts=5):
    """The children of process `pid` now, each with its state."""
    previous = _read_once(pid)
    for _ in range(attempts):
        current = _read_once(pid)
        if [c.pid for c in current] == [c.pid for c in previous]:
            return current
        previous = current
    return previous


def connection_children(server):
    """The children that answer the connections of the server `server`:
    its own, or where it runs several accepting processes (one per CPU of
    its affinity mask, which its processes keep) those of each of them.
    Those lists are read one after another, while one process's child may
    end and another's begin: only the children still there once every list
    is read are given, which were all alive at that moment, so that no count
    exceeds the children alive at once."""
    try:
        several = len(os.sched_getaffinity(server)) > 1
    except OSError:  # it has ended
        return []
    if not several:
        return children(server)
    listed = [child for acceptor in children(server) for child in children(acceptor.pid)]
    return [child for child in listed if still_there(child)]


def wait_until_no_children(pid, timeout, zombies_count=True):
    """Waits at most `timeout` seconds until `pid` has no children (with
    zombies_count=False: none still running). Returns those left then."""
    deadline = time.monotonic() + timeout
    while True:
        left = [c for c in children(pid) if zombies_count or c.state != "Z"]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.02)


def oom_score_adj(pid="self"):
    """The process's oom_score_adj, in one read: two could straddle a change."""
    with open(f"/proc/{pid}/oom_score_adj", "rb", buffering=0) as score:
        return int(score.read(32))


def wait_for(probe, timeout, step=0.02):
    """Calls probe() until it returns something true, at most `timeout`
    seconds; returns that value, or None when time ran out."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(step)
