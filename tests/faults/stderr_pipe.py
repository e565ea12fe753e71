"""The fault suite's standard error and listening socket (faults.py runs
these; see its usage):

  stderr    the server's standard error a pipe whose reader has exited, while
            a descriptor shortage has the parent report accept's EMFILE; and a
            pipe nobody reads, filled up, while the parent and a child have
            messages to write: the parent lives, accepts and its children answer
  listener  the listening socket passed to the server (harness.activate) and
            shut down by the test, its other holder: one line on standard
            error and exit status 1 within a second, not a loop of accept
            errors

The groups take the suite's harness.rows.Rows (row, the site's pages, the
scratch folder, the binary) and add their rows to it. Every wait is bounded.
"""

import errno
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import activate  # noqa: E402
from harness.server import pinned  # noqa: E402
from harness.rows import ADDR, exchange, read_to_close  # noqa: E402

GET_ROOT = b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"
POST_CLICKED = b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nContent-Length: 3\r\n\r\nx=1"
SHORTAGE_WINDOW = 2.0  # s the parent spends short of descriptors
ANSWER_LIMIT = 5.0     # s for an answer that meets no stalled write
# A message on a standard error that takes nothing is given up within this
# (the server's output deadline is 2 s; the rest is slack for a loaded machine).
STALLED_MESSAGE_LIMIT = 10.0
EXIT_LIMIT = 1.0       # s from the listener's shutdown to the server's exit


def status_and_body(reply):
    """The status line's status and the body of `reply`, whatever its headers."""
    head, blank, body = (reply or b"").partition(b"\r\n\r\n")
    if not blank or not head.startswith(b"HTTP/1.1 "):
        return None, b""
    return head.split(b"\r\n", 1)[0][len(b"HTTP/1.1 "):].decode("latin-1"), body


def timed_exchange(request, limit):
    """(the reply, the seconds it took), or (None, the seconds) on no answer."""
    started = time.monotonic()
    try:
        reply = exchange(request, timeout=limit)
    except OSError:
        reply = None
    return reply, time.monotonic() - started


def set_soft_descriptor_limit(pid, value):
    subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={value}:"], check=True)


def soft_descriptor_limit(pid):
    return subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--noheadings",
                           "--output=SOFT"], check=True, capture_output=True,
                          text=True).stdout.strip()


def descriptor_shortage(run, group, server, what):
    """Rows: the parent short of descriptors for SHORTAGE_WINDOW with clients
    waiting, is alive after it and answers them and a new one once the limit
    is back."""
    server.wait_until_no_children(10)
    soft = soft_descriptor_limit(server.pid)
    set_soft_descriptor_limit(server.pid, len(os.listdir(f"/proc/{server.pid}/fd")))
    waiting = []
    try:
        for _ in range(3):
            client = socket.create_connection(ADDR, timeout=ANSWER_LIMIT + SHORTAGE_WINDOW)
            client.sendall(GET_ROOT)
            waiting.append(client)
        time.sleep(SHORTAGE_WINDOW)
        alive = server.alive()
        run.row(group, f"{what}: the parent after {SHORTAGE_WINDOW:.0f} s short of descriptors",
                "alive" if alive else f"exited with {server.proc.returncode}", alive)
        if not alive:
            return
        set_soft_descriptor_limit(server.pid, soft)
        answered = 0
        for client in waiting:
            try:
                answered += status_and_body(read_to_close(client)) == ("200 OK", run.index)
            except OSError:
                pass
        run.row(group, f"{what}: waiting clients answered once the limit is back",
                f"{answered} of {len(waiting)}", answered == len(waiting))
        reply, took = timed_exchange(GET_ROOT, ANSWER_LIMIT)
        run.row(group, f"{what}: a new GET / after", f"{status_and_body(reply)[0]} in {took:.2f} s",
                status_and_body(reply) == ("200 OK", run.index))
    finally:
        for client in waiting:
            client.close()


def fill(write_end):
    """Fills the pipe of `write_end` through a descriptor of the test's own,
    non-blocking on an open file of its own, so that the server's copy stays
    blocking as it was given."""
    filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
    written = 0
    try:
        while True:
            try:
                written += os.write(filler, b"x" * 65536)
            except BlockingIOError:
                assert written > 0, "the pipe took nothing"
                return
    finally:
        os.close(filler)


