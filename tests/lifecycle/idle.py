"""Connections that connect and send nothing, held by this process, and what
becomes of each: when it was established, whether the server answered it
anything, when and how the server ended it.

    idle = Idle(("127.0.0.1", 3000), 1000, paced=True)
    idle.wait(lambda: idle.connected == 1000, 10)
    ...
    idle.close()

The connects are non-blocking. Opened all at once, a flood overflows the
server's listen queue: the kernel drops what it has no room for, and answers
a SYN flood with cookies, whose connections the client takes for established
while the server has no trace of them. Paced (`paced`), they are opened in
batches, each once the ones before it are in and the listen queue has room
for it, so that each one reaches the server; poll() opens the next batch.
Nothing here sends a byte or waits without a bound: wait() and poll() take a
timeout."""

import errno
import resource
import select
import socket
import time

BATCH = 64


def allow_descriptors(count):
    """Raises this process's descriptor limit to hold `count` more sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise RuntimeError(f"RLIMIT_NOFILE's hard limit {hard} is below the {wanted} descriptors needed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def listen_queue(port):
    """The connections waiting in the accept queue of the socket listening on
    `port` in this network namespace (its rx_queue in /proc/net/tcp)."""
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


class Idle:
    def __init__(self, address, count, paced=False):
        allow_descriptors(count)
        self.address = address
        self.count = count
        self.paced = paced
        self.epoll = select.epoll()
        self.sockets = {}  # fd -> socket
        self.established = {}  # fd -> when
        self.ended = {}  # fd -> (when, how: "closed" or "reset")
        self.answered = {}  # fd -> bytes the server sent
        self.failed = {}  # fd -> the connect's error
        self.closed_here = set()  # fds this side closed first
        self.started = time.monotonic()
        self.open_more()

    def open_more(self):
        """Opens the connections that may be opened now."""
        while len(self.sockets) < self.count:
            if self.paced and self.sockets and (
                    len(self.established) + len(self.failed) < len(self.sockets)
                    or listen_queue(self.address[1]) > BATCH // 2):
                return
            for _ in range(min(BATCH if self.paced else self.count, self.count - len(self.sockets))):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                self.sockets[sock.fileno()] = sock
                code = sock.connect_ex(self.address)
                if code not in (0, errno.EINPROGRESS):
                    self.failed[sock.fileno()] = errno.errorcode.get(code, str(code))
                else:
                    self.epoll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)

    @property
    def connected(self):
        return len(self.established)

    @property
    def open(self):
        """Established and not yet ended, by either side."""
        return len(self.established) - len(self.ended) - len(self.closed_here)

    def settled(self):
        """Whether every connection has been opened, and has failed or been
        ended by the server."""
        return len(self.failed) + len(self.ended) == self.count

    def poll(self, timeout=0.0):
        for fd, events in self.epoll.poll(timeout):
            sock = self.sockets[fd]
            now = time.monotonic()
            if fd not in self.established:
                error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    self.failed[fd] = errno.errorcode.get(error, str(error))
                    self.epoll.unregister(fd)
                    continue
                self.established[fd] = now
                self.epoll.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                if not events & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP):
                    continue
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                self.ended[fd] = (now, "reset")
                self.epoll.unregister(fd)
                continue
            if data:
                self.answered[fd] = self.answered.get(fd, b"") + data
            else:
                self.ended[fd] = (now, "closed")
                self.epoll.unregister(fd)
        self.open_more()

    def wait(self, condition, timeout):
        """Polls until condition() holds or `timeout` s have passed; returns whether it holds."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                return False
            self.poll(0.05)
        return True

    def close(self, count=None):
        """Closes `count` of the established connections still open, the
        oldest first; without `count`, every socket, and the poller. Returns
        how many open ones it closed. No more are opened afterwards: a
        descriptor closed here may come back as another socket's."""
        self.count = len(self.sockets)
        still = [fd for fd in self.established if fd not in self.ended and fd not in self.closed_here]
        for fd in still[:count]:
            self.epoll.unregister(fd)
            self.closed_here.add(fd)
            self.sockets[fd].close()
        if count is None:
            for sock in self.sockets.values():
                sock.close()  # a closed socket leaves the poller by itself
            self.epoll.close()
        return len(still[:count])
