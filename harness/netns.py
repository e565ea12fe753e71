"""A network namespace of this process's own.

enter_private_network() moves the calling process into a new network
namespace (unshare(CLONE_NEWNET), the way `unshare -n` does it) and brings
its loopback up. Programs started afterwards share the namespace, so a server
they start on port 3000 meets no other one, and nothing they send leaves it.
Call it first thing, before any thread starts: unshare moves only the
calling thread. It needs root (CAP_SYS_ADMIN); without it, it raises
PrivateNetworkUnavailable with the reason, and the suite decides whether to
fail or skip. With unprivileged=True a process without root makes a user
namespace too, where it is root (uid and gid 0 mapped to its own), where the
kernel allows that: for tools that need a private loopback and nothing else
of root's (bench.py order, tests/program_layout.py).

in_private_network(outer) tells whether this process is in a namespace other
than `outer` (a value of namespace_id() taken before entering), and
require_private_network(runner) ends a suite that is not in the one
enter_private_network() made for it, and enter_private_network_or_skip(name)
ends one as skipped (harness.outcome) where none can be made.
"""

import ctypes
import os
import subprocess
import sys

from harness import outcome

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000


# The namespace_id() that enter_private_network() left, once it has.
_left = None


class PrivateNetworkUnavailable(RuntimeError):
    pass


def namespace_id(pid="self"):
    """The identity of a process's network namespace, as "net:[inode]"."""
    return os.readlink(f"/proc/{pid}/ns/net")


def enter_private_network(unprivileged=False):
    """Moves this process into a fresh network namespace with lo up.
    Returns the namespace_id() of the one it left."""
    global _left
    outer = namespace_id()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        if not (unprivileged and os.geteuid() != 0 and _enter_user_namespace(libc)):
            raise PrivateNetworkUnavailable(
                f"cannot make a network namespace of its own: {os.strerror(error)} (this needs root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _left = outer
    return outer


def _enter_user_namespace(libc):
    """A user namespace where this process is root, with a network namespace
    of its own; False where the kernel refuses."""
    uid, gid = os.geteuid(), os.getegid()
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
        return False
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
        with open(f"/proc/self/{name}", "w") as mapping:
            mapping.write(text)
    return True


def in_private_network(outer):
    return namespace_id() != outer


def enter_private_network_or_skip(name):
    """enter_private_network(), or the suite `name` ended as skipped with
    the reason on standard error where no namespace can be made."""
    try:
        enter_private_network()
    except PrivateNetworkUnavailable as error:
        print(f"{name}: skipped: {error}", file=sys.stderr)
        sys.exit(outcome.SKIPPED)


def require_private_network(runner):
    """Ends the process unless enter_private_network() has moved it into a
    namespace of its own: the suite's servers would meet the machine's on
    their ports. `runner` names the script that runs the suite as it should."""
    if _left is None or not in_private_network(_left):
        raise SystemExit(f"refusing to run outside a network namespace of its own; use {runner}")
