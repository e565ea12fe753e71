"""A suite that prints one row per case, its groups run one after the other,
each against a server of its own on 127.0.0.1:3000 in this process's
private network namespace (tests/clients, tests/faults).

    GROUPS = {"strict": group_strict, ...}   # group(rows) -> None, or SKIPPED
    sys.exit(rows.main("clients", __doc__, GROUPS, extra_options))

A group calls rows.start(label) for a server in a copy of the site's pages
(rows.index and rows.clicked are those pages), rows.row(group, case, result,
holds) for each case (holds: True, False, or None for a case skipped), and
rows.finish(group, server) to stop it and hold it to a standard error
without sanitizer reports. The exit status is 0 when every row holds, 1 when
one does not, 77 when every group asked for had to be skipped (or no network
namespace can be made).

exchange() and read_to_close() are the plain-socket side: every byte of an
answer up to the server's close; reset_during_page() the client that resets
while a page still goes out, and index_missing() and large_index() the two
states of a site's page that make the server's children report an error.
"""

import argparse
import contextlib
import os
import socket
import struct
import sys
import tempfile
import time

from . import netns, outcome, server as harness_server

ADDR = ("127.0.0.1", 3000)
SANITIZER_MARKERS = ("AddressSanitizer", "LeakSanitizer", "runtime error")


class Rows:
    def __init__(self, binary, scratch, options):
        self.binary = binary
        self.scratch = scratch
        self.options = options  # the command line's extra options, for the groups
        pages = harness_server.repo_pages()
        self.index, self.clicked = pages["index.html"], pages["clicked.html"]
        self.rows = []

    def row(self, group, case, result, holds):
        self.rows.append((group, case, result, "ok" if holds is True else
                          ("skipped" if holds is None else "FAILED")))
        print(f"{group:8} | {case:44} | {result} | {self.rows[-1][3]}", flush=True)

    def start(self, label, env=None, stdout=None, stderr=None, prefix=(), pass_fds=()):
        site = harness_server.make_site(os.path.join(self.scratch, label),
                                        {"index.html": self.index, "clicked.html": self.clicked})
        server = harness_server.Server(self.binary, site, out_dir=self.scratch, label=label,
                                       env=env, stdout=stdout, stderr=stderr, prefix=prefix,
                                       pass_fds=pass_fds)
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
                   if any(marker in line for marker in SANITIZER_MARKERS)]
        if reports:
            self.row(group, "sanitizer reports on stderr", reports[0][:120], False)

    def failed(self):
        return [row for row in self.rows if row[3] == "FAILED"]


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


def reset_during_page():
    """Asks for the page and resets the connection while it still goes out."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        sock.settimeout(10)
        sock.connect(ADDR)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n")
        sock.recv(4096)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


@contextlib.contextmanager
def index_missing(site):
    """The site's index.html moved away for the block, then back."""
    public = os.path.join(site, "public")
    os.rename(os.path.join(public, "index.html"), os.path.join(public, "away"))
    try:
        yield
    finally:
        os.rename(os.path.join(public, "away"), os.path.join(public, "index.html"))


@contextlib.contextmanager
def large_index(site, index):
    """The site's index.html 4 MiB long for the block, then `index` again."""
    harness_server.write_pages(site, {"index.html": b"p" * (4 << 20)})
    try:
        yield
    finally:
        harness_server.write_pages(site, {"index.html": index})


def main(name, doc, groups, add_options=None):
    """Parses `--only GROUP... SERVER_BINARY` (and what add_options(parser)
    adds), enters a private network namespace and runs the groups; returns
    the exit status."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", action="append", choices=sorted(groups))
    if add_options:
        add_options(parser)
    parser.add_argument("binary")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"not an executable: {binary}")
    netns.enter_private_network_or_skip(name)
    names = args.only or list(groups)
    with tempfile.TemporaryDirectory(prefix=f"forkserve-{name}-") as scratch:
        rows = Rows(binary, scratch, args)
        print(f"{name}: server {binary}")
        skipped = 0
        for group in names:
            started = time.monotonic()
            skipped += groups[group](rows) == outcome.SKIPPED
            print(f"{name}: {group} took {time.monotonic() - started:.1f} s", flush=True)
    failed = rows.failed()
    for group, case, result, _ in failed:
        print(f"FAILED: {group}: {case}: {result}")
    if failed:
        return 1
    return outcome.SKIPPED if skipped == len(names) else 0
