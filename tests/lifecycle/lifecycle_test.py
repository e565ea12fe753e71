#!/usr/bin/env python3
"""How the server starts and stops: the graceful stop on SIGTERM (also as
PID 1 of a PID namespace), Ctrl-C, a listening socket passed by
systemd-socket-activate, and restarts under load on a socket held across
them, against restarts that bind anew.

Usage (through tests/lifecycle/run): lifecycle_test.py SERVER_BINARY [unittest arguments]
It moves itself into a network namespace of its own first (harness.netns)."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import activate, netns, procs  # noqa: E402
from harness.server import Server, make_site  # noqa: E402
import load  # noqa: E402

SERVER = None  # the binary under test, from the command line
ADDRESS = ("127.0.0.1", 3000)
PAGES = {"index.html": b"<p>home</p>\n" * 40, "clicked.html": b"<p>clicked</p>\n" * 10}
_outer_network = None


def connect_refused(address=ADDRESS):
    """Whether a connection to `address` is refused; False too for one that a
    listener closing at that moment resets, so that a wait asks again."""
    try:
        socket.create_connection(address, timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False


def listening_tcp():
    """(address, port) of every TCP socket listening in this namespace."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "0A":
                    host, port = local.split(":")
                    found.add((host, int(port, 16)))
    return found


def waiting_child(server):
    """The one child left running once the probe's child of wait_listening
    has ended: the one that waits for the test's idle connection."""
    return procs.wait_for(lambda: [c for c in server.children() if c.state != "Z"][1:] == []
                          and [c for c in server.children() if c.state != "Z"], 5)


class Scratch(unittest.TestCase):
    """A scratch folder and a site of its own for each test."""

    pages = PAGES

    def setUp(self):
        if _outer_network is None or not netns.in_private_network(_outer_network):
            raise SystemExit("refusing to run outside a network namespace of its own; use tests/lifecycle/run")
        self.workdir = tempfile.mkdtemp(prefix="forkserve-lifecycle.")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.site = make_site(self.workdir, self.pages)

    def server(self, label, **options):
        """The server under test; SIGTERM reaches the server alone, as
        systemd's KillMode=mixed and a container runtime send it."""
        server = Server(SERVER, self.site, self.workdir, label, die_with_parent=True, **options)
        self.addCleanup(server.stop)
        return server


