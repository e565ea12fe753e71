"""The page faults of a connection's child, held to the budget in
child_faults.json beside this file.

Usage: child_faults.py --build KEY SERVER_BINARY

KEY names the build in the file's faults_per_child ("GNU libstdc++
laid-out"); tests/budget/CMakeLists.txt gives it. The site program runs in a
copy of the site's pages, in a network namespace of this process's own, and
gets 20 GET / to warm the page cache, then the file's `requests` GET / one
after the other, each on a connection of its own, whole in the socket before
the server accepts it, and each answered 200. The
parent reaps every child, and the kernel adds a reaped child's minor faults to
the parent's cminflt (/proc/PID/stat): its rise over the requests, divided by
them, is the faults per child. The site runs as it ships, confined (its
seccomp filter and Landlock applied in the parent before it forks, which the
run checks).

Every child faults the same pages, so the figure is a whole number, the same
in every run but for a stray fault or two among the children: one page more
touched by every child raises it by 1, over the budget's half-fault margin. What would move it by one from start to start is
held still: the server's addresses are not randomised (setarch
--addr-no-randomize), it runs from a copy at a path of the same length with
the same environment (their bytes head the stack, and decide where its pages
begin), and the figure is the least of the file's `starts` runs, each of a
server started anew.

Prints each run's figure; exits 1 above the budget, 77 where no network
namespace can be made or the file has no budget for the build (after
measuring). Bounded: every request has 10 s, and there are
`starts` * (`requests` + 20) of them.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, outcome, procs, server as harness_server  # noqa: E402
from harness.rows import ADDR, read_to_close  # noqa: E402

BUDGET_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_faults.json")
WARM_UP = 20
REQUEST = b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"
ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def children_minor_faults(pid):
    """cminflt of process `pid`: the minor faults of its reaped children."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()  # from the state on: cminflt is the 9th
    return int(fields[8])


def seccomp_mode(pid):
    """The Seccomp line of /proc/PID/status: "2" under a filter, which the
    site's confinement installs in the parent before it forks."""
    with open(f"/proc/{pid}/status") as status:
        return next((line.split()[1] for line in status if line.startswith("Seccomp:")), "")


def state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def get_page_there_at_once(pid):
    """One GET / that is whole in the socket before the server accepts it:
    the server is stopped while the connection is made and the request sent,
    so that its child never finds the socket empty and waits, which it would
    do or not by how the client and the child happen to be scheduled, and
    which takes another path, with other pages."""
    os.kill(pid, signal.SIGSTOP)
    try:
        if not procs.wait_for(lambda: state(pid) == "T", 5):
            raise AssertionError("the server did not stop within 5 s")
        client = socket.create_connection(ADDR, timeout=10.0)
        client.sendall(REQUEST)
    finally:
        os.kill(pid, signal.SIGCONT)
    with client:
        return read_to_close(client)


def get_pages(pid, count, expected_body):
    for i in range(count):
        reply = get_page_there_at_once(pid)
        head, _, body = reply.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 ") or body != expected_body:
            raise AssertionError(f"request {i + 1}: not the page: {reply[:80]!r}")


def faults_per_child(binary, requests):
    """One run of a server started anew: its children's faults per request."""
    with tempfile.TemporaryDirectory(prefix="forkserve-faults.") as scratch:
        site = harness_server.site_copy(scratch)
        page = harness_server.repo_pages()["index.html"]
        program = os.path.join(scratch, "server")
        shutil.copy2(binary, program)
        # Written back before it runs: the kernel maps no page under
        # writeback with its neighbours, and each would cost a fault of its own.
        with open(program, "rb") as copy:
            os.fsync(copy.fileno())
        server = harness_server.start_owned(program, scratch, "server", cwd=site, env=ENVIRONMENT,
                                            prefix=("setarch", "--addr-no-randomize"))
        try:
            server.wait_listening(ADDR)
            if seccomp_mode(server.pid) != "2":
                raise AssertionError("the site runs without its seccomp filter: its confinement is off, and the "
                                     "figure would not be the site's")
            get_pages(server.pid, WARM_UP, page)
            if server.wait_until_no_children(10):
                raise AssertionError("children of the warm-up still there after 10 s")
            before = children_minor_faults(server.pid)
            get_pages(server.pid, requests, page)
            if server.wait_until_no_children(10):
                raise AssertionError("children still there 10 s after the last answer")
            return (children_minor_faults(server.pid) - before) / requests
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the key of faults_per_child in the budget file")
    parser.add_argument("binary")
    args = parser.parse_args()
    with open(BUDGET_FILE) as data:
        budget_file = json.load(data)
    budget = budget_file["faults_per_child"].get(args.build)
    netns.enter_private_network_or_skip("child_faults")
    runs = [faults_per_child(os.path.abspath(args.binary), budget_file["requests"])
            for _ in range(budget_file["starts"])]
    measured = min(runs)
    said = (f"child_faults: {measured:.3f} page faults per child ({args.build}), the least of "
            f"{', '.join(f'{run:.3f}' for run in runs)} over {budget_file['requests']} requests each")
    if budget is None:
        print(f"{said}; skipped: tests/budget/child_faults.json has no budget for this build")
        return outcome.SKIPPED
    print(f"{said}: {'within' if measured <= budget else 'OVER'} the budget of {budget} "
          "in tests/budget/child_faults.json")
    if measured > budget:
        print("child_faults: python3 bench/bench.py profile --faults-only shows each fault of one child, with the "
              "symbol it hit and the code that took it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
