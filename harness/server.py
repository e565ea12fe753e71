"""A server binary run in a directory of pages, with its output in files.

    site = make_site(workdir, {"index.html": b"...", "clicked.html": b"..."})
    server = Server(binary, site, out_dir=workdir, label="burst")
    try:
        server.wait_listening(("127.0.0.1", 3000))
        ...
        left = server.wait_until_no_children(15)
        lines = server.log_lines()
    finally:
        server.stop()

make_site(dir, pages) makes dir/site/public/ with the given pages and
returns dir/site, the directory the server is run from; write_pages() puts
new pages in place there, each by an atomic rename, so that a running server
reads the old page or the new one whole. site_copy(dir) is make_site with the
repository's own pages (repo_pages()), made once per dir.

Server(...) starts `binary` with stdin from /dev/null and its stdout and
stderr appended to OUT_DIR/LABEL.stdout and OUT_DIR/LABEL.stderr. `prefix`
runs it under another program (strace, unshare); with
server_is_child=True the server is the first of that program's children
to run another program than it does (found through /proc: a tracer forks
helper children of its own too), and `pid` is the server's. `args` follow the
binary on its command line; `stdout` and `stderr`, descriptors, are the
server's standard output and error in place of the files (a pipe, say), and
the descriptors in `pass_fds`
stay open in it at their numbers (a socket for harness.activate). The server is stopped by its pid only
(SIGTERM, then SIGKILL after `stop_timeout` s); stop() is safe to call twice.
Failures to start raise ServerError. start_owned(...) is a Server with both
options below, the way to start anything that must not outlive the run.

Two options for a run that must leave nothing behind, whatever happens to it:

- own_group=True starts the program (the prefix, if there is one) as the
  leader of a process group of its own. signal() then reaches the whole group,
  so SIGSTOP freezes the server and every child it has at once, and stop()
  ends the group: the server, its connection children still lingering, and
  any the server left when it died.
- die_with_parent=True runs it under `setpriv --pdeathsig KILL`, so that the
  kernel kills it when the test that started it is killed before it could
  stop it. The kernel sends that signal when the thread that started the
  program ends, so start such a server from a thread that outlives it (the
  main thread). It holds from the moment setpriv has asked for it, just
  before the program runs.
"""

import os
import signal
import socket
import subprocess
import time

from . import procs


REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ServerError(RuntimeError):
    pass


def pinned(count=1):
    """A command prefix that runs the server on `count` CPUs of this
    process's own (taskset sets its affinity mask): it starts that many
    accepting processes, and with one it is the single process that
    accepts, forks and reaps every connection."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    if len(cpus) < count:
        raise RuntimeError(f"{count} CPUs wanted, {len(cpus)} in this process's affinity mask")
    return ("taskset", "-c", ",".join(map(str, cpus)))


def below_the_childrens_oom_score():
    """A command prefix that starts the server below the OOM score of 1000
    that its waiting children are raised to, as its unit does
    (OOMScoreAdjust=-900), or None where this process may not lower it.

    Some sandboxes start every process at 1000; a server started there ties
    with its children, and the OOM killer chooses among them by size alone.
    The prefix is empty where this process is below 1000 already."""
    if procs.oom_score_adj() < 1000:
        return ()
    lower = ("choom", "-n", "0", "--")
    try:
        allowed = subprocess.run([*lower, "true"], capture_output=True, timeout=10).returncode == 0
    except OSError:  # no choom
        allowed = False
    return lower if allowed else None


def repo_pages():
    """The site's pages as the repository has them: name -> bytes."""
    public = os.path.join(REPO, "public")
    pages = {}
    for name in sorted(os.listdir(public)):
        with open(os.path.join(public, name), "rb") as page:
            pages[name] = page.read()
    return pages


def site_copy(workdir):
    """workdir/site with the repository's pages, made on the first call."""
    site = os.path.join(workdir, "site")
    if os.path.isdir(site):
        return site
    return make_site(workdir, repo_pages())


def make_site(workdir, pages):
    site = os.path.join(workdir, "site")
    os.makedirs(os.path.join(site, "public"), exist_ok=True)
    write_pages(site, pages)
    return site


def write_pages(site, pages):
    """Puts each name -> bytes of `pages` into site/public/ by a rename."""
    for name, body in pages.items():
        path = os.path.join(site, "public", name)
        with open(path + ".new", "wb") as out:
            out.write(body)
        os.rename(path + ".new", path)


