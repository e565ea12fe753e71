"""The built server against HTTP clients that nobody here wrote.

Usage: clients.py [--only GROUP]... [--go-client PATH] SERVER_BINARY

Each group starts the server in a scratch directory with the site's pages,
inside this process's own network namespace, drives it with independently
written clients and parsers, and prints one row per case:

  strict   h11, Node's http and Go's http.ReadResponse on each kind of answer
  pooling  requests, httpx, aiohttp, Node's and Go's keep-alive pools
  load     h2load --h1 and wrk, which keep connections unless told
  fd       the descriptor limit lowered under the running server (prlimit)
  pids     the server in a cgroup whose pids.max its idle children fill
  log      many children logging 8 KiB lines at once into an appended file
  writes   strace: each log line and error message leaves in one write
  text, stdout: text browsers, and standard output a pipe (text_and_pipes.py)

The exit status is 0 when every row holds, 1 when one does not, 77 when every
group asked for had to be skipped. Every load is bounded in count and time.
"""

import argparse
import asyncio
import collections
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, procs, server as harness_server  # noqa: E402
from text_and_pipes import GROUPS as TEXT_AND_PIPES_GROUPS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PORT = 3000
ADDR = ("127.0.0.1", PORT)
BASE = f"http://127.0.0.1:{PORT}"
NOT_FOUND = b"Not found"
SERVER_ERROR = b"Internal server error"
SKIPPED = 77

# Bounds. Sequential and concurrent request counts per pooling client; the
# failures seen before the server said "Connection: close" were every second
# request for some clients and 2-6 % for others, so these show either.
POOL_SEQUENTIAL = 600
POOL_CONCURRENT = 1200
POOL_WORKERS = 16
SHORTAGE_WINDOW = 2.0  # seconds watched while descriptors or processes run out
# At most this many error lines in the window: the server's back-off allows a
# handful a second, a retry loop without a pause writes thousands.
SHORTAGE_MAX_LINES = 40
SHORTAGE_MAX_CPU = 0.5  # seconds of the parent's CPU time in the window
RESUME_LIMIT = 5.0  # seconds for service to come back after a shortage
LOG_REQUESTS = 256
LOG_WORKERS = 32


class Run:
    def __init__(self, binary, go_client, scratch):
        self.binary = binary
        self.go_client = go_client
        self.scratch = scratch
        with open(os.path.join(REPO, "public", "index.html"), "rb") as page:
            self.index = page.read()
        with open(os.path.join(REPO, "public", "clicked.html"), "rb") as page:
            self.clicked = page.read()
        self.rows = []

    def row(self, group, case, result, holds):
        self.rows.append((group, case, result, "ok" if holds is True else
                          ("skipped" if holds is None else "FAILED")))
        print(f"{group:8} | {case:44} | {result} | {self.rows[-1][3]}", flush=True)

    def start(self, label, env=None):
        site = harness_server.make_site(
            os.path.join(self.scratch, label),
            {"index.html": self.index, "clicked.html": self.clicked})
        server = harness_server.Server(self.binary, site, out_dir=self.scratch, label=label,
                                       env=env)
        server.site = site
        try:
            server.wait_listening(ADDR)
        except Exception:
            server.stop()
            raise
        return server

    def finish(self, group, server):
        """Stops the server and holds the group to a clean standard error."""
        server.wait_until_no_children(10)
        server.stop()
        reports = [line for line in server.stderr_lines()
                   if any(marker in line for marker in
                          ("AddressSanitizer", "LeakSanitizer", "runtime error"))]
        if reports:
            self.row(group, "sanitizer reports on stderr", reports[0][:120], False)


# ---- Plain sockets ----

def exchange(request, timeout=10.0):
    """Sends `request` on a connection of its own and returns every byte of
    the reply up to the server's close."""
    with socket.create_connection(ADDR, timeout=timeout) as sock:
        sock.sendall(request)
        return read_to_close(sock)


def read_to_close(sock):
    data = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def answers_with(reply, status, body):
    """Whether `reply` is an answer with this status line and body, whatever
    its headers: the groups that use it are about service, not bytes."""
    head, blank, rest = (reply or b"").partition(b"\r\n\r\n")
    return bool(blank) and head.startswith(b"HTTP/1.1 " + status + b"\r\n") and rest == body


def parent_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stderr_count(server, prefix):
    return sum(line.startswith(prefix) for line in server.stderr_lines())