class StopTest(Scratch):
    PAGE = bytes(range(256)) * (4 * 32 * 1024)  # 32 MiB
    pages = {"index.html": PAGE, "clicked.html": b"clicked"}

    def test_sigterm_during_a_long_answer_lets_it_finish_and_accepts_nothing_more(self):
        server = self.server("long")
        server.wait_listening(ADDRESS)
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        client.settimeout(10)
        client.connect(ADDRESS)
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = bytearray()
        while len(data) < 1 << 20:
            data += client.recv(65536)
        server.signal(signal.SIGTERM)
        signalled = time.monotonic()
        refused = procs.wait_for(connect_refused, 2)
        refused_after = time.monotonic() - signalled
        # The client reads on slowly: the answer is still in flight.
        parent_waited = child_sending = None
        while chunk := client.recv(65536):
            data += chunk
            if parent_waited is None and len(data) > 8 << 20:
                parent_waited, child_sending = server.alive(), len(server.children())
            time.sleep(0.001)
        answered = time.monotonic() - signalled
        client.close()
        status = server.proc.wait(10)
        exited = time.monotonic() - signalled
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        print(f"stop: SIGTERM {len(self.PAGE) >> 20} MiB into a slow answer: connections refused after "
              f"{refused_after:.3f} s, the answer whole after {answered:.2f} s, the parent's exit "
              f"(status {status}) after {exited:.2f} s", file=sys.stderr)
        self.assertTrue(refused, "a connection after SIGTERM was not refused")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(f"Content-Length: {len(self.PAGE)}".encode(), head)
        self.assertTrue(body == self.PAGE, f"{len(body)} of {len(self.PAGE)} bytes, or other bytes")
        self.assertEqual((parent_waited, child_sending), (True, 1), "the parent did not wait for its child")
        self.assertEqual(status, 0)
        self.assertEqual(server.log_lines(), ["GET / -> 200 OK"], "something else was answered")

    def test_no_sigterm_is_lost_whatever_the_parent_is_doing(self):
        # SIGTERM at random moments of a flood of connections, so that it
        # lands during accepts, forks, reaping and the wait alike.
        rounds, late = 15, []
        for number in range(rounds):
            server = self.server(f"flood{number}")
            server.wait_listening(ADDRESS)
            stop = threading.Event()

            def flood():
                while not stop.is_set():
                    try:
                        socket.create_connection(ADDRESS, timeout=1).close()
                    except OSError:
                        pass

            threads = [threading.Thread(target=flood) for _ in range(4)]
            for thread in threads:
                thread.start()
            time.sleep(random.uniform(0.01, 0.05))
            server.signal(signal.SIGTERM)
            signalled = time.monotonic()
            try:
                status = server.proc.wait(5)
            except subprocess.TimeoutExpired:
                status = "still running after 5 s"
            took = time.monotonic() - signalled
            stop.set()
            for thread in threads:
                thread.join()
            with self.subTest(round=number):
                self.assertEqual(status, 0)
            late.append(took)
        print(f"stop: {rounds} SIGTERMs during floods of connections, each stopped within "
              f"{max(late):.3f} s", file=sys.stderr)

    def test_as_pid_1_of_a_pid_namespace(self):
        # unshare forks the server as the namespace's init and exits with
        # its status; a SIGTERM without a handler would be dropped there.
        server = self.server("init", prefix=("unshare", "--pid", "--fork", "--"), server_is_child=True)
        server.wait_listening(ADDRESS)
        with open(f"/proc/{server.pid}/status") as status:
            self.assertIn("\t1\n", [line.split(":", 1)[1] for line in status if line.startswith("NSpid:")][0])
        for _ in range(20):
            self.assertTrue(load.exchange(load.tcp(ADDRESS), "POST", "/clicked").startswith(b"HTTP/1.1 200 OK"))
        # The init reaps its children as any parent here does.
        self.assertEqual(server.wait_until_no_children(5), [])
        os.kill(server.pid, signal.SIGTERM)
        signalled = time.monotonic()
        status = server.proc.wait(5)
        took = time.monotonic() - signalled
        print(f"stop: as PID 1, SIGTERM ended it in {took:.3f} s, status {status}", file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertLess(took, 1)

    def test_ctrl_c_stops_the_parent_and_every_child_at_once(self):
        server = self.server("ctrl-c", own_group=True)
        server.wait_listening(ADDRESS)
        idle = socket.create_connection(ADDRESS, timeout=10)  # its child waits for a request
        self.addCleanup(idle.close)
        children = waiting_child(server)
        server.signal(signal.SIGINT)  # what a terminal sends its foreground group
        self.assertEqual(server.proc.wait(2), -signal.SIGINT)
        self.assertFalse(procs.wait_for(lambda: not os.path.exists(f"/proc/{children[0].pid}"), 2) is None)

    def test_a_child_keeps_the_default_sigterm(self):
        server = self.server("child-term")
        server.wait_listening(ADDRESS)
        idle = socket.create_connection(ADDRESS, timeout=10)
        self.addCleanup(idle.close)
        children = waiting_child(server)
        os.kill(children[0].pid, signal.SIGTERM)
        self.assertEqual(idle.recv(1), b"", "the child did not end on SIGTERM")
        self.assertEqual(server.wait_until_no_children(5), [])
        self.assertTrue(server.alive())
        self.assertTrue(load.exchange(load.tcp(ADDRESS), "POST", "/clicked").startswith(b"HTTP/1.1 200 OK"))


class ActivationTest(Scratch):
    """The server on a socket that systemd-socket-activate binds and passes
    as systemd does, never on port 3000."""

    def check_serves(self, server, connect):
        answer = load.exchange(connect, "GET", "/")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertEqual(body, PAGES["index.html"])
        server.signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(5), 0)

    def test_tcp_on_another_port(self):
        server = self.server("tcp", prefix=("systemd-socket-activate", "--listen", "127.0.0.1:8123"))
        connect = load.tcp(("127.0.0.1", 8123))
        self.assertTrue(procs.wait_for(listening_tcp, 5))
        self.assertEqual(listening_tcp(), {("0100007F", 8123)}, "the server listens elsewhere too")
        self.check_serves(server, connect)
        self.assertTrue(connect_refused())

    def test_unix_socket(self):
        path = os.path.join(self.workdir, "forkserve.sock")
        server = self.server("unix", prefix=("systemd-socket-activate", "--listen", path))
        self.assertTrue(procs.wait_for(lambda: os.path.exists(path), 5))
        self.assertEqual(listening_tcp(), set())
        self.check_serves(server, load.unix(path))

    def test_more_than_one_socket_is_refused_not_ignored(self):
        server = self.server("two", prefix=("systemd-socket-activate", "--listen", "127.0.0.1:8123",
                                            "--listen", "127.0.0.1:8124"))
        # systemd-socket-activate runs the server at the first connection.
        self.assertTrue(procs.wait_for(lambda: len(listening_tcp()) == 2, 5))
        load.exchange(load.tcp(("127.0.0.1", 8123)), "GET", "/", timeout=5)
        self.assertEqual(server.proc.wait(10), 1)
        self.assertEqual(server.stderr_lines()[-1], "server: LISTEN_FDS=2: expected one listening socket")


