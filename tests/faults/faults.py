"""The server when what it depends on runs short or fails, with one row per
case: descriptors and processes running out, many children logging long
lines into one file at once, and each line and message leaving in one write.

Usage: faults.py [--only GROUP]... SERVER_BINARY

Each group starts the server in a scratch directory with the site's pages,
inside this process's own network namespace (harness.rows):

  fd       the descriptor limit lowered under the running server (prlimit)
  pids     the server in a pids cgroup (harness.cgroup) whose pids.max its
           idle children fill
  log      many children logging 8 KiB lines at once into an appended file
  writes   strace: each log line and error message leaves in one write
  stdout   standard output a pipe whose reader has exited, or never reads
           (stdout_pipe.py)
  stderr   standard error a pipe whose reader has exited, or that is full
           and never read, while the parent and a child have messages
           (stderr_pipe.py)
  listener the passed listening socket shut down by its other holder
           (stderr_pipe.py)

The exit status is 0 when every row holds, 1 when one does not, 77 when every
group asked for had to be skipped. Every load is bounded in count and time.
"""

import collections
import glob
import os
import re
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import outcome, procs, rows, server as harness_server  # noqa: E402
from harness.cgroup import PidsCgroup, Unavailable  # noqa: E402
from harness.rows import ADDR, exchange, read_to_close  # noqa: E402
from stdout_pipe import GROUPS as PIPE_GROUPS  # noqa: E402
from stderr_pipe import GROUPS as STDERR_GROUPS  # noqa: E402

NOT_FOUND = b"Not found"
SHORTAGE_WINDOW = 2.0  # seconds watched while descriptors or processes run out
# At most this many error lines in the window: the server's back-off allows a
# handful a second, a retry loop without a pause writes thousands.
SHORTAGE_MAX_LINES = 40
SHORTAGE_MAX_CPU = 0.5  # seconds of the parent's CPU time in the window
RESUME_LIMIT = 5.0  # seconds for service to come back after a shortage
LOG_REQUESTS = 256
LOG_WORKERS = 32


def answers_with(reply, status, body):
    """Whether `reply` is an answer with this status line and body, whatever
    its headers: the groups that use it are about service, not bytes."""
    head, blank, rest = (reply or b"").partition(b"\r\n\r\n")
    return bool(blank) and head.startswith(b"HTTP/1.1 " + status + b"\r\n") and rest == body


def parent_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stderr_count(server, prefix):
    return sum(line.startswith(prefix) for line in server.stderr_lines())


