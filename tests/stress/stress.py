#!/usr/bin/env python3
"""Load, faults and bad input against a built forkserve binary.

Runs inside a network namespace of its own (tests/stress/run sets that up), so
port 3000 and every byte sent stay private to this run. Each group of cases
starts a fresh server in a scratch directory that holds its public/ pages,
drives it with concurrent clients and prints one line per figure. Any missed
target is listed at the end and makes the exit status 1.
"""

import argparse
import collections
import errno
import json
import os
import random
import re
import select
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

PORT = 3000
LOOPBACK = ("127.0.0.1", PORT)
LOSSY_CLIENT_IP, LOSSY_SERVER_IP = "10.233.0.1", "10.233.0.2"
LOSSY = (LOSSY_SERVER_IP, PORT)
LOSS_PERCENT = 5
CONCURRENCY = 64

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found"
LOG_LINE = re.compile(r"^([\x21-\x7e]*) ([\x21-\x7e]*) -> (200 OK|404 Not Found)$")
KIB, MIB = 1024, 1024 * 1024

# Counts per mode: the quick mode runs the same cases, about ten times smaller.
COUNTS = {
    "full": dict(burst=10000, unread=1000, lossy=1000, idle=500, idle_requests=5000,
                 resets=300, traced_resets=100, random_inputs=2000, swap_requests=5000,
                 swap_renames=50000),
    "quick": dict(burst=1000, unread=100, lossy=100, idle=50, idle_requests=500,
                  resets=30, traced_resets=20, random_inputs=200, swap_requests=500,
                  swap_renames=5000),
}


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


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body


def page(size, tag):
    """Printable text that differs at every position, so that a lost, doubled
    or reordered stretch cannot go unnoticed."""
    rnd = random.Random(f"{tag}/{size}")
    head = f"<!doctype html><title>{tag}</title>\n".encode()
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789\n"
    return (head + bytes(rnd.choice(letters) for _ in range(size)))[:size]


# ---------------------------------------------------------------- clients


class Outcome:
    __slots__ = ("data", "end")

    def __init__(self, data, end):
        self.data = bytes(data)
        self.end = end  # "clean" (read returned 0), "reset", "timeout", or an error text


def exchange(addr, writes, timeout, settle=0.0, shut_wr=False):
    """Connects, sends each (delay_s, bytes) of `writes` at its time after the
    connect while reading everything the server sends, until the server closes.
    Then waits `settle` seconds and reads once more, so that a reset that
    follows late bytes is seen too. The read side never stops, so a server
    that answers before the request is complete cannot deadlock the client."""
    data = bytearray()
    chunk = bytearray(256 * KIB)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(addr)
        except OSError as error:
            return Outcome(data, f"connect: {error}")
        sock.setblocking(False)
        start = time.monotonic()
        deadline = start + timeout
        pending = collections.deque((start + delay, memoryview(part)) for delay, part in writes)
        eof = False
        shut = False
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        while True:
            now = time.monotonic()
            if now > deadline:
                return Outcome(data, "timeout")
            due = bool(pending) and pending[0][0] <= now
            if shut_wr and not pending and not shut:
                sock.shutdown(socket.SHUT_WR)
                shut = True
            if eof and not pending:
                break
            wait = 0.0 if due else deadline - now
            if pending and not due:
                wait = min(wait, pending[0][0] - now)
            if eof:  # nothing more to read; only a later write is left
                time.sleep(max(0.0, wait))
                ready = [(sock.fileno(), select.POLLOUT)]
            else:
                poller.modify(sock, select.POLLIN | (select.POLLOUT if due else 0))
                ready = poller.poll(max(0, int(wait * 1000)) + 1)
            for _, events in ready:
                if events & (select.POLLIN | select.POLLERR | select.POLLHUP) and not eof:
                    try:
                        got = sock.recv_into(chunk)
                    except BlockingIOError:
                        got = None
                    except ConnectionResetError:
                        return Outcome(data, "reset")
                    except OSError as error:
                        return Outcome(data, f"recv: {error}")
                    if got == 0:
                        eof = True
                    elif got:
                        data += chunk[:got]
                if events & select.POLLOUT and pending and pending[0][0] <= time.monotonic():
                    when, rest = pending[0]
                    try:
                        sent = sock.send(rest)
                    except BlockingIOError:
                        sent = 0
                    except (ConnectionResetError, BrokenPipeError):
                        return Outcome(data, "reset")
                    if sent == len(rest):
                        pending.popleft()
                    else:
                        pending[0] = (when, rest[sent:])
        if settle:
            # After the FIN a read returns 0 even once a reset has come in;
            # the reset shows as the socket's pending error, EPIPE when it
            # arrives in CLOSE-WAIT.
            time.sleep(settle)
            try:
                extra = sock.recv(1)
                if extra:
                    return Outcome(data + extra, "bytes after the close")
            except BlockingIOError:
                pass
            except ConnectionResetError:
                return Outcome(data, "reset after the close")
            pending_error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if pending_error:
                return Outcome(data, f"reset after the close ({errno.errorcode.get(pending_error)})")
        return Outcome(data, "clean")
    finally:
        sock.close()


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


