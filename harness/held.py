"""Clients that hold a server: many connections that each send part of a
request (or a body) and hold still, replaced as the server closes them, and
prompt clients that send a whole request at once and time its answer. For
tests/held and the benchmark's flood (bench/held.py).

    holders = Holders(("127.0.0.1", 8080), 2300, ["127.0.0.2", "127.0.0.3"], b"GET / HTTP/1.1\r\n", True)
    prompts = Prompts(("127.0.0.1", 8080), b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 180, 0.25, 5)
    while not prompts.done():
        holders.step(0.05)
    holders.close()

Every loop here is bounded: step() waits at most its timeout, and each prompt
at most its own.
"""

import errno
import resource
import select
import socket
import threading
import time


def allow_descriptors(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(count + 512, hard)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def prompt_exchange(address, request, timeout):
    """`request` sent at once to `address`, read to the close: (status line or
    None, seconds)."""
    started = time.monotonic()
    try:
        with socket.create_connection(address, timeout=timeout) as sock:
            sock.sendall(request)
            data = bytearray()
            while True:
                left = started + timeout - time.monotonic()
                if left <= 0:
                    return None, time.monotonic() - started
                sock.settimeout(left)
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, time.monotonic() - started
    status = bytes(data).split(b"\r\n", 1)[0].decode("latin-1") if data else None
    return status, time.monotonic() - started


class Prompts:
    """`count` prompt requests to `address`, one every `every` s, each in a
    thread of its own so that a slow one does not hold back the next;
    `results` holds (status, seconds) for each once done()."""

    def __init__(self, address, request, count, every, timeout):
        self.address, self.request = address, request
        self.results = []
        self.lock = threading.Lock()
        self.threads = []
        self.thread = threading.Thread(target=self._run, args=(count, every, timeout))
        self.thread.start()

    def _run(self, count, every, timeout):
        started = time.monotonic()
        for number in range(count):
            time.sleep(max(0.0, started + number * every - time.monotonic()))
            thread = threading.Thread(target=self._one, args=(timeout,))
            thread.start()
            self.threads.append(thread)
        for thread in self.threads:
            thread.join()

    def _one(self, timeout):
        result = prompt_exchange(self.address, self.request, timeout)
        with self.lock:
            self.results.append(result)

    def done(self):
        return not self.thread.is_alive()


class Holders:
    """Connections to `address` that each send `payload` and then hold still, from source
    addresses round-robin, kept at `count`: each one the server closes is
    replaced at once when `replace`. A `stubborn` one sends the whole payload
    whatever the server answers, and keeps its end open after the server's.
    Non-blocking, on one epoll; step() does one round of work."""

    def __init__(self, address, count, sources, payload, replace, stubborn=False):
        allow_descriptors(count)
        self.address = address
        self.count, self.sources, self.payload, self.replace = count, sources, payload, replace
        self.stubborn = stubborn
        self.kept = []  # a stubborn client's sockets, open after the server's end
        self.answered = set()  # the fds of those the server has ended, still sending
        self.epoll = select.epoll()
        self.conns = {}  # fd -> [socket, bytes sent]
        self.opened = self.closed_by_server = self.failed = self.sent = 0
        for _ in range(count):
            self._open()

    def _open(self):
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((self.sources[self.opened % len(self.sources)], 0))
        self.opened += 1
        err = sock.connect_ex(self.address)
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            self.failed += 1
            return
        self.conns[sock.fileno()] = [sock, 0]
        self.epoll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)

    def _drop(self, fd, by_server):
        sock, _ = self.conns.pop(fd)
        self.epoll.unregister(fd)
        self.answered.discard(fd)  # the number may come back for another socket
        sock.close()
        if by_server:
            self.closed_by_server += 1
            if self.replace:
                self._open()

    def step(self, timeout):
        for fd, events in self.epoll.poll(timeout):
            entry = self.conns.get(fd)
            if entry is None:
                continue
            sock = entry[0]
            # A stubborn one the server has ended is past reading: its hang-up
            # or error is then the send's to find, once, not counted anew at
            # every round.
            answered = fd in self.answered
            if not answered and events & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                try:
                    while sock.recv(65536):
                        pass
                    gone = True  # b"": the server closed
                except BlockingIOError:
                    gone = bool(events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR))
                except OSError:
                    gone = True
                if gone and self.stubborn:
                    self.closed_by_server += 1
                    if entry[1] < len(self.payload):
                        self.answered.add(fd)
                        self.epoll.modify(fd, select.EPOLLOUT)  # the rest still goes
                    else:
                        self.kept.append(self.conns.pop(fd)[0])
                        self.epoll.unregister(fd)
                    continue
                elif gone:
                    self._drop(fd, True)
                    continue
            if events & select.EPOLLOUT or (answered and events & (select.EPOLLHUP | select.EPOLLERR)):
                try:
                    sent = sock.send(memoryview(self.payload)[entry[1]:entry[1] + (1 << 18)])
                    entry[1] += sent
                    self.sent += sent
                except BlockingIOError:
                    pass
                except OSError:
                    self._drop(fd, not answered)
                    continue
                if entry[1] >= len(self.payload) and fd in self.answered:
                    self.answered.discard(fd)
                    self.kept.append(self.conns.pop(fd)[0])  # sent, and the server has ended
                    self.epoll.unregister(fd)
                elif entry[1] >= len(self.payload):
                    self.epoll.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)  # sent: now hold still

    def close(self):
        for sock, _ in self.conns.values():
            sock.close()
        for sock in self.kept:
            sock.close()
        self.conns.clear()
        self.kept.clear()
        self.epoll.close()
