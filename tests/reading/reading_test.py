#!/usr/bin/env python3
"""What the server reads: requests split across segments as TCP may deliver
them, bodies with every byte (NULs included), the limits of the head, the
request line and the body at their edges, and the time limits of the head,
the body and the send.

Usage (through tests/reading/run): reading_test.py HELLO_BINARY SITE_BINARY [unittest arguments]

HELLO_BINARY is examples/hello (port 8080: GET /hello, and POST /echo, which
answers with the request's body); SITE_BINARY is the site (port 3000), run
in a scratch copy of its pages with a 30 MB home page. Each test class
starts the servers it needs; CTest runs the classes as separate tests, side
by side, each in a network namespace of its own that this program enters
first (harness.netns).
"""

import errno
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, outcome, procs, server as harness_server  # noqa: E402

HELLO = SITE = None  # the binaries under test, from the command line
HELLO_ADDRESS = ("127.0.0.1", 8080)
SITE_ADDRESS = ("127.0.0.1", 3000)

HEAD_LIMIT = 8192  # request line, headers and the blank line
BODY_LIMIT = 1 << 20
HEAD_TIME = 20.0  # for the whole head, from the connection's start
BODY_TIME = 20.0  # without progress
BODY_GRACE, MIN_RATE = 20.0, 4000  # a body and an answer: the grace, then bytes a second
SEND_TIME = 30.0  # without progress
TIME_SLACK = 1.0  # how far from its limit a timed end may fall
AT_ONCE = 0.5  # seconds within which an answer that needs no more bytes comes

ECHO = b"POST /echo HTTP/1.1\r\nHost: x\r\n"
TOO_LARGE = b"Content too large"
IMF_FIXDATE = (r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
               r"\d{4} \d\d:\d\d:\d\d GMT$")