def answered_within(limit, request=b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"):
    """The first whole reply to `request` within `limit` seconds, or None."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            reply = exchange(request, timeout=1.0)
            if reply:
                return reply
        except OSError:
            pass
        time.sleep(0.05)
    return None


# ---- Strict parsers on each kind of answer ----

# name, method, path, request body, status, the body a GET would carry (None:
# the index page), the page removed for the case
ANSWER_KINDS = [
    ("200 GET /", "GET", "/", "", 200, None, None),
    ("200 POST /clicked", "POST", "/clicked", "x=1", 200, "clicked", None),
    ("404 GET /missing", "GET", "/missing", "", 404, NOT_FOUND, None),
    ("500 GET / without its page", "GET", "/", "", 500, SERVER_ERROR, "index.html"),
    ("HEAD / (its GET's head)", "HEAD", "/", "", 200, None, None),
    ("HEAD /missing (404 head)", "HEAD", "/missing", "", 404, NOT_FOUND, None),
    ("HEAD / without its page (500 head)", "HEAD", "/", "", 500, SERVER_ERROR, "index.html"),
]


def parse_with_h11(method, path, body):
    import h11
    conn = h11.Connection(our_role=h11.CLIENT)
    headers = [("Host", "forkserve")]
    if body:
        headers.append(("Content-Length", str(len(body))))
    out = conn.send(h11.Request(method=method, target=path, headers=headers))
    if body:
        out += conn.send(h11.Data(data=body.encode()))
    out += conn.send(h11.EndOfMessage())
    raw = exchange(out)
    conn.receive_data(raw)
    result = {"errors": [], "body": b"", "leftover": 0, "closes": False}
    try:
        while True:
            event = conn.next_event()
            if isinstance(event, h11.Response):
                result["status"] = event.status_code
                result["headers"] = {k.decode().lower(): v.decode() for k, v in event.headers}
            elif isinstance(event, h11.Data):
                result["body"] += event.data
            elif isinstance(event, h11.EndOfMessage):
                # The server said it closes: h11 then expects nothing but the close.
                result["closes"] = conn.their_state is h11.MUST_CLOSE
                result["leftover"] = len(conn.trailing_data[0])
                conn.receive_data(b"")
                if not isinstance(conn.next_event(), h11.ConnectionClosed):
                    result["errors"].append("no close after the answer")
                break
            elif event is h11.NEED_DATA:
                result["errors"].append("the answer ends early")
                break
    except h11.RemoteProtocolError as error:
        result["errors"].append(f"RemoteProtocolError: {error}")
    return result


def run_json(argv, timeout=60):
    finished = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if finished.returncode != 0:
        return {"errors": [f"exit {finished.returncode}: {finished.stderr.strip()[-200:]}"]}
    try:
        return json.loads(finished.stdout)
    except ValueError:
        return {"errors": [f"not JSON: {finished.stdout[:200]!r}"]}


def parse_with_node(method, path, body):
    import base64
    result = run_json(["node", os.path.join(HERE, "node_client.mjs"), "strict", method,
                       BASE + path, body])
    if "status" in result:
        result["body"] = base64.b64decode(result["body"])
        result["closes"] = result["headers"].get("connection") == "close" and result["closed"]
        result["leftover"] = 0  # Node reports bytes after an answer as a parse error
    return result


def parse_with_go(run):
    def parse(method, path, body):
        import base64
        result = run_json([run.go_client, "strict", method, BASE + path, body])
        if "status" in result:
            result["body"] = base64.b64decode(result["body"] or "")
            # ReadResponse moves Connection: close into resp.Close.
            result["headers"]["connection"] = "close" if result["closes"] else ""
        return result
    return parse


def judge_answer(result, status, full_body, head):
    """What is wrong with a parsed answer, or an empty list."""
    wrong = list(result.get("errors") or [])
    if "status" not in result:
        return wrong or ["no answer"]
    if result["status"] != status:
        wrong.append(f"status {result['status']}")
    want_body = b"" if head else full_body
    if result["body"] != want_body:
        wrong.append(f"{len(result['body'])} body bytes, want {len(want_body)}")
    if result["headers"].get("content-length") != str(len(full_body)):
        wrong.append(f"Content-Length {result['headers'].get('content-length')}")
    want_type = "text/html; charset=utf-8" if status == 200 else "text/plain; charset=utf-8"
    if result["headers"].get("content-type") != want_type:
        wrong.append(f"Content-Type {result['headers'].get('content-type')}")
    if result["leftover"]:
        wrong.append(f"{result['leftover']} bytes left over")
    if not result["closes"]:
        wrong.append("not told the connection closes")
    return wrong


def group_strict(run):
    server = run.start("strict")
    parsers = [("h11", parse_with_h11), ("node http", parse_with_node)]
    if run.go_client:
        parsers.append(("go net/http ReadResponse", parse_with_go(run)))
    else:
        run.row("strict", "go net/http ReadResponse", "no Go client built", None)
    pages = {None: run.index, "clicked": run.clicked}
    removed = 0
    try:
        for kind, method, path, body, status, page, missing in ANSWER_KINDS:
            full_body = pages.get(page, page)
            if missing:
                os.rename(os.path.join(server.site, "public", missing),
                          os.path.join(server.site, "public", missing + ".away"))
            try:
                for name, parse in parsers:
                    wrong = judge_answer(parse(method, path, body), status, full_body,
                                         method == "HEAD")
                    removed += bool(missing)
                    run.row("strict", f"{name}: {kind}",
                            "; ".join(wrong) if wrong else "parsed whole, nothing left, closes",
                            not wrong)
            finally:
                if missing:
                    os.rename(os.path.join(server.site, "public", missing + ".away"),
                              os.path.join(server.site, "public", missing))
    finally:
        run.finish("strict", server)
    expected = ["read_file: error opening file: public/index.html"] * removed
    errors = server.stderr_lines()
    run.row("strict", "stderr", f"{len(errors)} lines", errors == expected)


# ---- Pooling clients ----

def alternate(i):
    """Request i of a pooling run: even ones GET /, odd ones POST /clicked."""
    return i % 2 == 1


def threaded(n, workers, one):
    """Runs one(i) for i < n on `workers` threads; returns the failures' texts."""
    def guarded(i):
        try:
            return one(i)
        except Exception as error:  # a client's own error is the failure being counted
            return f"{type(error).__name__}: {str(error)[:80]}"
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return [f for f in pool.map(guarded, range(n)) if f]


def pool_requests(run, n, workers):
    import requests
    session = requests.Session()
    session.trust_env = False
    session.mount("http://", requests.adapters.HTTPAdapter(pool_connections=1,
                                                           pool_maxsize=workers))

    def one(i):
        if alternate(i):
            reply = session.post(BASE + "/clicked", data=b"x=1", timeout=10)
        else:
            reply = session.get(BASE + "/", timeout=10)
        return check_pooled(run, i, reply.status_code, reply.content)
    with session:
        return threaded(n, workers, one)


def pool_httpx(run, n, workers):
    import httpx
    limits = httpx.Limits(max_connections=workers, max_keepalive_connections=workers)
    with httpx.Client(limits=limits, timeout=10, trust_env=False) as client:
        def one(i):
            if alternate(i):
                reply = client.post(BASE + "/clicked", content=b"x=1")
            else:
                reply = client.get(BASE + "/")
            return check_pooled(run, i, reply.status_code, reply.content)
        return threaded(n, workers, one)


def pool_aiohttp(run, n, workers):
    import aiohttp

    async def main():
        failures = []
        taken = iter(range(n))
        connector = aiohttp.TCPConnector(limit=workers)
        timeout = aiohttp.ClientTimeout(total=10)
        async with aiohttp.ClientSession(connector=connector, timeout=timeout) as session:
            async def worker():
                for i in taken:
                    try:
                        if alternate(i):
                            call = session.post(BASE + "/clicked", data=b"x=1")
                        else:
                            call = session.get(BASE + "/")
                        async with call as reply:
                            wrong = check_pooled(run, i, reply.status, await reply.read())
                    except Exception as error:  # counted, like any client's failure
                        wrong = f"{type(error).__name__}: {str(error)[:80]}"
                    if wrong:
                        failures.append(wrong)
            await asyncio.gather(*(worker() for _ in range(workers)))
        return failures
    return asyncio.run(main())


def pool_external(argv_head):
    def pool(run, n, workers):
        pages = os.path.join(run.scratch, "pooling", "site", "public")
        result = run_json([*argv_head, "pool", BASE, str(n), str(workers),
                           os.path.join(pages, "index.html"), os.path.join(pages, "clicked.html")],
                          timeout=120)
        if "failures" not in result:
            return result["errors"]
        return [what for what, count in result["errors"].items() for _ in range(count)]
    return pool


def check_pooled(run, i, status, body):
    want = run.clicked if alternate(i) else run.index
    if status != 200 or body != want:
        return f"status {status}, {len(body)} body bytes"
    return None


def group_pooling(run):
    clients = [("requests.Session", pool_requests), ("httpx.Client", pool_httpx),
               ("aiohttp.ClientSession", pool_aiohttp),
               ("node http keep-alive agent", pool_external(
                   ["node", os.path.join(HERE, "node_client.mjs")]))]
    if run.go_client:
        clients.append(("go net/http Transport", pool_external([run.go_client])))
    else:
        run.row("pooling", "go net/http Transport", "no Go client built", None)
    server = run.start("pooling")
    total = 0
    try:
        for name, pool in clients:
            for mode, n, workers in (("sequential", POOL_SEQUENTIAL, 1),
                                     (f"{POOL_WORKERS} workers", POOL_CONCURRENT, POOL_WORKERS)):
                started = time.monotonic()
                failures = pool(run, n, workers)
                total += n
                common = collections.Counter(failures).most_common(2)
                detail = "; ".join(f"{count}x {what}" for what, count in common)
                run.row("pooling", f"{name}, {mode}",
                        f"{len(failures)} of {n} failed in {time.monotonic() - started:.1f} s"
                        + (f" ({detail})" if detail else ""), not failures)
    finally:
        run.finish("pooling", server)
    errors = server.stderr_lines()
    run.row("pooling", "stderr", f"{len(errors)} lines", not errors)


# ---- Load generators that keep connections ----

def h2load(n, connections):
    finished = subprocess.run(["h2load", "--h1", "-n", str(n), "-c", str(connections), BASE + "/"],
                              capture_output=True, text=True, timeout=60)
    found = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                      r"(\d+) failed, (\d+) errored, (\d+) timeout", finished.stdout)
    if not found:
        return f"no summary (exit {finished.returncode}): {finished.stderr[-200:]}", False
    total, _, done, succeeded, failed, errored, timed_out = map(int, found.groups())
    return (f"{succeeded} of {total} succeeded, {failed} failed, {errored} errored, "
            f"{timed_out} timed out"), succeeded == n and done == n and failed + errored == 0