class Server:
    def __init__(self, binary, site, out_dir, label, prefix=(), env=None, server_is_child=False,
                 stop_timeout=15, args=(), own_group=False, die_with_parent=False, stdout=None,
                 stderr=None, pass_fds=(), per_cpu=True):
        self.label = label
        # Whether the program starts one accepting process per CPU, as this
        # server does; a peer (a floor, busybox) forks from its one process.
        self.per_cpu = per_cpu
        self.stdout_path = os.path.join(out_dir, f"{label}.stdout")
        self.stderr_path = os.path.join(out_dir, f"{label}.stderr")
        self.stop_timeout = stop_timeout
        self.own_group = own_group
        # setpriv sets the signal and executes the rest, so the pids stay the same.
        reaper = ("setpriv", "--pdeathsig", "KILL") if die_with_parent else ()
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([*reaper, *prefix, binary, *args], cwd=site,
                                         stdin=subprocess.DEVNULL, stdout=out if stdout is None else stdout,
                                         stderr=err if stderr is None else stderr, env=env,
                                         start_new_session=own_group, pass_fds=pass_fds)
        self.pid = self.proc.pid
        if server_is_child:
            child = procs.wait_for(self._child_running_another_program, 10)
            if child is None:
                self.stop()
                raise ServerError(f"{label}: {prefix[0]} started no server")
            self.pid = child

    def _child_running_another_program(self):
        """The pid of the prefix's child that has executed a program other
        than the prefix's own, if there is one yet."""
        try:
            prefix_program = os.readlink(f"/proc/{self.proc.pid}/exe")
        except OSError:  # the prefix has ended
            return None
        for child in procs.children(self.proc.pid):
            try:
                if os.readlink(f"/proc/{child.pid}/exe") != prefix_program:
                    return child.pid
            except OSError:  # gone since the listing
                continue
        return None

    def wait_listening(self, addr, timeout=15):
        """Waits until a connection to `addr` is accepted. The probe connects
        and closes without sending, so the server answers and logs nothing."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                said = " ".join(self.stderr_lines()[-5:])
                raise ServerError(f"{self.label}: server exited with {self.proc.returncode}"
                                  + (f": {said}" if said else ""))
            try:
                socket.create_connection(addr, timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise ServerError(f"{self.label}: server not listening on {addr} after {timeout} s")

    def alive(self):
        return self.proc.poll() is None

    @property
    def several_acceptors(self):
        """Whether the server runs several accepting processes: it starts one
        per CPU of its affinity mask, which its processes keep, so a server
        pinned to one CPU is the single process that accepts and forks."""
        try:
            return self.per_cpu and len(os.sched_getaffinity(self.pid)) > 1
        except OSError:  # it has ended
            return False

    def children(self):
        """The server's children now, as procs.Child(pid, state): those that
        answer connections (procs.connection_children)."""
        return procs.connection_children(self.pid) if self.per_cpu else procs.children(self.pid)

    def acceptors(self):
        """The accepting processes of a server that runs several."""
        return procs.children(self.pid) if self.several_acceptors else []

    def wait_until_no_children(self, timeout, zombies_count=True):
        """Waits until the server has no children, zombies included (with
        zombies_count=False: none still running); returns those still there
        when `timeout` s have passed."""
        if not self.several_acceptors:
            return procs.wait_until_no_children(self.pid, timeout, zombies_count)
        def left():
            return [c for c in self.children() if zombies_count or c.state != "Z"]
        procs.wait_for(lambda: not left(), timeout)
        return left()

    def log_lines(self):
        """The server's standard output so far, as lines (bytes as latin-1)."""
        return _lines(self.stdout_path)

    def stderr_lines(self):
        return _lines(self.stderr_path)

    def signal(self, sig):
        """Sends `sig` to the server, or with own_group to its whole group;
        nothing once it has ended."""
        if self.proc.poll() is None:
            self._send(sig, self.pid)

    def _send(self, sig, pid):
        if self.own_group:
            os.killpg(self.proc.pid, sig)
        else:
            os.kill(pid, sig)

    def stop(self):
        if self.proc.poll() is None:
            self._send(signal.SIGTERM, self.pid)
            # A frozen group takes its SIGTERM now. Only then: a SIGCONT
            # also cancels the SIGSTOP of a ptrace attach, and LeakSanitizer's
            # check at a process's exit would wait for that stop for ever.
            if self.own_group and _group_has_stopped(self.proc.pid):
                self._send(signal.SIGCONT, self.pid)
        try:
            self.proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            self._send(signal.SIGKILL, self.proc.pid)
            self.proc.wait(timeout=self.stop_timeout)
        if self.own_group:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # children that outlived the server
            except ProcessLookupError:
                pass


def _group_has_stopped(group):
    """Whether a process of process group `group` is stopped (state T)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:  # gone since the listing
            continue
        if int(fields[2]) == group and fields[0] == "T":
            return True
    return False


def _lines(path):
    with open(path, "rb") as text:
        return text.read().decode("latin-1").splitlines()


def start_owned(binary, workdir, label, cwd=None, prefix=(), args=(), env=None, stop_timeout=10, stdout=None):
    """`binary` (under `prefix`, which executes it) run from `cwd` (else
    `workdir`), its output in workdir/LABEL.stdout (or on `stdout`, a file
    object) and .stderr, in a process group of its own that stop() ends
    whole and that dies with the caller."""
    return Server(binary, cwd or workdir, workdir, label, prefix=prefix, args=args, env=env,
                  stop_timeout=stop_timeout, own_group=True, die_with_parent=True, stdout=stdout)