class RestartTest(Scratch):
    """Restarts during a bounded load of GETs and POSTs (a new connection
    for each): on a socket the test holds, as systemd holds a socket unit's,
    where no request is lost but those a stop may end before they came whole
    (load.Load.cut_off), and, for comparison, with each server binding port
    3000 anew."""

    RESTARTS = 5

    def restarts(self, label, start):
        """Starts a server with start(number), restarts it RESTARTS times
        during the load as systemd does (SIGTERM, its exit, the next one
        started) and returns the load's failures and request count. The
        requests a stop may leave unanswered (load.Load.cut_off) are counted
        apart and printed."""
        current = start(0)
        current.wait_listening(ADDRESS)
        with load.Load(load.tcp(ADDRESS), PAGES, threads=8, max_seconds=60) as running:
            for number in range(1, self.RESTARTS + 1):
                running.wait_for(running.count + 300)
                running.stopping()
                current.signal(signal.SIGTERM)
                self.assertEqual(current.proc.wait(10), 0)
                running.stopped()
                current = start(number)
            running.wait_for(running.count + 300)
        current.signal(signal.SIGTERM)
        self.assertEqual(current.proc.wait(10), 0)
        print(f"restart: {self.RESTARTS} restarts {label} during {running.count} requests: "
              f"{len(running.failures)} failed {sorted(set(running.failures))[:4]}, "
              f"{len(running.cut_off)} out whole only during a stop and closed unanswered", file=sys.stderr)
        return running.failures, running.count

    def test_restarts_on_a_held_socket_lose_nothing_and_binding_anew_does(self):
        listener = socket.create_server(ADDRESS, backlog=4096)
        self.addCleanup(listener.close)
        fd = listener.fileno()
        held, held_count = self.restarts("on a held socket", lambda number: self.server(
            f"held{number}", prefix=activate.prefix(fd), pass_fds=(fd,)))
        listener.close()
        plain, plain_count = self.restarts("binding anew", lambda number: self.server(f"plain{number}"))
        self.assertEqual(held, [])
        self.assertGreater(held_count, 300 * (self.RESTARTS + 1))
        # The comparison shows the load reaches the moments between servers.
        self.assertGreater(len(plain), 0, "plain restarts lost nothing: the load missed the gaps")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    try:
        _outer_network = netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        sys.exit(f"lifecycle: {error}")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