def wrk(connections, seconds):
    # wrk sends no Connection: close of its own; it learns it from each answer.
    finished = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s",
                               "--timeout", "2s", BASE + "/"],
                              capture_output=True, text=True, timeout=seconds + 30)
    found = re.search(r"(\d+) requests in", finished.stdout)
    if not found:
        return f"no summary (exit {finished.returncode}): {finished.stderr[-200:]}", False
    requests = int(found.group(1))
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                              finished.stdout)
    errors = [int(e) for e in socket_errors.groups()] if socket_errors else [0, 0, 0, 0]
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", finished.stdout)
    bad = int(non_2xx.group(1)) if non_2xx else 0
    return (f"{requests} requests, socket errors connect {errors[0]}, read {errors[1]}, "
            f"write {errors[2]}, timeout {errors[3]}, {bad} non-2xx"), \
        requests > 0 and not any(errors) and bad == 0


def group_load(run):
    cases = [("h2load --h1 -n 200 -c 1", lambda: h2load(200, 1)),
             ("h2load --h1 -n 400 -c 4", lambda: h2load(400, 4)),
             ("wrk -c 4 -d 1s", lambda: wrk(4, 1))]
    server = run.start("load")
    try:
        for case, load in cases:
            result, holds = load()
            run.row("load", case, result, holds)
    finally:
        run.finish("load", server)
    errors = server.stderr_lines()
    others = [line for line in server.log_lines() if line != "GET / -> 200 OK"]
    run.row("load", "stderr, and log lines other than GET /",
            f"{len(errors)} stderr lines, {len(others)} other log lines", not errors and not others)


