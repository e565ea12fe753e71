"""A server in a network namespace of its own, reached over a veth pair, as
a container would run it: several of them behind one proxy, each killed and
started again on its own.

    instance = Instance(binary, workdir, 1)   # 10.77.1.2, from here 10.77.1.1
    try:
        instance.start()                      # the site's pages, port 3000
        ...
    finally:
        instance.close()

Make instances from a process already in a private network namespace
(netns.enter_private_network), which the veth ends stay in; it needs root.
"""

import subprocess

from . import netns, procs
from .server import site_copy, start_owned

PORT = 3000


def _sh(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


class Instance:
    """A server in a network namespace of its own, as a container would run
    it, reached from this namespace over a veth pair: it is 10.77.N.2 there
    and this side is 10.77.N.1. The namespace is held by a sleeping process,
    so the server can be killed and started again in it."""

    def __init__(self, binary, workdir, number):
        self.binary = binary
        self.workdir = workdir
        self.number = number
        self.address = f"10.77.{number}.2"
        self.label = f"instance{number}"
        self.holder = start_owned("sleep", workdir, f"{self.label}-netns",
                                  prefix=("unshare", "-n", "--"), args=("infinity",))
        self.server = None
        own = netns.namespace_id()
        if not procs.wait_for(lambda: netns.namespace_id(self.holder.pid) != own, 10):
            raise RuntimeError(f"{self.label}: its namespace was not made")
        outside, inside = f"fs{number}-proxy", f"fs{number}-server"
        _sh("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        _sh("ip", "link", "set", inside, "netns", str(self.holder.pid))
        self.inside("ip", "link", "set", "lo", "up")
        self.inside("ip", "addr", "add", f"{self.address}/24", "dev", inside)
        self.inside("ip", "link", "set", inside, "up")
        _sh("ip", "addr", "add", f"10.77.{number}.1/24", "dev", outside)
        _sh("ip", "link", "set", outside, "up")

    def enter(self):
        """The prefix that runs a program in the instance's namespace."""
        return ("nsenter", "-t", str(self.holder.pid), "-n", "--")

    def inside(self, *argv):
        return _sh(*self.enter(), *argv)

    def start(self):
        if self.server:
            self.server.stop()  # reaped before its successor starts
        self.server = start_owned(self.binary, self.workdir, self.label,
                                  cwd=site_copy(self.workdir), prefix=self.enter())
        self.server.wait_listening((self.address, PORT))

    def log_lines(self):
        return self.server.log_lines() if self.server else []

    def close(self):
        if self.server:
            self.server.stop()
        # Deleting this end removes the pair now, not when the namespace goes.
        subprocess.run(["ip", "link", "del", f"fs{self.number}-proxy"], stderr=subprocess.DEVNULL)
        self.holder.stop()
