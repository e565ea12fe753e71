"""The built server against HTTP clients that nobody here wrote.

Usage: clients.py [--only GROUP]... [--go-client PATH] [--hello PATH] SERVER_BINARY

Each group starts the server in a scratch directory with the site's pages,
inside this process's own network namespace (harness.rows), drives it with
independently written clients and parsers, and prints one row per case:

  strict   h11, Node's http and Go's http.ReadResponse on each kind of answer
  pooling  requests, httpx, aiohttp, Node's and Go's keep-alive pools
  load     h2load --h1 and wrk, which keep connections unless told
  text     text browsers (lynx, w3m), curl -I and wget --spider (text_browsers.py)
  bodies   bodies posted to examples/hello's /echo (--hello) by aiohttp, httpx,
           Go and Node's fetch, each coming back whole (bodies.py)

The server when its resources run short, its long log lines and its writes
are tests/faults's. The exit status is 0 when every row holds, 1 when one
does not, 77 when every group asked for had to be skipped. Every load is
bounded in count and time.
"""

import asyncio
import collections
import email.utils
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import answers, rows, wrk as harness_wrk  # noqa: E402
from harness.rows import exchange  # noqa: E402
from bodies import GROUPS as BODY_GROUPS  # noqa: E402
from text_browsers import GROUPS as TEXT_GROUPS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = "http://127.0.0.1:3000"
NOT_FOUND = b"Not found"
SERVER_ERROR = b"Internal server error"

# Bounds. Sequential and concurrent request counts per pooling client; the
# failures seen before the server said "Connection: close" were every second
# request for some clients and 2-6 % for others, so these show either.
POOL_SEQUENTIAL = 600
POOL_CONCURRENT = 1200
POOL_WORKERS = 16


def go_client(run):
    """The Go client tests/clients/run built, or "" where it could not."""
    path = run.options.go_client
    return path if path and os.access(path, os.X_OK) else ""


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
    ("200 GET /?x=1 (routed by its path)", "GET", "/?x=1", "", 200, None, None),
    ("414 GET a path of 9000 bytes", "GET", "/" + "a" * 9000, "", 414, b"URI too long", None),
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
        result = run_json([go_client(run), "strict", method, BASE + path, body])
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
    date = result["headers"].get("date") or ""
    if not answers.is_imf_fixdate(date.encode()):
        wrong.append(f"Date {date!r}, not an IMF-fixdate")
    elif abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()) > 5:
        wrong.append(f"Date {date!r}, not the time now")
    if result["leftover"]:
        wrong.append(f"{result['leftover']} bytes left over")
    if not result["closes"]:
        wrong.append("not told the connection closes")
    return wrong


def group_strict(run):
    server = run.start("strict")
    parsers = [("h11", parse_with_h11), ("node http", parse_with_node)]
    if go_client(run):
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
    if go_client(run):
        clients.append(("go net/http Transport", pool_external([go_client(run)])))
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
    try:
        record = harness_wrk.run(BASE + "/", seconds, connections=connections, threads=1, timeout=2)
    except harness_wrk.WrkError as error:
        return str(error)[-200:], False
    return (f"{record['requests']} requests, socket errors connect {record['connect_errors']}, "
            f"read {record['read_errors']}, write {record['write_errors']}, "
            f"timeout {record['timeouts']}, {record['non2xx']} non-2xx"), \
        record["requests"] > 0 and harness_wrk.socket_errors(record) == 0 and record["non2xx"] == 0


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


GROUPS = {"strict": group_strict, "pooling": group_pooling, "load": group_load, **TEXT_GROUPS, **BODY_GROUPS}


def go_option(parser):
    parser.add_argument("--go-client", default="")
    parser.add_argument("--hello", default="", help="examples/hello, for the bodies group")


if __name__ == "__main__":
    sys.exit(rows.main("clients", __doc__, GROUPS, go_option))