def answered_within(limit, request=b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"):
    """The first whole reply to `request` within `limit` seconds, or None."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            reply = exchange(request, timeout=1.0)
            if reply:
                return reply
        except OSError:
            pass
        time.sleep(0.05)
    return None


# ---- Shortages ----

def soft_descriptor_limit(pid, value=None):
    """The soft limit of `pid`'s descriptors; with `value`, sets it first.
    The hard limit stays, so that the soft one can be raised again without
    privileges."""
    if value is not None:
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={value}:"], check=True)
    return subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--noheadings",
                           "--output=SOFT"], check=True, capture_output=True,
                          text=True).stdout.strip()


def group_fd(run):
    # On one CPU, the single process that accepts: the rows are about how one
    # process backs off when its own descriptors run out, and the limit is
    # set to what that one holds.
    server = run.start("fd", prefix=harness_server.pinned())
    waiting = []
    try:
        before = exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
        run.row("fd", "answered before the shortage", f"{len(before)} bytes",
                answers_with(before, b"200 OK", run.index))
        # The soft limit at the number of descriptors the parent holds, so
        # that the next accept finds none free. Counted once the first
        # request's child has ended, when the parent has long closed its copy
        # of that connection.
        server.wait_until_no_children(10)
        soft = soft_descriptor_limit(server.pid)
        soft_descriptor_limit(server.pid, len(os.listdir(f"/proc/{server.pid}/fd")))
        lines_before = stderr_count(server, "accept: ")
        cpu_before = parent_cpu_seconds(server.pid)
        for _ in range(3):
            client = socket.create_connection(ADDR, timeout=RESUME_LIMIT + SHORTAGE_WINDOW)
            client.sendall(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
            waiting.append(client)
        time.sleep(SHORTAGE_WINDOW)
        lines = stderr_count(server, "accept: ") - lines_before
        cpu = parent_cpu_seconds(server.pid) - cpu_before
        soft_descriptor_limit(server.pid, soft)
        run.row("fd", f"accept: lines in {SHORTAGE_WINDOW:.0f} s at the descriptor limit",
                f"{lines} lines ({lines / SHORTAGE_WINDOW:.0f}/s)",
                1 <= lines <= SHORTAGE_MAX_LINES)
        run.row("fd", "parent's CPU time in that window", f"{cpu:.2f} s", cpu <= SHORTAGE_MAX_CPU)
        answered = 0
        for client in waiting:
            try:
                answered += answers_with(read_to_close(client), b"200 OK", run.index)
            except OSError:
                pass
        run.row("fd", "waiting clients answered once the limit is raised",
                f"{answered} of {len(waiting)}", answered == len(waiting))
        after = answered_within(RESUME_LIMIT)
        run.row("fd", "a new request answered after", f"{len(after or b'')} bytes",
                answers_with(after, b"200 OK", run.index))
        run.row("fd", "the server still runs", "alive" if server.alive() else "gone",
                server.alive())
    finally:
        for client in waiting:
            client.close()
        run.finish("fd", server)
    others = [line for line in server.stderr_lines()
              if line != "accept: Too many open files"]
    run.row("fd", "stderr holds only whole accept: lines", f"{len(others)} other lines",
            not others)


def group_pids(run):
    try:
        group = PidsCgroup("forkserve-faults")
    except Unavailable as error:
        print(f"pids     | skipped: {error}")
        return outcome.SKIPPED
    # LeakSanitizer's exit-time check runs on a thread of its own, which the
    # full process limit would refuse to the children.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    # In the group from the start, so that every process the server forks is
    # in it; on one CPU, the single process that accepts, since the rows are
    # about how one process backs off when it cannot fork.
    server = run.start("pids", env=env, prefix=(*group.join_prefix(), *harness_server.pinned()))
    idle = []
    try:
        for _ in range(6):
            idle.append(socket.create_connection(ADDR, timeout=5))
        # The start's probe has a child too, in the group, accepted before
        # the idle ones: the count waits until it has gone, so that the limit
        # leaves no room for one more.
        procs.wait_for(lambda: len(server.children()) == len(idle), 10)
        group.set_max(group.current())

        lines_before = stderr_count(server, "fork: ")
        cpu_before = parent_cpu_seconds(server.pid)
        stop_at = time.monotonic() + SHORTAGE_WINDOW
        attempts = collections.Counter()

        def load(_):
            for _ in range(1000):  # each attempt waits at most 0.5 s
                if time.monotonic() >= stop_at:
                    return
                try:
                    reply = exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n", timeout=0.5)
                    attempts["answered" if reply else "closed unanswered"] += 1
                except OSError:
                    attempts["not answered within 0.5 s"] += 1
        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(load, range(8)))
        time.sleep(max(0.0, stop_at - time.monotonic()))  # the whole window, however the load ended
        lines = stderr_count(server, "fork: ") - lines_before
        cpu = parent_cpu_seconds(server.pid) - cpu_before
        run.row("pids", f"fork: lines in {SHORTAGE_WINDOW:.0f} s at the process limit",
                f"{lines} lines ({lines / SHORTAGE_WINDOW:.0f}/s); attempts: "
                + ", ".join(f"{count} {what}" for what, count in attempts.most_common()),
                1 <= lines <= SHORTAGE_MAX_LINES)
        run.row("pids", "parent's CPU time in that window", f"{cpu:.2f} s", cpu <= SHORTAGE_MAX_CPU)

        for client in idle:
            client.close()
        idle.clear()
        after = answered_within(RESUME_LIMIT)
        run.row("pids", "answered again once the idle clients left",
                f"{len(after or b'')} bytes", answers_with(after, b"200 OK", run.index))
    finally:
        for client in idle:
            client.close()
        run.finish("pids", server)
        group.close()
    others = [line for line in server.stderr_lines()
              if line != "fork: Resource temporarily unavailable"]
    run.row("pids", "stderr holds only whole fork: lines", f"{len(others)} other lines",
            not others)
    return None


# ---- Whole log lines ----

def group_log(run):
    # A request whose target is a tag and 2042 backslashes: its log line,
    # each backslash escaped as \x5C, is longer than 8 KiB, while its head
    # stays well within the server's. The tag tells the lines apart.
    def request(i):
        return b"GET /T%04d" % i + b"\\" * 2042 + b" HTTP/1.1\r\nHost: forkserve\r\n\r\n"

    def expected_line(i):
        return "GET /T%04d" % i + "\\x5C" * 2042 + " -> 404 Not Found"
    server = run.start("log")  # its standard output is appended to, as `server >> log` does
    try:
        def send(i):
            try:
                return answers_with(exchange(request(i)), b"404 Not Found", NOT_FOUND)
            except OSError:
                return False
        with ThreadPoolExecutor(max_workers=LOG_WORKERS) as pool:
            answered = sum(pool.map(send, range(LOG_REQUESTS)))
        run.row("log", f"{LOG_REQUESTS} requests from {LOG_WORKERS} clients at once",
                f"{answered} answered whole", answered == LOG_REQUESTS)
    finally:
        run.finish("log", server)
    lines = server.log_lines()
    expected = {expected_line(i) for i in range(LOG_REQUESTS)}
    whole = sum(line in expected for line in lines)
    run.row("log", f"log lines of {len(expected_line(0)) + 1} bytes, every one whole",
            f"{whole} whole of {len(lines)} lines, {len(expected - set(lines))} missing",
            whole == len(lines) == LOG_REQUESTS and set(lines) == expected)


# ---- One write per line ----

# A write as `strace -ff -xx -s 65536 -o PREFIX` shows it in PREFIX.<pid>:
# descriptor, bytes, result. One file a process, so no write of one process
# is ever split around another's ("<unfinished ...>").
TRACED_WRITE = re.compile(r'^write\(([12]), "((?:\\x[0-9a-f]{2})*)", \d+\) += -?\d+$')
# A write to another descriptor: a waiting child's request for the children's
# OOM score, or the score its accepting process writes.
OTHER_WRITE = re.compile(r'^write\((?![12],)\d+, ')


def traced_writes(prefix):
    """Every write to standard output or error in the traces, each process's
    in order, as {pid: [(fd, bytes), ...]}; and the lines naming a write that
    were not one the pattern takes, kept to show when a case fails."""
    found, odd = {}, []
    for path in glob.glob(glob.escape(prefix) + ".*"):
        pid = int(path.rsplit(".", 1)[1])
        with open(path, encoding="latin-1") as lines:
            for line in lines:
                write = TRACED_WRITE.match(line.rstrip("\n"))
                if write:
                    fd, hex_text = write.groups()
                    found.setdefault(pid, []).append((int(fd), bytes.fromhex(hex_text.replace("\\x", ""))))
                elif "write(" in line and not OTHER_WRITE.match(line):
                    odd.append(f"{pid}: {line[:80]!r}...{line[-40:]!r}")
    return found, odd


def group_writes(run):
    trace = os.path.join(run.scratch, "writes.strace")  # the prefix of one file a process
    # LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    site = harness_server.make_site(os.path.join(run.scratch, "writes"),
                                    {"index.html": run.index, "clicked.html": run.clicked})
    # On one CPU, the single process that accepts: the parent's writes are
    # those of the pid the harness knows, and its descriptor shortage is its own.
    server = harness_server.Server(
        run.binary, site, out_dir=run.scratch, label="writes", env=env, server_is_child=True,
        prefix=(*harness_server.pinned(), "strace", "-ff", "-qq", "-e", "trace=write", "-e", "signal=none", "-xx",
                "-s", "65536", "-o", trace))

    def missing_page():
        with rows.index_missing(site):
            exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")

    def reset_large_page():
        with rows.large_index(site, run.index):
            rows.reset_during_page()
            server.wait_until_no_children(10)

    def descriptor_shortage():
        soft = soft_descriptor_limit(server.pid)
        soft_descriptor_limit(server.pid, len(os.listdir(f"/proc/{server.pid}/fd")))
        try:
            with socket.create_connection(ADDR, timeout=5):
                time.sleep(0.3)
        finally:
            soft_descriptor_limit(server.pid, soft)

    accept_line = re.compile(rb"accept: Too many open files\n")
    # case, what to do, whose writes, the lines they must be, one write each
    cases = [
        ("a log line of 8 KiB",
         lambda: exchange(b"GET /W" + b"\\" * 2046 + b" HTTP/1.1\r\nHost: forkserve\r\n\r\n"), "children",
         [rb"GET /W(\\x5C){2046} -> 404 Not Found\n"]),
        ("read_file's message and the 500's log line", missing_page, "children",
         [rb"read_file: error opening file: public/index\.html\n",
          rb"GET / -> 500 Internal Server Error\n"]),
        ("the log line and send content's message after a reset", reset_large_page, "children",
         [rb"GET / -> 200 OK, cut after \d+ of \d+ bytes: send failed\n",
          rb"send content: (Connection reset by peer|Broken pipe)\n"]),
        ("accept's messages at the descriptor limit", descriptor_shortage, "parent", None),
    ]
    try:
        server.wait_listening(ADDR)
        for case, act, whose, want in cases:
            seen = {pid: len(writes) for pid, writes in traced_writes(trace)[0].items()}
            act()
            server.wait_until_no_children(10)

            def case_writes():
                return [write for pid, writes in traced_writes(trace)[0].items()
                        if (pid == server.pid) == (whose == "parent") for write in writes[seen.get(pid, 0):]]
            # strace writes its lines a moment after the calls, later still on
            # a loaded machine: the writes are read until as many as the case
            # wants have come, for at most a few seconds, then once more.
            procs.wait_for(lambda: len(case_writes()) >= (len(want) if want else 1), 5)
            time.sleep(0.2)  # for any write more than the case wants
            writes = case_writes()
            if want is None:
                holds = bool(writes) and all(fd == 2 and accept_line.fullmatch(text)
                                             for fd, text in writes)
            else:
                holds = len(writes) == len(want) and all(
                    re.fullmatch(pattern, text) for (_, text), pattern in zip(writes, want))
            run.row("writes", case, f"{len(writes)} writes: " + ", ".join(
                f"fd {fd} {len(text)} bytes" for fd, text in writes[:4]), holds)
            if not holds:
                print("writes: lines of the traces that name a write and are none:",
                      *traced_writes(trace)[1][:10], sep="\n  ", file=sys.stderr)
    finally:
        run.finish("writes", server)
    return None


GROUPS = {"fd": group_fd, "pids": group_pids, "log": group_log, "writes": group_writes,
          **PIPE_GROUPS, **STDERR_GROUPS}

if __name__ == "__main__":
    sys.exit(rows.main("faults", __doc__, GROUPS))
