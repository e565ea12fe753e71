#!/usr/bin/env python3
"""Checks of the shared harness itself: the children it finds, the server
process it starts and stops, the figures it reads from wrk, and, each class
run apart since it needs root (and exits 77 where it cannot run), the
namespace it enters with wrk run in it (PrivateNetwork) and the pids cgroup
it makes (PidsCgroup)."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import answers, cgroup, install, outcome, procs, server, wrk  # noqa: E402


def states_of(pids):
    """The states procs.children gives for `pids`, those still children."""
    return {child.pid: child.state for child in procs.children(os.getpid()) if child.pid in pids}


class Children(unittest.TestCase):
    def test_running_ended_and_reaped_children(self):
        running = subprocess.Popen(["sleep", "30"])
        ended = subprocess.Popen(["true"])
        try:
            procs.wait_for(lambda: states_of({ended.pid}).get(ended.pid) == "Z", 5)
            states = states_of({running.pid, ended.pid})
            self.assertEqual(states.get(ended.pid), "Z")
            self.assertIn(running.pid, states)
            self.assertNotEqual(states[running.pid], "Z")
        finally:
            running.kill()
            running.wait()
            ended.wait()
        self.assertEqual(states_of({running.pid, ended.pid}), {})

    def test_waiting_counts_zombies_unless_told_not_to(self):
        child = subprocess.Popen(["sleep", "0.2"])
        try:
            self.assertEqual(procs.wait_until_no_children(os.getpid(), 5, zombies_count=False), [])
            left = procs.wait_until_no_children(os.getpid(), 0.3)
            self.assertEqual([(c.pid, c.state) for c in left], [(child.pid, "Z")])
        finally:
            child.wait()
        self.assertEqual(procs.wait_until_no_children(os.getpid(), 1), [])


class InSite(unittest.TestCase):
    """A scratch site, and programs written there that stand for a server."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="forkserve-harness-")
        self.site = server.make_site(self.dir.name, {"index.html": b"<p>index</p>"})

    def tearDown(self):
        self.dir.cleanup()

    def script(self, body):
        path = os.path.join(self.dir.name, "program")
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path


class Server(InSite):
    def test_pages_output_and_stop(self):
        program = self.script("cat public/index.html; echo; echo oops >&2; exec sleep 30\n")
        run = server.Server(program, self.site, self.dir.name, "plain")
        try:
            # The program writes stderr after stdout: wait for both.
            procs.wait_for(lambda: run.log_lines() and run.stderr_lines(), 5)
            self.assertEqual(run.log_lines(), ["<p>index</p>"])
            self.assertEqual(run.stderr_lines(), ["oops"])
            self.assertTrue(run.alive())
        finally:
            run.stop()
        self.assertFalse(run.alive())
        run.stop()  # a second stop finds it ended and does nothing

    def test_a_server_under_a_prefix_is_found_among_its_children(self):
        # Like strace, the prefix forks a helper of its own before the server.
        prefix = """
import os, subprocess, sys, time
helper = os.fork()
if helper == 0:
    time.sleep(3)
    os._exit(0)
code = subprocess.call(sys.argv[1:])
os.kill(helper, 9)
os.waitpid(helper, 0)
sys.exit(128 - code if code < 0 else code)
"""
        program = self.script("while :; do sleep 0.1; done\n")
        run = server.Server(program, self.site, self.dir.name, "prefixed",
                            prefix=(sys.executable, "-c", prefix), server_is_child=True)
        try:
            with open(f"/proc/{run.pid}/cmdline", "rb") as cmdline:
                self.assertIn(program.encode(), cmdline.read().split(b"\0"))
            self.assertIn(run.pid, [child.pid for child in procs.children(run.proc.pid)])
        finally:
            run.stop()  # the server, by its pid; the prefix ends with it
        self.assertEqual(run.proc.returncode, 128 + 15)

    def test_a_server_that_exits_is_reported_while_waiting(self):
        run = server.Server(self.script("exit 3\n"), self.site, self.dir.name, "exits")
        with self.assertRaisesRegex(server.ServerError, "exited with 3"):
            run.wait_listening(("127.0.0.1", 9), timeout=10)


