"""The fault suite's standard output a pipe or a socket (faults.py runs it;
see its usage):

  stdout  the server's standard output a pipe, and a Unix stream socket (as
          journald's is), whose reader has exited, and one whose reader
          never reads: every request is answered all the same

The group takes the suite's harness.rows.Rows (row, the site's pages, the
scratch folder, the binary) and adds its rows to it. Every load is bounded
in count and time.
"""

import os
import select
import socket
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import answers  # noqa: E402

ADDR = ("127.0.0.1", 3000)
GET_ROOT = b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"
LOG_LINE = b"GET / -> 200 OK\n"
# A pipe holds 64 KiB: 4096 of those lines fill it. More requests than that
# show whether the children that meet a full pipe still answer.
PIPE_REQUESTS = 6000
PIPE_WORKERS = 8
REPLY_TIMEOUT = 5.0  # seconds for one whole answer
MAX_MISSES = 20      # a run stops early once this many requests went unanswered
# How long the children may take to end once the requests stop: a child gives
# up on a stalled standard output after 2 s.
CHILDREN_END_LIMIT = 10.0


# ---- Standard output a pipe ----

def whole_answers(count, expected):
    """Sends GET / `count` times from PIPE_WORKERS clients and returns how
    many got `expected` (harness.answers) whole, and the first misses;
    stops early once MAX_MISSES went unanswered."""
    misses = []

    def one(_):
        if len(misses) >= MAX_MISSES:
            return False
        try:
            with socket.create_connection(ADDR, timeout=REPLY_TIMEOUT) as sock:
                sock.sendall(GET_ROOT)
                data = bytearray()
                while chunk := sock.recv(65536):
                    data += chunk
        except OSError as error:
            misses.append(type(error).__name__)
            return False
        if answers.masked(bytes(data)) != expected:
            misses.append(f"{len(data)} bytes" if data else "empty reply")
            return False
        return True

    with ThreadPoolExecutor(max_workers=PIPE_WORKERS) as pool:
        whole = sum(pool.map(one, range(count)))
    return whole, misses[:3]


def start_on_pipe(run, label, write_end):
    """The server with `write_end` as its standard output, listening; the
    test's own copy of `write_end` is closed."""
    try:
        return run.start(label, stdout=write_end)
    finally:
        os.close(write_end)


def answered_and_alive(run, server, what, expected):
    """Rows: every request answered whole, the server alive, and no child
    left once they have had their time to end."""
    whole, misses = whole_answers(PIPE_REQUESTS, expected)
    run.row("stdout", f"{what}: {PIPE_REQUESTS} GET /", f"{whole} answered whole {misses}",
            whole == PIPE_REQUESTS)
    run.row("stdout", f"{what}: the server", "alive" if server.alive() else "exited",
            server.alive())
    left = server.wait_until_no_children(CHILDREN_END_LIMIT)
    run.row("stdout", f"{what}: children left after {CHILDREN_END_LIMIT:.0f} s", str(len(left)),
            not left)


def stderr_of(server):
    return [line.encode("latin-1") for line in server.stderr_lines()]


def socket_ends():
    """(read end, write end) of a Unix stream socket pair, the write end's
    buffer small, so that a reader that never reads stalls it within a few
    hundred lines, as a pipe's 64 KiB stall it within 4096."""
    reader, writer = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    return reader.detach(), writer.detach()


CHANNELS = {"pipe": os.pipe, "socket": socket_ends}


def group_stdout(run):
    for kind, ends in CHANNELS.items():
        stdout_on(run, kind, ends)


def stdout_on(run, kind, ends):
    expected = answers.page(run.index)

    # The reader has exited: every write to the pipe fails.
    read_end, write_end = ends()
    os.close(read_end)
    server = start_on_pipe(run, f"stdout-{kind}-closed", write_end)
    try:
        answered_and_alive(run, server, f"{kind}, no reader", expected)
    finally:
        server.stop()
    errors = stderr_of(server)
    run.row("stdout", f"{kind}, no reader: stderr", f"{len(errors)} lines {errors[:2]}", not errors)

    # The reader never reads: the pipe fills and stays full.
    read_end, write_end = ends()
    server = start_on_pipe(run, f"stdout-{kind}-stalled", write_end)
    try:
        # Each child blocked on the full pipe gives its line up and ends.
        answered_and_alive(run, server, f"{kind}, stalled reader", expected)
        os.set_blocking(read_end, False)
        held = bytearray()
        while True:
            try:
                chunk = os.read(read_end, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            held += chunk
        lines = bytes(held).splitlines(keepends=True)
        run.row("stdout", f"{kind}, stalled reader: what it held",
                f"{len(held)} bytes, {sum(line == LOG_LINE for line in lines)} whole lines",
                0 < len(held) and all(line == LOG_LINE for line in lines))
        # Once the reader reads again, the lines come again.
        os.set_blocking(read_end, True)
        whole, _ = whole_answers(1, expected)
        ready, _, _ = select.select([read_end], [], [], 5)
        line = os.read(read_end, 4096) if ready else b""
        run.row("stdout", f"{kind}, stalled reader reads again: the next line", repr(line),
                whole == 1 and line == LOG_LINE)
    finally:
        server.stop()
        os.close(read_end)
    errors = stderr_of(server)
    run.row("stdout", f"{kind}, stalled reader: stderr", f"{len(errors)} lines {errors[:2]}", not errors)


GROUPS = {"stdout": group_stdout}
