"""The client suite's bodies (clients.py runs them; see its usage):

  bodies  POST bodies to examples/hello's /echo from aiohttp, httpx's async
          client, Go's net/http and Node's fetch, each with a Content-Length
          and chunked, and with Expect: 100-continue where the client offers
          it: every body comes back whole, NUL bytes included

These clients write a request's head and its body in writes of their own, so
the body reaches the server in segments after the head: what a server that
reads one segment and answers loses. The group takes the suite's
harness.rows.Rows and adds its rows to it; the program under test is the
--hello option's (examples/hello, on port 8080). Every request is bounded in
time.
"""

import asyncio
import base64
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import outcome, procs, server as harness_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ADDR = ("127.0.0.1", 8080)
URL = "http://127.0.0.1:8080/echo"
TIMEOUT = 10  # seconds per request

# Every byte value in the large one, NULs among them; the small ones as a form
# and as text that a C string would cut at its first NUL.
BODIES = [
    ("small form", b"name=forkserve&x=1"),
    ("NUL bytes", b"ab\0cd\0\0ef\0"),
    ("3,000 bytes", bytes(random.Random(3000).randrange(32, 127) for _ in range(3000))),
    ("100 KB of every byte value", random.Random(100).randbytes(100 * 1024)),
]
FRAMINGS = ("Content-Length", "chunked")
PIECES = 7  # a chunked body goes out in this many pieces, each a chunk of its own


def pieces(body):
    step = max(1, -(-len(body) // PIECES))
    return [body[i:i + step] for i in range(0, len(body), step)] or [b""]


# Each client: (body, framing, expect) -> {"status", "body" (bytes)} or {"error"}.

def post_aiohttp(body, framing, expect):
    import aiohttp

    async def stream():
        for piece in pieces(body):
            yield piece

    async def main():
        timeout = aiohttp.ClientTimeout(total=TIMEOUT)
        async with aiohttp.ClientSession(timeout=timeout) as session:
            data = body if framing == "Content-Length" else stream()
            async with session.post(URL, data=data, expect100=expect,
                                    headers={"Content-Type": "application/octet-stream"}) as reply:
                return {"status": reply.status, "body": await reply.read()}
    return asyncio.run(main())


def post_httpx(body, framing, expect):
    import httpx

    async def stream():
        for piece in pieces(body):
            yield piece

    async def main():
        async with httpx.AsyncClient(timeout=TIMEOUT, trust_env=False) as client:
            content = body if framing == "Content-Length" else stream()
            reply = await client.post(URL, content=content,
                                      headers={"Content-Type": "application/octet-stream"})
            return {"status": reply.status_code, "body": reply.content}
    return asyncio.run(main())


def external(argv_head, body, framing, expect, scratch):
    path = os.path.join(scratch, "body")
    with open(path, "wb") as out:
        out.write(body)
    argv = [*argv_head, URL, path, "chunked" if framing == "chunked" else "length",
            "expect" if expect else "plain"]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT + 5)
    except subprocess.TimeoutExpired:
        return {"error": f"{os.path.basename(argv_head[-1])} took more than {TIMEOUT + 5} s"}
    try:
        result = json.loads(done.stdout)
    except ValueError:
        return {"error": f"exit {done.returncode}: {done.stderr.strip()[-200:]}"}
    if result.get("error"):
        return {"error": result["error"]}
    result["body"] = base64.b64decode(result["body"] or "")
    return result


def judge(result, body, expect):
    """What is wrong with an echo of `body`, or None."""
    if "error" in result:
        return result["error"][:160]
    wrong = []
    if result["status"] != 200:
        wrong.append(f"status {result['status']}")
    if result["body"] != body:
        back = result["body"]
        same = next((i for i, (a, b) in enumerate(zip(back, body)) if a != b), min(len(back), len(body)))
        wrong.append(f"{len(back)} of {len(body)} bytes back, the same up to byte {same}")
    if expect and result.get("got_100_continue") is False:
        wrong.append("no 100 Continue before the body")
    return "; ".join(wrong) or None


def start_hello(run):
    """examples/hello in a scratch folder of its own, listening on 8080."""
    folder = os.path.join(run.scratch, "bodies")
    os.makedirs(folder, exist_ok=True)
    hello = harness_server.Server(os.path.abspath(run.options.hello), folder, out_dir=run.scratch,
                                  label="bodies")
    try:
        hello.wait_listening(ADDR)
    except Exception:
        hello.stop()
        raise
    return hello


def group_bodies(run):
    hello_binary = run.options.hello
    if not hello_binary or not os.access(hello_binary, os.X_OK):
        run.row("bodies", "examples/hello", "no --hello program given", None)
        return outcome.SKIPPED
    go = run.options.go_client if run.options.go_client and os.access(run.options.go_client, os.X_OK) else ""
    scratch = os.path.join(run.scratch, "bodies-files")
    os.makedirs(scratch, exist_ok=True)
    # name, post, whether it can ask for a 100 Continue and wait for it
    clients = [("aiohttp", post_aiohttp, True), ("httpx.AsyncClient", post_httpx, False),
               ("node fetch", lambda b, f, e: external(
                   ["node", os.path.join(HERE, "node_client.mjs"), "post"], b, f, e, scratch), False)]
    if go:
        clients.append(("go net/http", lambda b, f, e: external([go, "post"], b, f, e, scratch), True))
    else:
        run.row("bodies", "go net/http", "no Go client built", None)
    hello = start_hello(run)
    posted = 0
    try:
        for name, post, can_expect in clients:
            cases = [(label, body, framing, False) for label, body in BODIES for framing in FRAMINGS]
            if can_expect:
                cases += [(label, body, "Content-Length", True) for label, body in BODIES[-2:]]
            for label, body, framing, expect in cases:
                try:
                    result = post(body, framing, expect)
                except Exception as error:  # the client's own failure is the row's result
                    result = {"error": f"{type(error).__name__}: {str(error)[:120]}"}
                posted += 1
                wrong = judge(result, body, expect)
                run.row("bodies", f"{name}: {label}, {framing}" + (", Expect: 100-continue" if expect else ""),
                        wrong or f"200, {len(body)} of {len(body)} bytes back", wrong is None)
    finally:
        procs.wait_for(lambda: len(hello.log_lines()) >= posted, 5)
        run.finish("bodies", hello)
    lines = hello.log_lines()
    others = [line for line in lines if line != "POST /echo -> 200 OK"]
    run.row("bodies", "the log: one POST /echo -> 200 OK per body",
            f"{len(lines)} lines for {posted} bodies" + (f", others: {others[:2]}" if others else ""),
            len(lines) == posted and not others)
    errors = hello.stderr_lines()
    run.row("bodies", "stderr", f"{len(errors)} lines" + (f": {errors[0][:80]}" if errors else ""), not errors)
    return None


GROUPS = {"bodies": group_bodies}