# ---------------------------------------------------------------- the server under test


def proc_children(pid):
    """(pid, state) of every process whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


class Server:
    """One server process, its stdout and stderr kept in files of its own."""

    def __init__(self, run, label, prefix=(), env=None, traced_as=None):
        self.run = run
        self.label = label
        self.stdout_path = os.path.join(run.workdir, f"{label}.stdout")
        self.stderr_path = os.path.join(run.workdir, f"{label}.stderr")
        self.trace_path = traced_as
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([*prefix, run.binary], cwd=run.site, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=env)
        self.pid = self.proc.pid
        if traced_as:  # strace forks the server: its one child is the server
            self.pid = wait_for(lambda: next((p for p, _ in proc_children(self.proc.pid)), None), 10)
            if self.pid is None:
                raise RuntimeError("the traced server did not start")

    def wait_listening(self, addr, timeout=15):
        """Connects and closes without sending: the child reads nothing, so
        it answers nothing and logs nothing."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.label}: server exited with {self.proc.returncode}")
            try:
                socket.create_connection(addr, timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.label}: server not listening on {addr} after {timeout} s")

    def alive(self):
        return self.proc.poll() is None

    def children(self):
        return proc_children(self.pid)

    def settle_children(self, timeout):
        """Waits until the server has no children; returns those still there."""
        deadline = time.monotonic() + timeout
        while True:
            left = self.children()
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.05)

    def log_lines(self):
        with open(self.stdout_path, "rb") as out:
            return out.read().decode("latin-1").splitlines()

    def stderr_lines(self):
        with open(self.stderr_path, "rb") as err:
            return err.read().decode("latin-1").splitlines()

    def stop(self):
        if self.alive():
            os.kill(self.pid, 15)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, 9)
            self.proc.wait(timeout=15)


def wait_for(probe, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    return None


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs).stdout


# ---------------------------------------------------------------- the run


class Run:
    def __init__(self, args):
        self.binary = os.path.abspath(args.server)
        self.mode = args.mode
        self.seed = args.seed
        self.counts = COUNTS[args.mode]
        self.failures = []
        self.workdir = tempfile.mkdtemp(prefix="forkserve-stress-")
        self.site = os.path.join(self.workdir, "site")
        os.makedirs(os.path.join(self.site, "public"))
        self.pages = {}
        self.set_pages(page(KIB, "index"), page(KIB, "clicked"))

    def set_pages(self, index, clicked):
        for name, body in (("index.html", index), ("clicked.html", clicked)):
            path = os.path.join(self.site, "public", name)
            with open(path + ".new", "wb") as out:
                out.write(body)
            os.rename(path + ".new", path)
        self.pages = {"index": index, "clicked": clicked}

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print(f"  MISSED: {what}", flush=True)
        return condition

    def figure(self, text):
        print(text, flush=True)

    def check_server_end(self, server, name, answered, stderr_expected=0):
        """Common end of a group: parent alive, no child left, a log line per
        answered request, nothing unexpected on stderr."""
        self.check(server.alive(), f"{name}: the server's parent process exited")
        left = server.settle_children(15)
        zombies = sum(1 for _, state in left if state == "Z")
        self.check(not left, f"{name}: {len(left)} children left ({zombies} zombies) after 15 s")
        logs = server.log_lines()
        self.check(len(logs) == answered, f"{name}: {len(logs)} log lines for {answered} answered requests")
        malformed = [line for line in logs if not LOG_LINE.match(line)]
        self.check(not malformed, f"{name}: malformed log lines, first: {malformed[:1]!r}")
        errors = server.stderr_lines()
        if stderr_expected == 0:
            self.check(not errors, f"{name}: stderr not empty, first: {errors[:3]!r}")
        return left, zombies, logs, errors


