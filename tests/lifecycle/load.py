"""A bounded load of GET / and POST /clicked, one connection per request,
from a few threads, counting the requests that failed and how.

    with Load(connect, pages, threads=8, max_seconds=30) as load:
        ...restarts...
    load.failures  # [(method, what went wrong)]

`connect` returns a new connected socket to the server; each request must
be answered 200 with its page whole. Every thread stops by itself after
`max_requests` requests or `max_seconds`, or when the block ends."""

import socket
import threading
import time


def exchange(connect, method, path, timeout=10):
    """One request on a new connection: the whole answer, or the error."""
    try:
        with connect() as sock:
            sock.settimeout(timeout)
            sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n".encode())
            data = bytearray()
            while chunk := sock.recv(65536):
                data += chunk
            return bytes(data)
    except OSError as error:
        return error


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
            answer = exchange(self.connect, method, "/" if method == "GET" else "/clicked")
            problem = self._problem(method, answer)
            with self.lock:
                self.count += 1
                if problem:
                    self.failures.append((method, problem))

    def _problem(self, method, answer):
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