# ---- Shortages ----

def soft_descriptor_limit(pid, value=None):
    """The soft limit of `pid`'s descriptors; with `value`, sets it first.
    The hard limit stays, so that the soft one can be raised again without
    privileges."""
    if value is not None:
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={value}:"], check=True)
    return subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--noheadings",
                           "--output=SOFT"], check=True, capture_output=True,
                          text=True).stdout.strip()


def group_fd(run):
    server = run.start("fd")
    waiting = []
    try:
        before = exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
        run.row("fd", "answered before the shortage", f"{len(before)} bytes",
                answers_with(before, b"200 OK", run.index))
        # The soft limit at the number of descriptors the parent holds, so
        # that the next accept finds none free. Counted once the first
        # request's child has ended, when the parent has long closed its copy
        # of that connection.
        server.wait_until_no_children(10)
        soft = soft_descriptor_limit(server.pid)
        soft_descriptor_limit(server.pid, len(os.listdir(f"/proc/{server.pid}/fd")))
        lines_before = stderr_count(server, "accept: ")
        cpu_before = parent_cpu_seconds(server.pid)
        for _ in range(3):
            client = socket.create_connection(ADDR, timeout=RESUME_LIMIT + SHORTAGE_WINDOW)
            client.sendall(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
            waiting.append(client)
        time.sleep(SHORTAGE_WINDOW)
        lines = stderr_count(server, "accept: ") - lines_before
        cpu = parent_cpu_seconds(server.pid) - cpu_before
        soft_descriptor_limit(server.pid, soft)
        run.row("fd", f"accept: lines in {SHORTAGE_WINDOW:.0f} s at the descriptor limit",
                f"{lines} lines ({lines / SHORTAGE_WINDOW:.0f}/s)",
                1 <= lines <= SHORTAGE_MAX_LINES)
        run.row("fd", "parent's CPU time in that window", f"{cpu:.2f} s", cpu <= SHORTAGE_MAX_CPU)
        answered = 0
        for client in waiting:
            try:
                answered += answers_with(read_to_close(client), b"200 OK", run.index)
            except OSError:
                pass
        run.row("fd", "waiting clients answered once the limit is raised",
                f"{answered} of {len(waiting)}", answered == len(waiting))
        after = answered_within(RESUME_LIMIT)
        run.row("fd", "a new request answered after", f"{len(after or b'')} bytes",
                answers_with(after, b"200 OK", run.index))
        run.row("fd", "the server still runs", "alive" if server.alive() else "gone",
                server.alive())
    finally:
        for client in waiting:
            client.close()
        run.finish("fd", server)
    others = [line for line in server.stderr_lines()
              if line != "accept: Too many open files"]
    run.row("fd", "stderr holds only whole accept: lines", f"{len(others)} other lines",
            not others)


def pids_cgroup():
    """A new cgroup with the pids controller, as (path, None), or (None, why
    there is none). Tries the unified hierarchy's root, where the controller
    can be enabled for a child, then a version 1 pids hierarchy."""
    reasons = []
    with open("/proc/self/mountinfo") as mounts:
        entries = [line.split(" - ") for line in mounts]
    candidates = []
    for before, after in ((e[0].split(), e[1].split()) for e in entries if len(e) == 2):
        mount_point, fstype = before[4], after[0]
        if fstype == "cgroup2":
            candidates.append(("2", mount_point))
        elif fstype == "cgroup" and "pids" in after[2].split(","):
            candidates.append(("1", mount_point))
    for version, mount_point in candidates:
        path = os.path.join(mount_point, f"forkserve-clients-{os.getpid()}")
        try:
            if version == "2":
                with open(os.path.join(mount_point, "cgroup.controllers")) as controllers:
                    if "pids" not in controllers.read().split():
                        reasons.append(f"{mount_point}: no pids controller")
                        continue
                with open(os.path.join(mount_point, "cgroup.subtree_control"), "w") as control:
                    control.write("+pids")
            os.mkdir(path)
            if not os.path.exists(os.path.join(path, "pids.max")):
                os.rmdir(path)
                reasons.append(f"{mount_point}: no pids.max in a new group")
                continue
            return path, None
        except OSError as error:
            reasons.append(f"cgroup v{version} at {mount_point}: {error.strerror}")
    return None, "; ".join(reasons) or "no cgroup hierarchy mounted"


def write_file(path, text):
    with open(path, "w") as out:
        out.write(text)


def remove_cgroup(path):
    deadline = time.monotonic() + 10
    while True:
        try:
            os.rmdir(path)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def group_pids(run):
    cgroup, why = pids_cgroup()
    if cgroup is None:
        print(f"pids     | skipped: no writable cgroup with the pids controller ({why})")
        return SKIPPED
    # LeakSanitizer's exit-time check runs on a thread of its own, which the
    # full process limit would refuse to the children.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    server = run.start("pids", env=env)
    idle = []
    try:
        write_file(os.path.join(cgroup, "cgroup.procs"), str(server.pid))
        for _ in range(6):
            idle.append(socket.create_connection(ADDR, timeout=5))
        procs.wait_for(lambda: len(server.children()) >= len(idle), 10)
        with open(os.path.join(cgroup, "pids.current")) as current:
            write_file(os.path.join(cgroup, "pids.max"), current.read().strip())

        lines_before = stderr_count(server, "fork: ")
        cpu_before = parent_cpu_seconds(server.pid)
        stop_at = time.monotonic() + SHORTAGE_WINDOW
        attempts = collections.Counter()

        def load(_):
            for _ in range(1000):  # each attempt waits at most 0.5 s
                if time.monotonic() >= stop_at:
                    return
                try:
                    reply = exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n", timeout=0.5)
                    attempts["answered" if reply else "closed unanswered"] += 1
                except OSError:
                    attempts["not answered within 0.5 s"] += 1
        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(load, range(8)))
        time.sleep(max(0.0, stop_at - time.monotonic()))  # the whole window, however the load ended
        lines = stderr_count(server, "fork: ") - lines_before
        cpu = parent_cpu_seconds(server.pid) - cpu_before
        run.row("pids", f"fork: lines in {SHORTAGE_WINDOW:.0f} s at the process limit",
                f"{lines} lines ({lines / SHORTAGE_WINDOW:.0f}/s); attempts: "
                + ", ".join(f"{count} {what}" for what, count in attempts.most_common()),
                1 <= lines <= SHORTAGE_MAX_LINES)
        run.row("pids", "parent's CPU time in that window", f"{cpu:.2f} s", cpu <= SHORTAGE_MAX_CPU)

        for client in idle:
            client.close()
        idle.clear()
        after = answered_within(RESUME_LIMIT)
        run.row("pids", "answered again once the idle clients left",
                f"{len(after or b'')} bytes", answers_with(after, b"200 OK", run.index))
    finally:
        for client in idle:
            client.close()
        run.finish("pids", server)
        remove_cgroup(cgroup)
    others = [line for line in server.stderr_lines()
              if line != "fork: Resource temporarily unavailable"]
    run.row("pids", "stderr holds only whole fork: lines", f"{len(others)} other lines",
            not others)
    return None


