#!/usr/bin/env python3
"""Clients that hold the server: room made for a prompt client under a flood
of stalled heads, and stalled bodies in a memory cgroup of the deployment's
size.

Usage (through tests/held/run): held_test.py HELLO_BINARY [unittest arguments]

HELLO_BINARY is examples/hello (port 8080: GET /hello, and POST /echo). Each
test class starts its own server; CTest runs the classes one at a time, each
in a network namespace of its own that this program enters first
(harness.netns), and starts the server below its children's OOM score, as
its unit does. Every loop here is bounded in count and in time.
"""

import os
import shutil
import sys
import socket
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import cgroup, netns, outcome, procs, server as harness_server  # noqa: E402
from harness.held import Holders, Prompts, percentile  # noqa: E402

HELLO = None  # the binary under test, from the command line
ADDRESS = ("127.0.0.1", 8080)
BOUND = 2048  # the server's bound on children
PROMPT = b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"


class HeldCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.require_private_network("tests/held/run")
        cls.below = harness_server.below_the_childrens_oom_score()
        if cls.below is None:
            raise unittest.SkipTest("this process is at the children's OOM score of 1000 and may not start "
                                    "the server below it, so the OOM killer could not tell them apart")
        cls.workdir = tempfile.mkdtemp(prefix="forkserve-held.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def start(self, label, prefix=(), stdout=None):
        running = harness_server.start_owned(HELLO, self.workdir, label, prefix=(*self.below, *prefix),
                                             stdout=stdout)
        self.addCleanup(running.stop)
        running.wait_listening(ADDRESS)
        running.wait_until_no_children(5)
        return running

    def start_logging_to_a_socket(self, label, prefix=()):
        """The server with its standard output on a Unix stream socket, as the
        unit's is on the journal's, copied here into its usual file. Unlike a
        shared file, whose writers queue on its offset's lock while the one
        writing waits for memory, a socket holds no lock across the write."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            running = self.start(label, prefix, stdout=theirs)
        finally:
            theirs.close()

        def copy():
            with ours, open(running.stdout_path, "ab", buffering=0) as log:
                while data := ours.recv(65536):
                    log.write(data)

        copier = threading.Thread(target=copy, daemon=True)
        copier.start()
        # The copy ends with the server's end of the socket: the stop first.
        self.addCleanup(lambda: (running.stop(), copier.join(5)))
        return running

    def oom_scores(self, running, most=20, settle=0.2):
        """The oom_score_adj of the parent and of up to `most` children, read
        `settle` seconds after the children were found: a child that waits
        asks its accepting process for the children's score, and the wait
        lets the request be taken."""
        def score(pid):
            try:
                return procs.oom_score_adj(pid)
            except OSError:  # gone since it was found
                return None
        found = [child.pid for child in running.children()[:most]]
        time.sleep(settle)
        children = [score(pid) for pid in found]
        return score(running.pid), [value for value in children if value is not None]


class FloodTest(HeldCase):
    """2,300 connections stalled mid-head from eight addresses, each replaced
    as soon as the server closes it: the children are at their bound all the
    while, and a prompt client, one request every 0.25 s for 45 s, is
    answered within a second, since the parent ends the child that has
    waited longest for its request to make room for each new connection."""

    HOLDERS = 2300
    SOURCES = [f"127.0.0.{n}" for n in range(2, 10)]
    PROMPTS, EVERY = 180, 0.25

    def test_a_prompt_client_is_answered_within_a_second_under_the_flood(self):
        running = self.start("flood")
        holders = Holders(ADDRESS, self.HOLDERS, self.SOURCES, b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Stall: ", True)
        self.addCleanup(holders.close)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(running.children()) < BOUND:
            holders.step(0.1)
        at_bound = len(running.children())
        parent_score, child_scores = self.oom_scores(running)
        prompts = Prompts(ADDRESS, PROMPT, self.PROMPTS, self.EVERY, 5)
        deadline = time.monotonic() + self.PROMPTS * self.EVERY + 20
        most = at_bound
        while not prompts.done() and time.monotonic() < deadline:
            holders.step(0.05)
            most = max(most, len(running.children()))
        results = prompts.results
        answered = [took for status, took in results if status == "HTTP/1.1 200 OK"]
        prompt = [took for took in answered if took < 1.0]
        print(f"held: {self.HOLDERS} stalled heads from {len(self.SOURCES)} addresses, {at_bound} children at "
              f"the start, at most {most}; {holders.closed_by_server} closed by the server and replaced, "
              f"{holders.failed} failed to connect; {len(answered)} of {len(results)} prompt requests answered, "
              f"{len(prompt)} within 1 s; latency p50 {percentile(answered, 0.5):.3f} s, "
              f"p99 {percentile(answered, 0.99):.3f} s; oom_score_adj parent {parent_score}, "
              f"children {sorted(set(child_scores))}", file=sys.stderr)
        self.assertEqual(at_bound, BOUND, "the flood never brought the children to their bound")
        self.assertLessEqual(most, BOUND)
        self.assertGreater(holders.closed_by_server, len(results), "no room was made")
        self.assertEqual(len(results), self.PROMPTS)
        self.assertGreaterEqual(len(prompt), 0.95 * self.PROMPTS)
        self.assertEqual(set(child_scores), {1000}, "children not first for the OOM killer")
        self.assertNotEqual(parent_score, 1000)
        self.assertEqual(running.stderr_lines(), [])
        self.assertTrue(running.alive())


class MemoryTest(HeldCase):
    """2,048 connections that each send 1,000,000 bytes of a 1 MiB body,
    whatever the server answers, and stall with their end open, against the
    server in a 256 MiB memory cgroup: the body budget turns away what would
    not fit before it is read, the kernel's OOM killer, if the children
    still pass the limit, takes children and never the parent, and prompt
    requests are answered."""

    LIMIT = 256 << 20
    HOLDERS, SENT, DECLARED = 2048, 1_000_000, 1 << 20
    PROMPTS = 20

    def test_stalled_bodies_leave_the_parent_alive_and_room_for_prompt_requests(self):
        try:
            group = cgroup.MemoryCgroup("forkserve-held", self.LIMIT)
        except cgroup.Unavailable as error:
            self.skipTest(str(error))
        self.addCleanup(group.close)
        running = self.start_logging_to_a_socket("memory", prefix=group.join_prefix())
        self.assertIn(running.pid, group.members())
        payload = (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % self.DECLARED
                   + b"b" * self.SENT)
        holders = Holders(ADDRESS, self.HOLDERS, ["127.0.0.1"], payload, False, stubborn=True)
        self.addCleanup(holders.close)
        started = time.monotonic()
        deadline = started + 60
        while time.monotonic() < deadline and any(sent < len(payload) for _, sent in holders.conns.values()):
            holders.step(0.1)
        sent_all = time.monotonic() - started
        held = len(holders.conns)  # all sent, the server reading on
        prompts = Prompts(ADDRESS, PROMPT, self.PROMPTS, 0.5, 20)
        deadline = time.monotonic() + 40
        while not prompts.done() and time.monotonic() < deadline:
            holders.step(0.05)
        results = prompts.results
        answered = [took for status, took in results if status == "HTTP/1.1 200 OK"]
        statuses = dict(running_statuses(running))
        print(f"held: {self.HOLDERS} bodies stalled at {self.SENT} bytes of {self.DECLARED}, "
              f"{holders.sent >> 20} MiB sent in {sent_all:.1f} s, {held} connections still open then, "
              f"{holders.closed_by_server} closed by the server in all, "
              f"in a {self.LIMIT >> 20} MiB cgroup (v{group.version}): peak {(group.memory_peak() or 0) >> 20} MiB, "
              f"{group.oom_kills()} OOM kills; parent alive: {running.alive()}; {len(answered)} of {len(results)} "
              f"prompt requests answered (p50 {percentile(answered, 0.5):.3f} s, max "
              f"{max(answered, default=float('nan')):.3f} s); the answers logged: {statuses}", file=sys.stderr)
        self.assertTrue(running.alive(), "the parent died")
        self.assertFalse([line for line in running.stderr_lines() if "accepting process" in line],
                         "the OOM killer took an accepting process")
        self.assertGreaterEqual(len(answered), 18)
        self.assertEqual(holders.failed, 0)
        self.assertGreater(held, 0, "no body was taken")
        self.assertGreater(statuses.get("503 Service Unavailable", 0), 0, "the budget turned nothing away")


def running_statuses(running):
    """(status, count) of each status the log lines show."""
    counts = {}
    for line in running.log_lines():
        status = line.partition(" -> ")[2]
        counts[status] = counts.get(status, 0) + 1
    return counts.items()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    HELLO = os.path.abspath(sys.argv[1])
    if not os.access(HELLO, os.X_OK):
        sys.exit(f"not an executable: {HELLO}")
    netns.enter_private_network_or_skip("held")
    outcome.unittest_main([sys.argv[0], "-v", *sys.argv[2:]])
