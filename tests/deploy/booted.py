"""The shipped units under a booted systemd: this machine's own root booted
volatile in systemd-nspawn (a tmpfs root, /usr read-only from the host, no
network), the build installed in it and the units started as
docs/deploying.md says, then asked through the socket systemd holds.

Usage: booted.py BUILD_DIR
       booted.py load ADDRESS SECONDS   (run inside the machine: the load)

For the Unix socket of deploy/forkserve.socket, then for the plain-TCP socket
the page gives instead (127.0.0.1:3000): the first request is answered 200; a
load of GETs and POSTs, a new connection each, runs while the service is
restarted three times, and no request may fail; the service stops; its
journal must hold a line for each answer and no "confine:" at all. Exits 77
(skipped) where nspawn cannot boot the machine, with the reason.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
BOOT_LIMIT = 90       # s for the machine's systemd to reach basic.target
COMMAND_LIMIT = 120   # s for one command inside it (cmake --install among them)
SHUTDOWN_LIMIT = 30   # s for the machine to power off before nspawn is killed
LOAD_SECONDS = 8      # the load's length; the restarts fall inside it
LOAD_CLIENTS = 4
PAUSE = 0.02          # s between one client's requests
UNIX_SOCKET = "/run/forkserve.sock"
TCP_ADDRESS = "127.0.0.1:3000"


# ---- The load, run inside the machine ----

def connect(address):
    if address.startswith("/"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(address)
        return sock
    host, port = address.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=10)


def ask(address, request):
    """The status line of the answer to `request`, on a connection of its own."""
    try:
        with connect(address) as sock:
            sock.sendall(request)
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
            return reply.split(b"\r\n", 1)[0].decode("latin-1")
    except OSError as error:
        return f"{type(error).__name__}: {error}"


REQUESTS = [
    b"GET / HTTP/1.1\r\nHost: forkserve\r\nConnection: close\r\n\r\n",
    b"POST /clicked HTTP/1.1\r\nHost: forkserve\r\nContent-Length: 3\r\nConnection: close\r\n\r\nx=1",
]


def load(address, seconds):
    """GETs and POSTs from a few clients for `seconds` (bounded in count too),
    prints what was sent and every answer that was not a 200, as JSON."""
    started = time.monotonic()
    deadline = started + seconds
    sent, failed = [0], []
    lock = threading.Lock()

    def client():
        for i in range(100_000):
            if time.monotonic() >= deadline:
                return
            status = ask(address, REQUESTS[i % 2])
            with lock:
                sent[0] += 1
                if status != "HTTP/1.1 200 OK":
                    failed.append(status)
            # Paced below journald's rate limit (10,000 lines in 30 s by
            # default), so that every answer's line is kept.
            time.sleep(PAUSE)

    clients = [threading.Thread(target=client) for _ in range(LOAD_CLIENTS)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    print(json.dumps({"sent": sent[0], "failed": failed, "ran": time.monotonic() - started}))


# ---- The machine ----

class Machine:
    """This machine's root booted volatile in systemd-nspawn, with no network;
    /usr/local a tmpfs of its own to install into, the repository read-only
    but for the build."""

    def __init__(self, build, log_path):
        self.log = open(log_path, "w")
        self.name = f"forkserve-boot-{os.getpid()}"
        # The build writable: cmake --install writes its install_manifest.txt there.
        binds = [f"--bind-ro={REPO}", f"--bind={build}"]
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--directory=/", "--volatile=yes", "--boot",
             "--private-network", "--register=no", "--keep-unit", "--console=passive",
             f"--machine={self.name}", "--tmpfs=/usr/local", *binds,
             # nspawn's own filter allows a list of calls that Landlock's are not on.
             "--system-call-filter=landlock_create_ruleset landlock_add_rule landlock_restrict_self",
             "--", "systemd.firstboot=off"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = None

    def wait_booted(self):
        """The reason the machine did not boot within the limit, or None."""
        deadline = time.monotonic() + BOOT_LIMIT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                return f"systemd-nspawn exited with {self.nspawn.returncode}"
            if self.leader is None:
                self.leader = self.init_pid()
            elif self.run("systemctl", "is-active", "basic.target", check=False,
                          limit=10).stdout.strip() == "active":
                return None
            time.sleep(0.5)
        return f"basic.target not reached within {BOOT_LIMIT} s"

    def init_pid(self):
        """The machine's init, nspawn's child, once it is there."""
        try:
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as children:
                pids = children.read().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None

    def run(self, *argv, check=True, limit=COMMAND_LIMIT, namespaces=("-a",)):
        done = subprocess.run(["nsenter", "-t", str(self.leader), *namespaces, *argv],
                              capture_output=True, text=True, timeout=limit)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: exit {done.returncode}\n{done.stdout}{done.stderr}")
        return done

    def shell(self, script):
        return self.run("sh", "-ec", f"cd {REPO}\n{script}")

    def power_off(self):
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)  # nspawn: an orderly shutdown of the machine
            try:
                self.nspawn.wait(SHUTDOWN_LIMIT)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(SHUTDOWN_LIMIT)
        self.log.close()


# ---- The checks ----

class Checks:
    def __init__(self):
        self.failures = 0

    def row(self, what, got, ok):
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {got}", flush=True)
        self.failures += not ok


def install(machine, build):
    """The build and the units, as docs/deploying.md installs them."""
    machine.shell(f"""
