#!/usr/bin/env python3
"""How the server starts and stops: the graceful stop on SIGTERM (also as
PID 1 of a PID namespace, and with idle connections that it must not wait
for), Ctrl-C, a listening socket passed by systemd-socket-activate, restarts
under load on a socket held across them, against restarts that bind anew,
and floods of idle connections against the bound on children and the time
limit of a request's head.

Usage (through tests/lifecycle/run): lifecycle_test.py SERVER_BINARY [unittest arguments]
It moves itself into a network namespace of its own first (harness.netns)."""

import collections
import concurrent.futures
import os
import random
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
from harness.rows import read_to_close  # noqa: E402
from harness.server import Server, below_the_childrens_oom_score, make_site, pinned  # noqa: E402
import idle as idle_clients  # noqa: E402
import load  # noqa: E402

SERVER = None  # the binary under test, from the command line
ADDRESS = ("127.0.0.1", 3000)
PAGES = {"index.html": b"<p>home</p>\n" * 40, "clicked.html": b"<p>clicked</p>\n" * 10}
# The server's defaults: children at once, and the seconds a connection has
# for its whole head; one that sent nothing is closed then without an answer.
CHILDREN_BOUND = 2048
HEAD_LIMIT = 20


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
    has ended: the one that waits for the test's idle connection. The same
    child must be the only one over a fifth of a second, for on a loaded
    machine the probe's child may be the only one for a moment, before the
    idle connection's has been forked."""
    def running():
        return [c.pid for c in server.children() if c.state != "Z"]

    def one_that_stays():
        first = running()
        if len(first) != 1:
            return None
        time.sleep(0.2)
        return first if running() == first else None

    found = procs.wait_for(one_that_stays, 5)
    return found and [c for c in server.children() if c.pid == found[0]]


class Scratch(unittest.TestCase):
    """A scratch folder and a site of its own for each test."""

    pages = PAGES

    def setUp(self):
        netns.require_private_network("tests/lifecycle/run")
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

    IDLE = 1000

    def check_sigterm_ends_the_idle_and_waits_for_the_answer(self, server, label):
        """SIGTERM with IDLE connections that sent nothing and one slow reader
        1 MiB into the page: the idle ones end at once without an answer, the
        answer goes out whole, and the parent exits 0 as soon as it is out."""
        server.wait_listening(ADDRESS)
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        client.settimeout(10)
        client.connect(ADDRESS)
        self.addCleanup(client.close)
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = bytearray()
        while len(data) < 1 << 20:
            data += client.recv(65536)
        idle = idle_clients.Idle(ADDRESS, self.IDLE, paced=True)
        self.addCleanup(idle.close)
        self.assertTrue(idle.wait(lambda: idle.connected == self.IDLE, 20), f"{idle.connected} connected")
        self.assertTrue(procs.wait_for(lambda: len(server.children()) > self.IDLE, 20),
                        f"{len(server.children())} children for {self.IDLE} idle connections and one answer")
        os.kill(server.pid, signal.SIGTERM)
        signalled = time.monotonic()
        idle_ended = None  # (seconds after the signal, answer bytes read by then)
        while chunk := client.recv(65536):
            data += chunk
            idle.poll()
            if idle_ended is None and idle.settled():
                idle_ended = (time.monotonic() - signalled, len(data))
            time.sleep(0.004)  # a slow reader: the answer stays in flight for seconds
        answered = time.monotonic() - signalled
        client.close()  # as a client does once the answer is in: the child's lingering close ends
        try:
            status = server.proc.wait(HEAD_LIMIT + 10)
        except subprocess.TimeoutExpired:
            status = f"still running after {HEAD_LIMIT + 10} s"
        exited = time.monotonic() - signalled
        idle.wait(idle.settled, 1)
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        print(f"stop{label}: SIGTERM with {self.IDLE} idle connections and a slow answer 1 MiB in: the idle "
              f"ones ended after {idle_ended and f'{idle_ended[0]:.2f} s'} ({len(idle.ended)} by the server, "
              f"{len(idle.answered)} answered), the answer whole after {answered:.2f} s, the parent's exit "
              f"(status {status}) after {exited:.2f} s", file=sys.stderr)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertTrue(body == self.PAGE, f"{len(body)} of {len(self.PAGE)} bytes, or other bytes")
        self.assertIsNotNone(idle_ended, f"{idle.open} idle connections still open once the answer was out")
        self.assertLess(idle_ended[1], len(data), "the idle connections ended only once the answer was out")
        self.assertEqual(len(idle.ended), self.IDLE, "idle connections the server did not end")
        self.assertEqual(idle.answered, {}, "idle connections were answered")
        self.assertEqual(status, 0)
        self.assertLess(exited - answered, 1, "the parent did not exit as soon as the answer was out")
        self.assertEqual(server.log_lines(), ["GET / -> 200 OK"], "something else was answered")
        self.assertEqual(server.stderr_lines(), [])

    def test_sigterm_ends_idle_connections_at_once_and_lets_the_answer_finish(self):
        self.check_sigterm_ends_the_idle_and_waits_for_the_answer(self.server("idle-stop"), "")

    def test_sigterm_ends_idle_connections_at_once_as_pid_1(self):
        server = self.server("idle-stop-init", prefix=("unshare", "--pid", "--fork", "--"), server_is_child=True)
        self.check_sigterm_ends_the_idle_and_waits_for_the_answer(server, " as PID 1")

    def test_sigterm_answers_every_request_already_sent_whole(self):
        # Each request is in its child's socket when the signal comes (a
        # send on loopback has queued its bytes at the other end when it
        # returns), though the child may not have read it yet: it has been
        # received, and is answered.
        rounds, connections, lost = 10, 50, []
        for number in range(rounds):
            server = self.server(f"sent{number}")
            server.wait_listening(ADDRESS)
            clients = [socket.create_connection(ADDRESS, timeout=10) for _ in range(connections)]
            for client in clients:
                self.addCleanup(client.close)
            procs.wait_for(lambda: len(server.children()) >= connections, 5)
            for client in clients:
                client.sendall(b"POST /clicked HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nx=1")
            server.signal(signal.SIGTERM)
            for client in clients:
                try:
                    answer = read_to_close(client)
                except OSError as error:
                    answer = repr(error).encode()
                if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                    lost.append(answer[:40])
            self.assertEqual(server.proc.wait(10), 0)
        print(f"stop: SIGTERM just after {rounds} x {connections} requests were sent whole: {len(lost)} not "
              f"answered {sorted(set(lost))[:3]}", file=sys.stderr)
        self.assertEqual(lost, [])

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