def outcome_ok(outcome, expected):
    return outcome.end == "clean" and outcome.data == expected


def describe_misses(outcomes, expected):
    """A short account of what went wrong, for the figure line."""
    ends = collections.Counter()
    for outcome in outcomes:
        if outcome_ok(outcome, expected):
            continue
        if outcome.end != "clean":
            ends[outcome.end] += 1
        else:
            ends[f"{len(outcome.data)} of {len(expected)} bytes or wrong bytes"] += 1
    return ", ".join(f"{count}x {end}" for end, count in ends.most_common(4))


def group_burst(run):
    n = run.counts["burst"]
    run.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    expected = ok(run.pages["index"])
    server = Server(run, "burst")
    try:
        server.wait_listening(LOOPBACK)
        rss_before = vm_rss_kb(server.pid)
        started = time.monotonic()
        outcomes = run_many(lambda _: exchange(LOOPBACK, [(0, get(b"/"))], timeout=30), range(n))
        elapsed = time.monotonic() - started
        whole = sum(outcome_ok(o, expected) for o in outcomes)
        left, zombies, logs, errors = run.check_server_end(server, "burst", whole)
        rss_after = vm_rss_kb(server.pid)
        run.figure(f"burst: {whole}/{n} answered whole from {CONCURRENCY} concurrent clients, "
                   f"{zombies} zombies, {len(left)} children left, {len(errors)} stderr lines, "
                   f"parent RSS {rss_before} kB before / {rss_after} kB after, "
                   f"{elapsed:.1f} s ({n / elapsed:.0f} connections/s)")
        run.check(whole == n, f"burst: {n - whole} not answered whole: {describe_misses(outcomes, expected)}")
        run.check(all(line == "GET / -> 200 OK" for line in logs), "burst: a log line other than GET / -> 200 OK")
        run.check(rss_before == rss_after, f"burst: parent RSS {rss_before} kB -> {rss_after} kB")
    finally:
        server.stop()


def unread_cases():
    """(name, writes, which page answers). Every case leaves input the single
    receive does not take, which a plain close would answer with a reset."""
    late = get(b"/")
    return [
        ("4 KB POST", [(0, post_clicked(4 * KIB))], "clicked"),
        ("100 KB POST", [(0, post_clicked(100 * KIB))], "clicked"),
        ("two requests in one write", [(0, get(b"/") + post_clicked(4 * KIB))], "index"),
        ("more bytes 50 ms later", [(0, get(b"/")), (0.05, late)], "index"),
    ]


def run_unread(run, addr, name, count, timeout, settle, server):
    answered = 0
    for page_size, size_name in ((KIB, "1 KB"), (MIB, "1 MiB")):
        run.set_pages(page(page_size, "index"), page(page_size, "clicked"))
        for case, writes, which in unread_cases():
            expected = ok(run.pages[which])
            started = time.monotonic()
            outcomes = run_many(lambda _: exchange(addr, writes, timeout=timeout, settle=settle), range(count))
            elapsed = time.monotonic() - started
            whole = sum(outcome_ok(o, expected) for o in outcomes)
            resets = sum(o.end.startswith("reset") for o in outcomes)
            answered += whole
            run.figure(f"{name}: {case}, {size_name} page: {whole}/{count} whole with a clean close, "
                       f"{resets} resets, {elapsed:.1f} s")
            run.check(whole == count, f"{name}: {case}, {size_name} page: {count - whole} failed: "
                      f"{describe_misses(outcomes, expected)}")
            run.check(server.alive(), f"{name}: server exited during {case}")
    return answered


def group_unread(run):
    server = Server(run, "unread")
    try:
        server.wait_listening(LOOPBACK)
        answered = run_unread(run, LOOPBACK, "unread input", run.counts["unread"], timeout=30,
                              settle=0.02, server=server)
        _, _, _, errors = run.check_server_end(server, "unread input", answered)
        run.figure(f"unread input: {answered} log lines expected and found, {len(errors)} stderr lines")
    finally:
        server.stop()