def state(pid):
    """A process's state letter, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def program_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def ended(pid):
    return state(pid) in (None, "Z")  # an orphan's zombie waits for init to reap it


class LeavingNothingBehind(InSite):
    """own_group and die_with_parent: what is left of a server once it was
    stopped, or once the test that started it was killed."""

    def test_the_whole_group_is_frozen_and_stopped(self):
        # The shell stands for a server with one connection child.
        program = self.script('sleep 30 & echo $! > child.pid\nwait\n')
        run = server.Server(program, self.site, self.dir.name, "group", own_group=True)
        child = None
        try:
            child_pid = os.path.join(self.site, "child.pid")
            procs.wait_for(lambda: os.path.exists(child_pid) and os.path.getsize(child_pid), 5)
            with open(child_pid) as text:
                child = int(text.read())
            run.signal(signal.SIGSTOP)
            self.assertTrue(procs.wait_for(lambda: state(run.pid) == state(child) == "T", 5),
                            (state(run.pid), state(child)))
        finally:
            run.stop()
        self.assertEqual(run.proc.returncode, -signal.SIGTERM)  # the frozen server took its SIGTERM
        self.assertTrue(procs.wait_for(lambda: ended(child), 5), f"child {child} outlived stop()")
        run.signal(signal.SIGKILL)  # once ended, nothing is sent
        run.stop()

    def test_a_server_dies_with_the_test_that_started_it(self):
        starter = """
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from harness import server
run = server.Server(sys.argv[2], sys.argv[3], sys.argv[3], "orphan", die_with_parent=True)
print(run.pid, flush=True)
time.sleep(30)
"""
        program = self.script("exec sleep 30\n")
        tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        test = subprocess.Popen([sys.executable, "-c", starter, tests, program, self.site],
                                stdout=subprocess.PIPE, text=True)
        orphan = None
        try:
            orphan = int(test.stdout.readline())
            # setpriv asks for the signal before it runs the program; killed
            # before that, the test would leave its server behind.
            self.assertTrue(procs.wait_for(lambda: program_of(orphan) == "sleep", 5), program_of(orphan))
            test.kill()  # before it could stop its server
            test.wait()
            self.assertTrue(procs.wait_for(lambda: ended(orphan), 5), f"server {orphan} outlived its test")
        finally:
            test.kill()
            test.wait()
            test.stdout.close()
            if orphan and not ended(orphan):
                os.kill(orphan, signal.SIGKILL)


# What wrk.lua prints, each figure a value of its own so that one read
# into the wrong key shows.
WRK_OUTPUT = """Running 1s test @ http://127.0.0.1:3000/
  912 requests in 1.00s, 1.38MB read
Requests/sec:    911.42
wrk-json {"duration_us":2000000,"requests":900,"bytes":1450080,\
"errors":{"connect":1,"read":2,"write":3,"status":4,"timeout":5},\
"latency_us":{"min":6,"max":4416,"mean":2091.5,"stdev":616.5,\
"percentiles":{"50":2097,"75":2475,"90":2892,"99":3650,"99.9":4400}},\
"thread_rps":{"min":878,"max":960,"mean":916.3,"stdev":32.6}}
"""


class WrkFigures(unittest.TestCase):
    def test_every_figure_lands_in_its_key(self):
        record = wrk.read(WRK_OUTPUT)
        self.assertEqual(record, {
            "requests": 900, "seconds": 2.0, "rps": 450.0, "read_bytes": 1450080,
            "connect_errors": 1, "read_errors": 2, "write_errors": 3, "timeouts": 5, "non2xx": 4,
            "min_us": 6, "avg_us": 2091.5, "stdev_us": 616.5, "max_us": 4416, "p50_us": 2097,
            "p75_us": 2475, "p90_us": 2892, "p99_us": 3650, "p99_9_us": 4400,
            "thread_rps_mean": 916.3, "thread_rps_stdev": 32.6})
        self.assertEqual(wrk.socket_errors(record), 11)

    def test_a_report_without_figures_is_an_error(self):
        for output in ("", WRK_OUTPUT.split("wrk-json")[0], "wrk-json {\"requests\": 1}\n",
                       "wrk-json not json\n"):
            with self.subTest(output=output[-30:]), self.assertRaises(wrk.WrkError):
                wrk.read(output)


class Answers(unittest.TestCase):
    """masked(): a got answer equals the expected one exactly when every byte
    but a well-formed date's is the same."""

    DATE = b"Fri, 25 Dec 2026 13:05:00 GMT"
    GOT = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Date: " + DATE + b"\r\nConnection: close\r\n\r\nNot found")

    def test_a_well_formed_date_is_masked_and_the_rest_compared(self):
        self.assertEqual(answers.masked(self.GOT), answers.NOT_FOUND)
        self.assertEqual(answers.masked(self.GOT.replace(self.DATE, b"Mon, 01 Jan 2024 23:59:59 GMT")), answers.NOT_FOUND)
        self.assertEqual(answers.masked(answers.page(b"<p>x</p>").replace(answers.DATE_STANDIN, self.DATE)),
                         answers.page(b"<p>x</p>"))

    def test_an_answer_without_a_well_formed_date_in_its_place_is_left_as_it_is(self):
        for wrong in (self.GOT.replace(b"Fri, 25", b"Sat, 25"),     # not that day's weekday
                      self.GOT.replace(b"25 Dec", b"32 Dec"),       # no such day
                      self.GOT.replace(b" GMT", b" UTC"),
                      self.GOT.replace(b"Date: Fri, 25 Dec 2026 13:05:00 GMT\r\n", b""),
                      self.GOT.replace(b"Date:", b"date:"),
                      self.GOT.replace(b"\r\nConnection: close", b"\r\nConnection: close\r\nX: y"),
                      # Date before Content-Type: masked, but then not the expected order.
                      self.GOT.replace(b"Content-Type: text/plain; charset=utf-8\r\nDate: Fri, 25 Dec 2026 13:05:00 GMT",
                                       b"Date: Fri, 25 Dec 2026 13:05:00 GMT\r\nContent-Type: text/plain; charset=utf-8")):
            with self.subTest(wrong=wrong[:140]):
                self.assertNotEqual(answers.masked(wrong), answers.NOT_FOUND)


PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def probe(code, timeout=60):
    """Runs `code` in a Python process of its own with the harness importable:
    entering a namespace cannot be undone."""
    return subprocess.run([sys.executable, "-c", code, PROBES], capture_output=True, text=True,
                          timeout=timeout)


class PrivateNetwork(unittest.TestCase):
    """Needs root. Run apart (`harness_test.py PrivateNetwork`), so that a run
    without root reports skipped rather than passed."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a network namespace of its own needs root")

    def test_entered_with_lo_up(self):
        result = probe("""
import socket, sys
sys.path.insert(0, sys.argv[1])
from harness import netns
outer = netns.enter_private_network()
listener = socket.create_server(("127.0.0.1", 3000))
socket.create_connection(("127.0.0.1", 3000), timeout=5).close()
print(netns.in_private_network(outer), netns.namespace_id() != outer)
""")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "True True\n", ""))

    def test_wrk_counts_what_a_server_answers(self):
        install.tools(["wrk"])  # before the probe's namespace: apt-get needs the network
        # A server that answers every second request with a 404 and keeps
        # connections: wrk's count of non-2xx answers is half of the total.
        result = probe("""
import http.server, sys, threading
sys.path.insert(0, sys.argv[1])
from harness import netns, wrk
netns.enter_private_network()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    count = 0
    def do_GET(self):
        Handler.count += 1
        self.send_response(200 if Handler.count % 2 else 404)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
httpd = http.server.HTTPServer(("127.0.0.1", 3000), Handler)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
record = wrk.run("http://127.0.0.1:3000/", 1)
print(record["requests"], record["non2xx"], Handler.count, wrk.socket_errors(record))
""")
        self.assertEqual(result.returncode, 0, result.stderr)
        requests, non2xx, answered, errors = map(int, result.stdout.split())
        self.assertGreater(requests, 10)
        self.assertLessEqual(abs(requests - 2 * non2xx), 2)
        self.assertLessEqual(requests, answered)
        self.assertEqual(errors, 0)



class PidsCgroup(unittest.TestCase):
    """Needs root and a writable cgroup hierarchy with the pids controller.
    Run apart (`harness_test.py PidsCgroup`), for the same reason."""

    def test_a_pids_cgroup_holds_what_its_member_forks(self):
        try:
            group = cgroup.PidsCgroup("forkserve-harness", limit=3)
        except cgroup.Unavailable as error:
            self.skipTest(str(error))
        # A shell in the group that forks until the limit refuses: the third
        # sleep is refused, the shell gives up, the two it started stay.
        member = subprocess.run([*group.join_prefix(), "sh", "-c",
                                 "for i in 1 2 3; do sleep 30 >/dev/null 2>&1 & done; wait"],
                                capture_output=True, text=True, timeout=10)
        try:
            self.assertNotEqual(member.returncode, 0)
            self.assertIn("fork", member.stderr.lower())
            self.assertEqual(group.current(), 2)
            self.assertEqual(len(group.members()), 2)
        finally:
            for pid in group.members():
                os.kill(pid, signal.SIGKILL)
        group.close()


if __name__ == "__main__":
    outcome.unittest_main(sys.argv)
