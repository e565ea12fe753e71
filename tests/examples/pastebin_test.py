"""The paste store (examples/pastebin) end to end, in a network namespace of
its own where it has port 8090: its routes from Python's http.client and from
curl, 300 pastes made by 16 clients at once and each read back byte for byte,
every byte value kept, the data file an SQLite database, and the process
confined, so that a database reached outside its data folder cannot be
written.

Usage: /usr/bin/python3 tests/examples/pastebin_test.py PASTEBIN [unittest arguments]
Exits 77 (skipped) where this process may not make a network namespace.
"""

import concurrent.futures
import http.client
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import install, netns, outcome, server as harness_server  # noqa: E402

PROGRAM = None  # set from the command line
ADDR = ("127.0.0.1", 8090)
TIMEOUT = 10  # seconds per request
ID = re.compile(r"/pastes/[0-9a-f]{16}")


def request(method, path, body=None, headers=None):
    """(status, headers as a dict of lower-case names, body) of one exchange."""
    connection = http.client.HTTPConnection(*ADDR, timeout=TIMEOUT)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def paste(body, content_type="application/octet-stream"):
    """The path of a new paste of `body`; fails unless the answer is a 303."""
    status, headers, said = request("POST", "/pastes", body, {"Content-Type": content_type})
    if status != 303 or not ID.fullmatch(headers.get("location", "")):
        raise AssertionError(f"POST /pastes: {status} {headers} {said!r}")
    return headers["location"]