# ---- Whole log lines ----

def group_log(run):
    # A request of 2048 bytes with no space is all method: its log line, each
    # 0x01 byte escaped as \x01, is longer than 8 KiB. The tag tells the lines apart.
    def request(i):
        tag = b"T%04d" % i
        return tag + b"\x01" * (2048 - len(tag))

    def expected_line(i):
        tag = "T%04d" % i
        return tag + "\\x01" * (2048 - len(tag)) + " - -> 404 Not Found"
    server = run.start("log")  # its standard output is appended to, as `server >> log` does
    try:
        def send(i):
            try:
                return answers_with(exchange(request(i)), b"404 Not Found", NOT_FOUND)
            except OSError:
                return False
        with ThreadPoolExecutor(max_workers=LOG_WORKERS) as pool:
            answered = sum(pool.map(send, range(LOG_REQUESTS)))
        run.row("log", f"{LOG_REQUESTS} requests from {LOG_WORKERS} clients at once",
                f"{answered} answered whole", answered == LOG_REQUESTS)
    finally:
        run.finish("log", server)
    lines = server.log_lines()
    expected = {expected_line(i) for i in range(LOG_REQUESTS)}
    whole = sum(line in expected for line in lines)
    run.row("log", f"log lines of {len(expected_line(0)) + 1} bytes, every one whole",
            f"{whole} whole of {len(lines)} lines, {len(expected - set(lines))} missing",
            whole == len(lines) == LOG_REQUESTS and set(lines) == expected)


