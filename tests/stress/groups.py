"""The groups of cases. Each group is a generator: it drives a fresh server
and yields one record per thing it measured, as soon as it is measured. A
record's class holds, side by side, what it measured, its TARGETS (what it
must show, targets.py reads them) and its figure() (its printed line). The
group's code checks nothing itself."""

import collections
import errno
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import ClassVar

from clients import (CONCURRENCY, KIB, MIB, describe_misses, exchange, get, outcome_ok, post_clicked,
                     reset_client, run_many)
from expected import NOT_FOUND, STATUSES, masked, ok, page, refusal
from targets import Target
from under_test import server_end

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import procs  # noqa: E402

PORT = 3000
LOOPBACK = ("127.0.0.1", PORT)
LOSSY_CLIENT_IP, LOSSY_SERVER_IP = "10.233.0.1", "10.233.0.2"
LOSSY = (LOSSY_SERVER_IP, PORT)
LOSS_PERCENT = 5


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs).stdout


def vm_rss_kb(pid):
    """The resident pages of `pid` as its page tables hold them (smaps_rollup's
    Rss): status's VmRSS is the kernel's running count, which per-CPU
    batching lets lag a page or so behind the tables."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Rss for {pid}")


def timed(function):
    started = time.monotonic()
    value = function()
    return value, time.monotonic() - started


def get_many(addr, n):
    return run_many(lambda _: exchange(addr, [(0, get(b"/"))], timeout=30), range(n))


# ---------------------------------------------------------------- burst


@dataclass
class Burst:
    count: int
    whole: int
    misses: str
    end: object  # its ServerEnd
    rss_before: int
    rss_after: int
    elapsed: float

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.whole == r.count,
               lambda r: f"burst: {r.count - r.whole} not answered whole: {r.misses}"),
        Target(lambda r: all(line == "GET / -> 200 OK" for line in r.end.logs),
               lambda r: "burst: a log line other than GET / -> 200 OK"),
        Target(lambda r: r.rss_before == r.rss_after,
               lambda r: f"burst: parent RSS {r.rss_before} kB -> {r.rss_after} kB"),
    ]

    def figure(self):
        end = self.end
        return (f"burst: {self.whole}/{self.count} answered whole from {CONCURRENCY} concurrent clients, "
                f"{end.zombies} zombies, {len(end.left)} children left, {len(end.errors)} stderr lines, "
                f"parent RSS {self.rss_before} kB before / {self.rss_after} kB after, "
                f"{self.elapsed:.1f} s ({self.count / self.elapsed:.0f} connections/s)")


def group_burst(run):
    n = run.counts["burst"]
    run.scratch.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    expected = ok(run.scratch.pages["index"])
    server = run.scratch.start("burst")
    try:
        server.wait_listening(LOOPBACK)
        # Measured once a first burst has been through the parent whole
        # (accepted, its children reaped), so that the code and stack of every
        # path of its loop under load (the accepts in a row, the look for a
        # stop among them, the reaps) are in the parent's RSS before as after.
        warm = sum(outcome_ok(o, expected) for o in get_many(LOOPBACK, 200))
        server.wait_until_no_children(5)
        rss_before = vm_rss_kb(server.pid)
        outcomes, elapsed = timed(lambda: get_many(LOOPBACK, n))
        whole = sum(outcome_ok(o, expected) for o in outcomes)
        end = server_end(server, "burst", warm + whole)
        yield end
        yield Burst(count=n, whole=whole, misses=describe_misses(outcomes, expected), end=end,
                    rss_before=rss_before, rss_after=vm_rss_kb(server.pid), elapsed=elapsed)
    finally:
        server.stop()


# ---------------------------------------------------------------- unread input, plain and lossy


def unread_cases():
    """(name, writes, which page answers, held). Every case sends more than
    one receive takes, or bytes after the request that the server never
    reads, which a plain close would answer with a reset. The server lingers
    only where it can see that the client may still be sending (the held
    cases): bytes that come only after the request was read whole and
    answered meet a plain close, as with nginx's heuristic, and that case is
    measured and shown, not held to a target."""
    late = get(b"/")
    return [
        ("4 KB POST", [(0, post_clicked(4 * KIB))], "clicked", True),
        ("100 KB POST", [(0, post_clicked(100 * KIB))], "clicked", True),
        ("two requests in one write", [(0, get(b"/") + post_clicked(4 * KIB))], "index", True),
        ("more bytes 50 ms later", [(0, get(b"/")), (0.05, late)], "index", False),
    ]


@dataclass
class UnreadCase:
    path: str       # "unread input" over loopback, "lossy path" over the lossy link
    case: str
    page_size: str
    count: int
    whole: int      # the whole answer, then a clean close that no late reset spoilt
    resets: int
    misses: str
    server_alive: bool
    elapsed: float
    held: bool = True  # held to the target of every answer whole

    TARGETS: ClassVar[list] = [
        Target(lambda r: not r.held or r.whole == r.count,
               lambda r: f"{r.path}: {r.case}, {r.page_size} page: {r.count - r.whole} failed: {r.misses}"),
        Target(lambda r: r.server_alive, lambda r: f"{r.path}: server exited during {r.case}"),
    ]

    def figure(self):
        return (f"{self.path}: {self.case}, {self.page_size} page: {self.whole}/{self.count} "
                f"whole with a clean close, {self.resets} resets, {self.elapsed:.1f} s"
                + ("" if self.held else " (no target: bytes sent after the answer meet a plain close)"))


def unread_records(run, addr, path, count, timeout, settle, server):
    """One UnreadCase per case and page size."""
    for page_size, size_name in ((KIB, "1 KB"), (MIB, "1 MiB")):
        run.scratch.set_pages(page(page_size, "index"), page(page_size, "clicked"))
        for case, writes, which, held in unread_cases():
            expected = ok(run.scratch.pages[which])
            outcomes, elapsed = timed(lambda: run_many(
                lambda _: exchange(addr, writes, timeout=timeout, settle=settle), range(count)))
            yield UnreadCase(path=path, case=case, page_size=size_name, count=count,
                             whole=sum(outcome_ok(o, expected) for o in outcomes),
                             resets=sum(o.end.startswith("reset") for o in outcomes),
                             misses=describe_misses(outcomes, expected), server_alive=server.alive(),
                             elapsed=elapsed, held=held)


@dataclass
class UnreadEnd:
    answered: int
    end: object

    def figure(self):
        return (f"unread input: {self.answered} log lines expected, {len(self.end.logs)} found, "
                f"{len(self.end.errors)} stderr lines")


def group_unread(run):
    server = run.scratch.start("unread")
    try:
        server.wait_listening(LOOPBACK)
        answered = 0
        for record in unread_records(run, LOOPBACK, "unread input", run.counts["unread"], timeout=30,
                                     settle=0.02, server=server):
            answered += record.whole if record.held else record.count  # each answered and logged
            yield record
        end = server_end(server, "unread input", answered)
        yield end
        yield UnreadEnd(answered=answered, end=end)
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


@dataclass
class LossyEnd:
    seen: int       # the server's segments that reached this namespace
    dropped: int
    oversized: int  # longer than one segment: a drop would lose several
    end: object

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.oversized == 0,
               lambda r: "lossy path: segments over 1500 bytes, a drop would lose several"),
        Target(lambda r: 3.0 < r.share() < 7.0,
               lambda r: f"lossy path: {r.share():.1f} % dropped, not about {LOSS_PERCENT} %"),
    ]

    def share(self):
        return 100.0 * self.dropped / self.seen if self.seen else 0.0

    def figure(self):
        return (f"lossy path: {self.dropped} of {self.seen} server segments dropped ({self.share():.1f} %), "
                f"{self.oversized} longer than 1500 bytes, {len(self.end.errors)} stderr lines")


def join_lossy_link(server):
    """A veth pair from this namespace to the server's own, the server's end
    sending one segment per packet (gso_max_segs 1), so that a drop is one
    segment and not a burst."""
    own_netns = os.readlink("/proc/self/ns/net")
    if not procs.wait_for(lambda: os.readlink(f"/proc/{server.pid}/ns/net") != own_netns, 10):
        raise RuntimeError("lossy: the server did not enter its namespace")
    inside = ("nsenter", "-t", str(server.pid), "-n", "--")
    sh("ip", "link", "add", "fs-client", "type", "veth", "peer", "name", "fs-server")
    sh("ip", "link", "set", "fs-server", "netns", str(server.pid))
    sh(*inside, "ip", "link", "set", "lo", "up")
    sh(*inside, "ip", "addr", "add", f"{LOSSY_SERVER_IP}/24", "dev", "fs-server")
    sh(*inside, "ip", "link", "set", "fs-server", "gso_max_segs", "1", "up")
    sh("ip", "addr", "add", f"{LOSSY_CLIENT_IP}/24", "dev", "fs-client")
    sh("ip", "link", "set", "fs-client", "gso_max_segs", "1", "up")


def group_lossy(run):
    """The unread cases again, with the server in a namespace of its own. The
    segments it sends are dropped on arrival in this namespace, as a lossy
    wire would, so its TCP has to find and resend them."""
    server = run.scratch.start("lossy", prefix=("unshare", "-n", "--"))
    try:
        join_lossy_link(server)
        server.wait_listening(LOSSY, timeout=30)
        sh("nft", "-f", "-", input=LOSS_RULES)
        answered = 0
        for record in unread_records(run, LOSSY, "lossy path", run.counts["lossy"], timeout=60,
                                     settle=0.3, server=server):
            answered += record.whole if record.held else record.count  # each answered and logged
            yield record
        seen, dropped, oversized = nft_counter("seen"), nft_counter("dropped"), nft_counter("oversized")
        sh("nft", "delete", "table", "inet", "forkserve_loss")
        end = server_end(server, "lossy path", answered)
        yield end
        yield LossyEnd(seen=seen, dropped=dropped, oversized=oversized, end=end)
    finally:
        server.stop()


# ---------------------------------------------------------------- idle clients


@dataclass
class Idle:
    idle: int
    waiting: int    # the server's children while the idle connections were open
    count: int
    whole: int
    misses: str
    elapsed: float
    end: object

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.waiting >= r.idle,
               lambda r: f"idle clients: only {r.waiting} children for {r.idle} idle connections"),
        Target(lambda r: r.whole == r.count,
               lambda r: f"idle clients: {r.count - r.whole} not answered: {r.misses}"),
    ]

    def figure(self):
        return (f"idle clients: {self.idle} idle connections open ({self.waiting} children waiting), "
                f"{self.whole}/{self.count} ordinary requests answered whole in {self.elapsed:.1f} s; "
                f"after closing them {len(self.end.left)} children left, {len(self.end.errors)} stderr lines")


def group_idle(run):
    idle_count, n = run.counts["idle"], run.counts["idle_requests"]
    run.scratch.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    expected = ok(run.scratch.pages["index"])
    server = run.scratch.start("idle")
    idle = []
    try:
        server.wait_listening(LOOPBACK)
        for _ in range(idle_count):
            idle.append(socket.create_connection(LOOPBACK, timeout=10))
        procs.wait_for(lambda: len(server.children()) >= idle_count, 20)
        waiting = len(server.children())
        outcomes, elapsed = timed(lambda: get_many(LOOPBACK, n))
        whole = sum(outcome_ok(o, expected) for o in outcomes)
        for sock in idle:
            sock.close()
        idle.clear()
        end = server_end(server, "idle clients", whole)
        yield end
        yield Idle(idle=idle_count, waiting=waiting, count=n, whole=whole,
                   misses=describe_misses(outcomes, expected), elapsed=elapsed, end=end)
    finally:
        for sock in idle:
            sock.close()
        server.stop()


# ---------------------------------------------------------------- resets


RESET_KINDS = ("before", "after", "during", "half-closed")
SEND_ERROR = "send content: "
# What a send meets once the peer has reset: ECONNRESET on an open
# connection, EPIPE on one the client had half-closed.
CUT_BY_RESET = re.compile(r"GET / -> 200 OK(, cut after \d+ of \d+ bytes: send failed)?")
RESET_REASONS = {os.strerror(errno.ECONNRESET), os.strerror(errno.EPIPE)}


def kind_label(kind):
    return "during sending, after a half-close" if kind == "half-closed" else f"{kind} sending"


@dataclass
class ResetKind:
    run: str        # "resets", or "resets under strace"
    kind: str       # one of RESET_KINDS: when the client resets
    count: int
    logs: list      # the log lines these connections added
    send_errors: list  # the reasons of their "send content: " lines
    others: list    # their other stderr lines
    left: int       # children still there after the wait
    alive: bool
    marker_ok: bool  # the request after them answered whole
    read_range: tuple  # the fewest and most bytes a client read before its reset
    elapsed: float

    TARGETS: ClassVar[list] = [
        # Resets, every kind: the server serves on, no child stays, nothing else on stderr.
        Target(lambda r: r.marker_ok, lambda r: f"{r.run}: reset {r.kind}: the request after them failed"),
        Target(lambda r: not r.others, lambda r: f"{r.run}: reset {r.kind}: unexpected stderr {r.others[:3]!r}"),
        Target(lambda r: r.left == 0, lambda r: f"{r.run}: reset {r.kind}: {r.left} children left"),
        Target(lambda r: r.alive, lambda r: f"{r.run}: reset {r.kind}: the server's parent process exited"),
        # An answer a reset cut is logged with how far it came.
        Target(lambda r: all(CUT_BY_RESET.fullmatch(line) for line in r.logs),
               lambda r: f"{r.run}: reset {r.kind}: a log line other than GET / -> 200 OK, whole or cut"),
        Target(lambda r: sum(line != "GET / -> 200 OK" for line in r.logs) == len(r.send_errors),
               lambda r: f"{r.run}: reset {r.kind}: a cut answer's log line for each send error, and only then"),
        Target(lambda r: set(r.send_errors) <= RESET_REASONS,
               lambda r: f"{r.run}: reset {r.kind}: 'send content' for another reason than a reset: "
                         f"{sorted(set(r.send_errors) - RESET_REASONS)[:3]}"),
        # A reset before the request: the child reads an error or nothing, so it answers nothing.
        Target(lambda r: not r.logs and not r.send_errors,
               lambda r: f"{r.run}: a reset before sending was answered or logged", kinds=("before",)),
        # After the request: it is in the child's receive queue before the reset,
        # so each is read and logged; whether its send fails depends on timing,
        # and the traced run matches each failed send with its child's exit status.
        Target(lambda r: len(r.logs) == r.count,
               lambda r: f"{r.run}: reset after sending: {len(r.logs)} log lines of {r.count}", kinds=("after",)),
        # During a 1 MiB page the send is sure to fail, once per child.
        Target(lambda r: len(r.logs) == r.count and len(r.send_errors) == r.count,
               lambda r: f"{r.run}: reset {r.kind}: want {r.count} log lines and {r.count} send errors",
               kinds=("during", "half-closed")),
    ]

    def figure(self):
        label = kind_label(self.kind)
        reasons = dict(collections.Counter(self.send_errors))
        return (f"{self.run}: reset {label} x{self.count}: {len(self.logs)} log lines, "
                f"{len(self.send_errors)} 'send content' stderr lines{f' {reasons}' if reasons else ''}, "
                f"{len(self.others)} other stderr lines, {self.left} children left, {self.elapsed:.1f} s"
                + (f", client read {self.read_range[0]}-{self.read_range[1]} bytes before its reset"
                   if self.read_range[1] else ""))


@dataclass
class ResetsAfter:
    run: str
    answered: bool  # an ordinary GET after all the resets
    end_text: str
    alive: bool

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.answered,
               lambda r: f"{r.run}: an ordinary GET after the resets was not answered whole"),
        Target(lambda r: r.alive, lambda r: f"{r.run}: the server's parent process exited"),
    ]

    def figure(self):
        return f"{self.run}: an ordinary GET afterwards: {'answered whole' if self.answered else self.end_text}"


def reset_records(run, name, server, count):
    """Three kinds of resetting client, one kind at a time, so that the lines
    each kind leaves on stdout and stderr can be counted apart."""
    run.scratch.set_pages(page(MIB, "index"), page(KIB, "clicked"))
    expected = ok(run.scratch.pages["index"])
    request = get(b"/")
    marker_request, marker_answer = post_clicked(300), ok(run.scratch.pages["clicked"])
    logs_before, errors_before = 0, 0
    for kind in RESET_KINDS:
        started = time.monotonic()
        read = run_many(lambda _: reset_client(LOOPBACK, kind, request, timeout=30), range(count))
        # The listener accepts in order: once a later request is answered,
        # every resetting connection has its child. Its log line is left out.
        marker = exchange(LOOPBACK, [(0, marker_request)], timeout=30)
        left = server.wait_until_no_children(15)
        logs, errors = server.log_lines(), server.stderr_lines()
        new_errors = errors[errors_before:]
        yield ResetKind(run=name, kind=kind, count=count,
                        logs=[line for line in logs[logs_before:] if line != "POST /clicked -> 200 OK"],
                        send_errors=[line[len(SEND_ERROR):] for line in new_errors if line.startswith(SEND_ERROR)],
                        others=[line for line in new_errors if not line.startswith(SEND_ERROR)],
                        left=len(left), alive=server.alive(), marker_ok=outcome_ok(marker, marker_answer),
                        read_range=(min(read), max(read)), elapsed=time.monotonic() - started)
        logs_before, errors_before = len(logs), len(errors)
    after = exchange(LOOPBACK, [(0, request)], timeout=30)
    server.wait_until_no_children(15)
    yield ResetsAfter(run=name, answered=outcome_ok(after, expected), end_text=after.end, alive=server.alive())


@dataclass
class StraceCheck:
    sees_signal_deaths: bool

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.sees_signal_deaths,
               lambda r: "resets: strace does not report a child killed by a signal"),
    ]

    def figure(self):
        return None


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


class TraceEnds:
    """The "+++" lines (a process's end) that strace -f -o adds to its file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.lines = []  # every end read so far

    def new(self, at_least, timeout=10):
        """The ends added since the last call, waiting at most `timeout` s for
        `at_least` of them: a reaped child's end is in the file soon after,
        as strace sees every end before the server can reap it."""
        fresh = []
        deadline = time.monotonic() + timeout
        while True:
            with open(self.path, "rb") as trace:
                trace.seek(self.offset)
                text = trace.read().decode("latin-1")
            complete = text[:text.rfind("\n") + 1]
            self.offset += len(complete.encode("latin-1"))
            fresh += [line for line in complete.splitlines() if "+++" in line]
            if len(fresh) >= at_least or time.monotonic() > deadline:
                self.lines += fresh
                return fresh


@dataclass
class TracedKind:
    kind: str
    ended: int      # processes whose end strace saw meanwhile: the children, the marker's among them
    exited_1: int
    send_errors: int  # the "send content" lines of the same connections

    TARGETS: ClassVar[list] = [
        # Under strace, kind by kind: a child exits with status 1 exactly when its send failed.
        Target(lambda r: r.exited_1 == r.send_errors,
               lambda r: f"resets under strace: reset {r.kind}: {r.exited_1} exits with status 1 "
                         f"for {r.send_errors} send errors"),
    ]

    def figure(self):
        return (f"resets under strace: reset {kind_label(self.kind)}: {self.ended} children ended, "
                f"{self.exited_1} exited with status 1, {self.send_errors} 'send content' lines")


@dataclass
class TracedResets:
    children: int   # children whose end strace saw
    killed: list    # their "killed by" lines
    exited_1: int
    send_errors: int  # "send content" lines of the traced run, all kinds

    TARGETS: ClassVar[list] = [
        Target(lambda r: not r.killed,
               lambda r: f"resets under strace: children killed by a signal: {r.killed[:3]}"),
        Target(lambda r: r.exited_1 == r.send_errors,
               lambda r: "resets under strace: exits with status 1 do not match the send errors"),
    ]

    def figure(self):
        return (f"resets under strace: {self.children} children ended, {len(self.killed)} killed by a signal, "
                f"{self.exited_1} exited with status 1, {self.send_errors} 'send content' lines")


def group_resets(run):
    # Plain run: children's fates read from their log and stderr lines.
    server = run.scratch.start("resets")
    try:
        server.wait_listening(LOOPBACK)
        yield from reset_records(run, "resets", server, run.counts["resets"])
    finally:
        server.stop()

    # Traced run: strace -f sees every child's end. A child that a signal
    # kills prints "+++ killed by"; the ones that fail a send exit with 1.
    check = StraceCheck(strace_sees_signal_deaths())
    yield check
    if not check.sees_signal_deaths:
        return
    trace = os.path.join(run.scratch.workdir, "resets-traced.strace")
    env = dict(os.environ)
    # LeakSanitizer cannot run under a tracer; the plain run above keeps it.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    server = run.scratch.start("resets-traced", prefix=("strace", "-f", "-q", "-e", "trace=none", "-o", trace),
                               env=env, server_is_child=True)
    ends = TraceEnds(trace)
    send_errors = 0
    try:
        server.wait_listening(LOOPBACK)
        for record in reset_records(run, "resets under strace", server, run.counts["traced_resets"]):
            yield record
            if isinstance(record, ResetKind):
                send_errors += len(record.send_errors)
                # A child per connection and one for the request after them.
                kind_ends = ends.new(at_least=record.count + 1)
                yield TracedKind(kind=record.kind, ended=len(kind_ends),
                                 exited_1=sum(1 for line in kind_ends if "exited with 1 +++" in line),
                                 send_errors=len(record.send_errors))
    finally:
        server.stop()
    ends.new(at_least=0, timeout=0)
    # The parent's own end is the SIGTERM that stopped it; only children count.
    children = [line for line in ends.lines if line.split()[0] != str(server.pid)]
    yield TracedResets(children=len(children), killed=[line.strip() for line in children if "killed by" in line],
                       exited_1=sum(1 for line in children if "exited with 1 +++" in line), send_errors=send_errors)


