"""The server under test: a scratch directory with the site's pages, the
binary started there (through harness), and the state it is left in at
the end of a group."""

import os
import sys
import tempfile
from dataclasses import dataclass, field
from typing import ClassVar

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import server as harness_server  # noqa: E402

from expected import LOG_LINE, page  # noqa: E402
from clients import KIB  # noqa: E402
from targets import Target  # noqa: E402


class Scratch:
    """The run's scratch directory: the site the servers are started in,
    their output files, and the pages being served now."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.workdir = tempfile.mkdtemp(prefix="forkserve-stress-")
        self.pages = {}
        self.site = harness_server.make_site(self.workdir, {})
        self.set_pages(page(KIB, "index"), page(KIB, "clicked"))

    def set_pages(self, index, clicked):
        harness_server.write_pages(self.site, {"index.html": index, "clicked.html": clicked})
        self.pages = {"index": index, "clicked": clicked}

    def start(self, label, **options):
        """The server, started in the site; options as harness Server takes them."""
        return harness_server.Server(self.binary, self.site, self.workdir, label, **options)


@dataclass
class ServerEnd:
    """What a group's server left behind once its clients were done."""
    group: str
    answered: int          # requests the group saw answered, so a log line each
    alive: bool            # the parent still running
    left: list = field(default_factory=list)    # children still there after the wait
    zombies: int = 0
    logs: list = field(default_factory=list)    # stdout lines
    malformed: list = field(default_factory=list)
    errors: list = field(default_factory=list)  # stderr lines

    TARGETS: ClassVar[list] = [
        # The end of every group's server.
        Target(lambda r: r.alive, lambda r: f"{r.group}: the server's parent process exited"),
        Target(lambda r: not r.left,
               lambda r: f"{r.group}: {len(r.left)} children left ({r.zombies} zombies) after 15 s"),
        Target(lambda r: len(r.logs) == r.answered,
               lambda r: f"{r.group}: {len(r.logs)} log lines for {r.answered} answered requests"),
        Target(lambda r: not r.malformed,
               lambda r: f"{r.group}: malformed log lines, first: {r.malformed[:1]!r}"),
        Target(lambda r: not r.errors, lambda r: f"{r.group}: stderr not empty, first: {r.errors[:3]!r}"),
    ]

    def figure(self):
        return None  # the group's own figure line reports these


def server_end(server, group, answered, wait=15):
    alive = server.alive()
    left = server.wait_until_no_children(wait)
    logs = server.log_lines()
    return ServerEnd(group=group, answered=answered, alive=alive, left=left,
                     zombies=sum(1 for child in left if child.state == "Z"), logs=logs,
                     malformed=[line for line in logs if not LOG_LINE.match(line)],
                     errors=server.stderr_lines())