# ---- One write per line ----

# A write as `strace -f -xx -s 65536 -o FILE` shows it: pid, descriptor, bytes.
TRACED_WRITE = re.compile(r'^(\d+) +write\(([12]), "((?:\\x[0-9a-f]{2})*)", \d+\) += -?\d+$')


def traced_writes(trace):
    """Every write to standard output or error in the trace, in order, as
    (pid, fd, bytes)."""
    found = []
    with open(trace, encoding="latin-1") as lines:
        for line in lines:
            write = TRACED_WRITE.match(line.rstrip("\n"))
            if write:
                pid, fd, hex_text = write.groups()
                found.append((int(pid), int(fd), bytes.fromhex(hex_text.replace("\\x", ""))))
    return found


def reset_during_page():
    """Asks for the page and resets the connection while it still goes out."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        sock.settimeout(10)
        sock.connect(ADDR)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
        sock.recv(4096)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def group_writes(run):
    trace = os.path.join(run.scratch, "writes.strace")
    # LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    site = harness_server.make_site(os.path.join(run.scratch, "writes"),
                                    {"index.html": run.index, "clicked.html": run.clicked})
    public = os.path.join(site, "public")
    server = harness_server.Server(
        run.binary, site, out_dir=run.scratch, label="writes", env=env, server_is_child=True,
        prefix=("strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none", "-xx",
                "-s", "65536", "-o", trace))

    def missing_page():
        os.rename(os.path.join(public, "index.html"), os.path.join(public, "away"))
        try:
            exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
        finally:
            os.rename(os.path.join(public, "away"), os.path.join(public, "index.html"))

    def reset_large_page():
        harness_server.write_pages(site, {"index.html": b"p" * (4 << 20)})
        try:
            reset_during_page()
            server.wait_until_no_children(10)
        finally:
            harness_server.write_pages(site, {"index.html": run.index})

    def descriptor_shortage():
        soft = soft_descriptor_limit(server.pid)
        soft_descriptor_limit(server.pid, len(os.listdir(f"/proc/{server.pid}/fd")))
        try:
            with socket.create_connection(ADDR, timeout=5):
                time.sleep(0.3)
        finally:
            soft_descriptor_limit(server.pid, soft)

    accept_line = re.compile(rb"accept: Too many open files\n")
    # case, what to do, whose writes, the lines they must be, one write each
    cases = [
        ("a log line of 8 KiB", lambda: exchange(b"W" + b"\x01" * 2047), "children",
         [rb"W(\\x01){2047} - -> 404 Not Found\n"]),
        ("read_file's message and the 500's log line", missing_page, "children",
         [rb"read_file: error opening file: public/index\.html\n",
          rb"GET / -> 500 Internal Server Error\n"]),
        ("the log line and send content's message after a reset", reset_large_page, "children",
         [rb"GET / -> 200 OK\n", rb"send content: (Connection reset by peer|Broken pipe)\n"]),
        ("accept's messages at the descriptor limit", descriptor_shortage, "parent", None),
    ]
    try:
        server.wait_listening(ADDR)
        for case, act, whose, want in cases:
            seen = len(traced_writes(trace))
            act()
            server.wait_until_no_children(10)
            time.sleep(0.2)  # for strace's last lines
            writes = [(fd, text) for pid, fd, text in traced_writes(trace)[seen:]
                      if (pid == server.pid) == (whose == "parent")]
            if want is None:
                holds = bool(writes) and all(fd == 2 and accept_line.fullmatch(text)
                                             for fd, text in writes)
            else:
                holds = len(writes) == len(want) and all(
                    re.fullmatch(pattern, text) for (_, text), pattern in zip(writes, want))
            run.row("writes", case, f"{len(writes)} writes: " + ", ".join(
                f"fd {fd} {len(text)} bytes" for fd, text in writes[:4]), holds)
    finally:
        run.finish("writes", server)
    return None


GROUPS = {"strict": group_strict, "pooling": group_pooling, "load": group_load,
          "fd": group_fd, "pids": group_pids, "log": group_log, "writes": group_writes,
          **TEXT_AND_PIPES_GROUPS}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", action="append", choices=sorted(GROUPS))
    parser.add_argument("--go-client", default="")
    parser.add_argument("binary")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"not an executable: {binary}")
    try:
        netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        print(f"clients: skipped: {error}")
        return SKIPPED
    go_client = args.go_client if args.go_client and os.access(args.go_client, os.X_OK) else ""
    names = args.only or list(GROUPS)
    with tempfile.TemporaryDirectory(prefix="forkserve-clients-") as scratch:
        run = Run(binary, go_client, scratch)
        print(f"clients: server {binary}")
        skipped = 0
        for name in names:
            started = time.monotonic()
            skipped += GROUPS[name](run) == SKIPPED
            print(f"clients: {name} took {time.monotonic() - started:.1f} s", flush=True)
    failed = [row for row in run.rows if row[3] == "FAILED"]
    for group, case, result, _ in failed:
        print(f"FAILED: {group}: {case}: {result}")
    if failed:
        return 1
    return SKIPPED if skipped == len(names) else 0


if __name__ == "__main__":
    sys.exit(main())
