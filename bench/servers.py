"""What every measurement shares: the 1,000-byte page, the builds, the CPUs a
run may use and how it lays them out, the servers as data, and starting,
probing and stopping one. The processes themselves are the harness's
(harness/server.py): each server is stopped by its pid and dies with this
program."""

import contextlib
import dataclasses
import datetime
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from harness import install, netns, procs, server as harness_server, wrk  # noqa: E402

THREADS = 2
CONNECTIONS = 64
PAGE_SIZE = 1000


class BenchError(Exception):
    """A failure that ends the run with a message."""


def install_missing(tools):
    """Installs the tools named (keys of harness.install.TOOLS) that are missing."""
    try:
        install.tools(tools)
    except install.InstallError as error:
        raise BenchError(str(error)) from error


# ---------------------------------------------------------------- the page, the builds

def write_site(folder):
    """Writes public/index.html and public/clicked.html, each exactly 1,000 bytes of HTML."""
    head = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n<p>"
    tail = "</p></body></html>\n"
    page = (head + "x" * (PAGE_SIZE - len(head) - len(tail)) + tail).encode()
    return Path(harness_server.make_site(str(folder), {"index.html": page, "clicked.html": page}))


def build_server(preset="release"):
    """The site program of a preset's build: build-release/server, or with
    preset "default" build/server."""
    print(f"== build ({preset})", flush=True)
    for step in (["cmake", "--preset", preset],
                 ["cmake", "--build", "--preset", preset, "--target", "server"]):
        subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    return REPO / ("build" if preset == "default" else f"build-{preset}") / "server"


def build_floor(binary_folder, name="floor"):
    """bench/NAME.c (the floor, or the fork loop), built static."""
    floor = Path(binary_folder) / name
    subprocess.run(["cc", "-O2", "-static", "-o", str(floor), str(REPO / "bench" / f"{name}.c")], check=True)
    return floor


@contextlib.contextmanager
def work_folder(prefix, keep=False):
    """A scratch folder for binaries, logs and wrk's outputs, removed afterwards unless `keep`."""
    work = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        work.chmod(0o755)  # nginx's workers run as nobody and must reach the page
        (work / "bin").mkdir()
        yield work
    finally:
        if keep:
            print("work folder kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def results_folder(out, smoke, prefix):
    """--out, else a temporary folder for a smoke run, else docs/."""
    folder = Path(out) if out else (Path(tempfile.mkdtemp(prefix=prefix)) if smoke else REPO / "docs")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def commit_description(server_binary):
    git = lambda *a: subprocess.run(["git", "-C", str(REPO), *a], capture_output=True, text=True)
    commit = git("rev-parse", "--short", "HEAD").stdout.strip() or "unknown"
    if git("diff", "--quiet", "HEAD", "--", "*.cpp", "*.hpp", "CMakeLists.txt").returncode != 0:
        commit += " (with uncommitted changes to the sources)"
    if server_binary:
        commit += f"; the server measured is `{server_binary}`, not this commit's build"
    return commit


def machine_facts(cpus, peers):
    first_line = lambda argv: subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[:1]
    facts = {"cpus_online": os.cpu_count(), "cpus_used": ",".join(map(str, cpus)), "kernel": os.uname().release,
             "wrk": " ".join((first_line(["wrk", "--version"]) or ["wrk"])[0].split()[:2]),
             "cc": (first_line(["cc", "--version"]) or ["cc"])[0], "load_average": os.getloadavg()}
    if peers:
        lighttpd = (first_line(["lighttpd", "-v"]) or [""])[0].split()[:1]
        busybox = (first_line(["busybox"]) or [""])[0].split()[:2]
        facts["peers"] = f"{nginx_version()}, {' '.join(lighttpd)}, {' '.join(busybox)} httpd"
    return facts


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split(": ")[-1]


# ---------------------------------------------------------------- CPU sets

def parse_cpu_list(text):
    """Expands a taskset-style list ("0-3,8,10-11") into a list of numbers."""
    cpus = []
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus.extend(range(int(low), int(high or low) + 1))
    return cpus


def tree_cpu_ticks(pid):
    """cpu_ticks of a process and of its children still running: the
    accepting processes of a server that runs several, whose own counts
    hold the connections' children they have reaped."""
    return cpu_ticks(pid) + sum(cpu_ticks(child) for child in children_of(pid))


def cpu_ticks(pid):
    """CPU time of a process and of its children already reaped, in clock ticks."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    except OSError:
        return 0
    return sum(int(f) for f in fields[11:15])  # utime stime cutime cstime


def cpus_to_use(count=5):
    if os.environ.get("BENCH_CPUS"):
        return parse_cpu_list(os.environ["BENCH_CPUS"])
    return sorted(os.sched_getaffinity(0))[-count:]


def cpu_text(cpus):
    return ",".join(map(str, cpus))


@dataclasses.dataclass
class Layout:
    mode: str
    server_cpus: str
    wrk_cpus: str
    workers: int  # nginx-Nw's workers: one per server CPU


def layout(mode, cpus):
    """Pinned: the servers on two CPUs, wrk on two others (fewer on a small
    machine). Unpinned: servers and wrk free on all the CPUs used."""
    if mode == "unpinned":
        return Layout(mode, cpu_text(cpus), cpu_text(cpus), len(cpus))
    if len(cpus) >= 4:
        return Layout(mode, cpu_text(cpus[:2]), cpu_text(cpus[2:4]), 2)
    if len(cpus) >= 2:
        return Layout(mode, str(cpus[0]), str(cpus[1]), 1)
    return Layout(mode, str(cpus[0]), str(cpus[0]), 1)


# ---------------------------------------------------------------- servers, as data

@dataclasses.dataclass
class Context:
    """What a server's command needs: its folder, the site, the binaries, the
    CPU layout, and the floor's options that make it answer like the server."""
    folder: Path
    site: Path
    binaries: dict
    layout: Layout
    floor_options: tuple = ()
    proxy: object = None  # nginx-proxy's settings (proxy.ProxySettings)


def nginx_command(workers):
    def command(ctx, port):
        n = workers if workers else ctx.layout.workers
        temp = " ".join(f"{kind}_temp_path {ctx.folder}/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (ctx.folder / "nginx.conf").write_text(f"""worker_processes {n};
daemon off;
pid {ctx.folder}/nginx.pid;
error_log {ctx.folder}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log {ctx.folder}/access.log;
    {temp}
    types {{ text/html html; }}
    default_type text/html;
    sendfile on;
    server {{ listen {port}; root {ctx.site}/public; index index.html; }}
}}
""")
        return ["nginx", "-e", f"{ctx.folder}/error.log", "-p", str(ctx.folder), "-c", f"{ctx.folder}/nginx.conf"]
    return command


def lighttpd_command(ctx, port):
    (ctx.folder / "lighttpd.conf").write_text(f"""server.document-root = "{ctx.site}/public"