class Store:
    """The program running from a scratch folder, its data in data/ there."""

    def __init__(self, data_setup=None):
        self.scratch = tempfile.TemporaryDirectory(prefix="forkserve-pastebin.")
        self.dir = self.scratch.name
        self.data = os.path.join(self.dir, "data")
        if data_setup:
            data_setup(self.dir)
        self.server = harness_server.start_owned(PROGRAM, self.dir, "pastebin", args=("data",))
        try:
            self.server.wait_listening(ADDR)
        except harness_server.ServerError:
            self.close()
            raise

    def errors(self):
        return self.server.stderr_lines()

    def close(self):
        self.server.stop()
        self.scratch.cleanup()


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store()

    @classmethod
    def tearDownClass(cls):
        cls.store.close()

    def tearDown(self):
        self.assertEqual(self.store.errors(), [])

    def test_the_form_and_the_answers_of_each_route(self):
        status, headers, page = request("GET", "/")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertIn(b'<form method="post" action="/pastes">', page)
        self.assertIn(b'name="text"', page)

        where = paste(b"text=hello+world%21", "application/x-www-form-urlencoded")
        status, headers, body = request("GET", where)
        self.assertEqual((status, body), (200, b"hello world!"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers["content-length"], "12")
        status, headers, body = request("HEAD", where)
        self.assertEqual((status, headers["content-length"], body), (200, "12", b""))

        status, headers, body = request("DELETE", where)
        self.assertEqual((status, body), (204, b""))
        self.assertNotIn("content-length", headers)
        self.assertEqual(request("GET", where)[0], 404)
        self.assertEqual(request("DELETE", where)[0], 404)

    def test_refusals(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            ("empty body", "POST", "/pastes", b"", {}, 400),
            ("empty text field", "POST", "/pastes", b"text=", form, 400),
            ("past the body limit", "POST", "/pastes", b"x" * (1024 * 1024 + 1), {}, 413),
            ("unknown ID", "GET", "/pastes/0123456789abcdef", None, {}, 404),
            ("no ID", "GET", "/pastes/", None, {}, 404),
            ("beside the prefix", "GET", "/pastesx", None, {}, 404),
            ("a quote in the ID", "GET", "/pastes/x'%20OR%20'1'='1", None, {}, 404),
            ("no such method", "PUT", "/pastes", b"x", {}, 404),
        ]
        for name, method, path, body, headers, expected in cases:
            with self.subTest(name):
                status, _, said = request(method, path, body, headers)
                self.assertEqual(status, expected, said)
        status, _, said = request("POST", "/pastes", b"")
        self.assertEqual(said, b"The paste is empty.\n")

    def test_every_byte_value_comes_back(self):
        every = bytes(range(256)) * 4
        where = paste(every)
        status, _, body = request("GET", where)
        self.assertEqual((status, body), (200, every))

    def test_curl_posts_a_file_and_follows_the_303(self):
        install.tools(["curl"])
        with tempfile.NamedTemporaryFile() as sent:
            sent.write(b"from curl\n\0with a NUL\n")
            sent.flush()
            fetched = subprocess.run(
                ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "-L", "--post301",
                 "--data-binary", f"@{sent.name}", "-w", "%{http_code} %{url_effective}",
                 "-o", sent.name + ".back", f"http://{ADDR[0]}:{ADDR[1]}/pastes"],
                capture_output=True, text=True, timeout=20)
            try:
                with open(sent.name + ".back", "rb") as back:
                    body = back.read()
            finally:
                if os.path.exists(sent.name + ".back"):
                    os.unlink(sent.name + ".back")
        status, url = fetched.stdout.split(" ", 1)
        self.assertEqual(status, "200", fetched.stderr)
        self.assertRegex(url, r"/pastes/[0-9a-f]{16}$")
        self.assertEqual(body, b"from curl\n\0with a NUL\n")

    def test_16_clients_make_300_pastes_at_once_and_each_reads_its_own(self):
        bodies = [os.urandom(1 + (i * 7919) % 20000) for i in range(300)]

        def round_trip(body):
            where = paste(body)
            status, _, back = request("GET", where)
            return where, status, back == body

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as clients:
            results = list(clients.map(round_trip, bodies, timeout=120))
        self.assertLess(time.monotonic() - started, 120)
        self.assertEqual([r for r in results if r[1] != 200 or not r[2]], [])
        self.assertEqual(len({r[0] for r in results}), 300)
        # The pastes are in the database file itself, read by SQLite apart from the server.
        with sqlite3.connect(f"file:{self.store.data}/pastes.db?mode=ro", uri=True) as db:
            kept = dict(db.execute("SELECT id, body FROM pastes"))
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone(), ("wal",))
        for (where, _, _), body in zip(results, bodies):
            self.assertEqual(kept.get(where.rsplit("/", 1)[1]), body)
        self.assertFalse([line for line in self.store.errors() if "locked" in line])

    def test_the_data_file_is_an_sqlite_database(self):
        paste(b"kept")
        with open(os.path.join(self.store.data, "pastes.db"), "rb") as data:
            self.assertEqual(data.read(16), b"SQLite format 3\0")

    def test_the_process_is_confined(self):
        with open(f"/proc/{self.store.server.pid}/status") as status:
            self.assertIn("Seccomp:\t2", status.read().splitlines())


class Confinement(unittest.TestCase):
    def test_a_database_outside_the_data_folder_cannot_be_written(self):
        # data/pastes.db links to a database beside data/: the program makes
        # its table there before it is confined, then every child, confined to
        # data/, is refused the file it resolves to.
        def link_outside(scratch):
            os.mkdir(os.path.join(scratch, "data"))
            os.symlink("../outside.db", os.path.join(scratch, "data", "pastes.db"))

        store = Store(link_outside)
        try:
            self.assertEqual(request("GET", "/")[0], 200)
            status, _, said = request("POST", "/pastes", b"x")
            self.assertEqual(status, 500, said)
            errors = store.errors()  # written by the child before its answer
            self.assertEqual(len(errors), 1, errors)
            self.assertRegex(errors[0], r"^server: POST /pastes: threw: sqlite: .*/data/pastes\.db: unable to open database file$")
            with sqlite3.connect(os.path.join(store.dir, "outside.db")) as db:
                self.assertEqual(db.execute("SELECT count(*) FROM pastes").fetchone(), (0,))
        finally:
            store.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    netns.enter_private_network_or_skip("pastebin")
    outcome.unittest_main(sys.argv)
