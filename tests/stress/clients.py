"""The stress runs' clients: requests, one exchange on a connection of its
own, resetting clients, and many of them at once."""

import collections
import errno
import selectors
import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor

from expected import masked

KIB, MIB = 1024, 1024 * 1024
CONCURRENCY = 64


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: forkserve\r\n" + extra + b"\r\n"


def post_clicked(total_size):
    """A POST /clicked of exactly total_size bytes, body included."""
    head = b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nContent-Length: %d\r\n\r\n"
    body_size = total_size - len(head % 0)
    body_size = total_size - len(head % body_size)
    request = head % body_size + bytes(b"abcdefghij"[i % 10] for i in range(body_size))
    assert len(request) == total_size
    return request


class Outcome:
    __slots__ = ("data", "end")

    def __init__(self, data, end):
        self.data = bytes(data)
        self.end = end  # "clean" (read returned 0), "reset", "timeout", or an error text


def outcome_ok(outcome, expected):
    """A clean close after `expected` (from expected.py), its date well-formed."""
    return outcome.end == "clean" and masked(outcome.data) == expected


def describe_misses(outcomes, expected):
    """A short account of what went wrong, for a figure line."""
    ends = collections.Counter()
    for outcome in outcomes:
        if outcome_ok(outcome, expected):
            continue
        if outcome.end != "clean":
            ends[outcome.end] += 1
        else:
            ends[f"{len(outcome.data)} of {len(expected)} bytes or wrong bytes"] += 1
    return ", ".join(f"{count}x {end}" for end, count in ends.most_common(4))


def exchange(addr, writes, timeout, settle=0.0, shut_wr=False):
    """Connects and sends each (delay_s, bytes) of `writes` at its time after
    the connect, reading all the while, until the server has closed and every
    write is out; with shut_wr it half-closes after the last write. Reading
    never stops, so a server that answers before the request is complete
    cannot deadlock the client. Then, with `settle`, waits that long and looks
    once more, so that a reset that follows late bytes is seen too."""
    received = bytearray()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(addr)
        except OSError as error:
            return Outcome(received, f"connect: {error}")
        end = _talk(sock, writes, time.monotonic() + timeout, shut_wr, received)
        if end == "clean" and settle:
            end = _end_after_settling(sock, settle, received)
        return Outcome(received, end)
    finally:
        sock.close()


class _Ended(Exception):
    """The connection ended early: `how` says how, as Outcome.end does."""

    def __init__(self, how):
        super().__init__(how)
        self.how = how


class _Reader:
    """Takes what the server sends into `received`, until it closes."""

    def __init__(self, sock, received):
        self.sock, self.received, self.closed = sock, received, False

    def read(self):
        try:
            got = self.sock.recv(256 * KIB)
        except BlockingIOError:  # woken for nothing
            return
        except ConnectionResetError:
            raise _Ended("reset")
        except OSError as error:
            raise _Ended(f"recv: {error}")
        if got:
            self.received += got
        else:
            self.closed = True


def _read_until(selector, reader, until):
    """Reads what arrives until time `until`; once the server has closed,
    only waits for that time."""
    while (left := until - time.monotonic()) > 0:
        if reader.closed:
            time.sleep(left)
            return
        for _ in selector.select(left):
            reader.read()


def _read_until_closed(selector, reader, deadline):
    while not reader.closed and (left := deadline - time.monotonic()) > 0:
        for _ in selector.select(left):
            reader.read()


def _send_reading(selector, reader, part, deadline):
    """Sends all of `part`, reading whatever arrives meanwhile."""
    while part:
        left = deadline - time.monotonic()
        if left <= 0:
            raise _Ended("timeout")
        selector.modify(reader.sock, selectors.EVENT_WRITE | (0 if reader.closed else selectors.EVENT_READ))
        for _, ready in selector.select(left):
            if ready & selectors.EVENT_READ and not reader.closed:
                reader.read()
            if ready & selectors.EVENT_WRITE:
                try:
                    part = part[reader.sock.send(part):]
                except BlockingIOError:
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    raise _Ended("reset")
    selector.modify(reader.sock, selectors.EVENT_READ)


def _shut_writing(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError as error:  # ENOTCONN once a reset has come in
        raise _Ended(f"shutdown: {error}")


def _talk(sock, writes, deadline, shut_wr, received):
    """The timed writes and the reads of exchange(); returns how it ended.
    Each write waits for its time while reading, then goes out while
    reading; after the last, the reads go on until the server closes."""
    start = time.monotonic()
    sock.setblocking(False)
    reader = _Reader(sock, received)
    with selectors.DefaultSelector() as selector:
        selector.register(sock, selectors.EVENT_READ)
        try:
            for delay, part in writes:
                _read_until(selector, reader, min(start + delay, deadline))
                _send_reading(selector, reader, memoryview(part), deadline)
            if shut_wr:
                _shut_writing(sock)
            _read_until_closed(selector, reader, deadline)
        except _Ended as ended:
            return ended.how
    return "clean" if reader.closed else "timeout"


def _end_after_settling(sock, settle, received):
    # After the FIN a read returns 0 even once a reset has come in; the reset
    # shows as the socket's pending error, EPIPE when it arrives in CLOSE-WAIT.
    time.sleep(settle)
    try:
        extra = sock.recv(1)
        if extra:
            received += extra
            return "bytes after the close"
    except BlockingIOError:
        pass
    except ConnectionResetError:
        return "reset after the close"
    pending_error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    if pending_error:
        return f"reset after the close ({errno.errorcode.get(pending_error)})"
    return "clean"


def reset_close(sock):
    """Closes with SO_LINGER {1, 0}: the kernel sends a reset, not a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def reset_client(addr, kind, request, timeout):
    """One resetting client. Returns how many response bytes it read first."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if kind in ("during", "half-closed"):
        # A small window keeps most of the page on the server's side, so that
        # the child is still inside send when the reset arrives.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * KIB)
    sock.settimeout(timeout)
    sock.connect(addr)
    got = 0
    if kind != "before":
        sock.sendall(request)
    if kind == "half-closed":
        # The child's socket is then in CLOSE-WAIT, where a reset makes the
        # next send fail with EPIPE, which raises SIGPIPE unless suppressed.
        sock.shutdown(socket.SHUT_WR)
    if kind in ("during", "half-closed"):
        while got < 64 * KIB:
            part = sock.recv(16 * KIB)
            if not part:
                break
            got += len(part)
    reset_close(sock)
    return got


def run_many(function, items, workers=CONCURRENCY):
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(function, items))