# ---------------------------------------------------------------- bad input


def crafted_inputs(index, clicked):
    """(name, bytes, the answer it must get, None for none) of hand-made bad
    requests; `index` and `clicked` are the answers with the two pages. Each
    whole HTTP/1.1 head names its Host unless the lack is the case's point,
    so that its answer is for what the case's name says."""
    host = b"Host: forkserve\r\n"
    long_path = b"/" + b"a" * 100 * KIB
    bad, not_found = refusal(b"400 Bad Request"), NOT_FOUND
    cases = [
        ("empty", b"", None),
        ("one NUL", b"\0", bad),
        ("2048 NULs", b"\0" * 2048, bad),
        ("NUL in the method", b"GE\0T / HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("NUL in the path", b"GET /\0/etc/passwd HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("NUL in a header", b"GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", bad),
        ("NUL after the request", get(b"/") + b"\0" * 100, index),
        ("lone LF line ends", b"GET / HTTP/1.1\nHost: x\n\n", bad),
        ("lone CR line ends", b"GET / HTTP/1.1\rHost: x\r\r", bad),
        ("LF only", b"\n", bad),
        ("CR only", b"\r", bad),
        ("CRLF only", b"\r\n", bad),
        ("blank line only", b"\r\n\r\n", bad),
        ("request line ending in CR", b"GET / HTTP/1.1\r", bad),
        ("header block cut after CR", b"GET / HTTP/1.1\r\nHost: x\r\n\r", bad),
        ("one space", b"GET /", bad),
        ("one space, then CRLF", b"GET /\r\n\r\n", bad),
        ("one space, POST", b"POST /clicked", bad),
        ("no space", b"GET", bad),
        ("no space, CRLF", b"GET/\r\n\r\n", bad),
        ("word only", b"GARBAGE", bad),
        ("two spaces", b"GET  / HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("leading space", b" GET / HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("spaces only", b" " * 100, bad),
        ("lower-case method", b"get / HTTP/1.1\r\n" + host + b"\r\n", not_found),
        ("path with query", b"GET /?a=b HTTP/1.1\r\n" + host + b"\r\n", index),
        ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", bad),
        ("HTTP/2.0", b"GET / HTTP/2.0\r\n" + host + b"\r\n", refusal(b"505 HTTP Version Not Supported")),
        ("a transfer coding other than chunked",
         b"POST /clicked HTTP/1.1\r\n" + host + b"Transfer-Encoding: gzip, chunked\r\n\r\n",
         refusal(b"501 Not Implemented")),
        ("codings that do not end in chunked",
         b"POST /clicked HTTP/1.1\r\n" + host + b"Transfer-Encoding: gzip\r\n\r\n",
         refusal(b"400 Bad Request")),
        ("100 KB request line", b"GET " + long_path + b" HTTP/1.1\r\n" + host + b"\r\n",
         refusal(b"414 URI Too Long")),
        ("5 KB method", b"G" * 5000 + b" / HTTP/1.1\r\n" + host + b"\r\n", not_found),
        ("64 KB header line", get(b"/", b"X-Long: " + b"v" * 64 * KIB + b"\r\n"),
         refusal(b"431 Request Header Fields Too Large")),
        ("1000 header lines", get(b"/", b"".join(b"X-Header-%d: value\r\n" % i for i in range(1000))),
         refusal(b"431 Request Header Fields Too Large")),
        ("128 header lines", get(b"/", b"a: b\r\n" * 127), index),
        ("129 header lines", get(b"/", b"a: b\r\n" * 128), bad),
        ("300 tiny header lines in one receive", get(b"/", b"a: b\r\n" * 300), bad),
        ("header without a colon", get(b"/", b"no-colon-here\r\n"), bad),
        ("header with an empty value", get(b"/", b"X-Empty: \r\n"), index),
        ("header with an empty name", get(b"/", b": value\r\n"), bad),
        ("colon without a space", get(b"/", b"X-Tight:value\r\n"), index),
        ("bytes 0x80-0xFF", bytes(range(0x80, 0x100)) + b" / HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("control bytes in the path", b"GET /\x01\x1b[31m\x7f HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("a forged log line in the path", b"GET /x\nGET / -> 200 OK HTTP/1.1\r\n" + host + b"\r\n", bad),
        ("backslash escapes in the path", b"GET /\\x41\\ HTTP/1.1\r\n" + host + b"\r\n", not_found),
        ("repeated blank lines", get(b"/") + b"\r\n\r\n\r\n\r\n", index),
        # HTTP/1.0, the version whose head may have no header lines at all.
        ("body without headers", b"POST /clicked HTTP/1.0\r\n\r\nbody", clicked),
    ]
    base = b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nX-Pad: "
    # Heads around one receive's size (4 KiB) and at the head's limit (8 KiB).
    for size, want in ((4095, clicked), (4096, clicked), (4097, clicked), (8192, clicked),
                       (8193, refusal(b"431 Request Header Fields Too Large"))):
        cases.append((f"{size} bytes", base + b"p" * (size - len(base) - 4) + b"\r\n\r\n", want))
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


@dataclass
class BadInput:
    crafted: int
    random: int
    seed: int
    not_clean: list        # "name: how it ended" of connections that did not end in a clean close
    empty_answered: list   # "name: answer" of empty requests that got an answer
    ill_formed: list       # "name: answer" of the others whose answer is none of the server's
    wrong_answer: list     # "name: got, want" of crafted requests answered otherwise than they must be
    empty: int             # empty requests sent
    received: collections.Counter  # statuses answered, the ordinary GET afterwards included
    after_ok: bool         # an ordinary GET afterwards answered whole
    logged: collections.Counter    # statuses in the log
    end: object

    TARGETS: ClassVar[list] = [
        # Bad input: the empty request is the one case whose right answer is none.
        Target(lambda r: not r.not_clean,
               lambda r: f"bad input: {len(r.not_clean)} not ended by a clean close, first: {r.not_clean[:3]}"),
        Target(lambda r: not r.empty_answered,
               lambda r: f"bad input: the empty request was answered: {r.empty_answered[:3]}"),
        Target(lambda r: not r.ill_formed,
               lambda r: f"bad input: {len(r.ill_formed)} not one of the server's whole answers, "
                         f"first: {r.ill_formed[:3]}"),
        Target(lambda r: not r.wrong_answer,
               lambda r: f"bad input: {len(r.wrong_answer)} crafted requests answered otherwise, "
                         f"first: {r.wrong_answer[:3]}"),
        Target(lambda r: r.logged == r.received,
               lambda r: f"bad input: logged statuses {dict(r.logged)} differ from answers {dict(r.received)}"),
        Target(lambda r: r.after_ok,
               lambda r: "bad input: an ordinary GET afterwards was not answered whole"),
    ]

    def wrong(self):
        return self.not_clean + self.empty_answered + self.ill_formed + self.wrong_answer

    def figure(self):
        total = self.crafted + self.random
        wrong = len(self.wrong())
        statuses = ", ".join(f"{count} x {status.split()[0]}" for status, count in sorted(self.received.items()))
        return (f"bad input: {total} requests ({self.crafted} crafted, {self.random} seeded random, "
                f"seed {self.seed}): {total - wrong} answered as they should "
                f"({statuses}, {self.empty} empty with no answer), {wrong} wrong, {len(self.end.errors)} stderr lines, "
                f"statuses logged {dict(self.logged)}, ordinary GET afterwards "
                f"{'answered whole' if self.after_ok else 'NOT answered whole'}")


def status_line(answer):
    return answer.partition(b"\r\n")[0]


def group_bad_input(run):
    run.scratch.set_pages(page(KIB, "index"), page(KIB, "clicked"))
    index, clicked = ok(run.scratch.pages["index"]), ok(run.scratch.pages["clicked"])
    # Every answer the server may give, a HEAD's too (a mutated request may
    # become one), each by its status.
    answers = {index: "200 OK", clicked: "200 OK"}
    for status in STATUSES[1:]:
        answers[refusal(status)] = answers[refusal(status, head_only=True)] = status.decode()
    for whole in (index, clicked):
        answers[whole[:whole.index(b"\r\n\r\n") + 4]] = "200 OK"
    crafted = crafted_inputs(index, clicked)
    inputs = crafted + [(name, sent, None) for name, sent in random_inputs(run.seed, run.counts["random_inputs"])]
    server = run.scratch.start("bad-input")
    try:
        server.wait_listening(LOOPBACK)

        def send(item):
            # Each request goes out in one write, then the client half-closes:
            # the empty one thereby reaches the server as an end of input.
            return exchange(LOOPBACK, [(0, item[1])] if item[1] else [], timeout=30, shut_wr=True)

        outcomes = run_many(send, inputs)
        received = collections.Counter()
        not_clean, empty_answered, ill_formed, wrong_answer = [], [], [], []
        for (name, sent, want), outcome in zip(inputs, outcomes):
            got = masked(outcome.data)
            if outcome.end != "clean":
                not_clean.append(f"{name}: {outcome.end}")
            elif not sent:
                if outcome.data:
                    empty_answered.append(f"{name}: answered {outcome.data[:40]!r}")
            elif got in answers:
                received[answers[got]] += 1
                if want is not None and got != want:
                    wrong_answer.append(f"{name}: {status_line(got)!r}, want {status_line(want)!r}")
            else:
                ill_formed.append(f"{name}: not a well-formed answer: {outcome.data[:60]!r}")
        after_ok = outcome_ok(exchange(LOOPBACK, [(0, get(b"/"))], timeout=30), index)
        received["200 OK"] += after_ok
        end = server_end(server, "bad input", sum(received.values()))
        yield end
        yield BadInput(crafted=len(crafted), random=run.counts["random_inputs"], seed=run.seed,
                       not_clean=not_clean, empty_answered=empty_answered, ill_formed=ill_formed,
                       wrong_answer=wrong_answer, empty=sum(1 for _, sent, _ in inputs if not sent),
                       received=received, after_ok=after_ok,
                       logged=collections.Counter(line.rsplit(" -> ", 1)[-1] for line in end.logs), end=end)
    finally:
        server.stop()


# ---------------------------------------------------------------- page swap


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


@dataclass
class PageSwap:
    renames: int
    count: int
    seen: collections.Counter  # "small", "large", "other" or how the connection ended
    end: object

    TARGETS: ClassVar[list] = [
        Target(lambda r: r.whole() == r.count,
               lambda r: f"page swap: {r.count - r.whole()} answers neither page whole: {dict(r.seen)}"),
        Target(lambda r: r.seen["small"] and r.seen["large"],
               lambda r: "page swap: not both pages seen, the swap went untested"),
    ]

    def whole(self):
        return self.seen["small"] + self.seen["large"]

    def figure(self):
        return (f"page swap: {self.renames} renames during {self.count} requests: {self.whole()}/{self.count} "
                f"a whole page ({self.seen['small']} x 1 KB, {self.seen['large']} x 100 KB), "
                f"{self.count - self.whole()} other, {len(self.end.errors)} stderr lines")


def group_page_swap(run):
    small, large = page(KIB, "swap-small"), page(100 * KIB, "swap-large")
    run.scratch.set_pages(small, page(KIB, "clicked"))
    answers = {ok(small): "small", ok(large): "large"}
    n, max_renames = run.counts["swap_requests"], run.counts["swap_renames"]
    public = os.path.join(run.scratch.site, "public")
    target = os.path.join(public, "index.html")
    sources = []
    for name, body in (("swap-small", small), ("swap-large", large)):
        sources.append(os.path.join(public, name))
        with open(sources[-1], "wb") as out:
            out.write(body)
    server = run.scratch.start("page-swap")
    try:
        server.wait_listening(LOOPBACK)
        # A process of its own, so the readers' threads cannot slow it: it
        # puts a complete new file in place (a fresh link, then a rename over
        # the page) until told to stop, at most max_renames times.
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, target, *sources, str(max_renames)],
                                   stdout=subprocess.PIPE, text=True)
        try:
            outcomes = get_many(LOOPBACK, n)
        finally:
            open(target + ".stop", "w").close()
            renames = int(swapper.communicate(timeout=30)[0])
        seen = collections.Counter(answers.get(masked(o.data), "other") if o.end == "clean" else o.end
                                   for o in outcomes)
        end = server_end(server, "page swap", seen["small"] + seen["large"])
        yield end
        yield PageSwap(renames=renames, count=n, seen=seen, end=end)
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
