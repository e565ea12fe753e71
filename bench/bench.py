#!/usr/bin/env python3
"""Measures the server under wrk, a new connection per request, on a 1,000-byte
page, inside a private network namespace; every server it starts listens only
there and is stopped by its pid.

  bench.py run [--smoke] [--check] [--rounds N] [--duration S] [--server BINARY] [--out DIR]
      the server beside the C floor (bench/floor.c), the floor with the server's
      lingering close, nginx (1 worker and one per CPU), lighttpd and busybox
      httpd; rounds of loads, pinned and unpinned. Writes benchmark.json (the
      data), benchmark.tsv (one line per load), benchmark.md and benchmark.png
      rendered from it, into docs/ (--smoke: 1 round of 1 s, the server and the
      two floors, into a temporary folder).
  bench.py compare [--check] [--rounds N] [--duration S] [--mode pinned|unpinned] NAME=BINARY...
      A/B of builds of the server against both floors, rounds alternated.
  bench.py profile [--duration S] [--out DIR] [--stat-only] [--faults-only] [--server NAME] [--binary PATH]
      the cost of one connection: perf stat of the process tree and of the
      parent alone, page faults by code and by mapping, perf record, strace -c,
      and the allocations of one child (gdb), each divided by the requests.
  bench.py proxy [--smoke] [--rounds N] [--duration S] [--connections N] [--server BINARY] [--out DIR]
      the server behind nginx (deploy/nginx/forkserve.conf), each instance in
      a network namespace of its own reached over a veth pair: throughput with
      one, two and three instances, over HTTPS (a connection per request and
      kept-alive) and over a plain-HTTP listener added for the bench, beside
      the server alone; and what 1,000 and 10,000 idle connections cost, held
      at the server or at nginx. Writes deploy.json, and deploy.tsv and
      deploy.md rendered from it, into docs/ (--smoke: 1 round of 1 s, 100
      and 1,000 idle, into a temporary folder).
  bench.py render DIR [--readme README]
      renders benchmark.md, .tsv and .png from DIR/benchmark.json and deploy.md
      and .tsv from DIR/deploy.json (and the README's tables of them).

BENCH_CPUS=LIST (taskset syntax, e.g. 10-14) sets the CPUs; by default the last
five this process may run on (proxy: the last 14; with fewer, every part runs on
all of them). --check exits 1 when a stated target is missed;
any load that fails (no answers, non-2xx, unreadable wrk output) always does.
Installs what it needs with apt-get when missing.
"""

import argparse
import contextlib
import ctypes
import dataclasses
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import order
import proxy

REPO = Path(__file__).resolve().parent.parent
THREADS = 2
CONNECTIONS = 64
PAGE_SIZE = 1000


class BenchError(Exception):
    """A failure that ends the run with a message."""


# ---------------------------------------------------------------- installing

# command (or a test for it) -> Debian package
TOOLS = {
    "wrk": "wrk", "ip": "iproute2", "taskset": "util-linux", "cc": "gcc", "cmake": "cmake",
    "libc.a": "libc6-dev", "gnuplot": "gnuplot-nox", "nginx": "nginx-light",
    "lighttpd": "lighttpd", "busybox": "busybox", "perf": "linux-perf", "strace": "strace",
    "gdb": "gdb", "openssl": "openssl", "nsenter": "util-linux", "setpriv": "util-linux",
    "valgrind": "valgrind", "nm": "binutils",
}


def have(tool):
    if tool == "libc.a":
        found = subprocess.run(["cc", "-print-file-name=libc.a"], capture_output=True, text=True)
        return found.returncode == 0 and found.stdout.startswith("/")
    return shutil.which(tool) is not None