server.port = {port}
server.bind = "0.0.0.0"
server.pid-file = "{ctx.folder}/lighttpd.pid"
server.errorlog = "{ctx.folder}/error.log"
server.modules = ( "mod_accesslog" )
accesslog.filename = "{ctx.folder}/access.log"
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html" )
""")
    return ["lighttpd", "-D", "-f", f"{ctx.folder}/lighttpd.conf"]


@dataclasses.dataclass
class ServerKind:
    port: int
    command: object  # (Context, port) -> argv
    what: str  # one line for the report
    forks: bool = False  # one child per connection: its memory is measured, its children awaited
    per_cpu: bool = False  # one accepting process per CPU, each forking its own children
    logs: bool = False  # one stdout line per request
    tools: tuple = ()


SERVERS = {
    "forkserve": ServerKind(
        3000, lambda ctx, port: [str(ctx.binaries["server"])],
        "this server, `build-release/server` (preset `release`), one accepting process per server CPU "
        "(its default: one per CPU of the affinity mask `taskset` sets), its log on stdout to a file",
        forks=True, logs=True, per_cpu=True),
    "floor": ServerKind(
        3001, lambda ctx, port: [str(ctx.binaries["floor"]), *ctx.floor_options, str(port)],
        "`bench/floor.c`, `cc -O2 -static`: accept, fork, one receive, read the page, one send, close; "
        "no log, no lingering close", forks=True),
    "floor-linger": ServerKind(
        3006, lambda ctx, port: [str(ctx.binaries["floor"]), "--linger", *ctx.floor_options, str(port)],
        "the floor with the server's lingering close: `shutdown` SHUT_WR, then `poll`/`recv` until the "
        "client's end of stream (2 s per read, 30 s from the first bytes discarded)", forks=True),
    "nginx-1w": ServerKind(3002, nginx_command(1), "nginx, 1 worker, access log to a file, sendfile on",
                           tools=("nginx",)),
    "nginx-Nw": ServerKind(3003, nginx_command(0),
                           "nginx, one worker per server CPU of the run, access log to a file", tools=("nginx",)),
    "lighttpd": ServerKind(3004, lighttpd_command, "lighttpd (one event-driven process), access log to a file",
                           tools=("lighttpd",)),
    "busybox": ServerKind(
        3005, lambda ctx, port: ["busybox", "httpd", "-f", "-p", str(port), "-h", f"{ctx.site}/public"],
        "busybox httpd `-f`, which forks per connection; no log", forks=True, tools=("busybox",)),
}
FLOORS = ("floor", "floor-linger")


@dataclasses.dataclass
class Running:
    name: str
    kind: ServerKind
    server: harness_server.Server  # its pid is the server's, under any wrapper
    port: int
    host: str = "127.0.0.1"

    @property
    def pid(self):
        return self.server.pid

    @property
    def url(self):
        return f"http://{self.host}:{self.port}/"

    def log_line_count(self):
        return len(self.server.log_lines())

    def stop(self):
        self.server.stop()


def get_page(port, timeout=1.0, head_too=False, host="127.0.0.1"):
    """One GET / by a fresh connection: (status, body length), and the header
    if `head_too`; None if it fails."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as client:
            client.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := client.recv(65536):
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    if not match:
        return None
    return (int(match.group(1)), len(body)) + ((head.decode("latin-1"),) if head_too else ())