LOSS_RULES = f"""
table inet forkserve_loss {{
    counter seen {{}}
    counter oversized {{}}
    counter dropped {{}}
    chain from_server {{
        type filter hook prerouting priority -300; policy accept;
        ip saddr {LOSSY_SERVER_IP} tcp sport {PORT} counter name seen
        ip saddr {LOSSY_SERVER_IP} tcp sport {PORT} meta length > 1500 counter name oversized
        ip saddr {LOSSY_SERVER_IP} tcp sport {PORT} numgen random mod 100 < {LOSS_PERCENT} counter name dropped drop
    }}
}}
"""


def nft_counter(name):
    listing = json.loads(sh("nft", "-j", "list", "counter", "inet", "forkserve_loss", name))
    for item in listing["nftables"]:
        if "counter" in item:
            return item["counter"]["packets"]
    raise RuntimeError(f"no counter {name}")


def group_lossy(run):
    """The server in a namespace of its own, reached over a veth pair. The
    segments it sends are dropped on arrival in this namespace, as a lossy
    wire would, so its TCP has to find and resend them. One segment per
    packet (gso_max_segs 1), so that a drop is one segment and not a burst."""
    server = Server(run, "lossy", prefix=("unshare", "-n", "--"))
    own_netns = os.readlink("/proc/self/ns/net")
    try:
        entered = wait_for(lambda: os.readlink(f"/proc/{server.pid}/ns/net") != own_netns, 10)
        if not entered:
            raise RuntimeError("lossy: the server did not enter its namespace")
        inside = ("nsenter", "-t", str(server.pid), "-n", "--")
        sh("ip", "link", "add", "fs-client", "type", "veth", "peer", "name", "fs-server")
        sh("ip", "link", "set", "fs-server", "netns", str(server.pid))
        sh(*inside, "ip", "link", "set", "lo", "up")
        sh(*inside, "ip", "addr", "add", f"{LOSSY_SERVER_IP}/24", "dev", "fs-server")
        sh(*inside, "ip", "link", "set", "fs-server", "gso_max_segs", "1", "up")
        sh("ip", "addr", "add", f"{LOSSY_CLIENT_IP}/24", "dev", "fs-client")
        sh("ip", "link", "set", "fs-client", "gso_max_segs", "1", "up")
        server.wait_listening(LOSSY, timeout=30)
        sh("nft", "-f", "-", input=LOSS_RULES)
        answered = run_unread(run, LOSSY, "lossy path", run.counts["lossy"], timeout=60,
                              settle=0.3, server=server)
        seen, dropped, oversized = nft_counter("seen"), nft_counter("dropped"), nft_counter("oversized")
        sh("nft", "delete", "table", "inet", "forkserve_loss")
        _, _, _, errors = run.check_server_end(server, "lossy path", answered)
        share = 100.0 * dropped / seen if seen else 0.0
        run.figure(f"lossy path: {dropped} of {seen} server segments dropped ({share:.1f} %), "
                   f"{oversized} longer than 1500 bytes, {len(errors)} stderr lines")
        run.check(oversized == 0, "lossy path: segments over 1500 bytes, a drop would lose several")
        run.check(3.0 < share < 7.0, f"lossy path: {share:.1f} % dropped, not about {LOSS_PERCENT} %")
    finally:
        server.stop()


def group_idle(run):
    idle_count, n = run.counts["idle"], run.counts["idle_requests"]
    run.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    expected = ok(run.pages["index"])
    server = Server(run, "idle")
    idle = []
    try:
        server.wait_listening(LOOPBACK)
        for _ in range(idle_count):
            idle.append(socket.create_connection(LOOPBACK, timeout=10))
        wait_for(lambda: len(server.children()) >= idle_count, 20)
        waiting = len(server.children())
        started = time.monotonic()
        outcomes = run_many(lambda _: exchange(LOOPBACK, [(0, get(b"/"))], timeout=30), range(n))
        elapsed = time.monotonic() - started
        whole = sum(outcome_ok(o, expected) for o in outcomes)
        for sock in idle:
            sock.close()
        idle.clear()
        left, zombies, _, errors = run.check_server_end(server, "idle clients", whole)
        run.figure(f"idle clients: {idle_count} idle connections open ({waiting} children waiting), "
                   f"{whole}/{n} ordinary requests answered whole in {elapsed:.1f} s; after closing them "
                   f"{len(left)} children left, {len(errors)} stderr lines")
        run.check(waiting >= idle_count, f"idle clients: only {waiting} children for {idle_count} idle connections")
        run.check(whole == n, f"idle clients: {n - whole} not answered: {describe_misses(outcomes, expected)}")
    finally:
        for sock in idle:
            sock.close()
        server.stop()