def group_stderr(run):
    # Each server on one CPU, the single process that accepts: the shortage
    # is set on that process's own descriptor limit.
    # The reader has exited: every message the parent writes fails with EPIPE
    # (and raises SIGPIPE, which must not end it).
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        server = run.start("stderr-closed", stderr=write_end, prefix=pinned())
    finally:
        os.close(write_end)
    try:
        reply, _ = timed_exchange(GET_ROOT, ANSWER_LIMIT)
        run.row("stderr", "no reader: GET / before", str(status_and_body(reply)[0]),
                status_and_body(reply) == ("200 OK", run.index))
        descriptor_shortage(run, "stderr", server, "no reader")
    finally:
        run.finish("stderr", server)

    # Nobody reads, and the pipe is full: every message meets a write that
    # cannot go on.
    read_end, write_end = os.pipe()
    fill(write_end)
    try:
        server = run.start("stderr-stalled", stderr=write_end, prefix=pinned())
    finally:
        os.close(write_end)
    try:
        page = os.path.join(server.site, "public", "index.html")
        os.rename(page, page + ".away")
        # The child's read_file message waits on the full pipe; the answer
        # must come all the same, within the message's bounded time.
        reply, took = timed_exchange(GET_ROOT, STALLED_MESSAGE_LIMIT + ANSWER_LIMIT)
        run.row("stderr", "stalled (pipe full): GET / without its page",
                f"{status_and_body(reply)[0]} in {took:.2f} s",
                status_and_body(reply) == ("500 Internal Server Error", b"Internal server error")
                and took <= STALLED_MESSAGE_LIMIT)
        os.rename(page + ".away", page)
        # While a child is held by its message, the parent goes on accepting.
        os.rename(page, page + ".away")
        stuck = socket.create_connection(ADDR, timeout=STALLED_MESSAGE_LIMIT + ANSWER_LIMIT)
        stuck.sendall(GET_ROOT)
        time.sleep(0.2)
        reply, took = timed_exchange(POST_CLICKED, ANSWER_LIMIT)
        run.row("stderr", "stalled: POST /clicked while a child's message waits",
                f"{status_and_body(reply)[0]} in {took:.2f} s",
                status_and_body(reply) == ("200 OK", run.clicked))
        try:
            stuck_reply = read_to_close(stuck)
        except OSError:
            stuck_reply = b""
        finally:
            stuck.close()
        run.row("stderr", "stalled: and that child's answer", str(status_and_body(stuck_reply)[0]),
                status_and_body(stuck_reply)[0] == "500 Internal Server Error")
        os.rename(page + ".away", page)
        descriptor_shortage(run, "stderr", server, "stalled")
    finally:
        run.finish("stderr", server)
        os.close(read_end)


def group_listener(run):
    listener = socket.create_server(ADDR, backlog=128)
    try:
        server = run.start("listener", prefix=activate.prefix(listener.fileno()),
                           pass_fds=(listener.fileno(),))
        try:
            reply, _ = timed_exchange(GET_ROOT, ANSWER_LIMIT)
            run.row("listener", "GET / on the passed socket", str(status_and_body(reply)[0]),
                    status_and_body(reply) == ("200 OK", run.index))
            server.wait_until_no_children(10)
            lines_before = len(server.stderr_lines())
            # The other holder shuts it down: accept fails from now on (EINVAL).
            listener.shutdown(socket.SHUT_RD)
            shut = time.monotonic()
            try:
                status = server.proc.wait(timeout=EXIT_LIMIT)
            except subprocess.TimeoutExpired:
                status = None
            took = time.monotonic() - shut
            if status is None:
                time.sleep(EXIT_LIMIT)  # what a loop writes meanwhile shows in the count below
            run.row("listener", f"exit within {EXIT_LIMIT:.0f} s of the shutdown",
                    f"status {status} after {took:.2f} s" if status is not None else
                    f"still running after {took:.2f} s", status == 1)
            lines = server.stderr_lines()[lines_before:]
            run.row("listener", "lines on stderr", f"{len(lines)}: {lines[:2]}", len(lines) == 1)
        finally:
            run.finish("listener", server)
    finally:
        listener.close()
    probe = socket.socket()
    try:
        refused = probe.connect_ex(ADDR) == errno.ECONNREFUSED
    finally:
        probe.close()
    run.row("listener", "nothing listens afterwards", "refused" if refused else "accepted", refused)


GROUPS = {"stderr": group_stderr, "listener": group_listener}
