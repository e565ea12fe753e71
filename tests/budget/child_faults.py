"""The page faults of a connection's child, held to the budget in
child_faults.json beside this file.

Usage: child_faults.py --link laid-out|static SERVER_BINARY

Starts the site program in a copy of the site's pages, in a network namespace
of this process's own, sends it 20 GET / to warm the page cache, then the
file's count of GET / one after the other, each on a connection of its own and
each answered 200. The parent reaps every child; the kernel adds a reaped
child's minor faults to the parent's cminflt (/proc/PID/stat), so the rise of
cminflt over the run, divided by the requests, is the faults per child. Each
child faults the same pages, so the figure is the same in every run: an extra
page touched by every child raises it by 1, over the budget's half-fault
margin. Prints the figure; exits 1 above the budget, 77 where no network
namespace can be made. Bounded: every request has 10 s, the run
`requests` + 20 of them.
"""

import argparse
import json
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, outcome, server as harness_server  # noqa: E402
from harness.rows import ADDR, exchange  # noqa: E402

BUDGET_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_faults.json")
WARM_UP = 20
REQUEST = b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"


def children_minor_faults(pid):
    """cminflt of process `pid`: the minor faults of its reaped children."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()  # from the state on: cminflt is the 9th
    return int(fields[8])


def get_pages(count, expected_body):
    for i in range(count):
        reply = exchange(REQUEST, timeout=10.0)
        head, _, body = reply.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 ") or body != expected_body:
            raise AssertionError(f"request {i + 1}: not the page: {reply[:80]!r}")


def faults_per_child(binary, requests):
    with tempfile.TemporaryDirectory(prefix="forkserve-faults.") as scratch:
        site = harness_server.site_copy(scratch)
        page = harness_server.repo_pages()["index.html"]
        server = harness_server.start_owned(binary, scratch, "server", cwd=site)
        try:
            server.wait_listening(ADDR)
            get_pages(WARM_UP, page)
            if server.wait_until_no_children(10):
                raise AssertionError("children of the warm-up still there after 10 s")
            before = children_minor_faults(server.pid)
            get_pages(requests, page)
            if server.wait_until_no_children(10):
                raise AssertionError("children still there 10 s after the last answer")
            return (children_minor_faults(server.pid) - before) / requests
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--link", required=True, help="the key of faults_per_child in the budget file")
    parser.add_argument("binary")
    args = parser.parse_args()
    with open(BUDGET_FILE) as data:
        budget_file = json.load(data)
    budget = budget_file["faults_per_child"][args.link]
    requests = budget_file["requests"]
    try:
        netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        print(f"child_faults: skipped: {error}")
        return outcome.SKIPPED
    measured = faults_per_child(os.path.abspath(args.binary), requests)
    verdict = "within" if measured <= budget else "OVER"
    print(f"child_faults: {measured:.3f} page faults per child over {requests} requests ({args.link} link): "
          f"{verdict} the budget of {budget} in tests/budget/child_faults.json")
    if measured > budget:
        print("child_faults: python3 bench/bench.py profile --faults-only shows each fault of one child, with the "
              "symbol it hit and the code that took it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