def strace_sees_signal_deaths():
    """The tracer must report a child that a signal kills; otherwise counting
    its "killed by" lines would prove nothing."""
    trace = tempfile.NamedTemporaryFile(prefix="forkserve-strace-", delete=False).name
    try:
        subprocess.run(["strace", "-f", "-q", "-e", "trace=none", "-o", trace, sys.executable, "-c",
                        "import os\npid = os.fork()\nif pid == 0: os.kill(os.getpid(), 11)\nos.waitpid(pid, 0)"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(trace) as lines:
            return "+++ killed by SIGSEGV" in lines.read()
    finally:
        os.unlink(trace)


def run_resets(run, name, server, count):
    """Three kinds of resetting client, one kind at a time, so that the lines
    each kind leaves on stdout and stderr can be counted apart."""
    run.set_pages(page(MIB, "index"), page(KIB, "clicked"))
    expected = ok(run.pages["index"])
    request = get(b"/")
    marker_request, marker_answer = post_clicked(300), ok(run.pages["clicked"])
    results = {}
    logs_before, errors_before = 0, 0
    for kind in ("before", "after", "during", "half-closed"):
        started = time.monotonic()
        read = run_many(lambda _: reset_client(LOOPBACK, kind, request, timeout=30), range(count))
        # The listener accepts in order: once a later request is answered,
        # every resetting connection has its child. Its log line is left out.
        marker = exchange(LOOPBACK, [(0, marker_request)], timeout=30)
        run.check(outcome_ok(marker, marker_answer), f"{name}: reset {kind}: the request after them failed")
        left = server.settle_children(15)
        logs, errors = server.log_lines(), server.stderr_lines()
        new_logs = [line for line in logs[logs_before:] if line != "POST /clicked -> 200 OK"]
        new_errors = errors[errors_before:]
        logs_before, errors_before = len(logs), len(errors)
        send_errors = sum(1 for line in new_errors if line.startswith("send content: "))
        others = [line for line in new_errors if not line.startswith("send content: ")]
        results[kind] = (len(new_logs), send_errors)
        reasons = collections.Counter(line[len("send content: "):] for line in new_errors
                                      if line.startswith("send content: "))
        label = "during sending, after a half-close" if kind == "half-closed" else f"{kind} sending"
        run.figure(f"{name}: reset {label} x{count}: {len(new_logs)} log lines, "
                   f"{send_errors} 'send content' stderr lines{f' {dict(reasons)}' if reasons else ''}, {len(others)} other stderr lines, "
                   f"{len(left)} children left, {time.monotonic() - started:.1f} s"
                   + (f", client read {min(read)}-{max(read)} bytes before its reset" if max(read) else ""))
        run.check(not others, f"{name}: reset {kind}: unexpected stderr {others[:3]!r}")
        run.check(not left, f"{name}: reset {kind}: {len(left)} children left")
        run.check(server.alive(), f"{name}: reset {kind}: the server's parent process exited")
        if kind == "before":
            run.check(len(new_logs) == 0 and send_errors == 0,
                      f"{name}: a reset before sending was answered or logged")
        elif kind == "after":
            # The request is in the child's receive queue before the reset, so
            # each is read and logged; whether its send fails depends on timing.
            run.check(len(new_logs) == count, f"{name}: reset after sending: {len(new_logs)} log lines of {count}")
            run.check(send_errors <= count, f"{name}: reset after sending: more send errors than requests")
        else:
            run.check(len(new_logs) == count and send_errors == count,
                      f"{name}: reset {kind}: want {count} log lines and {count} send errors")
            run.check(all(line == "GET / -> 200 OK" for line in new_logs),
                      f"{name}: reset {kind}: a log line other than GET / -> 200 OK")
    after = exchange(LOOPBACK, [(0, request)], timeout=30)
    run.check(outcome_ok(after, expected), f"{name}: an ordinary GET after the resets was not answered whole")
    run.figure(f"{name}: an ordinary GET afterwards: {'answered whole' if outcome_ok(after, expected) else after.end}")
    server.settle_children(15)
    return results


def group_resets(run):
    # Plain run: children's fates read from their log and stderr lines.
    server = Server(run, "resets")
    try:
        server.wait_listening(LOOPBACK)
        run_resets(run, "resets", server, run.counts["resets"])
        run.check(server.alive(), "resets: the server's parent process exited")
    finally:
        server.stop()

    # Traced run: strace -f sees every child's end. A child that a signal
    # kills prints "+++ killed by"; the ones that fail a send exit with 1.
    if not run.check(strace_sees_signal_deaths(), "resets: strace does not report a child killed by a signal"):
        return
    trace = os.path.join(run.workdir, "resets-traced.strace")
    env = dict(os.environ)
    # LeakSanitizer cannot run under a tracer; the plain run above keeps it.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    server = Server(run, "resets-traced", prefix=("strace", "-f", "-q", "-e", "trace=none", "-o", trace),
                    env=env, traced_as=trace)
    count = run.counts["traced_resets"]
    try:
        server.wait_listening(LOOPBACK)
        results = run_resets(run, "resets under strace", server, count)
    finally:
        server.stop()
    with open(trace) as lines:
        ends = [line for line in lines if "+++" in line]
    # The parent's own end is the SIGTERM that stopped it; only children count.
    children = [line for line in ends if line.split()[0] != str(server.pid)]
    killed = [line.strip() for line in children if "killed by" in line]
    failed = sum(1 for line in children if "exited with 1 +++" in line)
    send_errors = sum(errors for _, errors in results.values())
    run.figure(f"resets under strace: {len(children)} children ended, {len(killed)} killed by a signal, "
               f"{failed} exited with status 1, {send_errors} 'send content' lines")
    run.check(not killed, f"resets under strace: children killed by a signal: {killed[:3]}")
    run.check(failed == send_errors, "resets under strace: exits with status 1 do not match the send errors")


def crafted_inputs():
    """(name, bytes) of hand-made bad requests."""
    long_path = b"/" + b"a" * 100 * KIB
    cases = [
        ("empty", b""),
        ("one NUL", b"\0"),
        ("2048 NULs", b"\0" * 2048),
        ("NUL in the method", b"GE\0T / HTTP/1.1\r\n\r\n"),
        ("NUL in the path", b"GET /\0/etc/passwd HTTP/1.1\r\n\r\n"),
        ("NUL in a header", b"GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"),
        ("NUL after the request", get(b"/") + b"\0" * 100),
        ("lone LF line ends", b"GET / HTTP/1.1\nHost: x\n\n"),
        ("lone CR line ends", b"GET / HTTP/1.1\rHost: x\r\r"),
        ("LF only", b"\n"),
        ("CR only", b"\r"),
        ("CRLF only", b"\r\n"),
        ("blank line only", b"\r\n\r\n"),
        ("request line ending in CR", b"GET / HTTP/1.1\r"),
        ("header block cut after CR", b"GET / HTTP/1.1\r\nHost: x\r\n\r"),
        ("one space", b"GET /"),
        ("one space, then CRLF", b"GET /\r\n\r\n"),
        ("one space, POST", b"POST /clicked"),
        ("no space", b"GET"),
        ("no space, CRLF", b"GET/\r\n\r\n"),
        ("word only", b"GARBAGE"),
        ("two spaces", b"GET  / HTTP/1.1\r\n\r\n"),
        ("leading space", b" GET / HTTP/1.1\r\n\r\n"),
        ("spaces only", b" " * 100),
        ("lower-case method", b"get / HTTP/1.1\r\n\r\n"),
        ("path with query", b"GET /?a=b HTTP/1.1\r\n\r\n"),
        ("100 KB request line", b"GET " + long_path + b" HTTP/1.1\r\n\r\n"),
        ("5 KB method", b"G" * 5000 + b" / HTTP/1.1\r\n\r\n"),
        ("64 KB header line", get(b"/", b"X-Long: " + b"v" * 64 * KIB + b"\r\n")),
        ("1000 header lines", get(b"/", b"".join(b"X-Header-%d: value\r\n" % i for i in range(1000)))),
        ("300 tiny header lines in one receive", get(b"/", b"a: b\r\n" * 300)),
        ("header without a colon", get(b"/", b"no-colon-here\r\n")),
        ("header with an empty value", get(b"/", b"X-Empty: \r\n")),
        ("header with an empty name", get(b"/", b": value\r\n")),
        ("colon without a space", get(b"/", b"X-Tight:value\r\n")),
        ("bytes 0x80-0xFF", bytes(range(0x80, 0x100)) + b" / HTTP/1.1\r\n\r\n"),
        ("control bytes in the path", b"GET /\x01\x1b[31m\x7f HTTP/1.1\r\n\r\n"),
        ("a forged log line in the path", b"GET /x\nGET / -> 200 OK HTTP/1.1\r\n\r\n"),
        ("backslash escapes in the path", b"GET /\\x41\\ HTTP/1.1\r\n\r\n"),
        ("repeated blank lines", get(b"/") + b"\r\n\r\n\r\n\r\n"),
        ("body without headers", b"POST /clicked HTTP/1.1\r\n\r\nbody"),
    ]
    base = b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nX-Pad: "
    for size in (2047, 2048, 2049):  # around the one receive's size
        cases.append((f"{size} bytes", base + b"p" * (size - len(base) - 4) + b"\r\n\r\n"))
    return cases


def random_inputs(seed, count):
    """Seeded requests: half of them random bytes, half a valid request with
    random bytes flipped, inserted or cut."""
    rnd = random.Random(seed)
    valid = [get(b"/"), post_clicked(300), get(b"/", b"Accept: */*\r\n")]
    inputs = []
    for i in range(count):
        if i % 2 == 0:
            size = rnd.choice((rnd.randint(1, 16), rnd.randint(1, 2048), rnd.randint(2049, 8192)))
            inputs.append((f"random #{i}", rnd.randbytes(size)))
            continue
        text = bytearray(rnd.choice(valid))
        for _ in range(rnd.randint(1, 6)):
            at = rnd.randrange(len(text))
            action = rnd.randrange(3)
            if action == 0:
                text[at] = rnd.randrange(256)
            elif action == 1:
                text[at:at] = rnd.choice((b"\0", b"\r", b"\n", b" ", b"\r\n", b": ", rnd.randbytes(4)))
            elif len(text) > 1:
                del text[at:at + rnd.randint(1, 8)]
        inputs.append((f"mutated #{i}", bytes(text)))
    return inputs


def group_bad_input(run):
    run.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    answers = {ok(run.pages["index"]): "200 OK", ok(run.pages["clicked"]): "200 OK", NOT_FOUND: "404 Not Found"}
    inputs = crafted_inputs() + random_inputs(run.seed, run.counts["random_inputs"])
    server = Server(run, "bad-input")
    try:
        server.wait_listening(LOOPBACK)

        def send(item):
            # Each request goes out in one write, then the client half-closes:
            # the empty one thereby reaches the server as an end of input.
            return exchange(LOOPBACK, [(0, item[1])] if item[1] else [], timeout=30, shut_wr=True)

        outcomes = run_many(send, inputs)
        received = collections.Counter()
        wrong = []
        for (name, sent), outcome in zip(inputs, outcomes):
            if outcome.end != "clean":
                wrong.append(f"{name}: {outcome.end}")
            elif not sent:
                if outcome.data:
                    wrong.append(f"{name}: answered {outcome.data[:40]!r}")
            elif outcome.data in answers:
                received[answers[outcome.data]] += 1
            else:
                wrong.append(f"{name}: not a well-formed answer: {outcome.data[:60]!r}")
        index = ok(run.pages["index"])
        after = exchange(LOOPBACK, [(0, get(b"/"))], timeout=30)
        if outcome_ok(after, index):
            received["200 OK"] += 1
        answered = sum(received.values())
        _, _, logs, errors = run.check_server_end(server, "bad input", answered)
        logged = collections.Counter(line.rsplit(" -> ", 1)[-1] for line in logs)
        empty = sum(1 for _, sent in inputs if not sent)
        run.figure(f"bad input: {len(inputs)} requests ({len(crafted_inputs())} crafted, "
                   f"{run.counts['random_inputs']} seeded random, seed {run.seed}): "
                   f"{len(inputs) - len(wrong)} answered as they should "
                   f"({received['200 OK'] - outcome_ok(after, index)} x 200, {received['404 Not Found']} x 404, "
                   f"{empty} empty with no answer), {len(wrong)} wrong, {len(errors)} stderr lines, "
                   f"statuses logged {dict(logged)}, ordinary GET afterwards "
                   f"{'answered whole' if outcome_ok(after, index) else 'NOT answered whole'}")
        run.check(not wrong, f"bad input: {len(wrong)} wrong, first: {wrong[:3]}")
        run.check(logged == received, f"bad input: logged statuses {dict(logged)} differ from answers {dict(received)}")
        run.check(outcome_ok(after, index), "bad input: an ordinary GET afterwards was not answered whole")
    finally:
        server.stop()


SWAPPER = """
import os, sys, time
target, small, large, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stop, deadline, done = target + ".stop", time.monotonic() + 120, 0
while done < limit and time.monotonic() < deadline and not os.path.exists(stop):
    os.link(large if done % 2 == 0 else small, target + ".swap")
    os.rename(target + ".swap", target)
    done += 1
    time.sleep(0.0001)
print(done)
"""


def group_page_swap(run):
    small, large = page(KIB, "swap-small"), page(100 * KIB, "swap-large")
    run.set_pages(small, page(KIB, "clicked"))
    answers = {ok(small): "small", ok(large): "large"}
    n, max_renames = run.counts["swap_requests"], run.counts["swap_renames"]
    public = os.path.join(run.site, "public")
    target = os.path.join(public, "index.html")
    sources = []
    for name, body in (("swap-small", small), ("swap-large", large)):
        sources.append(os.path.join(public, name))
        with open(sources[-1], "wb") as out:
            out.write(body)
    server = Server(run, "page-swap")
    try:
        server.wait_listening(LOOPBACK)
        # A process of its own, so the readers' threads cannot slow it: it
        # puts a complete new file in place (a fresh link, then a rename over
        # the page) until told to stop, at most max_renames times.
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, target, *sources, str(max_renames)],
                                   stdout=subprocess.PIPE, text=True)
        try:
            outcomes = run_many(lambda _: exchange(LOOPBACK, [(0, get(b"/"))], timeout=30), range(n))
        finally:
            open(target + ".stop", "w").close()
            renames = int(swapper.communicate(timeout=30)[0])
        seen = collections.Counter(answers.get(o.data, "other") if o.end == "clean" else o.end for o in outcomes)
        whole = seen["small"] + seen["large"]
        _, _, _, errors = run.check_server_end(server, "page swap", whole)
        run.figure(f"page swap: {renames} renames during {n} requests: {whole}/{n} a whole page "
                   f"({seen['small']} x 1 KB, {seen['large']} x 100 KB), {n - whole} other, {len(errors)} stderr lines")
        run.check(whole == n, f"page swap: {n - whole} answers neither page whole: {dict(seen)}")
        run.check(seen["small"] and seen["large"], "page swap: not both pages seen, the swap went untested")
    finally:
        server.stop()