def runs_accepting_processes(server):
    """Whether a build of this server that answers runs accepting processes:
    they stay while it is idle, where a build of one process (an older
    release, as `bench.py held` compares) is left without children once the
    page's request has ended."""
    return procs.wait_for(lambda: not procs.children(server.pid), 0.5) is None


def start_server(name, ctx, wrapper=(), wrapper_forks=False, host="127.0.0.1"):
    """Starts server `name` under `taskset` (and `wrapper`: perf stat or strace,
    which fork the server with `wrapper_forks`, or nsenter, which does not)
    and waits until it serves the 1,000-byte page at `host`."""
    kind = SERVERS[name]
    ctx.folder.mkdir(parents=True, exist_ok=True)
    argv = kind.command(ctx, kind.port)
    try:
        server = harness_server.Server(argv[0], str(ctx.site), str(ctx.folder), "server", args=argv[1:],
                                       prefix=["taskset", "-c", ctx.layout.server_cpus, *wrapper],
                                       server_is_child=wrapper_forks, die_with_parent=True,
                                       per_cpu=kind.per_cpu)
    except harness_server.ServerError as error:
        raise BenchError(f"{name}: {error}") from error
    running = Running(name, kind, server, kind.port, host)
    got = procs.wait_for(lambda: not server.alive() or get_page(kind.port, host=host) == (200, PAGE_SIZE), 5,
                         0.05)
    if got and server.alive():
        if kind.per_cpu:
            server.per_cpu = runs_accepting_processes(server)
        return running
    running.stop()
    errors = " ".join(server.stderr_lines()[-20:])[-2000:]
    raise BenchError(f"{name} did not serve the {PAGE_SIZE}-byte page on port {kind.port} "
                     f"(got {get_page(kind.port, host=host)})\n{errors}")


def floor_options_like(server, ctx):
    """The floor's options that give its answers the server's header: a client
    that is told `Connection: close` ends the connection itself, one that is
    not may write its next request on it first, and wrk does."""
    running = start_server("forkserve", dataclasses.replace(ctx, binaries={"server": server}))
    try:
        got = get_page(running.port, head_too=True)
    finally:
        running.stop()
    if got is None:
        raise BenchError("the server stopped answering after its first page")
    says_close = re.search(r"^connection:\s*close\s*$", got[2], re.I | re.M) is not None
    return ("--connection-close",) if says_close else ()


def run_wrk(url, cpus, duration, connections=CONNECTIONS, save_to=None, threads=THREADS, close=True):
    """A load by wrk on `cpus`: a new connection per request (`close`) or
    kept-alive ones; wrk's figures, times in microseconds."""
    try:
        return wrk.run(url, duration, connections=connections, threads=threads, close=close, cpus=cpus,
                       save_to=save_to and str(save_to))
    except wrk.WrkError as error:
        raise BenchError(f"wrk: {error}") from error


def enter_private_network(unprivileged=False):
    try:
        netns.enter_private_network(unprivileged)
    except netns.PrivateNetworkUnavailable as error:
        raise BenchError(str(error)) from error


def children_of(pid):
    return [child.pid for child in procs.children(pid)]


def hold_idle(address, count, wrap=None, seconds=180):
    """`count` connections that send nothing (after wrap(sock) has run on
    each: a TLS handshake, say), opened one after the other, within
    `seconds`. The caller raises RLIMIT_NOFILE to hold them."""
    held = []
    deadline = time.monotonic() + seconds
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        sock = socket.socket()
        sock.settimeout(10)
        try:
            sock.connect(address)
            if wrap:
                sock = wrap(sock)
        except OSError:
            sock.close()
            continue
        held.append(sock)
    return held


def still_open(sockets):
    """How many of `sockets` the other end has not closed (nor reset)."""
    count = 0
    for sock in sockets:
        sock.setblocking(False)  # a socket with a timeout would wait for a byte first
        try:
            count += sock.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def wait_children(running, seconds=6.0):
    """Waits, bounded, until a forking server has no child left for a
    connection (lingering closes end)."""
    running.server.wait_until_no_children(seconds)


# ---------------------------------------------------------------- memory

def kib(path, key):
    for line in Path(path).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {key} in {path}")


def kib_if_there(path, key):
    """kib() of a process that may have ended since it was listed: 0 then."""
    try:
        return kib(path, key)
    except (OSError, BenchError):
        return 0


def measure_memory(running):
    """The parent's VmRSS, and the Pss and Rss of one child held open by a
    client that connects and sends nothing, in KiB."""
    wait_children(running)
    record = {"parent_rss_kib": kib(f"/proc/{running.pid}/status", "VmRSS")}
    with socket.create_connection(("127.0.0.1", running.port), timeout=5):
        children = procs.wait_for(lambda: [c.pid for c in running.server.children()], 2)
        if not children:
            raise BenchError(f"{running.name}: no child for an open connection")
        time.sleep(0.3)  # let the child reach its receive
        rollup = f"/proc/{children[0]}/smaps_rollup"
        record["child_pss_kib"] = kib(rollup, "Pss")
        record["child_rss_kib"] = kib(rollup, "Rss")
    return record