def patterned(size):
    """`size` bytes that repeat every value, NULs, CR and LF included, with
    a period that is no power of two, so that a shifted or cut body shows."""
    return (bytes(range(256)) + b"\0\r\n\r\n") * (size // 261) + bytes(range(size % 261))


def echo_request(body, extra=b""):
    return ECHO + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body


def chunked(pieces, extension=b"", trailer=b""):
    """A chunked encoding of the byte strings in `pieces`, each one chunk."""
    coded = [b"%x%s\r\n%s\r\n" % (len(piece), extension, piece) for piece in pieces]
    return coded + [b"0\r\n" + trailer + b"\r\n"]


def connect(address, rcvbuf=None):
    sock = socket.socket()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(address)
    return sock


def queued_bytes(sock):
    """The bytes waiting in the socket's receive queue, unread."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]


def unacknowledged_bytes(port):
    """The bytes sent and not yet acknowledged by the established TCP
    socket whose local port is `port`, in this network namespace; None
    when there is none."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                return int(queues.split(":")[0], 16)
    return None


def read_to_close(sock):
    """Every byte up to the server's end of sending (b"" from recv, or a reset)."""
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


def side_by_side(*cases):
    """Runs each of `cases` in a thread of its own, all at once, until each
    has returned."""
    threads = [threading.Thread(target=case) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def read_until(sock, marker, timeout):
    """The bytes received until `marker` has arrived, the server closed, or
    `timeout` s passed, whichever comes first."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    sock.settimeout(10)
    return bytes(data)


def send_parts(sock, parts, pause):
    """Each part in a write of its own, `pause` s apart, so that each leaves
    as a segment of its own (TCP_NODELAY)."""
    for number, part in enumerate(parts):
        if number:
            time.sleep(pause)
        sock.sendall(part)


class Answer:
    """An answer cut into its status line, its header lines and its body."""

    def __init__(self, data):
        self.data = data
        head, blank, self.body = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.status = lines[0].decode("latin-1") if blank else None
        self.headers = [line.split(b":", 1)[0].decode("latin-1") for line in lines[1:]]
        self.fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.fields[name.decode("latin-1").lower()] = value.strip().decode("latin-1")

    def __repr__(self):
        shown = self.data if len(self.data) < 200 else self.data[:200] + b"..."
        return f"<{len(self.data)} bytes: {shown!r}>"


def peak_kib(pid):
    """(VmHWM, VmPeak) of a process in KiB: its resident and virtual peaks."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmPeak"):
                found[name] = int(value.split()[0])
    return found["VmHWM"], found["VmPeak"]


class ServerCase(unittest.TestCase):
    """A scratch folder per class, and the servers its tests run against."""

    @classmethod
    def setUpClass(cls):
        netns.require_private_network("tests/reading/run")
        cls.workdir = tempfile.mkdtemp(prefix="forkserve-reading.")
        cls.servers = []

    @classmethod
    def tearDownClass(cls):
        for running in cls.servers:
            running.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    @classmethod
    def start(cls, binary, address, label, cwd=None):
        running = harness_server.start_owned(binary, cls.workdir, label, cwd=cwd)
        cls.servers.append(running)
        running.wait_listening(address)
        # The probe's child of wait_listening ends on its own; none is left to
        # be taken for a test's.
        running.wait_until_no_children(5)
        return running

    def held_child(self, running):
        """The pid of the one child of `running` still running."""
        live = procs.wait_for(lambda: [c.pid for c in running.children() if c.state != "Z"], 2)
        self.assertTrue(live, "no child is running")
        self.assertEqual(len(live), 1, f"children running: {live}")
        return live[0]

    def settled_log_count(self, running):
        """The log lines written so far, once every child of the cases before
        has ended: a client reads its answer to the close, and the child may
        write its log line after that, so an earlier line could come late.
        The wait is long, for a child slow to end on a loaded machine (a
        sanitized one's exit takes a while); it ends as soon as none is left."""
        running.wait_until_no_children(15, zombies_count=False)
        return len(running.log_lines())

    def new_log_lines(self, running, seen, count=1, timeout=3):
        """The whole log lines after the first `seen`, once there are `count`
        of them (or `timeout` s passed). A line being written can be read in
        part: only those its newline ends are taken."""
        def whole_lines():
            with open(running.stdout_path, "rb") as log:
                text = log.read().decode("latin-1")
            return text[:text.rfind("\n") + 1].splitlines()

        procs.wait_for(lambda: len(whole_lines()) >= seen + count, timeout)
        return whole_lines()[seen:]

    def assert_plain_answer(self, answer, status, body):
        """A refusal or an answer of the example: the status, the four
        headers in their order, and the body its Content-Length gives."""
        self.assertEqual(answer.status, "HTTP/1.1 " + status, answer)
        self.assertEqual(answer.headers, ["Content-Length", "Content-Type", "Date", "Connection"], answer)
        self.assertEqual(answer.fields["content-length"], str(len(answer.body)), answer)
        self.assertEqual(answer.fields["content-type"], "text/plain; charset=utf-8", answer)
        self.assertEqual(answer.fields["connection"], "close", answer)
        self.assertRegex(answer.fields["date"], IMF_FIXDATE)
        self.assertEqual(answer.body, body, answer)

    def assert_quiet_stderr(self, running):
        self.assertEqual(running.stderr_lines(), [], "the server wrote to standard error")


class SplitTest(ServerCase):
    """Requests split into segments, and bodies of every byte, echoed whole."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hello = cls.start(HELLO, HELLO_ADDRESS, "hello")

    def exchange(self, parts, pause):
        seen = self.settled_log_count(self.hello)
        with connect(HELLO_ADDRESS) as sock:
            send_parts(sock, parts, pause)
            answer = Answer(read_to_close(sock))
        return answer, self.new_log_lines(self.hello, seen)

    def check_echo(self, parts, pause, body):
        answer, log = self.exchange(parts, pause)
        self.assert_plain_answer(answer, "200 OK", body)
        self.assertEqual(log, ["POST /echo -> 200 OK"])

    def test_a_request_cut_at_every_byte_is_read_whole(self):
        request = echo_request(b"he\0lo")
        for cut in range(1, len(request)):
            with self.subTest(cut=cut, first=request[:cut]):
                self.check_echo([request[:cut], request[cut:]], 0.02, b"he\0lo")
        with self.subTest("every byte a write of its own"):
            self.check_echo([bytes([byte]) for byte in request], 0.005, b"he\0lo")
        with self.subTest("the request line in two parts, on a GET"):
            answer, log = self.exchange([b"GET /hel", b"lo HTTP/1.1\r\nHost: x\r\n\r\n"], 0.05)
            self.assert_plain_answer(answer, "200 OK", b"hello\n")
            self.assertEqual(log, ["GET /hello -> 200 OK"])
        self.assert_quiet_stderr(self.hello)

    def test_bodies_arriving_late_or_in_pieces_are_read_whole(self):
        body = patterned(3000)
        head = ECHO + b"Content-Length: 3000\r\n\r\n"
        cases = [
            ("the body 50 ms after the head", [head, body], 0.05),
            ("the body 500 ms after the head", [head, body], 0.5),
            ("the body in three writes 100 ms apart", [head, body[:1], body[1:2000], body[2000:]], 0.1),
            ("the head and the body's first byte, then the rest", [head + body[:1], body[1:]], 0.05),
        ]
        for name, parts, pause in cases:
            with self.subTest(name):
                self.check_echo(parts, pause, body)
        self.assert_quiet_stderr(self.hello)

    def test_chunked_bodies_are_decoded_whole(self):
        body = b"ab\0cd\r\n\r\nef"
        head = ECHO + b"Transfer-Encoding: chunked\r\n\r\n"
        large = patterned(70_000)
        cases = [
            ("1-byte chunks, each a write of its own", [head, *chunked([bytes([b]) for b in body])], 0.01, body),
            ("1-byte chunks in one write", [head + b"".join(chunked([bytes([b]) for b in body]))], 0, body),
            ("the head, then every chunk, 50 ms later", [head, b"".join(chunked([body[:5], body[5:]]))], 0.05,
             body),
            ("chunks of 64 KiB and more, hex in both cases", [head + b"".join(
                chunked([large[:0xABCD], large[0xABCD:]])).replace(b"abcd\r\n", b"ABCD\r\n", 1)], 0, large),
            ("a chunk extension", [head + b"".join(chunked([body], extension=b";name=value"))], 0, body),
            ("a trailer field", [head + b"".join(chunked([body], trailer=b"X-Checksum: 1\r\n"))], 0, body),
        ]
        for name, parts, pause, expected in cases:
            with self.subTest(name):
                self.check_echo(parts, pause, expected)
        self.assert_quiet_stderr(self.hello)

    def test_bodies_with_nul_bytes_and_none_come_back_whole(self):
        cases = [
            ("ab NUL cd", b"ab\0cd"),
            ("one NUL", b"\0"),
            ("1000 NULs", b"\0" * 1000),
            ("a NUL last", b"abc\0"),
            ("3072 bytes of every value", bytes(range(256)) * 12),
            ("100 KB of every value", patterned(100_000)),
            ("an empty body", b""),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.check_echo([echo_request(body)], 0, body)
        with self.subTest("no Content-Length and no Transfer-Encoding: an empty body"):
            self.check_echo([ECHO + b"\r\n"], 0, b"")
        self.assert_quiet_stderr(self.hello)

    def test_framing_decides_where_the_request_ends(self):
        with self.subTest("empty lines before the request line are skipped"):
            self.check_echo([b"\r\n\r\n" + echo_request(b"hello")], 0, b"hello")
        with self.subTest("a pipelined second request is neither echoed nor answered"):
            pipelined = echo_request(b"hello") + b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
            seen = self.settled_log_count(self.hello)
            answer, _ = self.exchange([pipelined], 0)
            self.assert_plain_answer(answer, "200 OK", b"hello")
            time.sleep(0.3)  # time for a second answer's log line, were there one
            self.assertEqual(self.hello.log_lines()[seen:], ["POST /echo -> 200 OK"])
        with self.subTest("a request no route takes is answered before its body"):
            seen = self.settled_log_count(self.hello)
            with connect(HELLO_ADDRESS) as sock:
                sock.sendall(b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
                started = time.monotonic()
                answer = Answer(read_until(sock, b"Not found", AT_ONCE * 2))
                took = time.monotonic() - started
            self.assert_plain_answer(answer, "404 Not Found", b"Not found")
            self.assertLess(took, AT_ONCE)
            self.assertEqual(self.new_log_lines(self.hello, seen), ["POST /elsewhere -> 404 Not Found"])
        self.assert_quiet_stderr(self.hello)

    def test_expect_100_continue_from_a_raw_client(self):
        continue_line = b"HTTP/1.1 100 Continue\r\n\r\n"
        body = patterned(5000)
        with self.subTest("the 100 Continue, then the body, then the answer"):
            seen = self.settled_log_count(self.hello)
            with connect(HELLO_ADDRESS) as sock:
                sock.sendall(ECHO + b"Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n")
                interim = read_until(sock, b"\r\n\r\n", 2)
                self.assertEqual(interim, continue_line)
                sock.sendall(body)
                answer = Answer(read_to_close(sock))
            self.assert_plain_answer(answer, "200 OK", body)
            self.assertEqual(self.new_log_lines(self.hello, seen), ["POST /echo -> 200 OK"])
        with self.subTest("no route takes it: a 404 at once, and no 100 Continue"):
            seen = self.settled_log_count(self.hello)
            with connect(HELLO_ADDRESS) as sock:
                sock.sendall(b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             b"Content-Length: 5000\r\n\r\n")
                answer = Answer(read_until(sock, b"Not found", 2))
            self.assert_plain_answer(answer, "404 Not Found", b"Not found")
            self.assertEqual(self.new_log_lines(self.hello, seen), ["POST /elsewhere -> 404 Not Found"])
        with self.subTest("HTTP/1.0: no 100 Continue, the body read as it comes"):
            seen = self.settled_log_count(self.hello)
            with connect(HELLO_ADDRESS) as sock:
                sock.sendall(b"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n")
                early = read_until(sock, b"\r\n\r\n", 0.5)
                sock.sendall(body)
                answer = Answer(early + read_to_close(sock))
            self.assert_plain_answer(answer, "200 OK", body)
            self.assertEqual(self.new_log_lines(self.hello, seen), ["POST /echo -> 200 OK"])
        self.assert_quiet_stderr(self.hello)

    def test_curl_with_expect_100_continue_does_not_wait_its_second(self):
        cases = [
            ("Expect asked for, 100 KB", patterned(100_000), ["-H", "Expect: 100-continue"], "200", None),
            ("Expect asked for, a body at the limit", patterned(BODY_LIMIT), ["-H", "Expect: 100-continue"],
             "200", None),
            ("a body past the limit: 413 in place of the 100", patterned(BODY_LIMIT + 1),
             ["-H", "Expect: 100-continue"], "413", TOO_LARGE),
        ]
        for name, body, options, status, expected in cases:
            with self.subTest(name):
                sent = os.path.join(self.workdir, "sent")
                got = os.path.join(self.workdir, "got")
                with open(sent, "wb") as out:
                    out.write(body)
                started = time.monotonic()
                # --expect100-timeout 1 is curl's default, said here: a server
                # that sends no 100 Continue costs every such request that second.
                result = subprocess.run(
                    ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "--expect100-timeout", "1",
                     *options, "--data-binary", "@" + sent, "-o", got, "-w", "%{http_code}",
                     f"http://{HELLO_ADDRESS[0]}:{HELLO_ADDRESS[1]}/echo"],
                    capture_output=True, text=True, timeout=20)
                took = time.monotonic() - started
                print(f"reading: curl, {name}: {result.stdout} after {took:.3f} s", file=sys.stderr)
                with open(got, "rb") as answer:
                    received = answer.read()
                self.assertEqual(result.stdout, status, result.stderr)
                self.assertTrue(received == (body if expected is None else expected),
                                f"{len(received)} bytes back of {len(body)}, or other bytes")
                self.assertLess(took, AT_ONCE, f"curl took {took:.3f} s")
        self.assert_quiet_stderr(self.hello)


class LimitsTest(ServerCase):
    """The limits of the head, the request line and the body at their edges:
    the status, the log line, and the peak memory of the child that read it,
    taken while it lingers after its answer: a CRLF after the request, as a
    client that sends more than its request does, keeps its close lingering
    until the client closes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hello = cls.start(HELLO, HELLO_ADDRESS, "hello")

    def exchange_held(self, request, until=None):
        """Sends `request` in one write and reads the answer (to the server's
        end of sending, or `until` arrives), then reads the peaks of the child
        that is still lingering on it. Returns the answer, the seconds it took,
        the new log lines and the (VmHWM, VmPeak) in KiB."""
        seen = self.settled_log_count(self.hello)
        with connect(HELLO_ADDRESS) as sock:
            started = time.monotonic()
            sock.sendall(request + b"\r\n")
            data = read_until(sock, until, 5) if until else read_to_close(sock)
            took = time.monotonic() - started
            peaks = peak_kib(self.held_child(self.hello))
        return Answer(data), took, self.new_log_lines(self.hello, seen), peaks

    def baseline(self):
        _, _, _, peaks = self.exchange_held(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        return peaks

    def check_case(self, name, request, status, body, log, base, allowed_kib, until=None):
        answer, took, lines, (hwm, peak) = self.exchange_held(request, until)
        grown = (hwm - base[0], peak - base[1])
        print(f"reading: {name}: {answer.status}, {took:.3f} s, resident peak {grown[0]:+} KiB, "
              f"virtual peak {grown[1]:+} KiB", file=sys.stderr)
        self.assert_plain_answer(answer, status, body)
        self.assertEqual(lines, [log])
        self.assertLessEqual(grown[0], allowed_kib, "the child's resident peak grew by that much")
        self.assertLessEqual(grown[1], allowed_kib, "the child's virtual peak grew by that much")
        return took

    def test_the_head_at_its_limit(self):
        base = self.baseline()
        start = b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: "
        for size, status, body, log in [
            (HEAD_LIMIT - 1, "200 OK", b"hello\n", "GET /hello -> 200 OK"),
            (HEAD_LIMIT, "200 OK", b"hello\n", "GET /hello -> 200 OK"),
            (HEAD_LIMIT + 1, "431 Request Header Fields Too Large", b"Request header fields too large",
             "- - -> 431 Request Header Fields Too Large"),
        ]:
            with self.subTest(head_bytes=size):
                head = start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"
                self.assertEqual(len(head), size)
                self.check_case(f"head of {size} bytes", head, status, body, log, base, 1024)
        self.assert_quiet_stderr(self.hello)

    def test_the_request_line_at_its_limit(self):
        base = self.baseline()
        rest = b"\r\nHost: x\r\n\r\n"

        def line(length):
            start, end = b"GET /hello?q=", b" HTTP/1.1"
            return start + b"a" * (length - len(start) - len(end)) + end

        fits = HEAD_LIMIT - len(rest)  # the whole head 8192 bytes
        uri_too_long = ("414 URI Too Long", b"URI too long", "- - -> 414 URI Too Long")
        too_large = ("431 Request Header Fields Too Large", b"Request header fields too large",
                     "- - -> 431 Request Header Fields Too Large")
        for length, (status, body, log) in [
            (fits, ("200 OK", b"hello\n", "GET " + line(fits)[4:-9].decode() + " -> 200 OK")),
            (HEAD_LIMIT - 2, too_large),  # its CRLF the head's last two bytes: no room for the blank line
            (HEAD_LIMIT - 1, uri_too_long),  # no CRLF within the first 8192 bytes
            (HEAD_LIMIT, uri_too_long),
        ]:
            with self.subTest(request_line_bytes=length):
                self.check_case(f"request line of {length} bytes", line(length) + rest, status, body, log,
                                base, 1024)
        with self.subTest("past the limit without a CRLF, the client waiting"):
            took = self.check_case("request line of 8193 bytes, no CRLF", line(HEAD_LIMIT + 1), *uri_too_long,
                                   base, 1024, until=b"URI too long")
            self.assertLess(took, AT_ONCE)
        self.assert_quiet_stderr(self.hello)

    def sanitized(self):
        """Whether the server runs with AddressSanitizer, whose quarantine
        keeps the blocks a child frees resident."""
        with open(f"/proc/{self.hello.pid}/maps") as maps:
            return "libasan" in maps.read()

    def test_the_body_at_its_limit(self):
        base = self.baseline()
        # A few copies of the body the child echoes; twice that with the
        # sanitizer, which holds every freed copy in its quarantine.
        allowed = (1024 + 4 * BODY_LIMIT // 1024) * (2 if self.sanitized() else 1)
        for size in (BODY_LIMIT - 1, BODY_LIMIT):
            with self.subTest(body_bytes=size):
                body = patterned(size)
                self.check_case(f"body of {size} bytes", echo_request(body), "200 OK", body,
                                "POST /echo -> 200 OK", base, allowed)
        for name, length in [("declared body of limit + 1 bytes", BODY_LIMIT + 1),
                             ("declared body of 1 GB", 1_000_000_000)]:
            with self.subTest(name):
                took = self.check_case(name, ECHO + b"Content-Length: %d\r\n\r\n" % length,
                                       "413 Content Too Large", TOO_LARGE, "POST /echo -> 413 Content Too Large",
                                       base, 1024, until=TOO_LARGE)
                self.assertLess(took, AT_ONCE)
        head = ECHO + b"Transfer-Encoding: chunked\r\n\r\n"
        pieces = [patterned(64 * 1024)] * 16  # 1 MiB in all
        with self.subTest("chunked, decoded to the limit"):
            self.check_case("chunked body of 1 MiB", head + b"".join(chunked(pieces)), "200 OK",
                            b"".join(pieces), "POST /echo -> 200 OK", base, allowed)
        with self.subTest("chunked, decoded to limit + 1"):
            self.check_case("chunked body of 1 MiB + 1", head + b"".join(chunked([*pieces, b"x"])),
                            "413 Content Too Large", TOO_LARGE, "POST /echo -> 413 Content Too Large", base,
                            allowed)
        self.assert_quiet_stderr(self.hello)


class SilentTest(ServerCase):
    """Connections that send nothing are closed at the head's limit,
    without an answer or a log line."""

    CLIENTS = 10

    def test_silent_clients_are_closed_at_the_head_limit(self):
        hello = self.start(HELLO, HELLO_ADDRESS, "hello")
        ends = [None] * self.CLIENTS

        def silent(number):
            with connect(HELLO_ADDRESS) as sock:
                started = time.monotonic()
                sock.settimeout(HEAD_TIME + 10)
                try:
                    received = read_to_close(sock)
                except socket.timeout:
                    received = None  # still open when the wait ran out
                ends[number] = (time.monotonic() - started, received)

        threads = [threading.Thread(target=silent, args=(number,)) for number in range(self.CLIENTS)]
        for thread in threads:
            thread.start()
        time.sleep(1)
        self.assertEqual(len([c for c in hello.children() if c.state != "Z"]), self.CLIENTS)
        for thread in threads:
            thread.join()
        print("reading: silent clients closed after " + ", ".join(f"{end[0]:.2f}" for end in ends) + " s",
              file=sys.stderr)
        for took, received in ends:
            self.assertIsNotNone(received, f"still open after {took:.2f} s")
            self.assertEqual(received, b"")
            self.assertLess(abs(took - HEAD_TIME), TIME_SLACK, f"closed after {took:.2f} s")
        self.assertEqual(hello.wait_until_no_children(2), [])
        self.assertEqual(hello.log_lines(), [])
        self.assert_quiet_stderr(hello)


class DripTest(ServerCase):
    """A head that trickles in gets 408 at the head's limit, however it
    progresses: the limit is for the whole head."""

    def test_a_byte_every_15_s_gets_408_at_the_head_limit(self):
        hello = self.start(HELLO, HELLO_ADDRESS, "hello")
        with connect(HELLO_ADDRESS) as sock:
            started = time.monotonic()
            sock.sendall(b"G")
            early = read_until(sock, b"\r\n\r\n", 15)
            sock.sendall(b"E")
            data = early + read_until(sock, b"Request timeout", HEAD_TIME + 10 - 15)
            took = time.monotonic() - started
            data += read_to_close(sock)
        print(f"reading: a byte every 15 s answered after {took:.2f} s", file=sys.stderr)
        self.assertEqual(early, b"", "an answer before the second byte")
        self.assert_plain_answer(Answer(data), "408 Request Timeout", b"Request timeout")
        self.assertLess(abs(took - HEAD_TIME), TIME_SLACK, f"answered after {took:.2f} s")
        self.assertEqual(self.new_log_lines(hello, 0), ["- - -> 408 Request Timeout"])
        self.assertEqual(hello.wait_until_no_children(5), [])
        self.assert_quiet_stderr(hello)


class BodyStallTest(ServerCase):
    """A body has two limits: time without progress, and a minimum rate
    after a grace. A body that stops gets 408 that long after its last byte;
    one trickled in far below the rate gets 408 soon after the grace; one
    sent steadily at a slow link's rate is read whole, past the head's
    limit."""

    def test_a_stalled_a_trickled_and_a_steady_body(self):
        hello = self.start(HELLO, HELLO_ADDRESS, "hello")
        results = {}

        def stalled():
            body = patterned(200_000)
            with connect(HELLO_ADDRESS) as sock:
                started = time.monotonic()
                # 100 KB at once earns 25 s past the grace: only the time
                # without progress can end it.
                sock.sendall(ECHO + b"Content-Length: 200000\r\n\r\n" + body[:100_000])
                time.sleep(10)
                sock.sendall(body[100_000:100_002])  # progress: the limit runs from here
                data = read_until(sock, b"Request timeout", 10 + BODY_TIME + 10)
                results["stalled"] = (time.monotonic() - started, data + read_to_close(sock))

        def trickled():
            with connect(HELLO_ADDRESS) as sock:
                started = time.monotonic()
                sock.sendall(ECHO + b"Content-Length: 20\r\n\r\n")
                data = b""
                for _ in range(12):  # a byte every 3 s, for at most 36 s
                    data = read_until(sock, b"Request timeout", 3)
                    if data:
                        break
                    try:
                        sock.sendall(b"x")
                    except OSError:
                        break
                results["trickled"] = (time.monotonic() - started, data + read_to_close(sock))

        def steady():
            # 6,000 bytes a second, three quarters of a 64 kbit/s link, for 25 s.
            body = patterned(150_000)
            with connect(HELLO_ADDRESS) as sock:
                started = time.monotonic()
                sock.sendall(ECHO + b"Content-Length: 150000\r\n\r\n")
                for step in range(25):
                    time.sleep(max(0.0, started + step + 1 - time.monotonic()))
                    sock.sendall(body[step * 6000:(step + 1) * 6000])
                results["steady"] = (time.monotonic() - started, read_to_close(sock), body)

        side_by_side(stalled, trickled, steady)
        took, data = results["stalled"]
        print(f"reading: a body stalled after 10 s answered after {took:.2f} s", file=sys.stderr)
        self.assert_plain_answer(Answer(data), "408 Request Timeout", b"Request timeout")
        self.assertLess(abs(took - 10 - BODY_TIME), TIME_SLACK, f"answered after {took:.2f} s")
        took, data = results["trickled"]
        print(f"reading: a byte every 3 s answered after {took:.2f} s", file=sys.stderr)
        self.assert_plain_answer(Answer(data), "408 Request Timeout", b"Request timeout")
        self.assertLess(took, 35, f"answered after {took:.2f} s")
        self.assertGreater(took, BODY_GRACE - TIME_SLACK, f"answered after {took:.2f} s, within the grace")
        took, data, body = results["steady"]
        print(f"reading: a body at 6000 bytes/s answered after {took:.2f} s", file=sys.stderr)
        self.assertGreater(took, HEAD_TIME + TIME_SLACK)
        self.assert_plain_answer(Answer(data), "200 OK", body)
        self.assertEqual(sorted(self.new_log_lines(hello, 0, count=3)),
                         ["POST /echo -> 200 OK", "POST /echo -> 408 Request Timeout",
                          "POST /echo -> 408 Request Timeout"])
        self.assertEqual(hello.wait_until_no_children(5), [])
        self.assert_quiet_stderr(hello)


class SendStallTest(ServerCase):
    """A reader that stops reading ends its child at the send's limit, as a
    failed send: the log line, then the error on standard error."""

    PAGE = patterned(30_000_000)

    def test_a_reader_that_stops_after_1_mib_of_30_mb(self):
        site = harness_server.make_site(self.workdir, {"index.html": self.PAGE, "clicked.html": b"clicked"})
        running = self.start(SITE, SITE_ADDRESS, "site", cwd=site)
        with connect(SITE_ADDRESS, rcvbuf=65536) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            data = bytearray()
            while len(data) < 1 << 20:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, f"the server closed after {len(data)} bytes")
                data += chunk
            # The server's limit runs from the last send its socket took, which
            # may come well after the reader stopped: a full receive queue still
            # takes bytes for a while (a zero window probed with backoff), and
            # the server's send buffer grows when the system's TCP memory is
            # no longer short. What it has handed over is seen here as what
            # this end received and holds plus what the server's socket holds
            # unacknowledged.
            stopped = time.monotonic()
            def handed():
                held = unacknowledged_bytes(SITE_ADDRESS[1])
                return None if held is None else len(data) + queued_bytes(sock) + held

            last_handed, last_take = handed(), stopped
            seen = {}

            def ended():
                nonlocal last_handed, last_take
                now = time.monotonic()
                total = handed()  # none once the server has closed its end
                if "log" not in seen and total is not None and total != last_handed:
                    last_handed, last_take = total, now
                if running.log_lines():
                    seen.setdefault("log", now - last_take)
                if running.stderr_lines():
                    seen.setdefault("stderr", now - last_take)
                return len(seen) == 2

            # Waits well past the limit, so that a late end is told with its time.
            procs.wait_for(ended, 3 * SEND_TIME + 10, step=0.05)
            child_left = running.wait_until_no_children(2)
            data += read_to_close(sock)
        print(f"reading: a reader stopped after 1 MiB, the server's last send {last_take - stopped:.2f} s later: "
              f"log line {seen.get('log', -1):.2f} s after that, error {seen.get('stderr', -1):.2f} s after; "
              f"{len(data)} bytes received in all",
              file=sys.stderr)
        self.assertIn("log", seen, "no log line")
        self.assertIn("stderr", seen, "nothing on standard error")
        self.assertGreater(seen["log"], SEND_TIME - TIME_SLACK)
        self.assertLess(seen["log"], SEND_TIME + 4, "ended long after the send's limit")
        self.assertLessEqual(seen["log"], seen["stderr"], "the error came before the log line")
        self.assertEqual(len(running.log_lines()), 1)
        self.assertRegex(running.log_lines()[0], r"^GET / -> 200 OK, cut after \d+ of \d+ bytes: stalled$")
        errors = running.stderr_lines()
        self.assertEqual(errors, [f"send content: {os.strerror(errno.EAGAIN)}"])
        self.assertEqual(child_left, [])
        self.assertLess(len(data), len(self.PAGE), "the whole page arrived")


class SlowReaderTest(ServerCase):
    """An answer keeps a minimum rate after a grace: a reader far below it
    ends its child as a cut answer, whose log line says so; one that reads
    at a slow link's rate gets every byte. One site, with one page for each reader: GET / for the slow one, POST /clicked for the
    steady one."""

    SLOW_PAGE = patterned(4 << 20)  # at 1 KiB/s it would take 68 minutes
    STEADY_PAGE = patterned(240_000)  # at 6,000 bytes/s, 40 s: twice the grace

    def read_paced(self, request_line, rate, limit):
        """`request_line`'s request, its answer read at about `rate` bytes a second through a small
        receive buffer, for at most `limit` s or until the server closes.
        Returns the bytes and the seconds it took."""
        with connect(SITE_ADDRESS, rcvbuf=4096) as sock:
            sock.sendall(request_line + b"\r\nHost: x\r\n\r\n")
            started = time.monotonic()
            data = bytearray()
            step = 0.25
            while time.monotonic() - started < limit:
                sock.settimeout(limit)
                try:
                    chunk = sock.recv(int(rate * step))
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                data += chunk
                time.sleep(max(0.0, started + len(data) / rate - time.monotonic()))
            return bytes(data), time.monotonic() - started

    def test_a_slow_reader_is_cut_and_a_steady_one_served_whole(self):
        site = harness_server.make_site(self.workdir, {"index.html": self.SLOW_PAGE,
                                                       "clicked.html": self.STEADY_PAGE})
        running = self.start(SITE, SITE_ADDRESS, "site", cwd=site)
        results = {}

        def slow_reader():
            results["slow"] = self.read_paced(b"GET / HTTP/1.1", 1024, 150)

        def steady_reader():
            results["steady"] = self.read_paced(b"POST /clicked HTTP/1.1", 6000, 90)

        side_by_side(slow_reader, steady_reader)
        data, took = results["slow"]
        print(f"reading: a reader at 1 KiB/s was cut after {took:.1f} s, {len(data)} bytes", file=sys.stderr)
        self.assertLess(took, 150, "still being sent")
        self.assertLess(len(data), len(self.SLOW_PAGE))
        lines = self.new_log_lines(running, 0, count=2)
        print(f"reading: the log: {lines}", file=sys.stderr)
        wire_size = len(self.SLOW_PAGE) + len(data.partition(b"\r\n\r\n")[0]) + 4
        self.assertIn("POST /clicked -> 200 OK", lines)
        cut = [line for line in lines if line.startswith("GET / ")]
        self.assertEqual(len(cut), 1, lines)
        self.assertRegex(cut[0], r"^GET / -> 200 OK, cut after \d+ of %d bytes: too slow$" % wire_size)
        self.assertEqual(running.stderr_lines(), [f"send content: {os.strerror(errno.ETIMEDOUT)}"])
        self.assertEqual(running.wait_until_no_children(5), [])
        data, took = results["steady"]
        print(f"reading: a reader at 6000 bytes/s took {took:.1f} s for {len(data)} bytes", file=sys.stderr)
        answer = Answer(data)
        self.assertEqual(answer.status, "HTTP/1.1 200 OK")
        self.assertTrue(answer.body == self.STEADY_PAGE, f"{len(answer.body)} bytes of {len(self.STEADY_PAGE)}")
        self.assertGreater(took, BODY_GRACE)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    HELLO, SITE = (os.path.abspath(binary) for binary in sys.argv[1:3])
    for binary in (HELLO, SITE):
        if not os.access(binary, os.X_OK):
            sys.exit(f"not an executable: {binary}")
    netns.enter_private_network_or_skip("reading")
    outcome.unittest_main([sys.argv[0], "-v", *sys.argv[3:]])