class IdleTest(Scratch):
    """Floods of connections that send nothing: the parent keeps at most the
    bound of children, and at the bound ends the child that has waited
    longest for its request to make room for the next connection; each idle
    one is closed by then or at the head's limit, without an answer or a log
    line."""

    FLOOD = 5000

    def test_a_flood_of_idle_connections_keeps_to_the_bound_and_each_to_the_head_limit(self):
        server = self.server("flood")
        server.wait_listening(ADDRESS)
        server.wait_until_no_children(5)  # the probe's child
        # As many at once as the bound and the listen queue hold, the rest as
        # soon as there is room: at the bound each ends the child that has
        # waited longest, and the last ones are closed at the head's limit.
        idle = idle_clients.Idle(ADDRESS, self.FLOOD, paced=True)
        self.addCleanup(idle.close)
        waves = -(-self.FLOOD // CHILDREN_BOUND)
        deadline = time.monotonic() + waves * (HEAD_LIMIT + 5) + 40
        # Each child's [first seen, last seen]. Pids come round again within
        # the run (pid_max may be 32768, and other suites fork thousands a
        # second beside this one), so a child is its pid and its start time.
        lives, current = [], {}
        most = 0
        while time.monotonic() < deadline:
            idle.poll(0.1)
            now, children = time.monotonic(), server.children()
            most = max(most, len(children))
            seen = {}
            for child in children:
                life = current.get((child.pid, child.started))
                if life is None:
                    life = [now, now]
                    lives.append(life)
                life[1] = now
                seen[(child.pid, child.started)] = life
            current = seen
            longest = max((last - first for first, last in current.values()), default=0)
            if (idle.settled() and not children) or longest > HEAD_LIMIT + 5:
                break  # done, or one child already shows the fault
        took = time.monotonic() - idle.started
        spans = sorted(last - first for first, last in lives) or [0.0]
        how = collections.Counter(how for _, how in idle.ended.values())
        print(f"idle: {self.FLOOD} idle connections: at most {most} children at once, {len(lives)} in all, each "
              f"living {spans[0]:.1f} to {spans[-1]:.1f} s (median {spans[len(spans) // 2]:.1f} s); "
              f"{idle.connected} connected, {len(idle.failed)} failed {sorted(set(idle.failed.values()))}, "
              f"{dict(how)} by the server, {len(idle.answered)} answered, {idle.open} still open, "
              f"{len(server.children())} children left, after {took:.1f} s", file=sys.stderr)
        self.assertLessEqual(most, CHILDREN_BOUND, "more children at once than the bound")
        self.assertLessEqual(spans[-1], HEAD_LIMIT + 1.5, "a child outlived the head's limit")
        self.assertEqual(idle.failed, {}, "connections that never got in")
        self.assertEqual(idle.connected, self.FLOOD)
        self.assertEqual(how, {"closed": self.FLOOD}, "idle connections not closed by the server")
        self.assertEqual(idle.answered, {}, "idle connections were answered")
        self.assertEqual(server.children(), [], "children left after the flood")
        self.assertEqual(server.log_lines(), [], "idle connections were logged")
        self.assertEqual(server.stderr_lines(), [], "the flood cost error lines")
        answer = load.exchange(load.tcp(ADDRESS), "GET", "/")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:60])

    def test_at_the_bound_a_request_is_answered_at_once_in_the_place_of_the_longest_waiting(self):
        server = self.server("bound")
        server.wait_listening(ADDRESS)
        server.wait_until_no_children(5)
        idle = idle_clients.Idle(ADDRESS, CHILDREN_BOUND, paced=True)
        self.addCleanup(idle.close)
        self.assertTrue(idle.wait(lambda: idle.connected == CHILDREN_BOUND, 10), f"{idle.connected} connected")
        self.assertTrue(procs.wait_for(lambda: len(server.children()) == CHILDREN_BOUND, 10),
                        f"{len(server.children())} children for {CHILDREN_BOUND} idle connections")
        started = time.monotonic()
        ordinary = socket.create_connection(ADDRESS, timeout=10)  # into the listen queue
        self.addCleanup(ordinary.close)
        ordinary.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        ordinary.settimeout(5)
        try:
            answer = read_to_close(ordinary)
        except TimeoutError:
            answer = b""
        waited = time.monotonic() - started
        idle.wait(lambda: idle.ended, 2)
        most = len(server.children())
        first = sorted(idle.established, key=idle.established.get)[:idle_clients.BATCH]
        print(f"idle: at the bound of {CHILDREN_BOUND} children, a request was answered after {waited:.3f} s; "
              f"{len(idle.ended)} idle connection(s) ended by the server to make room, "
              f"{most} children after", file=sys.stderr)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:60])
        self.assertEqual(answer.partition(b"\r\n\r\n")[2], PAGES["index.html"])
        self.assertLess(waited, 1, "not answered within a second at the bound")
        self.assertEqual(len(idle.ended), 1, "not one child ended to make room")
        ended = next(iter(idle.ended))
        self.assertIn(ended, first, "the child ended was not among the longest waiting")
        self.assertLessEqual(most, CHILDREN_BOUND)
        idle.close()
        self.assertEqual(server.wait_until_no_children(HEAD_LIMIT + 5), [])
        self.assertEqual(server.log_lines(), ["GET / -> 200 OK"])
        self.assertEqual(server.stderr_lines(), [], "the bound cost error lines")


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

    def restarts(self, label, start, idle=0):
        """Starts a server with start(number), restarts it RESTARTS times
        during the load as systemd does (SIGTERM, its exit, the next one
        started) and returns the load's failures and request count. The
        requests a stop may leave unanswered (load.Load.cut_off) are counted
        apart and printed. With `idle`, each server meets that many
        connections that send nothing, which its stop must not wait for."""
        current = start(0)
        current.wait_listening(ADDRESS)
        held = []
        with load.Load(load.tcp(ADDRESS), PAGES, threads=8, max_seconds=60) as running:
            for number in range(1, self.RESTARTS + 1):
                if idle:
                    held.append(idle_clients.Idle(ADDRESS, idle, paced=True))
                    self.addCleanup(held[-1].close)
                    held[-1].wait(lambda: held[-1].connected == idle, 5)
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

    def test_restarts_on_a_held_socket_with_idle_connections_lose_nothing(self):
        listener = socket.create_server(ADDRESS, backlog=4096)
        self.addCleanup(listener.close)
        fd = listener.fileno()
        failed, count = self.restarts("on a held socket, 200 idle connections at each server", lambda number: self.server(
            f"held-idle{number}", prefix=activate.prefix(fd), pass_fds=(fd,)), idle=200)
        self.assertEqual(failed, [])
        self.assertGreater(count, 300 * (self.RESTARTS + 1))


