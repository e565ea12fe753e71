"""A pids cgroup of the run's own, the one way every suite bounds a server's
processes.

    try:
        group = cgroup.PidsCgroup("forkserve-clients")
    except cgroup.Unavailable as error:
        ...  # skip, saying str(error): why no hierarchy would do
    try:
        group.add(server.pid)          # or start it under group.join_prefix()
        group.set_max(group.current())
        ...
    finally:
        group.close()

It is made in a cgroup v2 hierarchy where the pids controller is (or can be)
enabled for a child group, else in a v1 hierarchy with the pids controller,
each found in /proc/self/mountinfo. Where none is writable (no such mount, a
read-only one, not root) it raises Unavailable with every reason, so that
the caller reports the test as skipped. Making one needs root.
"""

import os
import time


class Unavailable(RuntimeError):
    pass


def _hierarchies(controller="pids"):
    """(version, mount point) of each cgroup hierarchy that can hold `controller`'s
    limits, v2 first."""
    found = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            before, dash, after = line.partition(" - ")
            if not dash:
                continue
            fields = after.split()
            mount_point, fstype, options = before.split()[4], fields[0], fields[2]
            if fstype == "cgroup2":
                found.append(("2", mount_point))
            elif fstype == "cgroup" and controller in options.split(","):
                found.append(("1", mount_point))
    return sorted(found, key=lambda hierarchy: hierarchy[0], reverse=True)


def _enable_pids(mount_point):
    """Has the v2 hierarchy at `mount_point` give the pids controller to its
    child groups; returns why it cannot, or None."""
    with open(os.path.join(mount_point, "cgroup.controllers")) as controllers:
        if "pids" not in controllers.read().split():
            return "no pids controller (it is bound to a v1 hierarchy, or off)"
    with open(os.path.join(mount_point, "cgroup.subtree_control")) as control:
        if "pids" in control.read().split():
            return None
    with open(os.path.join(mount_point, "cgroup.subtree_control"), "w") as control:
        control.write("+pids")
    return None


class PidsCgroup:
    def __init__(self, name, limit=None):
        """A new group named NAME-PID; with `limit`, its pids.max."""
        reasons = []
        for version, mount_point in _hierarchies():
            path = os.path.join(mount_point, f"{name}-{os.getpid()}")
            try:
                why = _enable_pids(mount_point) if version == "2" else None
                if why:
                    reasons.append(f"cgroup v2 at {mount_point}: {why}")
                    continue
                os.mkdir(path)
            except OSError as error:
                reasons.append(f"cgroup v{version} at {mount_point}: {error.strerror}")
                continue
            if not os.path.exists(os.path.join(path, "pids.max")):
                os.rmdir(path)
                reasons.append(f"cgroup v{version} at {mount_point}: no pids.max in a new group")
                continue
            self.path, self.version = path, version
            if limit is not None:
                self.set_max(limit)
            return
        raise Unavailable("no writable cgroup with the pids controller: "
                          + ("; ".join(reasons) or "no cgroup hierarchy mounted"))

    def add(self, pid):
        """Moves process `pid` into the group; what it forks afterwards is in it too."""
        self._write("cgroup.procs", str(pid))

    def join_prefix(self):
        """A command prefix that joins the group and then executes the rest,
        so that the program is in it before it forks anything."""
        return ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.path)

    def members(self):
        """The pids of the processes in the group now."""
        with open(os.path.join(self.path, "cgroup.procs")) as procs:
            return [int(pid) for pid in procs.read().split()]

    def set_max(self, count):
        self._write("pids.max", str(count))

    def current(self):
        with open(os.path.join(self.path, "pids.current")) as current:
            return int(current.read())

    def close(self, timeout=10):
        """Removes the group once its processes are gone (the kernel can take a
        moment after the last one ends); raises OSError if it never empties."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                os.rmdir(self.path)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as out:
            out.write(text)


class MemoryCgroup(PidsCgroup):
    """A memory cgroup of the run's own, limited to `limit` bytes with no swap:
    what a unit's MemoryMax= and MemorySwapMax=0 make. The kernel's OOM killer
    acts inside it when its processes pass the limit. Raises Unavailable as
    PidsCgroup does."""

    def __init__(self, name, limit):  # pylint: disable=super-init-not-called
        reasons = []
        for version, mount_point in _hierarchies("memory"):
            path = os.path.join(mount_point, f"{name}-{os.getpid()}")
            try:
                if version == "2":
                    with open(os.path.join(mount_point, "cgroup.controllers")) as controllers:
                        if "memory" not in controllers.read().split():
                            reasons.append(f"cgroup v2 at {mount_point}: no memory controller")
                            continue
                    with open(os.path.join(mount_point, "cgroup.subtree_control"), "w") as control:
                        control.write("+memory")
                os.mkdir(path)
            except OSError as error:
                reasons.append(f"cgroup v{version} at {mount_point}: {error.strerror}")
                continue
            self.path, self.version = path, version
            try:
                self.set_memory_max(limit)
            except OSError as error:
                os.rmdir(path)
                reasons.append(f"cgroup v{version} at {mount_point}: limit: {error.strerror}")
                continue
            return
        raise Unavailable("no writable cgroup with the memory controller: "
                          + ("; ".join(reasons) or "no cgroup hierarchy mounted"))

    def set_memory_max(self, limit):
        if self.version == "2":
            self._write("memory.max", str(limit))
            self._write("memory.swap.max", "0")
            return
        self._write("memory.limit_in_bytes", str(limit))
        if os.path.exists(os.path.join(self.path, "memory.memsw.limit_in_bytes")):
            self._write("memory.memsw.limit_in_bytes", str(limit))

    def memory_peak(self):
        """The group's peak charge in bytes, where the kernel keeps one."""
        name = "memory.peak" if self.version == "2" else "memory.max_usage_in_bytes"
        try:
            with open(os.path.join(self.path, name)) as peak:
                return int(peak.read())
        except OSError:
            return None

    def oom_kills(self):
        """How many processes the OOM killer ended in the group."""
        name = "memory.events" if self.version == "2" else "memory.oom_control"
        with open(os.path.join(self.path, name)) as events:
            for line in events:
                key, _, value = line.partition(" ")
                if key == "oom_kill":
                    return int(value)
        return 0