def install_missing(tools):
    missing = sorted({TOOLS[t] for t in tools if not have(t)})
    if not missing:
        return
    print("installing:", " ".join(missing), flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=300"]
    # Debian starts nginx and lighttpd on install; a policy-rc.d that refuses
    # keeps them from ever running outside the benchmark's own namespace.
    policy = Path("/usr/sbin/policy-rc.d")
    made_policy = not policy.exists()
    if made_policy:
        subprocess.run(sudo + ["sh", "-c", f"printf '#!/bin/sh\\nexit 101\\n' >{policy}; chmod 755 {policy}"],
                       check=True)
    try:
        subprocess.run(apt + ["update", "-qq"], check=True)
        # Later Debian releases fold nginx-light into nginx.
        if "nginx-light" in missing and subprocess.run(
                ["apt-cache", "show", "nginx-light"], capture_output=True).returncode != 0:
            missing[missing.index("nginx-light")] = "nginx"
        subprocess.run(apt + ["install", "-y", "--no-install-recommends"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    finally:
        if made_policy:
            subprocess.run(sudo + ["rm", "-f", str(policy)], check=True)


# ---------------------------------------------------------------- the page, the builds

def write_site(folder):
    """Writes public/index.html and public/clicked.html, each exactly 1,000 bytes of HTML."""
    head = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n<p>"
    tail = "</p></body></html>\n"
    page = head + "x" * (PAGE_SIZE - len(head) - len(tail)) + tail
    public = Path(folder) / "public"
    public.mkdir(parents=True, exist_ok=True)
    for name in ("index.html", "clicked.html"):
        (public / name).write_text(page)
    return Path(folder)


def build_server():
    print("== build", flush=True)
    for step in (["cmake", "--preset", "release"],
                 ["cmake", "--build", "--preset", "release", "--target", "server"]):
        subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    return REPO / "build-release" / "server"


def build_floor(binary_folder):
    floor = Path(binary_folder) / "floor"
    subprocess.run(["cc", "-O2", "-static", "-o", str(floor), str(REPO / "bench" / "floor.c")], check=True)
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


def save_and_render(out, name, data):
    (out / name).write_text(json.dumps(data, indent=1) + "\n")
    print("== wrote", ", ".join(str(p) for p in render(out)))


# ---------------------------------------------------------------- CPU sets

def parse_cpu_list(text):
    """Expands a taskset-style list ("0-3,8,10-11") into a list of numbers."""
    cpus = []
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus.extend(range(int(low), int(high or low) + 1))
    return cpus


def cpus_to_use(count=5):
    if os.environ.get("BENCH_CPUS"):
        return parse_cpu_list(os.environ["BENCH_CPUS"])
    return sorted(os.sched_getaffinity(0))[-count:]


@dataclasses.dataclass
class Layout:
    mode: str
    server_cpus: str
    wrk_cpus: str
    workers: int  # nginx-Nw's workers: one per server CPU


def layout(mode, cpus):
    """Pinned: the servers on two CPUs, wrk on two others (fewer on a small
    machine). Unpinned: servers and wrk free on all the CPUs used."""
    join = lambda some: ",".join(map(str, some))
    if mode == "unpinned":
        return Layout(mode, join(cpus), join(cpus), len(cpus))
    if len(cpus) >= 4:
        return Layout(mode, join(cpus[:2]), join(cpus[2:4]), 2)
    if len(cpus) >= 2:
        return Layout(mode, str(cpus[0]), str(cpus[1]), 1)
    return Layout(mode, str(cpus[0]), str(cpus[0]), 1)


def proxy_layout(cpus, instances):
    """For `bench.py proxy`: 2 CPUs for each instance, 4 for nginx and 4 for
    wrk, as pods or small machines would have them; on fewer CPUs than that,
    every part may run on all of them."""
    join = lambda some: ",".join(map(str, some))
    if len(cpus) < 2 * instances + 8:
        return {"pinned": False, "instances": [join(cpus)] * instances, "nginx": join(cpus), "wrk": join(cpus)}
    take = cpus[-(2 * instances + 8):]
    return {"pinned": True, "instances": [join(take[2 * i:2 * i + 2]) for i in range(instances)],
            "nginx": join(take[2 * instances:2 * instances + 4]), "wrk": join(take[2 * instances + 4:])}


# ---------------------------------------------------------------- the namespace

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def end_with_parent():
    """Run in a started server before its exec: should this program die
    without stopping it, the kernel sends it SIGTERM."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def enter_private_network():
    """Moves this process, and so every process it starts, into a new network
    namespace with only its loopback up."""
    if LIBC.unshare(CLONE_NEWNET) != 0:
        raise BenchError(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())} (needs root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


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
    proxy: object = None  # nginx-proxy's ProxySettings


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
    logs: bool = False  # one stdout line per request
    tools: tuple = ()


SERVERS = {
    "forkserve": ServerKind(
        3000, lambda ctx, port: [str(ctx.binaries["server"])],
        "this server, `build-release/server` (preset `release`), its log on stdout to a file",
        forks=True, logs=True),
    "floor": ServerKind(
        3001, lambda ctx, port: [str(ctx.binaries["floor"]), *ctx.floor_options, str(port)],
        "`bench/floor.c`, `cc -O2 -static`: accept, fork, one receive, read the page, one send, close; "
        "no log, no lingering close", forks=True),
    "floor-linger": ServerKind(
        3006, lambda ctx, port: [str(ctx.binaries["floor"]), "--linger", *ctx.floor_options, str(port)],
        "the floor with the server's lingering close: `shutdown` SHUT_WR, then `poll`/`recv` until the "
        "client's end of stream (2 s per read, 30 s in all)", forks=True),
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
class ProxySettings:
    cert: str
    key: str
    addresses: list  # the instances'
    header_timeout: str
    workers: int


def nginx_proxy_command(ctx, port):
    conf = proxy.write_nginx_config(ctx.folder, ctx.proxy.cert, ctx.proxy.key, ctx.proxy.addresses,
                                    ctx.proxy.header_timeout, ctx.proxy.workers)
    checked = subprocess.run(["nginx", "-t", "-c", str(conf)], capture_output=True, text=True)
    if checked.returncode != 0:
        raise BenchError(f"nginx -t -c {conf}:\n{checked.stderr}")
    return ["nginx", "-e", f"{ctx.folder}/error.log", "-c", str(conf)]


SERVERS["nginx-proxy"] = ServerKind(
    proxy.PLAIN_PORT, nginx_proxy_command,
    "nginx running deploy/nginx/forkserve.conf in front of the instances, with a plain-HTTP listener added",
    tools=("nginx", "openssl"))


@dataclasses.dataclass
class Running:
    name: str
    kind: ServerKind
    process: subprocess.Popen
    folder: Path
    port: int
    host: str = "127.0.0.1"

    @property
    def url(self):
        return f"http://{self.host}:{self.port}/"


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


def start_server(name, ctx, wrapper=(), host="127.0.0.1"):
    """Starts server `name` under `taskset` (and `wrapper`, e.g. perf stat or
    nsenter) and waits until it serves the 1,000-byte page at `host`."""
    kind = SERVERS[name]
    port = kind.port
    ctx.folder.mkdir(parents=True, exist_ok=True)
    argv = ["taskset", "-c", ctx.layout.server_cpus, *wrapper, *kind.command(ctx, port)]
    with open(ctx.folder / "stdout.log", "wb") as out, open(ctx.folder / "stderr.log", "wb") as err:
        process = subprocess.Popen(argv, cwd=ctx.site, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                   preexec_fn=end_with_parent)
    running = Running(name, kind, process, ctx.folder, port, host)
    got = None
    for _ in range(100):
        if process.poll() is not None:
            break
        got = get_page(port, host=host)
        if got == (200, PAGE_SIZE):
            return running
        time.sleep(0.05)
    stop_server(running)
    errors = (ctx.folder / "stderr.log").read_text(errors="replace")[-2000:]
    raise BenchError(f"{name} did not serve the {PAGE_SIZE}-byte page on port {port} (got {got})\n{errors}")


def floor_options_like(server, ctx):
    """The floor's options that give its answers the server's header: a client
    that is told `Connection: close` ends the connection itself, one that is
    not may write its next request on it first, and wrk does."""
    running = start_server("forkserve", dataclasses.replace(ctx, binaries={"server": server}))
    try:
        got = get_page(running.port, head_too=True)
    finally:
        stop_server(running)
    if got is None:
        raise BenchError("the server stopped answering after its first page")
    says_close = re.search(r"^connection:\s*close\s*$", got[2], re.I | re.M) is not None
    return ("--connection-close",) if says_close else ()


def children_of(pid):
    children = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The command name may hold spaces and parentheses: fields start after the last ')'.
            if int(stat.rpartition(")")[2].split()[1]) == pid:
                children.append(int(entry.name))
    return children


def wait_until(done, seconds, step=0.1):
    """Calls `done` until it is true or `seconds` have passed; its last value."""
    deadline = time.monotonic() + seconds
    while not (value := done()) and time.monotonic() < deadline:
        time.sleep(step)
    return value


def wait_children(pid, seconds=6.0):
    """Waits, bounded, until a forking server has no child left (lingering closes end)."""
    wait_until(lambda: not children_of(pid), seconds)


def stop_server(running, pid=None):
    """Ends the server by its pid (or `pid`, the server under a wrapper) and waits for it."""
    target = pid or running.process.pid
    try:
        os.kill(target, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        running.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        running.process.kill()
        running.process.wait(timeout=10)


# ---------------------------------------------------------------- wrk and its output

TIME_UNITS = {"us": 1, "ms": 1e3, "s": 1e6, "m": 60e6, "h": 3600e6}
SIZE_UNITS = {"B": 1, "KB": 2**10, "MB": 2**20, "GB": 2**30, "TB": 2**40}
COUNT_UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}


def to_microseconds(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not match:
        raise BenchError(f"wrk: unreadable time {text!r}")
    return float(match.group(1)) * TIME_UNITS[match.group(2)]


def parse_wrk(text):
    """Reads wrk's report (with --latency) into a record: every figure it prints,
    times in microseconds. Raises BenchError if the report is not there."""
    record = {"requests": None, "seconds": None, "rps": None, "read_bytes": None,
              "connect_errors": 0, "read_errors": 0, "write_errors": 0, "timeouts": 0, "non2xx": 0}
    for line in text.splitlines():
        line = line.rstrip()  # wrk pads some figures with a space
        words = line.split()
        if line.startswith("    Latency") and len(words) >= 4:
            record["avg_us"], record["stdev_us"], record["max_us"] = map(to_microseconds, words[1:4])
        elif re.fullmatch(r"\s+(50|75|90|99)%\s+\S+", line):
            record[f"p{words[0][:-1]}_us"] = to_microseconds(words[1])
        elif match := re.fullmatch(r"\s*(\d+) requests in (\S+), ([\d.]+)(\w+) read", line):
            record["requests"] = int(match.group(1))
            record["seconds"] = to_microseconds(match.group(2)) / 1e6
            record["read_bytes"] = round(float(match.group(3)) * SIZE_UNITS[match.group(4)])
        elif match := re.fullmatch(
                r"\s*Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", line):
            for key, value in zip(("connect_errors", "read_errors", "write_errors", "timeouts"), match.groups()):
                record[key] = int(value)
        elif match := re.fullmatch(r"\s*Non-2xx or 3xx responses: (\d+)", line):
            record["non2xx"] = int(match.group(1))
        elif match := re.fullmatch(r"Requests/sec:\s+([\d.]+)", line):
            record["rps"] = float(match.group(1))
        elif re.match(r"\s*(Socket errors|Non-2xx|Requests/sec)", line) or re.search(r"\d requests in ", line):
            raise BenchError(f"wrk: unreadable line {line.strip()!r}")  # a count is never dropped
    if record["requests"] is None or record["rps"] is None:
        raise BenchError("wrk printed no report:\n" + text[-2000:])
    if "Latency Distribution" in text and any(f"p{p}_us" not in record for p in (50, 75, 90, 99)):
        raise BenchError("wrk's latency distribution is unreadable:\n" + text[-2000:])
    return record


def run_wrk(url, cpus, duration, connections=CONNECTIONS, save_to=None, threads=THREADS, close=True):
    """A load by wrk on `cpus`: a new connection per request (`close`) or kept-alive ones."""
    argv = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--latency",
            *(["-H", "Connection: close"] if close else []), url]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60)
    if save_to:
        Path(save_to).write_text(done.stdout + done.stderr)
    return parse_wrk(done.stdout + done.stderr)


def load(running, lay, duration, work, label):
    """One recorded load of `running`; waits for a forking server's children
    to end after it, and then takes the CPU time of its whole tree per request
    (the parent reaps every child, so their times are in its own)."""
    before = cpu_ticks(running.process.pid)
    record = run_wrk(running.url, lay.wrk_cpus, duration, save_to=work / f"wrk-{label}-{running.name}.txt")
    if running.kind.forks:
        wait_children(running.process.pid)
        if record["requests"]:
            ticks = cpu_ticks(running.process.pid) - before
            record["cpu_ms_per_request"] = ticks * 1000 / os.sysconf("SC_CLK_TCK") / record["requests"]
    time.sleep(0.5)
    return record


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


def cpu_ticks(pid):
    """CPU time of a process and of its children already reaped, in clock ticks."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    except OSError:
        return 0
    return sum(int(f) for f in fields[11:15])  # utime stime cutime cstime


def measure_memory(running):
    """The parent's VmRSS, and the Pss and Rss of one child held open by a
    client that connects and sends nothing, in KiB."""
    parent = running.process.pid
    wait_children(parent)
    record = {"parent_rss_kib": kib(f"/proc/{parent}/status", "VmRSS")}
    with socket.create_connection(("127.0.0.1", running.port), timeout=5):
        deadline = time.monotonic() + 2
        while not (children := children_of(parent)) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not children:
            raise BenchError(f"{running.name}: no child for an open connection")
        time.sleep(0.3)  # let the child reach its receive
        rollup = f"/proc/{children[0]}/smaps_rollup"
        record["child_pss_kib"] = kib(rollup, "Pss")
        record["child_rss_kib"] = kib(rollup, "Rss")
    return record


# ---------------------------------------------------------------- figures and targets

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def per_round_ratios(loads, mode, server, peer, key, base="forkserve"):
    """`base`'s figure divided by `peer`'s within each round, round by round."""
    mine = {l["round"]: l.get(key) for l in loads if l["mode"] == mode and l["server"] == base}
    theirs = {l["round"]: l.get(key) for l in loads if l["mode"] == mode and l["server"] == peer}
    return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and mine[r] and theirs[r]]


@dataclasses.dataclass
class Target:
    label: str
    op: str  # ">=" or "<="
    bound: float
    value: object  # (data, mode) -> figure or None
    full_only: bool = False

    def verdict(self, figure):
        if figure is None:
            return None
        return figure >= self.bound if self.op == ">=" else figure <= self.bound


def ratio_of(peer, key):
    return lambda data, mode, base="forkserve": median(per_round_ratios(data["loads"], mode, base, peer, key, base))


def memory_ratio(key):
    def value(data, mode, base="forkserve"):
        found = {m["server"]: m[key] for m in data["memory"] if m["mode"] == mode and m["phase"] == "after-load"}
        return found[base] / found["floor"] if base in found and "floor" in found else None
    return value


TARGETS = [
    Target("req/s ≥ 0.95 × floor", ">=", 0.95, ratio_of("floor", "rps")),
    Target("p99 ≤ 1.5 × floor", "<=", 1.5, ratio_of("floor", "p99_us")),
    Target("CPU per request of the process tree ≤ 1.15 × floor", "<=", 1.15, ratio_of("floor", "cpu_ms_per_request")),
    Target("req/s ≥ 1.5 × busybox httpd", ">=", 1.5, ratio_of("busybox", "rps"), full_only=True),
    Target("parent VmRSS ≤ 1.5 × floor's (after the loads)", "<=", 1.5, memory_ratio("parent_rss_kib")),
    Target("child Pss ≤ 1.5 × floor's (after the loads)", "<=", 1.5, memory_ratio("child_pss_kib")),
]


def target_results(data, base="forkserve"):
    """(mode, target, figure, met) for every target that applies to the data."""
    results = []
    for mode in data["modes"]:
        for target in TARGETS:
            if target.full_only and data["smoke"]:
                continue
            figure = target.value(data, mode, base)
            results.append((mode, target, figure, target.verdict(figure)))
    return results


VERDICT_WORDS = {True: "met", False: "MISSED", None: "not measured"}


def failed_loads(data):
    return [l for l in data["loads"] if not l["rps"] or l["non2xx"] or not l["requests"]]


# ---------------------------------------------------------------- run

def machine_facts(cpus, peers):
    first_line = lambda argv: subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[:1]
    facts = {"cpus_online": os.cpu_count(), "cpus_used": ",".join(map(str, cpus)), "kernel": os.uname().release,
             "wrk": " ".join((first_line(["wrk", "--version"]) or ["wrk"])[0].split()[:2]),
             "cc": (first_line(["cc", "--version"]) or ["cc"])[0], "load_average": os.getloadavg()}
    if peers:
        nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split(": ")[-1]
        lighttpd = (first_line(["lighttpd", "-v"]) or [""])[0].split()[:1]
        busybox = (first_line(["busybox"]) or [""])[0].split()[:2]
        facts["peers"] = f"{nginx}, {' '.join(lighttpd)}, {' '.join(busybox)} httpd"
    return facts


def commit_description(server_binary):
    git = lambda *a: subprocess.run(["git", "-C", str(REPO), *a], capture_output=True, text=True)
    commit = git("rev-parse", "--short", "HEAD").stdout.strip() or "unknown"
    if git("diff", "--quiet", "HEAD", "--", "*.cpp", "*.hpp", "CMakeLists.txt").returncode != 0:
        commit += " (with uncommitted changes to the sources)"
    if server_binary:
        commit += f"; the server measured is `{server_binary}`, not this commit's build"
    return commit


def one_mode(mode, servers, cpus, work, site, binaries, rounds, duration, smoke, data):
    floor_options = tuple(data["floor_options"])
    lay = layout(mode, cpus)
    data["modes"][mode] = dataclasses.asdict(lay)
    print(f"== {mode}: servers on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus} ({THREADS} threads, "
          f"{CONNECTIONS} connections, {duration} s per load); nginx-Nw has {lay.workers} workers", flush=True)
    running = {}
    try:
        for name in servers:
            running[name] = start_server(name, Context(work / f"{name}-{mode}", site, binaries, lay, floor_options))
        for phase in ("fresh", "after-load"):
            if phase == "after-load":
                if not smoke:  # one warm-up second each, not recorded
                    for name in servers:
                        run_wrk(running[name].url, lay.wrk_cpus, 1)
                    time.sleep(1)
                for r in range(1, rounds + 1):
                    shift = (r - 1) % len(servers)  # each round starts one server further along the list
                    for name in servers[shift:] + servers[:shift]:
                        record = dict(mode=mode, round=r, server=name,
                                      **load(running[name], lay, duration, work, f"{mode}-{r}"))
                        data["loads"].append(record)
                        print(f"  {mode:8} round {r} {name:12} {record['rps']:9.0f} req/s  p50 "
                              f"{record.get('p50_us', 0):6.0f} us  p99 {record.get('p99_us', 0):7.0f} us  non-2xx "
                              f"{record['non2xx']}  socket errors {record['connect_errors']}/{record['read_errors']}/"
                              f"{record['write_errors']}/{record['timeouts']}", flush=True)
            for name in servers:
                if SERVERS[name].forks:
                    record = dict(mode=mode, phase=phase, server=name, **measure_memory(running[name]))
                    data["memory"].append(record)
                    print(f"  {mode:8} memory {phase:10} {name:12} parent VmRSS {record['parent_rss_kib']:6} KiB  "
                          f"child Pss {record['child_pss_kib']:5} KiB  child Rss {record['child_rss_kib']:5} KiB")
        wait_children(running["forkserve"].process.pid)
        time.sleep(0.3)
    finally:
        for r in running.values():
            stop_server(r)
    lines = (work / f"forkserve-{mode}" / "stdout.log").read_bytes().count(b"\n")
    data["log_lines"][mode] = lines


def command_run(args):
    servers = ["forkserve", *FLOORS]
    tools = ["wrk", "ip", "taskset", "cc", "libc.a"] + ([] if args.server else ["cmake"])
    if not args.smoke:
        servers += ["nginx-1w", "nginx-Nw", "lighttpd", "busybox"]
        tools += ["gnuplot", "nginx", "lighttpd", "busybox"]  # the smoke run draws its chart only if gnuplot is there
    install_missing(tools)
    rounds = args.rounds or (1 if args.smoke else 3)
    duration = args.duration or (1 if args.smoke else 5)
    out = Path(args.out) if args.out else (Path(tempfile.mkdtemp(prefix="bench-smoke.")) if args.smoke
                                          else REPO / "docs")
    out.mkdir(parents=True, exist_ok=True)
    with work_folder("bench-work.", args.keep) as work:
        binaries = {"server": work / "bin" / "server", "floor": build_floor(work / "bin")}
        shutil.copy(args.server or build_server(), binaries["server"])
        site = write_site(work / "site")
        cpus = cpus_to_use()
        data = {"written_by": "bench/bench.py run" + (" --smoke" if args.smoke else ""),
                "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                "commit": commit_description(args.server), "smoke": args.smoke,
                "settings": {"threads": THREADS, "connections": CONNECTIONS, "duration_s": duration,
                             "rounds": rounds, "page_bytes": PAGE_SIZE},
                "machine": machine_facts(cpus, not args.smoke), "servers": servers,
                "modes": {}, "loads": [], "memory": [], "log_lines": {}}
        print(f"== machine: {data['machine']['cpus_online']} CPUs online, using {data['machine']['cpus_used']}; "
              f"servers: {' '.join(servers)}; {rounds} round(s) of {duration} s; output in {out}", flush=True)
        enter_private_network()
        data["floor_options"] = floor_options_like(binaries["server"], Context(work / "probe", site, binaries,
                                                                               layout("pinned", cpus)))
        for mode in ("pinned", "unpinned"):
            one_mode(mode, servers, cpus, work, site, binaries, rounds, duration, args.smoke, data)
        data["machine"]["load_average_after"] = os.getloadavg()
    save_and_render(out, "benchmark.json", data)
    return verdict(data, args.check)


def verdict(data, check, base="forkserve"):
    status = 0
    for l in failed_loads(data):
        print(f"bench: {l['server']} ({l['mode']}, round {l['round']}): {l['rps']} req/s, "
              f"{l['requests']} requests, {l['non2xx']} non-2xx", file=sys.stderr)
        status = 1
    for mode, target, figure, met in target_results(data, base):
        shown = "n/a" if figure is None else f"{figure:.2f}"
        print(f"  {base} {mode}: {target.label}: {shown} — {VERDICT_WORDS[met]}")
        if check and met is False:
            status = 1
    return status


# ---------------------------------------------------------------- compare

def command_compare(args):
    builds = dict(b.split("=", 1) for b in args.builds)
    if not builds or any(not Path(p).is_file() for p in builds.values()):
        raise BenchError("compare needs NAME=BINARY arguments naming built servers")
    install_missing(["wrk", "ip", "taskset", "cc", "libc.a"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-compare."))
    out.mkdir(parents=True, exist_ok=True)
    data = {"written_by": "bench/bench.py compare", "smoke": True, "builds": builds, "modes": {},
            "loads": [], "memory": [], "log_lines": {}}
    with work_folder("bench-compare.") as work:
        binaries = {"floor": build_floor(work / "bin")}
        for name, path in builds.items():
            binaries[name] = work / "bin" / f"build-{name}"
            shutil.copy(path, binaries[name])
        site = write_site(work / "site")
        lay = layout(args.mode, cpus_to_use())
        data["modes"][args.mode] = dataclasses.asdict(lay)
        print(f"{args.mode}: servers on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}; {args.rounds} rounds "
              f"of {args.duration} s, {CONNECTIONS} connections", flush=True)
        enter_private_network()
        first = binaries[next(iter(builds))]
        data["floor_options"] = floor_options_like(first, Context(work / "probe", site, binaries, lay))
        floors = {name: start_server(name, Context(work / name, site, binaries, lay, data["floor_options"]))
                  for name in FLOORS}
        try:
            for name, running in floors.items():
                data["memory"].append(dict(mode=args.mode, phase="after-load", server=name,
                                           **measure_memory(running)))
            entries = [*FLOORS, *builds]
            for r in range(1, args.rounds + 1):
                shift = (r - 1) % len(entries)
                for name in entries[shift:] + entries[:shift]:
                    if name in floors:
                        record = load(floors[name], lay, args.duration, work, str(r))
                    else:
                        # Each build in turn on the server's own port; started anew for every load.
                        ctx = Context(work / name, site, {"server": binaries[name]}, lay)
                        running = start_server("forkserve", ctx)
                        try:
                            if r == 1:
                                data["memory"].append(dict(mode=args.mode, phase="after-load", server=name,
                                                           **measure_memory(running)))
                            record = load(running, lay, args.duration, work, str(r))
                        finally:
                            stop_server(running)
                    data["loads"].append(dict(mode=args.mode, round=r, server=name, **record))
                    print(f"  round {r} {name:14} {record['rps']:9.0f} req/s  p99 {record.get('p99_us', 0):8.0f} us",
                          flush=True)
        finally:
            for running in floors.values():
                stop_server(running)
    (out / "compare.json").write_text(json.dumps(data, indent=1) + "\n")
    print(compare_table(data, [*FLOORS, *builds]))
    print("data in", out / "compare.json")
    status = 0
    for name in builds:
        status |= verdict(data, args.check, base=name)
    return status


def compare_table(data, names):
    mode = next(iter(data["modes"]))
    loads = data["loads"]
    memory = {m["server"]: m for m in data["memory"]}
    rows = [f"{'build':14} {'req/s':>8} {'p50 ms':>7} {'p99 ms':>7} {'÷floor':>7} {'÷linger':>8} {'p99÷floor':>9} "
            f"{'non2xx':>6} {'errors c/r/w/t':>18} {'rss KiB':>8} {'pss KiB':>8}  req/s per round"]
    for name in names:
        mine = [l for l in loads if l["server"] == name]
        ratio = lambda peer, key: median(per_round_ratios(loads, mode, name, peer, key, base=name))
        errors = "/".join(str(sum(l[k] for l in mine))
                          for k in ("connect_errors", "read_errors", "write_errors", "timeouts"))
        ms = lambda key: (median([l.get(key) for l in mine]) or 0) / 1000
        rows.append(f"{name:14} {median([l['rps'] for l in mine]):8.0f} {ms('p50_us'):7.3f} {ms('p99_us'):7.3f} "
                    f"{ratio('floor', 'rps'):7.3f} {ratio('floor-linger', 'rps'):8.3f} {ratio('floor', 'p99_us'):9.3f} "
                    f"{sum(l['non2xx'] for l in mine):6} {errors:>18} {memory[name]['parent_rss_kib']:8} "
                    f"{memory[name]['child_pss_kib']:8}  " + " ".join(f"{l['rps']:.0f}" for l in mine))
    return "\n".join(rows)


# ---------------------------------------------------------------- profile

PERF_EVENTS = "task-clock,context-switches,cpu-migrations,page-faults,minor-faults,major-faults"


def read_perf_stat(path):
    """perf stat -x, output: {event: value}; events perf could not count are left out."""
    counts = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split(",")
        if len(fields) >= 3 and not line.startswith("#"):
            try:
                counts[fields[2]] = float(fields[0])
            except ValueError:
                pass  # "<not supported>" or "<not counted>"
    return counts


def wrapped_child(running):
    """The server's pid when it runs under a wrapper (perf, strace): the wrapper's only child."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        children = children_of(running.process.pid)
        if children:
            return children[0]
        time.sleep(0.05)
    raise BenchError(f"{running.name}: no process under the wrapper")


@dataclasses.dataclass
class Profiled:
    requests: int  # answered during the load
    pid: int  # the server's parent process
    maps: list  # its mappings, as maps_of gives them
    status: int  # the attached tool's exit status


def profiled_load(name, ctx, label, duration, connections=CONNECTIONS, wrapper=(), attach=None):
    """Starts server `name` under `wrapper` (perf stat, strace: they follow
    every fork), attaches `attach(pid)` if given (a command that ends by itself
    after the load), loads the server with wrk and stops it."""
    running = start_server(name, ctx, wrapper=wrapper)
    pid = wrapped_child(running) if wrapper else running.process.pid
    maps = maps_of(pid)
    with open(ctx.folder / f"{label}.err", "wb") as errors:
        tool = subprocess.Popen(attach(pid), stdout=subprocess.DEVNULL, stderr=errors) if attach else None
    record = run_wrk(running.url, ctx.layout.wrk_cpus, duration, connections, save_to=ctx.folder / f"wrk-{label}.txt")
    status = tool.wait(timeout=duration + 60) if tool else 0
    wait_children(pid)
    log_lines = ctx.folder.joinpath("stdout.log").read_bytes().count(b"\n")
    stop_server(running, pid)
    # A logging server's lines less the readiness probe count what it
    # answered, wrk's count what arrived in time.
    requests = log_lines - 1 if running.kind.logs and log_lines > 1 else record["requests"]
    return Profiled(requests, pid, maps, status)


# The parts of a connection's life, each by the kernel or library entry that
# holds it (the largest inclusive share among the names given).
CPU_PARTS = {
    "fork (clone: copy_process, dup_mmap)": ("__do_sys_clone", "__x64_sys_clone", "kernel_clone"),
    "exit (exit_group: exit_mmap)": ("__x64_sys_exit_group", "do_group_exit", "do_exit"),
    "page faults": ("asm_exc_page_fault", "exc_page_fault"),
    "of which copy-on-write (do_wp_page)": ("do_wp_page", "wp_page_copy"),
    "of which file pages mapped again (filemap_map_pages)": ("filemap_map_pages",),
    "accept": ("__x64_sys_accept", "__x64_sys_accept4", "__sys_accept4"),
    "recv (recvfrom)": ("__x64_sys_recvfrom",),
    "send (sendto)": ("__x64_sys_sendto",),
    "lingering close: shutdown": ("__x64_sys_shutdown",),
    "lingering close: poll": ("__x64_sys_poll", "do_sys_poll"),
    "open the page (openat)": ("__x64_sys_openat",),
    "close": ("__x64_sys_close",),
    "SIGCHLD: wait4": ("__x64_sys_wait4", "kernel_wait4"),
    "the log line (one write)": ("__libc_write", "ksys_write"),
    "malloc": ("malloc", "_int_malloc"),
    "the request's parsing (request_constructor, strstrtok)": ("request_constructor", "strstrtok"),
}


def maps_of(pid):
    """The mappings of `pid` as (start, end, label), labelled by what they hold."""
    regions = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        perms, path = fields[1], fields[5] if len(fields) > 5 else ""
        if path.startswith("["):
            label = path.strip("[]")
        elif path:
            label = {"r-xp": "program text", "r--p": "read-only data", "rw-p": ".data"}.get(perms, perms)
        else:
            label = ".bss" if perms == "rw-p" else "anonymous"
        regions.append((start, end, label))
    return regions


def faults_by_place(name, ctx, duration):
    """Every page fault of the tree under a light load, by the code that took
    it and by the mapping it hit, per request; and those of one child, each
    with the symbol whose bytes it hit."""
    data_file = ctx.folder / "faults.data"
    run = profiled_load(name, ctx, "faults", duration, 4, wrapper=[
        "perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", str(data_file), "--"])
    script = lambda fields: subprocess.run(["perf", "script", "-i", str(data_file), "-F", fields],
                                           capture_output=True, text=True).stdout.splitlines()
    symbols = order.SymbolTable.of(SERVERS[name].command(ctx, 0)[0])
    by_code, by_mapping, by_child = {}, {}, {}
    # One line per fault in each listing, in the same order: the address hit, the code that hit it.
    for hit, code_line in zip(script("pid,addr"), script("pid,ip,sym")):
        fields, code_fields = hit.split(), code_line.split(maxsplit=2)
        if len(fields) < 2:
            continue
        process, address = int(fields[0]), int(fields[1], 16)
        code = function_name(code_fields[2]) if len(code_fields) > 2 else "?"
        who = "parent" if process == run.pid else "child"
        by_code[(who, code)] = by_code.get((who, code), 0) + 1
        place = next((label for start, end, label in run.maps if start <= address < end), "elsewhere")
        by_mapping[(who, place)] = by_mapping.get((who, place), 0) + 1
        if who == "child":
            symbol = symbols.holding(address)
            by_child.setdefault(process, []).append(
                {"mapping": place, "address": hex(address), "symbol": symbol.name if symbol else "", "code": code})
    # A child from the middle of the run: the first ones may meet a cold page cache.
    children = list(by_child.values())
    return run.requests, by_code, by_mapping, (children[len(children) // 2] if children else [])


GDB_COUNT = """set pagination off
set confirm off
set follow-fork-mode child
set detach-on-fork on
set $n = 0
break malloc
commands
silent
set $n = $n + 1
printf "allocation %d\\n", $n
bt 6
continue
end
catch syscall exit_group
commands
printf "allocations in all: %d\\n", $n
continue
end
continue
"""


def allocations_of_one_child(name, ctx):
    """gdb, attached to the parent, follows the child of one request and
    counts its malloc calls, each with the calls that led to it."""
    running = start_server(name, ctx)
    script = ctx.folder / "count.gdb"
    script.write_text(GDB_COUNT)
    gdb = subprocess.Popen(["gdb", "-batch", "-nx", "-p", str(running.process.pid), "-x", str(script)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)  # gdb attaches and sets its breakpoints
    got = get_page(running.port, timeout=20)
    try:
        output, _ = gdb.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        gdb.kill()
        output, _ = gdb.communicate()
    stop_server(running)
    (ctx.folder / "gdb.txt").write_text(output)
    total = re.search(r"allocations in all: (\d+)", output)
    callers = {}
    for block in output.split("\nallocation ")[1:]:
        frames = [function_name(f) for f in re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.*)$", block, re.M)]
        frames = [f for f in frames if f not in ("malloc", "__malloc", "operator new")]
        caller = " in ".join(frames[:2]) or "?"
        callers[caller] = callers.get(caller, 0) + 1
    return (int(total.group(1)) if total else None), callers, got


def function_name(frame):
    """gdb's frame text without arguments, template arguments or anonymous namespace."""
    name = frame.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
    while re.search(r"<[^<>]*>", name):
        name = re.sub(r"<[^<>]*>", "", name)
    return name.split("(")[0].strip()


def command_profile(args):
    install_missing(["wrk", "ip", "taskset", "cc", "libc.a", "perf", "strace", "gdb", "cmake"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-profile."))
    out.mkdir(parents=True, exist_ok=True)
    # The server is built even for a floor's profile: the floor answers with its header.
    binaries = {"floor": build_floor(out), "server": build_server()}
    if args.binary:
        binaries["server" if args.server == "forkserve" else "floor"] = Path(args.binary).resolve()
    site = write_site(out / "site")
    lay = layout("pinned", cpus_to_use())
    enter_private_network()
    options = floor_options_like(binaries["server"], Context(out / "probe", site, binaries, lay))
    ctx = lambda step: Context(out / step, site, binaries, lay, options)
    print(f"{args.server}: server on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}", flush=True)
    report = {"server": args.server, "binary": str(binaries["server"] if args.server == "forkserve"
                                                   else binaries["floor"]), "layout": dataclasses.asdict(lay)}

    if args.faults_only:
        report.update(faults_report(args.server, ctx("faults")))
        (out / "profile.json").write_text(json.dumps(report, indent=1) + "\n")
        return 0

    # 1. The whole tree (perf stat follows every fork), then the parent alone.
    stat_file = out / "perf-stat-tree.txt"
    run = profiled_load(args.server, ctx("tree"), "tree", args.duration,
                        wrapper=["perf", "stat", "-x,", "-e", PERF_EVENTS, "-o", str(stat_file), "--"])
    report["tree"] = per_request(read_perf_stat(stat_file), run.requests)
    print_counts("perf stat, whole tree, per request", report["tree"])
    if args.stat_only:
        (out / "profile.json").write_text(json.dumps(report, indent=1) + "\n")
        return 0
    parent_file = out / "perf-stat-parent.txt"
    run = profiled_load(args.server, ctx("parent"), "parent", args.duration, attach=lambda pid: [
        "perf", "stat", "-x,", "-e", PERF_EVENTS, "--no-inherit", "-p", str(pid), "-o", str(parent_file),
        "--", "sleep", str(args.duration)])
    report["parent"] = per_request(read_perf_stat(parent_file), run.requests)
    print_counts("perf stat, the parent alone, per request", report["parent"])

    # 2. Page faults, by the code that took them and the mapping they hit.
    report.update(faults_report(args.server, ctx("faults")))

    # 3. Where the CPU time goes: the server CPUs sampled as a whole, since a
    # child lives shorter than one sampling period of a counter of its own;
    # the samples of the server's processes (the kernel's work for them
    # included) are kept.
    record_file = out / "perf-cpus.data"
    run = profiled_load(args.server, ctx("record"), "record", args.duration, attach=lambda pid: [
        "perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "-a", "-C", lay.server_cpus,
        "-o", str(record_file), "--", "sleep", str(args.duration)])
    command_name = Path(SERVERS[args.server].command(ctx("record"), 0)[0]).name[:15]
    top = subprocess.run(["perf", "report", "-i", str(record_file), "--stdio", "--children", "--sort", "sym",
                          "--comm", command_name, "--percentage", "relative", "-g", "none"],
                         capture_output=True, text=True)
    inclusive = {m.group(2): float(m.group(1)) for m in
                 re.finditer(r"^\s+([\d.]+)%\s+[\d.]+%\s+\[.\]\s+(\S+)", top.stdout, re.M)}
    if run.status != 0 or not inclusive:
        print("perf record gave no samples:", (out / "record" / "record.err").read_text()[-500:])
    report["cpu_share_by_part"] = {part: max((inclusive.get(s, 0.0) for s in symbols), default=0.0)
                                   for part, symbols in CPU_PARTS.items()}
    print_counts("share of the tree's CPU time, %, callees included (perf record -g, cpu-clock)",
                 report["cpu_share_by_part"])

    # The parent alone: what one accept-and-fork loop spends its time on.
    parent_record = out / "perf-parent.data"
    run = profiled_load(args.server, ctx("record-parent"), "record-parent", args.duration, attach=lambda pid: [
        "perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "--no-inherit", "-p", str(pid),
        "-o", str(parent_record), "--", "sleep", str(args.duration)])
    top = subprocess.run(["perf", "report", "-i", str(parent_record), "--stdio", "--no-children", "--sort", "sym",
                          "-g", "none", "--percent-limit", "1"], capture_output=True, text=True)
    report["parent_cpu_by_function"] = {m.group(2): float(m.group(1)) for m in
                                        re.finditer(r"^\s+([\d.]+)%\s+\[.\]\s+(\S+)", top.stdout, re.M)}
    print_counts("the parent's CPU time by function, % (perf record --no-inherit)", report["parent_cpu_by_function"])

    # 4. System calls per request, under a light load (strace slows every call).
    strace_file = out / "strace-c.txt"
    requests = profiled_load(args.server, ctx("strace"), "strace", 2, 4,
                             wrapper=["strace", "-c", "-f", "-o", str(strace_file)]).requests
    calls = {}
    for line in strace_file.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3]) / requests
    report["syscalls"] = calls
    print_counts(f"system calls per request, strace -c -f ({requests} requests; those of the start left out)",
                 {name: n for name, n in calls.items() if n >= 0.01})

    # 5. The allocations of one child.
    total, callers, got = allocations_of_one_child(args.server, ctx("malloc"))
    report["allocations"] = {"total": total, "by_caller": callers, "answer": got}
    print_counts(f"malloc calls in one child: {total} (answer {got})", callers)

    (out / "profile.json").write_text(json.dumps(report, indent=1) + "\n")
    print("profile written to", out)
    return 0


def faults_report(name, ctx):
    """Page faults per request by the code that took them and by the mapping they hit, printed."""
    requests, by_code, by_mapping, one_child = faults_by_place(name, ctx, 2)
    report = {"faults_by_code": {f"{w} {c}": n / requests for (w, c), n in sorted(by_code.items(), key=lambda i: -i[1])},
              "faults_by_mapping": {f"{w} {p}": n / requests
                                    for (w, p), n in sorted(by_mapping.items(), key=lambda i: -i[1])},
              "faults_of_one_child": one_child}
    print_counts(f"page faults per request by code ({requests} requests, 4 connections)",
                 {k: v for k, v in report["faults_by_code"].items() if v >= 0.05})
    print_counts("page faults per request by mapping", report["faults_by_mapping"])
    print(f"== the page faults of one child, in order: {len(one_child)}")
    for fault in sorted(one_child, key=lambda f: f["mapping"]):
        print(f"  {fault['mapping']:16} {fault['address']:>14} {fault['symbol'][:40]:40} by {fault['code']}")
    return report


def per_request(counts, requests):
    figures = {event: value / requests for event, value in counts.items()}
    figures["requests"] = requests
    return figures


def print_counts(title, counts):
    print(f"== {title}")
    for key, value in counts.items():
        print(f"  {key:40} {value:10.4f}" if isinstance(value, float) else f"  {key:40} {value:>10}")


# ---------------------------------------------------------------- order

ORDER_FILE = REPO / "cmake" / "child.order"


def command_order(args):
    """Traces one child of the release build under valgrind's lackey and
    writes the symbol ordering file that the build links with."""
    install_missing(["ip", "taskset", "cmake", "valgrind", "nm"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-order."))
    binary = Path(args.binary).resolve() if args.binary else build_server()
    lay = layout("pinned", cpus_to_use())
    site = write_site(out / "site")
    enter_private_network()
    ctx = lambda step: Context(out / step, site, {"server": binary}, lay)
    slots = order.irelative_slots(binary)
    running = start_server("forkserve", ctx("host"))
    host = order.resolved(running.process.pid, slots)
    stop_server(running)
    traces = out / "trace"
    for stale in traces.glob("trace.*"):
        stale.unlink()
    running = start_server("forkserve", ctx("trace"), wrapper=[
        "valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={traces}/trace.%p"])
    traced = order.resolved(running.process.pid, slots)
    stop_server(running)
    children = order.child_traces(traces, running.process.pid)
    if not children:
        raise BenchError(f"no child's trace in {traces}")
    table = order.SymbolTable.of(binary)
    found, kinds, substituted = order.touched(children[0], table, order.host_choice(traced, host))
    found, kinds = order.with_host_callees(binary, table, found, kinds, substituted, slots, host)
    libc = subprocess.run(["cc", "-print-file-name=libc.a"], capture_output=True, text=True).stdout.strip()
    text, read_only, written = order.ordering(found, kinds, table.families, host, order.bss_section_sizes(libc))
    target = Path(args.write) if args.write else ORDER_FILE
    order.write_order_file(target, text, read_only, written)
    print(f"{len(text)} functions ({sum(s.size for s in text)} bytes), {len(read_only)} read-only objects, "
          f"{len(written)} written variables, from {children[0]}; written to {target}")
    return 0


# ---------------------------------------------------------------- proxy

PROXY_THREADS = 4
NGINX_WORKERS = 4
INSTANCES_MAX = 3
IDLE_KINDS = [  # (where they are held, through nginx, TLS handshake done)
    ("at the server", False, False), ("at nginx, nothing sent", True, False),
    ("at nginx, after the TLS handshake", True, True)]


@dataclasses.dataclass
class ProxyRun:
    """One `bench.py proxy`: its settings, what it has started, what it measured."""
    work: Path
    site: Path
    binaries: dict
    plan: dict  # proxy_layout()
    args: argparse.Namespace
    cert: str
    key: str
    data: dict
    instances: list = dataclasses.field(default_factory=list)  # [proxy.Instance, Running or None]
    nginx: Running = None

    def context(self, name, cpus, settings=None):
        return Context(self.work / name, self.site, self.binaries, Layout("proxy", cpus, self.plan["wrk"],
                                                                        NGINX_WORKERS), proxy=settings)

    def start(self, count, header_timeout="10s", nginx=True):
        """`count` instances, each in a namespace of its own, and nginx in front of them."""
        for number in range(1, count + 1):
            namespace = proxy.Instance(str(self.binaries["server"]), str(self.work), number)
            self.instances.append([namespace, None])  # closed by stop() even if its server fails to start
            enter = ["nsenter", "-t", str(namespace.holder.pid), "-n", "--"]
            self.instances[-1][1] = start_server(
                "forkserve", self.context(f"instance{number}", self.plan["instances"][number - 1]), wrapper=enter,
                host=namespace.address)
        if nginx:
            settings = ProxySettings(self.cert, self.key, [n.address for n, _ in self.instances], header_timeout,
                                     NGINX_WORKERS)
            self.nginx = start_server("nginx-proxy", self.context("nginx", self.plan["nginx"], settings))

    def stop(self):
        if self.nginx:
            stop_server(self.nginx)
            self.nginx = None
        for namespace, running in reversed(self.instances):
            if running:
                stop_server(running)
            namespace.close()
        self.instances = []

    def cpu_seconds(self):
        """CPU time so far of nginx (its workers too), of the instances (their
        reaped children too) and of this program's reaped children (wrk)."""
        hz = os.sysconf("SC_CLK_TCK")
        nginx = [self.nginx.process.pid, *children_of(self.nginx.process.pid)] if self.nginx else []
        return (sum(map(cpu_ticks, nginx)) / hz, sum(cpu_ticks(r.process.pid) for _, r in self.instances) / hz,
                sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2]))

    def measure(self, kind, setup, url, close, held=0):
        """Rounds of wrk, each recorded with the CPUs each side kept busy."""
        loads = []
        for r in range(1, self.args.rounds + 1):
            before, started = self.cpu_seconds(), time.monotonic()
            record = run_wrk(url, self.plan["wrk"], self.args.duration, self.args.connections, threads=PROXY_THREADS,
                             close=close, save_to=self.work / f"wrk-{len(self.data['measurements'])}-{r}.txt")
            after, elapsed = self.cpu_seconds(), time.monotonic() - started
            record.update(round=r, **{f"busy_{part}": round((a - b) / elapsed, 3)
                                      for part, a, b in zip(("nginx", "instances", "wrk"), after, before)})
            loads.append(record)
        measured = {"kind": kind, "setup": setup, "instances": len(self.instances), "held": held,
                    "nginx": self.nginx is not None, "loads": loads}
        self.data["measurements"].append(measured)
        row = proxy_row(measured)
        print(f"{setup:<48} x{row['instances']} held {held:>5}: {row['req_per_s']:7} req/s  p99 "
              f"{row['p99_ms']:6.1f} ms  failed {row['failed']}  read errors {row['read_errors']}  CPUs busy: "
              f"nginx {row['cpus_nginx'] or '-'}, instances {row['cpus_instances']}, wrk {row['cpus_wrk']}", flush=True)
        return measured

    def throughput(self):
        """The server alone, then nginx in front of one, two and three instances."""
        self.start(1, nginx=False)
        self.measure("throughput", "the server alone, a connection per request", self.instances[0][1].url, True)
        self.stop()
        https, plain = f"https://{proxy.HOST}/", f"http://{proxy.HOST}:{proxy.PLAIN_PORT}/"
        for count in range(1, INSTANCES_MAX + 1):
            self.start(count)
            self.measure("throughput", "nginx, HTTPS, a connection per request", https, True)
            self.measure("throughput", "nginx, HTTPS, kept-alive", https, False)
            self.measure("throughput", "nginx, plain HTTP, a connection per request", plain, True)
            self.stop()

    def idle_cost(self, counts):
        """What `counts` idle connections cost, held at the server or at nginx:
        memory per connection, and the throughput of other clients meanwhile."""
        for where, through_proxy, handshake in IDLE_KINDS:
            # The header timeout is raised so that the idle ones stay for the
            # measurement; with the shipped 10 s nginx closes them sooner.
            self.start(1, header_timeout="600s", nginx=through_proxy)
            server = self.instances[0][1]
            # Other clients over plain HTTP both ways, so that the TLS
            # handshakes' cost (and noise) does not hide the idle ones' cost.
            url = f"http://{proxy.HOST}:{proxy.PLAIN_PORT}/" if through_proxy else server.url
            target = ("127.0.0.1", 443) if through_proxy else (server.host, server.port)
            setup = f"idle {where}: other clients, plain HTTP, a connection per request"
            none_held = proxy_row(self.measure("idle", setup, url, True))["req_per_s"]
            for count in counts:
                workers = children_of(self.nginx.process.pid) if through_proxy else []
                nginx_kib = lambda: sum(kib_if_there(f"/proc/{w}/smaps_rollup", "Pss") +
                                        kib_if_there(f"/proc/{w}/status", "VmPTE") for w in workers)
                stacks, nginx_before = kib("/proc/meminfo", "KernelStack"), nginx_kib()
                held = proxy.hold_idle(target, count, handshake)
                if not through_proxy:
                    wait_until(lambda: len(children_of(server.process.pid)) >= len(held), 120, 0.2)
                time.sleep(1)
                kids = children_of(server.process.pid)
                # Kernel stacks are the one system-wide figure here that only
                # processes move; free memory and slab move with everyone
                # else's work on a shared machine.
                stacks = kib("/proc/meminfo", "KernelStack") - stacks
                measured = self.measure("idle", setup, url, True, len(held))
                n = max(1, len(held))
                measured.update(
                    server_children=len(kids),
                    child_pss_kib=round(sum(kib_if_there(f"/proc/{k}/smaps_rollup", "Pss") for k in kids) / n, 1),
                    child_page_tables_kib=round(sum(kib_if_there(f"/proc/{k}/status", "VmPTE") for k in kids) / n, 1),
                    nginx_kib=round((nginx_kib() - nginx_before) / n, 1) if through_proxy else None,
                    kernel_stack_kib=round(stacks / n, 1))
                for sock in held:
                    sock.close()
                wait_until(lambda: not children_of(server.process.pid), 120, 0.2)
                time.sleep(1)
                # Against the mean of the runs before and after, so that a
                # drift of the shared machine is not taken for the cost.
                after = proxy_row(self.measure("idle", setup, url, True))["req_per_s"]
                measured["none_held_rps"] = [none_held, after]
                row = proxy_row(measured)
                print(f"  {len(held)} held {where}: {len(kids)} server children; per connection: child Pss "
                      f"{row['child_pss_kib']} KiB, page tables {row['child_page_tables_kib']} KiB, nginx "
                      f"{row['nginx_kib'] or '-'} KiB, kernel stacks {row['kernel_stack_kib']} KiB; other "
                      f"clients at {row['ratio_to_none_held']} x", flush=True)
                none_held = after
            self.stop()


IDLE_FIGURES = ("server_children", "child_pss_kib", "child_page_tables_kib", "nginx_kib", "kernel_stack_kib")


def proxy_row(measured):
    """One measurement's figures: medians over its rounds, failures summed."""
    loads = measured["loads"]
    busy = lambda part: round(median([l[f"busy_{part}"] for l in loads]), 2)
    row = {key: measured[key] for key in ("kind", "setup", "instances", "held")}
    row.update(req_per_s=round(median([l["rps"] for l in loads])),
               p99_ms=round(median([l.get("p99_us") for l in loads]) / 1000, 1),
               failed=sum(l["connect_errors"] + l["write_errors"] + l["timeouts"] + l["non2xx"] for l in loads),
               read_errors=sum(l["read_errors"] for l in loads),
               cpus_nginx=busy("nginx") if measured["nginx"] else None,
               cpus_instances=busy("instances"), cpus_wrk=busy("wrk"))
    row.update({key: measured.get(key) for key in IDLE_FIGURES})
    none_held = measured.get("none_held_rps")
    row["ratio_to_none_held"] = round(row["req_per_s"] / statistics.mean(none_held), 2) if none_held else None
    return row


def command_proxy(args):
    install_missing(["wrk", "ip", "taskset", "nginx", "openssl", "nsenter", "setpriv"]
                    + ([] if args.server else ["cmake"]))
    args.rounds = args.rounds or (1 if args.smoke else 3)
    args.duration = args.duration or (1 if args.smoke else 5)
    out = Path(args.out) if args.out else (Path(tempfile.mkdtemp(prefix="bench-proxy-smoke.")) if args.smoke
                                          else REPO / "docs")
    out.mkdir(parents=True, exist_ok=True)
    # This process holds every idle client itself.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    with work_folder("bench-proxy.", args.keep) as work:
        binaries = {"server": work / "bin" / "server"}
        shutil.copy(args.server or build_server(), binaries["server"])
        site = write_site(work / "site")
        cpus = cpus_to_use(2 * INSTANCES_MAX + 8)
        nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split(": ")[-1]
        data = {"written_by": "bench/bench.py proxy" + (" --smoke" if args.smoke else ""),
                "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                "commit": commit_description(args.server), "smoke": args.smoke,
                "settings": {"threads": PROXY_THREADS, "connections": args.connections, "duration_s": args.duration,
                             "rounds": args.rounds, "page_bytes": PAGE_SIZE, "nginx_workers": NGINX_WORKERS},
                "machine": dict(machine_facts(cpus, False), nginx=nginx), "plan": proxy_layout(cpus, INSTANCES_MAX),
                "measurements": []}
        print(f"== proxy bench: CPUs {data['plan']}; {args.rounds} round(s) of {args.duration} s; output in {out}",
              flush=True)
        enter_private_network()
        _, cert, key = proxy.make_ca(str(work))
        run = ProxyRun(work, site, binaries, data["plan"], args, cert, key, data)
        try:
            run.throughput()
            run.idle_cost([100, 1000] if args.smoke else [1000, 10000])
        finally:
            run.stop()
        data["machine"]["load_average_after"] = os.getloadavg()
    save_and_render(out, "deploy.json", data)
    failed = [m for m in data["measurements"]
              if any(not l["rps"] or not l["requests"] or l["non2xx"] for l in m["loads"])]
    for m in failed:
        print(f"bench: {m['setup']}, {m['instances']} instance(s), {m['held']} held: a load without answers "
              "or with non-2xx ones", file=sys.stderr)
    return 1 if failed else 0


# ---------------------------------------------------------------- rendering

def render(folder, readme=None):
    """Writes benchmark.tsv, benchmark.md and benchmark.png (if gnuplot is
    there) from `folder`'s benchmark.json, and deploy.tsv and deploy.md from
    its deploy.json, whichever are there; with `readme`, their tables too."""
    folder = Path(folder)
    written = []
    if (folder / "benchmark.json").exists():
        data = json.loads((folder / "benchmark.json").read_text())
        written += [folder / "benchmark.tsv", folder / "benchmark.md"]
        write_tsv(data, folder / "benchmark.tsv")
        (folder / "benchmark.md").write_text(markdown(data))
        if shutil.which("gnuplot"):
            draw_chart(data, folder / "benchmark.png")
            written.append(folder / "benchmark.png")
        if readme:
            update_readme_table(data, Path(readme))
    if (folder / "deploy.json").exists():
        data = json.loads((folder / "deploy.json").read_text())
        rows = [proxy_row(m) for m in data["measurements"]]
        written += [folder / "deploy.tsv", folder / "deploy.md"]
        (folder / "deploy.tsv").write_text("\n".join(
            ["\t".join(PROXY_COLUMNS)] + ["\t".join("" if r[c] is None else str(r[c]) for c in PROXY_COLUMNS)
                                          for r in rows]) + "\n")
        (folder / "deploy.md").write_text(proxy_markdown(data, rows))
        if readme:
            update_readme_deploy_table(rows, Path(readme))
    if readme:
        written.append(Path(readme))
    if not written:
        raise BenchError(f"{folder} holds neither benchmark.json nor deploy.json")
    return written


TSV_COLUMNS = ["mode", "round", "server", "rps", "p50_us", "p99_us", "requests", "non2xx", "connect_errors",
               "read_errors", "write_errors", "timeouts", "p75_us", "p90_us", "avg_us", "max_us", "seconds",
               "read_bytes"]


def write_tsv(data, path):
    lines = ["\t".join(TSV_COLUMNS)]
    for l in data["loads"]:
        lines.append("\t".join("" if l.get(c) is None else f"{l[c]:g}" if isinstance(l[c], float) else str(l[c])
                               for c in TSV_COLUMNS))
    path.write_text("\n".join(lines) + "\n")


def mode_rows(data, mode):
    """Per server: medians, sums and within-round ratios, for the tables and the chart."""
    rows = []
    for name in data["servers"]:
        loads = [l for l in data["loads"] if l["mode"] == mode and l["server"] == name]
        rps_ratios = sorted(per_round_ratios(data["loads"], mode, "forkserve", name, "rps"))
        rows.append({
            "server": name, "rps": median([l["rps"] for l in loads]),
            "rps_low": min(l["rps"] for l in loads), "rps_high": max(l["rps"] for l in loads),
            "p50_ms": median([l.get("p50_us") for l in loads]) / 1000,
            "p99_ms": median([l.get("p99_us") for l in loads]) / 1000,
            "requests": sum(l["requests"] for l in loads), "non2xx": sum(l["non2xx"] for l in loads),
            "errors": "/".join(str(sum(l[k] for l in loads))
                               for k in ("connect_errors", "read_errors", "write_errors", "timeouts")),
            "rps_ratios": rps_ratios if name != "forkserve" else None,
            "p99_ratio": median(per_round_ratios(data["loads"], mode, "forkserve", name, "p99_us")),
        })
    return rows


def markdown(data):
    s = data["settings"]
    out = [
        "# Benchmark", "",
        f"Written by `{data['written_by']}` on {data['date']}, commit {data['commit']}.",
        f"Every server serves the same {s['page_bytes']:,}-byte page inside a private network namespace;",
        f"wrk opens a new connection per request (`-H 'Connection: close'`, {s['threads']} threads,",
        f"{s['connections']} connections, {s['duration_s']} s per load, `--latency`), the servers taking turns",
        f"round by round ({s['rounds']} round(s), each starting one server further along the list).",
        "Figures are medians over the rounds; a ratio is this server's figure divided by the",
        "peer's within the same round, then the median of those (the rounds' own ratios in brackets:",
        "their spread is this shared machine's noise). The data is [benchmark.json](benchmark.json)",
        "(one line per load also in [benchmark.tsv](benchmark.tsv)); this page and the chart are drawn from it.", "",
        f"Machine: {data['machine']['cpus_online']} CPUs online, using {data['machine']['cpus_used']}; kernel "
        f"{data['machine']['kernel']}; {data['machine']['wrk']}; {data['machine']['cc']}. Load average "
        f"(1, 5, 15 min) {load_text(data['machine'].get('load_average'))} before the run, "
        f"{load_text(data['machine'].get('load_average_after'))} after: the machine is shared with other "
        "people's builds and tests.",
    ]
    if "peers" in data["machine"]:
        out.append(f"Peers: {data['machine']['peers']}.")
    header = "with" if data.get("floor_options") else "without"
    out.append(f"The floors answer {header} `Connection: close`, as the server measured does.")
    out += ["", "wrk counts a read error when a connection ends in a way it did not expect (a server that",
            "closes without having said `Connection: close` looks like a keep-alive server that hung up);",
            "every read error is shown below as counted. wrk's latency runs from the request's write to",
            "the response's end; it leaves out the connect.", "",
            "| server | what it is |", "|---|---|"]
    out += [f"| {name} | {SERVERS[name].what} |" for name in data["servers"]]
    for mode, lay in data["modes"].items():
        out += ["", f"## {mode}", "",
                f"Servers on CPUs {lay['server_cpus']}, wrk on CPUs {lay['wrk_cpus']}; nginx-Nw has "
                f"{lay['workers']} workers.", "",
                "| server | req/s | req/s, rounds' range | p50 ms | p99 ms | requests | non-2xx | socket errors "
                "(connect/read/write/timeout) | forkserve ÷ server, req/s (rounds) | forkserve ÷ server, p99 |",
                "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
        for row in mode_rows(data, mode):
            ratios = "—" if row["rps_ratios"] is None else (
                f"{median(row['rps_ratios']):.2f} ({', '.join(f'{r:.2f}' for r in row['rps_ratios'])})")
            p99 = "—" if row["server"] == "forkserve" else f"{row['p99_ratio']:.2f}"
            out.append(f"| {row['server']} | {row['rps']:.0f} | {row['rps_low']:.0f}–{row['rps_high']:.0f} | "
                       f"{row['p50_ms']:.3f} | {row['p99_ms']:.3f} | {row['requests']} | {row['non2xx']} | "
                       f"{row['errors']} | {ratios} | {p99} |")
        answered = sum(l["requests"] for l in data["loads"] if l["mode"] == mode and l["server"] == "forkserve")
        out += ["", f"forkserve log lines written in this mode: {data['log_lines'].get(mode)} (wrk counted "
                f"{answered} completed responses, plus the warm-up, readiness and memory probes' requests).", "",
                "Targets:", ""]
        for m, target, figure, met in target_results(data):
            if m == mode:
                shown = "n/a" if figure is None else f"{figure:.2f}"
                out.append(f"- {target.label}: {shown} — {VERDICT_WORDS[met].replace('MISSED', '**missed**')}")
        floor_linger = ratio_of("floor-linger", "rps")(data, mode)
        if floor_linger is not None:
            cost = ratio_of("floor-linger", "rps")(dict(data, loads=data["loads"]), mode, "floor")
            out.append(f"- as measured, no target: ÷ the floor with the lingering close {floor_linger:.2f}; "
                       f"the lingering close itself, floor ÷ floor-linger, {cost:.2f}")
        if "nginx-1w" in data["servers"]:
            out.append(f"- as measured, no target: ÷ nginx, 1 worker: {ratio_of('nginx-1w', 'rps')(data, mode):.2f}; "
                       f"÷ nginx, one worker per core: {ratio_of('nginx-Nw', 'rps')(data, mode):.2f} (one parent "
                       "accepts and forks every connection in turn, and each connection pays for a process's "
                       "creation and teardown, while nginx's workers keep their processes)")
    out += ["", "## Memory", "",
            "The parent's VmRSS, and the Pss and Rss of one child held open by a client that connects",
            "and sends nothing (/proc/PID/smaps_rollup), in KiB: fresh (after one request) and after the loads.", "",
            "| run | when | server | parent VmRSS | child Pss | child Rss | parent ÷ floor | child Pss ÷ floor |",
            "|---|---|---|--:|--:|--:|--:|--:|"]
    for m in data["memory"]:
        floor = next(f for f in data["memory"] if f["server"] == "floor" and f["mode"] == m["mode"]
                     and f["phase"] == m["phase"])
        out.append(f"| {m['mode']} | {m['phase']} | {m['server']} | {m['parent_rss_kib']} | {m['child_pss_kib']} | "
                   f"{m['child_rss_kib']} | {m['parent_rss_kib'] / floor['parent_rss_kib']:.2f} | "
                   f"{m['child_pss_kib'] / floor['child_pss_kib']:.2f} |")
    out += ["", "![requests per second and p99 latency](benchmark.png)", ""]
    return "\n".join(out)


def load_text(averages):
    return "n/a" if not averages else ", ".join(f"{a:.1f}" for a in averages)


def draw_chart(data, path):
    rows = {mode: {r["server"]: r for r in mode_rows(data, mode)} for mode in data["modes"]}
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
        for name in data["servers"]:
            dat.write(f"{name} {rows['pinned'][name]['rps']} {rows['unpinned'][name]['rps']} "
                      f"{rows['pinned'][name]['p99_ms']} {rows['unpinned'][name]['p99_ms']}\n")
    pinned = data["modes"]["pinned"]["server_cpus"]
    script = f"""set terminal pngcairo size 1280,560 font "sans,10"
set output "{path}"
set multiplot layout 1,2 title "new connection per request, {data['settings']['page_bytes']:,}-byte page, median of \
{data['settings']['rounds']} round(s); pinned: servers on CPUs {pinned}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside bottom center horizontal
set xtics rotate by -25 nomirror
set yrange [0:*]
set offsets 0, 0, graph 0.14, 0
set title "requests per second (higher is better)"
plot "{dat.name}" using 2:xtic(1) title "pinned" lc rgb "#4c72b0", "" using 3 title "unpinned" lc rgb "#dd8452", \\
     "" using ($0-0.17):2:(sprintf("%.0f",$2)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle, \\
     "" using ($0+0.17):3:(sprintf("%.0f",$3)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle
set title "p99 latency, ms, log scale (lower is better)"
set logscale y
set yrange [0.1:*]
plot "{dat.name}" using 4:xtic(1) title "pinned" lc rgb "#4c72b0", "" using 5 title "unpinned" lc rgb "#dd8452", \\
     "" using ($0-0.17):4:(sprintf("%.1f",$4)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle, \\
     "" using ($0+0.17):5:(sprintf("%.1f",$5)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.unlink(dat.name)


PROXY_COLUMNS = ["kind", "setup", "instances", "held", "req_per_s", "p99_ms", "failed", "read_errors", "cpus_nginx",
                 "cpus_instances", "cpus_wrk", "server_children", "child_pss_kib", "child_page_tables_kib",
                 "nginx_kib", "kernel_stack_kib", "ratio_to_none_held"]


def proxy_markdown(data, rows):
    s, plan = data["settings"], data["plan"]
    where = (f"each instance on 2 CPUs of its own ({'; '.join(plan['instances'])}), nginx ({s['nginx_workers']} "
             f"workers) on {plan['nginx']}, wrk ({s['threads']} threads) on {plan['wrk']}" if plan["pinned"]
             else f"nothing pinned: every part on CPUs {plan['nginx']}")
    dash = lambda value: "-" if value is None else value
    cpu = lambda r: f"{dash(r['cpus_nginx'])} / {r['cpus_instances']} / {r['cpus_wrk']}"
    lines = [
        "# The deployment: figures", "",
        f"Written by `{data['written_by']}` on {data['date']}, commit {data['commit']}; the data is "
        "[deploy.json](deploy.json) (every round's wrk figures), one line per measurement in "
        "[deploy.tsv](deploy.tsv), and this page is drawn from it. "
        f"GET / of a {s['page_bytes']:,}-byte page with wrk, {s['connections']} connections, {s['rounds']} "
        f"round(s) of {s['duration_s']} s, medians; {data['machine']['cpus_online']} CPUs, {where}; "
        f"{data['machine']['nginx']}. Load average (1, 5, 15 min) {load_text(data['machine'].get('load_average'))} "
        f"before the run, {load_text(data['machine'].get('load_average_after'))} after: the machine is shared "
        "with other people's builds and tests. Each instance is the server in a network namespace of its own "
        "reached over a veth pair; nginx runs deploy/nginx/forkserve.conf as shipped, but for its paths, "
        "access logging off, a per-address limit wrk cannot reach from its one address, and (for the idle "
        "runs) a header timeout long enough to hold the idle clients while they are measured. \"failed\" counts "
        "wrk's connect and write errors, timeouts and non-2xx answers; read errors (a connection that ended "
        "in a way wrk did not expect) are counted apart. \"CPUs busy\" is CPU time over wall time for nginx, "
        "the instances (children included) and wrk.", "",
        "## Throughput", "",
        "| setup | instances | req/s | p99 ms | failed | read errors | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|--:|---|"]
    for r in rows:
        if r["kind"] == "throughput":
            lines.append(f"| {r['setup']} | {r['instances']} | {r['req_per_s']:,} | {r['p99_ms']} | {r['failed']} | "
                         f"{r['read_errors']} | {cpu(r)} |")
    lines += [
        "", "## Idle connections", "",
        "Connections to port 443 that send nothing (or finish the TLS handshake and then send nothing), or "
        "to the server's port directly, held while other clients make a new connection per request over "
        "plain HTTP (to nginx's bench-only plain listener, or to the server). Memory is per idle connection; "
        "the ratio is against the mean of the runs with none held just before and just after.", "",
        "| held | count | server children | child Pss KiB | child page tables KiB | nginx KiB | "
        "kernel stacks KiB | other clients' req/s | × of none held | failed | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for r in rows:
        if r["kind"] == "idle" and r["held"]:
            held_where = r["setup"].split(":")[0][len("idle "):]
            lines.append(f"| {held_where} | {r['held']:,} | {r['server_children']} | {r['child_pss_kib']} | "
                         f"{r['child_page_tables_kib']} | {dash(r['nginx_kib'])} | {r['kernel_stack_kib']} | "
                         f"{r['req_per_s']:,} | {r['ratio_to_none_held']} | {r['failed']} | {cpu(r)} |")
    return "\n".join(lines) + "\n"


def update_readme_deploy_table(rows, readme):
    """Replaces the req/s table that follows the README's "What it costs and gives" line."""
    setups = list(dict.fromkeys(r["setup"] for r in rows if r["kind"] == "throughput"))
    counts = sorted({r["instances"] for r in rows if r["kind"] == "throughput"})
    cell = {(r["setup"], r["instances"]): f"{r['req_per_s']:,}" for r in rows if r["kind"] == "throughput"}
    table = ["| req/s | " + " | ".join(f"{n} instance{'s' * (n > 1)}" for n in counts) + " |",
             "|---|" + "--:|" * len(counts)]
    row = lambda cells: "|" + "|".join(f" {c} " if c else " " for c in cells) + "|"
    table += [row([setup] + [cell.get((setup, n)) for n in counts]) for setup in setups]
    lines = readme.read_text().split("\n")
    intro = next(i for i, line in enumerate(lines) if line.startswith("What it costs and gives"))
    start = next(i for i in range(intro, len(lines)) if lines[i].startswith("|"))
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("|"))
    readme.write_text("\n".join(lines[:start] + table + lines[end:]))


README_NAMES = {"forkserve": "this server", "floor": "floor", "floor-linger": "floor, lingering close",
                "nginx-1w": "nginx, 1 worker", "nginx-Nw": "nginx, a worker per CPU", "lighttpd": "lighttpd",
                "busybox": "busybox httpd"}


def update_readme_table(data, readme):
    """Replaces the first table of the README's Performance section with the run's medians."""
    rows = {mode: mode_rows(data, mode) for mode in data["modes"]}
    cpus = len(data["modes"]["unpinned"]["server_cpus"].split(","))
    table = ["| | " + " | ".join(README_NAMES[n] for n in data["servers"]) + " |",
             "|---|" + "--:|" * len(data["servers"])]
    for mode, title in (("pinned", "pinned"), ("unpinned", f"unpinned ({cpus} CPUs)")):
        table.append(f"| {title}, req/s | " + " | ".join(f"{r['rps']:,.0f}" for r in rows[mode]) + " |")
        table.append(f"| {mode}, p99 ms | " + " | ".join(f"{r['p99_ms']:,.1f}" for r in rows[mode]) + " |")
    lines = readme.read_text().split("\n")
    section = lines.index("## Performance")
    start = next(i for i in range(section, len(lines)) if lines[i].startswith("|"))
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("|"))
    readme.write_text("\n".join(lines[:start] + table + lines[end:]))


def command_render(args):
    written = render(args.folder, args.readme)
    print("== wrote", ", ".join(str(p) for p in written))
    return 0


# ---------------------------------------------------------------- command line

def arguments_run(p):
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s, the server and the floors, not into docs/")
    p.add_argument("--check", action="store_true", help="exit 1 when a stated target is missed")
    p.add_argument("--rounds", type=int)
    p.add_argument("--duration", type=int, help="seconds per load")
    p.add_argument("--server", help="measure this build of the server instead of building build-release/server")
    p.add_argument("--out", help="folder for the results (default docs/, or a temporary one with --smoke)")
    p.add_argument("--keep", action="store_true", help="keep the work folder with every wrk output and server log")


def arguments_compare(p):
    p.add_argument("--check", action="store_true")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=3)
    p.add_argument("--mode", choices=("pinned", "unpinned"), default="pinned")
    p.add_argument("--out")
    p.add_argument("builds", nargs="+", metavar="NAME=BINARY")


def arguments_profile(p):
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--out")
    p.add_argument("--stat-only", action="store_true", help="only perf stat of the whole tree")
    p.add_argument("--faults-only", action="store_true", help="only the page faults by code and by mapping")
    p.add_argument("--server", choices=("forkserve", *FLOORS), default="forkserve")
    p.add_argument("--binary", help="the build of --server to profile (default: build-release/server, "
                                    "built, or bench/floor.c, built)")


def arguments_order(p):
    p.add_argument("--binary", help="the build to trace (default: build-release/server, built)")
    p.add_argument("--out", help="folder for the traces (default: a temporary one)")
    p.add_argument("--write", help=f"the order file to write (default: {ORDER_FILE.relative_to(REPO)})")


def arguments_proxy(p):
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s, 100 and 1,000 idle, not into docs/")
    p.add_argument("--rounds", type=int)
    p.add_argument("--duration", type=int, help="seconds per load")
    p.add_argument("--connections", type=int, default=CONNECTIONS)
    p.add_argument("--server", help="measure this build of the server instead of building build-release/server")
    p.add_argument("--out", help="folder for the results (default docs/, or a temporary one with --smoke)")
    p.add_argument("--keep", action="store_true", help="keep the work folder with every wrk output and log")


def arguments_render(p):
    p.add_argument("folder", help="a folder holding benchmark.json, deploy.json or both")
    p.add_argument("--readme", help="also rewrite this README's tables of them")


# A new way of loading the server is one more entry here, built from the same
# parts: start_server/stop_server with the kinds in SERVERS (a new kind is one
# more ServerKind), run_wrk and parse_wrk, and the records that render() draws.
SUBCOMMANDS = {
    "run": (arguments_run, command_run, "the side-by-side run"),
    "compare": (arguments_compare, command_compare, "A/B of builds against the floors"),
    "profile": (arguments_profile, command_profile, "the cost of one connection"),
    "order": (arguments_order, command_order, "the child's symbol ordering file, from a trace of one child"),
    "proxy": (arguments_proxy, command_proxy, "the server behind nginx, with one to three instances"),
    "render": (arguments_render, command_render, "benchmark.* from benchmark.json, deploy.* from deploy.json"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    for name, (add_arguments, _, summary) in SUBCOMMANDS.items():
        add_arguments(commands.add_parser(name, help=summary))
    args = parser.parse_args()
    # A stop by SIGTERM unwinds like an error, so that every server started is stopped.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        return SUBCOMMANDS[args.command][1](args)
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