def reaped_faults(pid):
    """The page faults of the children `pid` has reaped (cminflt): each child
    a connection had leaves some in its reaper's count."""
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[8])


class AcceptorsTest(Scratch):
    """Several accepting processes (the server on 3 CPUs, one each) under one in
    charge: each takes connections from the one queue, one that dies is
    started again with a line on standard error, and SIGTERM ends them all."""

    COUNT = 3
    BURST = 30

    def answer_bursts_until_each_answers(self, connect, acceptors, seconds=5):
        """Bursts of BURST requests at once until every one of `acceptors` has
        answered one, for at most `seconds`: they share one queue, and a
        client that waits for each answer is served by whichever is free, the
        same one each time. Returns how many requests were answered."""
        answered = 0
        deadline = time.monotonic() + seconds
        with concurrent.futures.ThreadPoolExecutor(self.BURST) as pool:
            while time.monotonic() < deadline:
                answers = list(pool.map(lambda _: load.exchange(connect, "GET", "/"), range(self.BURST)))
                self.assertTrue(all(a.startswith(b"HTTP/1.1 200 OK\r\n") for a in answers), answers)
                answered += len(answers)
                if all(reaped_faults(a.pid) > 0 for a in acceptors):
                    break
        return answered

    def test_a_killed_acceptor_is_replaced_and_the_stop_ends_them_all(self):
        # Below the children's OOM score, as the unit starts it, where this
        # process may start it so: at 1000 the raise could not be seen.
        below = below_the_childrens_oom_score() or ()
        server = self.server("acceptors", prefix=(*below, *pinned(self.COUNT)))
        server.wait_listening(ADDRESS)
        first = procs.wait_for(lambda: len(server.acceptors()) == self.COUNT and server.acceptors(), 5)
        self.assertTrue(first, f"accepting processes: {server.acceptors()}")
        connect = load.tcp(ADDRESS)
        answered = self.answer_bursts_until_each_answers(connect, first)
        server.wait_until_no_children(5)
        self.assertTrue(all(reaped_faults(a.pid) > 0 for a in first), "an accepting process answered nothing")

        # A child that waits for its client is raised to the children's OOM
        # score by its accepting process, which keeps its own.
        with socket.create_connection(ADDRESS) as held:
            child = procs.wait_for(lambda: server.children(), 5)
            self.assertTrue(child, "no child for a held connection")
            self.assertTrue(procs.wait_for(lambda: procs.oom_score_adj(child[0].pid) == 1000, 2), "the waiting child not raised")
            self.assertEqual([procs.oom_score_adj(a.pid) for a in first], [procs.oom_score_adj(server.pid)] * self.COUNT)
            held.shutdown(socket.SHUT_WR)
        # Nothing joins the port the accepting processes share.
        with socket.socket() as intruder:
            intruder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            with self.assertRaises(OSError):
                intruder.bind(ADDRESS)

        # One that has lived a second is started again at once (one that dies
        # sooner, a second later).
        time.sleep(1.1)
        killed = first[0].pid
        os.kill(killed, signal.SIGKILL)
        # Its line comes when the process in charge reaps it, before the new
        # one starts; the count alone can be met sooner, by a child of the
        # killed one that the process in charge has adopted meanwhile.
        procs.wait_for(server.stderr_lines, 5)
        replaced = procs.wait_for(lambda: len(server.acceptors()) == self.COUNT and
                                  killed not in [a.pid for a in server.acceptors()] and server.acceptors(), 5)
        self.assertTrue(replaced, f"accepting processes after the kill: {server.acceptors()}")
        self.assertEqual(server.stderr_lines(),
                         [f"server: accepting process {killed} killed by signal 9; starting another"])
        for _ in range(30):
            self.assertTrue(load.exchange(connect, "GET", "/").startswith(b"HTTP/1.1 200 OK\r\n"))

        server.signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(5), 0)
        self.assertTrue(connect_refused())
        self.assertFalse([a for a in replaced if os.path.exists(f"/proc/{a.pid}")], "an accepting process outlived it")
        self.assertEqual(len(server.log_lines()), answered + 30)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    try:
        netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        sys.exit(f"lifecycle: {error}")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
