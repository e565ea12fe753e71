"""The confined site as it runs, traced: every system call that its parent
and children make under `strace -f`, through ordinary requests and the error
paths a deployment meets, must be one the confinement allows.

Usage: confine.py [--only GROUP]... SERVER_BINARY

  strace   the site under strace -f: GET /, POST /clicked with a body, a
           chunked one and one after 100 Continue, HEAD /, a head sent a few
           bytes at a time, a 404, a 400, a 413, a page that cannot be read
           (500), a reset while a large page goes out, then SIGTERM's
           graceful stop with a connection still sending its head; the trace
           must show the confinement applied and no call refused after it
           (EPERM from the filter, EACCES from Landlock, ENOSYS for clone3)

The exit status is 0 when every row holds, 1 when one does not, 77 when the
group had to be skipped (harness.rows).
"""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import procs as harness_procs, rows, server as harness_server  # noqa: E402
from harness.rows import ADDR, exchange  # noqa: E402

# A call's result as strace prints it, finished in one line or resumed.
REFUSED = re.compile(r"^(\d+) +(?:<\.\.\. )?(\w+).*= -1 (EPERM|EACCES|ENOSYS) ")
APPLIED = {
    "landlock_restrict_self": re.compile(r"^\d+ +landlock_restrict_self\(.*\) += 0$"),
    "seccomp": re.compile(r"^\d+ +seccomp\(SECCOMP_SET_MODE_FILTER, .*\) += 0$"),
}
CALL = re.compile(r"^\d+ +(?:<\.\.\. )?([a-z_0-9]+)[( ]")
CHILD = re.compile(r"^\d+ +(?:<\.\.\. )?clone(?:\(| resumed>).* = (\d+)$")


def status_of(reply):
    return reply.split(b"\r\n", 1)[0].decode("latin-1")


def get(path, extra=b""):
    return status_of(exchange(b"GET " + path + b" HTTP/1.1\r\nHost: forkserve\r\n" + extra + b"\r\n"))


def after_continue():
    """A POST whose body is sent once the server has said 100 Continue."""
    with socket.create_connection(ADDR, timeout=10) as sock:
        sock.sendall(b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nExpect: 100-continue\r\n"
                     b"Content-Length: 3\r\n\r\n")
        interim = sock.recv(4096)
        sock.sendall(b"x=1")
        final = rows.read_to_close(sock)
        return status_of(interim) + ", " + status_of(final)


def in_pieces():
    """GET / with its head sent 8 bytes at a time."""
    request = b"GET / HTTP/1.1\r\nHost: forkserve\r\nUser-Agent: pieces\r\n\r\n"
    with socket.create_connection(ADDR, timeout=10) as sock:
        for at in range(0, len(request), 8):
            sock.sendall(request[at:at + 8])
            time.sleep(0.01)
        return status_of(rows.read_to_close(sock))


def group_strace(run):
    trace = os.path.join(run.scratch, "confined.strace")
    # LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    site = harness_server.make_site(os.path.join(run.scratch, "strace"),
                                    {"index.html": run.index, "clicked.html": run.clicked})
    server = harness_server.Server(run.binary, site, out_dir=run.scratch, label="strace", env=env,
                                   server_is_child=True, prefix=("strace", "-f", "-qq", "-o", trace))

    def missing_page():
        with rows.index_missing(site):
            return status_of(exchange(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"))

    def large_page_reset():
        with rows.large_index(site, run.index):
            rows.reset_during_page()
            server.wait_until_no_children(10)
        return "reset"

    post = b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\n"
    requests = [
        ("GET /", lambda: get(b"/"), "HTTP/1.1 200 OK"),
        ("POST /clicked", lambda: status_of(exchange(post + b"Content-Length: 3\r\n\r\nx=1")),
         "HTTP/1.1 200 OK"),
        ("POST /clicked, chunked", lambda: status_of(exchange(
            post + b"Transfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n0\r\n\r\n")), "HTTP/1.1 200 OK"),
        ("POST /clicked after 100 Continue", after_continue, "HTTP/1.1 100 Continue, HTTP/1.1 200 OK"),
        ("HEAD /", lambda: status_of(exchange(b"HEAD / HTTP/1.1\r\nHost: forkserve\r\n\r\n")),
         "HTTP/1.1 200 OK"),
        ("a head in pieces", in_pieces, "HTTP/1.1 200 OK"),
        ("a 404", lambda: get(b"/missing"), "HTTP/1.1 404 Not Found"),
        ("a 400", lambda: status_of(exchange(b"GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request"),
        ("a 413", lambda: status_of(exchange(post + b"Content-Length: 2000000\r\n\r\n")),
         "HTTP/1.1 413 Content Too Large"),
        ("a page that cannot be read", missing_page, "HTTP/1.1 500 Internal Server Error"),
        ("a reset during a 4 MiB page", large_page_reset, "reset"),
    ]
    try:
        server.wait_listening(ADDR)
        for case, act, want in requests:
            got = act()
            run.row("strace", case, got, got == want)
        server.wait_until_no_children(10)
        # Stopped with a child still waiting for the rest of its head.
        with socket.create_connection(ADDR, timeout=10) as waiting:
            waiting.sendall(b"GET / HTTP/1.1\r\n")
            procs_waiting = harness_procs.wait_for(lambda: len(server.children()) == 1, 10)
            server.stop()
        run.row("strace", "SIGTERM with a head still coming", f"exit {server.proc.returncode}",
                procs_waiting and server.proc.returncode == 0)
    finally:
        server.stop()
    with open(trace, encoding="latin-1") as text:
        lines = text.read().splitlines()
    for name, pattern in APPLIED.items():
        at = next((i for i, line in enumerate(lines) if pattern.match(line)), None)
        run.row("strace", f"{name} applied", "at line %s" % at if at is not None else "not seen",
                at is not None)
    applied = next((i for i, line in enumerate(lines) if APPLIED["seccomp"].match(line)), len(lines))
    children = sum(bool(CHILD.match(line)) for line in lines[applied:])
    run.row("strace", "children forked under the filter", str(children), children >= len(requests))
    made = sorted({call.group(1) for line in lines[applied + 1:] if (call := CALL.match(line))})
    run.row("strace", "calls made under the filter", " ".join(made), bool(made))
    refused = [line for line in lines[applied:] if REFUSED.match(line)]
    run.row("strace", "calls refused after the filter", f"{len(refused)}: {refused[:3]}", not refused)
    errors = [line for line in server.stderr_lines()
              if not line.startswith(("read_file: ", "send content: "))]
    run.row("strace", "stderr holds only the 500's and the reset's lines", f"{errors[:3]}", not errors)


GROUPS = {"strace": group_strace}

if __name__ == "__main__":
    sys.exit(rows.main("confine", __doc__, GROUPS))