GROUPS = {
    "burst": group_burst,
    "unread": group_unread,
    "lossy": group_lossy,
    "idle": group_idle,
    "resets": group_resets,
    "bad-input": group_bad_input,
    "page-swap": group_page_swap,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", dest="mode", action="store_const", const="quick")
    mode.add_argument("--full", dest="mode", action="store_const", const="full")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", choices=sorted(GROUPS))
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("server")
    parser.set_defaults(mode="quick")
    args = parser.parse_args()

    outer = os.environ.get("FORKSERVE_STRESS_OUTER_NETNS")
    if not outer or os.readlink("/proc/self/ns/net") == outer:
        sys.exit("stress: refusing to run outside a network namespace of its own; use tests/stress/run")
    sh("ip", "link", "set", "lo", "up")
    # Send buffers as on an ordinary path: a 1 MiB page is never queued whole,
    # so children are still sending while clients reset or send more.
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as wmem:
        wmem.write("4096 16384 262144")

    run = Run(args)
    groups = args.only or list(GROUPS)
    reproduce = " ".join(["tests/stress/run", f"--{args.mode}", f"--seed {args.seed}",
                          *(f"--only {g}" for g in args.only or []), shlex.quote(run.binary)])
    print(f"stress: {args.mode} mode, server {run.binary}, cpus {sorted(os.sched_getaffinity(0))}, "
          f"scratch {run.workdir}", flush=True)
    print(f"reproduce: {reproduce}", flush=True)
    started = time.monotonic()
    for name in groups:
        try:
            GROUPS[name](run)
        except Exception as error:  # a harness failure is a missed target too
            run.check(False, f"{name}: {type(error).__name__}: {error}")
    print(f"stress: {len(groups)} groups in {time.monotonic() - started:.0f} s, "
          f"{len(run.failures)} targets missed", flush=True)
    if run.failures:
        for failure in run.failures:
            print(f"MISSED: {failure}")
        print(f"reproduce: {reproduce}  (logs kept in {run.workdir})")
        sys.exit(1)
    if not args.keep:
        shutil.rmtree(run.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
