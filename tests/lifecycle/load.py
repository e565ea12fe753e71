"""A bounded load of GET / and POST /clicked, one connection per request,
from a few threads, counting the requests that failed and how.

    with Load(connect, pages, threads=8, max_seconds=30) as load:
        load.stopping(); ...SIGTERM, the server's exit...; load.stopped()
        ...the next server...
    load.failures  # [(method, what went wrong)]
    load.cut_off   # the same, for requests a stop may leave unanswered

`connect` returns a new connected socket to the server; each request must
be answered 200 with its page whole. A stop ends at once the connections
whose request has not come whole: a request whose connect began before the
stopped server's exit (which that server may have accepted before it knew of
the stop) and that was out whole only after the stop began may be closed
unanswered, and its failure, if it is such a close, goes to cut_off. Every
thread stops by itself after `max_requests` requests or `max_seconds`, or
when the block ends."""

import socket
import threading
import time

# How a connection that a stop ended before its request came looks to the client.
CUT_OFF = ("answer b''", "ConnectionResetError", "BrokenPipeError")


def exchange(connect, method, path, timeout=10, times=None):
    """One request on a new connection: the whole answer, or the error. With
    `times`, a list, it gets when the connect began and when the request was
    out whole (or its send failed): bounds that hold however late this thread
    runs after each call."""
    if times is not None:
        times.append(time.monotonic())
    try:
        sock = connect()
    except OSError as error:
        return ConnectError(f"{type(error).__name__} on connect")
    try:
        with sock:
            sock.settimeout(timeout)
            try:
                sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n".encode())
            finally:
                if times is not None:
                    times.append(time.monotonic())
            data = bytearray()
            while chunk := sock.recv(65536):
                data += chunk
            return bytes(data)
    except OSError as error:
        return error


class ConnectError(OSError):
    """A connection that could not be made; its text says why."""

    def __str__(self):
        return self.args[0]


class Load:
    def __init__(self, connect, pages, threads=8, max_requests=20000, max_seconds=30):
        self.connect = connect
        self.expected = {"GET": pages["index.html"], "POST": pages["clicked.html"]}
        self.threads = [threading.Thread(target=self._run, args=(index,)) for index in range(threads)]
        self.max_requests = max_requests
        self.deadline = time.monotonic() + max_seconds
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.count = 0
        self.failures = []
        self.cut_off = []
        self.stops = []

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for thread in self.threads:
            thread.join()

    def _run(self, index):
        for number in range(self.max_requests):
            if self.done.is_set() or time.monotonic() > self.deadline:
                return
            method = "GET" if (index + number) % 2 == 0 else "POST"
            times = []
            answer = exchange(self.connect, method, "/" if method == "GET" else "/clicked", times=times)
            problem = self._problem(method, answer)
            with self.lock:
                self.count += 1
                if problem and problem in CUT_OFF and self._out_after_a_stop(times):
                    self.cut_off.append((method, problem))
                elif problem:
                    self.failures.append((method, problem))

    def stopping(self):
        """Says that a stop begins now; call it just before the signal."""
        with self.lock:
            self.stops.append((time.monotonic(), None))

    def stopped(self):
        """Says that the server being stopped has exited."""
        with self.lock:
            self.stops[-1] = (self.stops[-1][0], time.monotonic())

    def _out_after_a_stop(self, times):
        """Whether the connect began before a stopped server's exit and the
        request was out whole only after that stop began."""
        if len(times) != 2:
            return False
        connecting, sent = times
        return any(connecting < (ended or sent) and begun < sent for begun, ended in self.stops)

    def _problem(self, method, answer):
        if isinstance(answer, ConnectError):
            return str(answer)
        if isinstance(answer, OSError):
            return type(answer).__name__
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            return f"answer {answer[:30]!r}"
        if answer.partition(b"\r\n\r\n")[2] != self.expected[method]:
            return "answer cut"
        return None

    def wait_for(self, count, timeout=10):
        """Waits until at least `count` requests have been made."""
        deadline = time.monotonic() + timeout
        while self.count < count and time.monotonic() < deadline:
            time.sleep(0.01)


def tcp(address):
    return lambda: socket.create_connection(address, timeout=10)


def unix(path):
    def connect():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        try:
            sock.connect(path)
        except OSError:
            sock.close()
            raise
        return sock
    return connect