cmake --install {build} --prefix /usr/local >/dev/null
install -d /srv/forkserve && cp -r /usr/local/share/forkserve/public /srv/forkserve/
groupadd --system forkserve-proxy
install -m 0644 deploy/forkserve.socket deploy/forkserve.service /etc/systemd/system/
systemctl daemon-reload && systemctl enable --now forkserve.socket
""")


def tcp_socket_unit():
    """forkserve.socket as the page changes it for plain TCP: its ListenStream=
    and Socket*= lines replaced by one ListenStream=127.0.0.1:3000."""
    with open(os.path.join(REPO, "deploy", "forkserve.socket")) as unit:
        lines = [line for line in unit.read().splitlines()
                 if not re.match(r"^(ListenStream|Socket\w+)=", line)]
    at = lines.index("[Socket]") + 1
    lines.insert(at, f"ListenStream={TCP_ADDRESS}")
    return "\n".join(lines) + "\n"


def exercise(machine, checks, way, address):
    """First request, a load across restarts, the stop, the journal."""
    asked = machine.run("python3", os.path.abspath(__file__), "load", address, "0.1",
                        namespaces=("-m", "-n"))
    first = json.loads(asked.stdout)
    checks.row(f"{way}: the first requests (the socket starts the service)",
               f"{first['sent']} sent, failed: {first['failed'][:3]}",
               first["sent"] > 0 and not first["failed"])

    loader = subprocess.Popen(["nsenter", "-t", str(machine.leader), "-m", "-n", "python3",
                               os.path.abspath(__file__), "load", address, str(LOAD_SECONDS)],
                              stdout=subprocess.PIPE, text=True)
    restarts = []
    for _ in range(3):
        time.sleep(LOAD_SECONDS / 5)
        restarts.append(machine.run("systemctl", "restart", "forkserve.service", check=False).returncode)
    out, _ = loader.communicate(timeout=LOAD_SECONDS + 60)
    loaded = json.loads(out)
    # The load must outlast the restarts, or they were not under it.
    checks.row(f"{way}: three restarts under load",
               f"exit {restarts}, the load ran {loaded['ran']:.1f} s",
               restarts == [0, 0, 0] and loaded["ran"] >= LOAD_SECONDS * 0.9)
    checks.row(f"{way}: requests lost across the restarts",
               f"{len(loaded['failed'])} of {loaded['sent']}: {loaded['failed'][:3]}",
               loaded["sent"] >= 50 and not loaded["failed"])

    stopped = machine.run("systemctl", "stop", "forkserve.service", "forkserve.socket", check=False)
    checks.row(f"{way}: systemctl stop", f"exit {stopped.returncode} {stopped.stderr.strip()}",
               stopped.returncode == 0)
    result = machine.run("systemctl", "show", "-p", "Result", "-p", "NRestarts", "forkserve.service",
                         check=False).stdout.split()
    checks.row(f"{way}: the service's end", " ".join(result),
               result == ["Result=success", "NRestarts=0"])

    # From where the last call left off: this way's lines alone.
    journal = machine.run("journalctl", "-u", "forkserve.service", "-o", "cat", "--no-pager",
                          "--cursor-file=/run/forkserve-test.cursor").stdout
    answered = journal.count("GET / -> 200 OK") + journal.count("POST /clicked -> 200 OK")
    checks.row(f"{way}: the journal's lines of answers", f"{answered} for {first['sent'] + loaded['sent']} sent",
               answered >= first["sent"] + loaded["sent"])
    said = [line for line in journal.splitlines() if "confine:" in line]
    checks.row(f"{way}: the journal's confine: lines", f"{len(said)}: {said[:2]}", not said)


def main(build):
    for tool in ("systemd-nspawn", "nsenter"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"skipped: {tool} is not installed", file=sys.stderr)
            return SKIPPED
    if os.geteuid() != 0:
        print("skipped: systemd-nspawn needs root", file=sys.stderr)
        return SKIPPED
    scratch = subprocess.run(["mktemp", "-d", "/tmp/forkserve-boot.XXXXXX"], capture_output=True,
                             text=True, check=True).stdout.strip()
    machine = Machine(build, os.path.join(scratch, "nspawn.log"))
    checks = Checks()
    try:
        reason = machine.wait_booted()
        if reason is not None:
            with open(os.path.join(scratch, "nspawn.log")) as log:
                print(f"skipped: systemd-nspawn could not boot this machine's root: {reason}\n"
                      + log.read()[-2000:], file=sys.stderr)
            return SKIPPED
        install(machine, build)
        exercise(machine, checks, "Unix socket", UNIX_SOCKET)
        unit = tcp_socket_unit()
        put = subprocess.run(["nsenter", "-t", str(machine.leader), "-a", "sh", "-ec",
                              "cat > /etc/systemd/system/forkserve.socket\n"
                              "systemctl daemon-reload && systemctl start forkserve.socket"],
                             input=unit, capture_output=True, text=True, timeout=COMMAND_LIMIT)
        checks.row("TCP: the socket unit changed as the page says", f"exit {put.returncode} {put.stderr.strip()}",
                   put.returncode == 0)
        if put.returncode == 0:
            exercise(machine, checks, "TCP", TCP_ADDRESS)
    finally:
        machine.power_off()
        subprocess.run(["rm", "-rf", scratch], check=False)
    print(f"{checks.failures} failed", flush=True)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "load":
        load(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) == 2:
        sys.exit(main(os.path.realpath(sys.argv[1])))
    else:
        sys.exit(__doc__)
