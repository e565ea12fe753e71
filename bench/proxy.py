#!/usr/bin/env python3
"""What the proxy in deploy/nginx costs and gives, measured with wrk.

  bench/proxy.py            full run: writes docs/deploy.md and docs/deploy.tsv
  bench/proxy.py --smoke    one short round and small idle counts, into a
                            temporary folder

1. Throughput: GET / with wrk, a new connection per request and kept-alive
   connections, through nginx over HTTPS to one, two and three instances,
   beside the server alone (plain HTTP, reached the same way), and through
   nginx over plain HTTP (a listener added for the bench) to tell the
   proxy's cost from TLS's. Each instance
   runs in a network namespace of its own on 2 CPUs of its own, as a pod or
   a small machine would, reached over a veth pair; nginx and wrk have CPUs of
   their own too where the machine has enough.
2. Idle connections: what 1,000 and 10,000 connections that send nothing cost
   when they reach the server directly (a child each) and when they reach
   nginx (before and after the TLS handshake): memory per connection (the children's Pss and page tables, nginx
   workers' Pss growth, kernel memory) and the throughput of other clients
   while they are held, against the same with none held.

Options: --server BINARY (default: build-release/server, built when missing),
--rounds N, --duration SECONDS, --connections N, --out DIR, --keep.
Everything runs in a network namespace of its own (the script re-runs itself
under `unshare -n`); every process it starts is stopped by its pid and dies
with it. Needs root, nginx, wrk, openssl and iproute2 (installed when missing).
"""

import argparse
import os
import re
import shutil
import signal
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 3000
HOST = "localhost"
PAGE = "/"
PLAIN_PORT = 8080  # a plain-HTTP listener added for the bench: the proxy's cost without TLS
NGINX_PSS = "nginx workers' Pss and page tables KiB"


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs).stdout


def wait_for(probe, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


# ---------------------------------------------------------------- processes


class Process:
    """A started program leading a process group of its own, killed when
    this script dies; stop() ends the group."""

    def __init__(self, argv, workdir, label, cpus=None, cwd=None):
        prefix = ["setpriv", "--pdeathsig", "KILL"]
        if cpus:
            prefix = ["taskset", "-c", cpus, *prefix]
        self.label = label
        self.stderr_path = os.path.join(workdir, f"{label}.stderr")
        with open(os.path.join(workdir, f"{label}.stdout"), "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([*prefix, *argv], cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True)
        self.pid = self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=20)


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def meminfo_kib():
    with open("/proc/meminfo") as info:
        return {line.split(":")[0]: int(line.split()[1]) for line in info}


def listening(addr, process, timeout=15):
    def probe():
        if process.proc.poll() is not None:
            raise RuntimeError(f"{process.label} exited: {open(process.stderr_path).read()[-500:]}")
        try:
            socket.create_connection(addr, timeout=1).close()
            return True
        except OSError:
            return False
    if not wait_for(probe, timeout):
        raise RuntimeError(f"{process.label} not listening on {addr}")


# ---------------------------------------------------------------- instances and nginx


class Instance:
    """The server in a namespace of its own (10.78.N.2), over a veth pair."""

    def __init__(self, binary, workdir, site, number, cpus):
        self.address = f"10.78.{number}.2"
        self.holder = Process(["unshare", "-n", "--", "sleep", "infinity"], workdir, f"netns{number}")
        own = os.readlink("/proc/self/ns/net")
        if not wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net") != own, 10):
            raise RuntimeError("namespace not made")
        inside = ["nsenter", "-t", str(self.holder.pid), "-n", "--"]
        sh("ip", "link", "add", f"pb{number}-proxy", "type", "veth", "peer", "name", f"pb{number}-server")
        sh("ip", "link", "set", f"pb{number}-server", "netns", str(self.holder.pid))
        sh(*inside, "ip", "link", "set", "lo", "up")
        sh(*inside, "ip", "addr", "add", f"{self.address}/24", "dev", f"pb{number}-server")
        sh(*inside, "ip", "link", "set", f"pb{number}-server", "up")
        sh("ip", "addr", "add", f"10.78.{number}.1/24", "dev", f"pb{number}-proxy")
        sh("ip", "link", "set", f"pb{number}-proxy", "up")
        self.link = f"pb{number}-proxy"
        self.server = Process([*inside, binary], workdir, f"instance{number}", cpus=cpus, cwd=site)
        listening((self.address, PORT), self.server)

    def stop(self):
        self.server.stop()
        # The pair goes at once, not when the kernel gets round to the
        # namespace, so that the next run can make it again.
        subprocess.run(["ip", "link", "del", self.link], stderr=subprocess.DEVNULL)
        self.holder.stop()


def set_directive(text, name, value, count):
    pattern = re.compile(rf"^(\s*){re.escape(name)}\s[^;#]*;", re.M)
    text, found = pattern.subn(lambda m: f"{m.group(1)}{name} {value};", text)
    if found != count:
        raise SystemExit(f"deploy/nginx/forkserve.conf: {found} '{name}' lines, not {count}")
    return text


def nginx_conf(workdir, cert, key, addresses, workers, header_timeout):
    """deploy/nginx/forkserve.conf as shipped, with this run's paths and
    instances; access logging off, as it is not what is measured."""
    with open(os.path.join(REPO, "deploy", "nginx", "forkserve.conf")) as conf:
        site = conf.read()
    site = set_directive(site, "server_name", HOST, 2)
    site = set_directive(site, "ssl_certificate", cert, 1)
    site = set_directive(site, "ssl_certificate_key", key, 1)
    site = set_directive(site, "access_log", "off", 2)
    site = set_directive(site, "include", os.path.join(REPO, "deploy", "nginx", "forkserve-headers.conf"), 1)
    site = set_directive(site, "client_header_timeout", header_timeout, 2)
    # wrk's clients all come from one address.
    site = set_directive(site, "limit_conn", "forkserve_per_address 60000", 1)
    site = re.sub(r"^\s*listen \[::\]:.*\n", "", site, flags=re.M)
    site, found = re.subn(r"^(\s*)(listen 443 ssl http2 default_server;)$", rf"\1\2\n\1listen {PLAIN_PORT};", site,
                          flags=re.M)
    if found != 1:
        raise SystemExit("deploy/nginx/forkserve.conf: no one 'listen 443 ssl http2 default_server;' line")
    line = re.compile(r"^(\s*)server 127\.0\.0\.1:3000 ([^;]*);.*$", re.M)
    found = line.search(site)
    servers = "\n".join(f"{found.group(1)}server {a}:{PORT} {found.group(2)};" for a in addresses)
    site = site[:found.start()] + servers + site[found.end():]
    with open(os.path.join(workdir, "forkserve.conf"), "w") as out:
        out.write(site)
    tmp = os.path.join(workdir, "tmp")
    os.makedirs(tmp, exist_ok=True)
    main = os.path.join(workdir, "nginx.conf")
    with open(main, "w") as out:
        out.write(f"""daemon off;
worker_processes {workers};
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
worker_rlimit_nofile 16384;
events {{ worker_connections 16000; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    include {workdir}/forkserve.conf;
}}
""")
    return main


def make_certificate(workdir):
    key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={HOST}",
       "-addext", f"subjectAltName=DNS:{HOST}")
    return cert, key


# ---------------------------------------------------------------- wrk and idle clients


def wrk(url, cpus, duration, connections, threads, close):
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s", "--latency", url]
    if close:
        argv[1:1] = ["-H", "Connection: close"]
    if cpus:
        argv = ["taskset", "-c", cpus, *argv]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", out, re.M)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rate or not p99:
        raise RuntimeError(f"wrk said:\n{out}")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    # A read error is how wrk sees a server that closes without saying
    # Connection: close (the server alone): one per request, not a failure.
    connect, _, write, timed_out = (int(g) for g in errors.groups()) if errors else (0, 0, 0, 0)
    failures = connect + write + timed_out + (int(non2xx.group(1)) if non2xx else 0)
    return float(rate.group(1)), float(p99.group(1)) * scale, failures


def hold_idle(address, count, handshake=False, timeout=180):
    """`count` connections that send nothing (after the TLS handshake, with
    `handshake`), opened one after the other."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = []
    deadline = time.monotonic() + timeout
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        sock = socket.socket()
        sock.settimeout(10)
        try:
            sock.connect(address)
            if handshake:
                sock = context.wrap_socket(sock, server_hostname=HOST)
        except OSError:
            sock.close()
            continue
        held.append(sock)
    return held


# ---------------------------------------------------------------- the run


def cpu_plan(instances_max):
    """CPUs for each instance (2 each), nginx (4) and wrk (4), from those
    this process may use; None for all of them when there are not enough."""
    cpus = sorted(os.sched_getaffinity(0))
    need = 2 * instances_max + 8
    if len(cpus) < need:
        return None
    take = cpus[-need:]
    join = lambda part: ",".join(map(str, part))
    return {"instances": [join(take[2 * i:2 * i + 2]) for i in range(instances_max)],
            "nginx": join(take[2 * instances_max:2 * instances_max + 4]),
            "wrk": join(take[2 * instances_max + 4:])}


def cpu_ticks(pid):
    """CPU time of a process and of its children already reaped, in ticks."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return sum(int(f) for f in fields[11:15])  # utime stime cutime cstime
    except OSError:
        return 0


COLUMNS = ["kind", "setup", "instances", "held", "req_per_s", "p99_ms", "failed", "cpus_nginx",
           "cpus_instances", "cpus_wrk", "server_children", "child_pss_kib", "child_page_tables_kib",
           "nginx_kib", "kernel_stack_kib", "ratio_to_none_held"]


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="forkserve-proxy-bench.")
        os.chmod(self.work, 0o755)
        self.site = os.path.join(self.work, "site")
        shutil.copytree(os.path.join(REPO, "public"), os.path.join(self.site, "public"))
        self.cert, self.key = make_certificate(self.work)
        self.plan = cpu_plan(3)
        self.rows = []  # dicts with COLUMNS' keys
        self.running = []
        self.instances = []
        self.nginx = None

    def cpus(self, role, index=0):
        if not self.plan:
            return None
        return self.plan[role][index] if role == "instances" else self.plan[role]

    def start(self, instances, header_timeout="10s", nginx=True):
        self.instances = [Instance(self.args.server, self.work, self.site, number, self.cpus("instances", number - 1))
                          for number in range(1, instances + 1)]
        self.running = list(self.instances)
        self.nginx = None
        if nginx:
            conf = nginx_conf(self.work, self.cert, self.key, [i.address for i in self.instances], 4, header_timeout)
            checked = subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, text=True)
            if checked.returncode:
                raise SystemExit(checked.stderr)
            self.nginx = Process(["nginx", "-c", conf], self.work, "nginx", cpus=self.cpus("nginx"))
            self.running.append(self.nginx)
            listening(("127.0.0.1", 443), self.nginx)

    def stop(self):
        for process in reversed(self.running):
            process.stop()
        self.running = []

    def cpu_now(self):
        nginx = [self.nginx.pid, *children(self.nginx.pid)] if self.nginx else []
        return (sum(cpu_ticks(pid) for pid in nginx),
                sum(cpu_ticks(i.server.pid) for i in self.instances),
                sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2]))

    def measure(self, kind, setup, url, close, held=0):
        """Rounds of wrk; a row with the medians and the CPUs each side kept busy."""
        rates, p99s, failures, busy = [], [], 0, []
        hz = os.sysconf("SC_CLK_TCK")
        for _ in range(self.args.rounds):
            before, started = self.cpu_now(), time.monotonic()
            rate, p99, failed = wrk(url, self.cpus("wrk"), self.args.duration, self.args.connections, 4, close)
            after, elapsed = self.cpu_now(), time.monotonic() - started
            busy.append(((after[0] - before[0]) / hz / elapsed, (after[1] - before[1]) / hz / elapsed,
                         (after[2] - before[2]) / elapsed))
            rates.append(rate)
            p99s.append(p99)
            failures += failed
        row = dict(kind=kind, setup=setup, instances=len(self.instances), held=held,
                   req_per_s=round(statistics.median(rates)), p99_ms=round(statistics.median(p99s), 1),
                   failed=failures, cpus_nginx=round(statistics.median(b[0] for b in busy), 2) if self.nginx else "",
                   cpus_instances=round(statistics.median(b[1] for b in busy), 2),
                   cpus_wrk=round(statistics.median(b[2] for b in busy), 2))
        self.rows.append(row)
        print(f"{setup:<48} x{row['instances']} held {held:>5}: {row['req_per_s']:7} req/s  p99 "
              f"{row['p99_ms']:6.1f} ms  failed {failures}  CPUs busy: nginx {row['cpus_nginx'] or '-'}, "
              f"instances {row['cpus_instances']}, wrk {row['cpus_wrk']}", flush=True)
        return row

    def throughput(self):
        self.start(1, nginx=False)
        self.measure("throughput", "the server alone, a connection per request",
                     f"http://{self.instances[0].address}:{PORT}{PAGE}", True)
        self.stop()
        for instances in (1, 2, 3):
            self.start(instances)
            self.measure("throughput", "nginx, HTTPS, a connection per request", f"https://{HOST}{PAGE}", True)
            self.measure("throughput", "nginx, HTTPS, kept-alive", f"https://{HOST}{PAGE}", False)
            self.measure("throughput", "nginx, plain HTTP, a connection per request",
                         f"http://{HOST}:{PLAIN_PORT}{PAGE}", True)
            self.stop()

    def idle_cost(self, counts):
        # (where, through nginx, TLS handshake done)
        kinds = [("at the server", False, False), ("at nginx, nothing sent", True, False),
                 ("at nginx, after the TLS handshake", True, True)]
        for where, through_proxy, handshake in kinds:
            # The header timeout is raised so that the idle ones stay for the
            # measurement; with the shipped 10 s nginx closes them sooner.
            self.start(1, header_timeout="600s", nginx=through_proxy)
            server = self.instances[0].server
            # Other clients over plain HTTP both ways, so that the TLS
            # handshakes' cost (and noise) does not hide the idle ones' cost.
            url = (f"http://{HOST}:{PLAIN_PORT}{PAGE}" if through_proxy
                   else f"http://{self.instances[0].address}:{PORT}{PAGE}")
            target = ("127.0.0.1", 443) if through_proxy else (self.instances[0].address, PORT)
            setup = f"idle {where}: other clients, plain HTTP, a connection per request"
            base = self.measure("idle", setup, url, True)["req_per_s"]
            for count in counts:
                workers = children(self.nginx.pid) if through_proxy else []
                worker_kib = lambda: sum(pss_kib(w) + status_kib(w, "VmPTE") for w in workers)
                before_mem, before_workers = meminfo_kib(), worker_kib()
                held = hold_idle(target, count, handshake)
                if not through_proxy:
                    wait_for(lambda: len(children(server.pid)) >= len(held), 120, 0.2)
                time.sleep(1)
                kids = children(server.pid)
                after_mem = meminfo_kib()
                n = max(1, len(held))
                row = self.measure("idle", setup, url, True, len(held))
                # Kernel stacks are the one system-wide figure here that only
                # processes move; free memory and slab move with everyone
                # else's work on a shared machine.
                row.update(server_children=len(kids),
                           child_pss_kib=round(sum(pss_kib(k) for k in kids) / n, 1),
                           child_page_tables_kib=round(sum(status_kib(k, "VmPTE") for k in kids) / n, 1),
                           nginx_kib=round((worker_kib() - before_workers) / n, 1) if through_proxy else "",
                           kernel_stack_kib=round((after_mem["KernelStack"] - before_mem["KernelStack"]) / n, 1))
                for sock in held:
                    sock.close()
                wait_for(lambda: not children(server.pid), 120, 0.2)
                time.sleep(1)
                # Against the mean of the runs before and after, so that a
                # drift of the shared machine is not taken for the cost.
                after = self.measure("idle", setup, url, True)["req_per_s"]
                row["ratio_to_none_held"] = round(row["req_per_s"] / ((base + after) / 2), 2)
                print(f"  {len(held)} held {where}: {len(kids)} server children; per connection: child Pss "
                      f"{row['child_pss_kib']} KiB, page tables {row['child_page_tables_kib']} KiB, nginx "
                      f"{row['nginx_kib'] or '-'} KiB, kernel stacks {row['kernel_stack_kib']} KiB; other "
                      f"clients at {row['ratio_to_none_held']} x", flush=True)
                base = after
            self.stop()


def write_results(bench, out):
    os.makedirs(out, exist_ok=True)
    tsv = os.path.join(out, "deploy.tsv")
    with open(tsv, "w") as data:
        data.write("\t".join(COLUMNS) + "\n")
        for row in bench.rows:
            data.write("\t".join(str(row.get(c, "")) for c in COLUMNS) + "\n")
    plan = bench.plan
    where = (f"each instance on 2 CPUs of its own ({'; '.join(plan['instances'])}), nginx (4 workers) on "
             f"{plan['nginx']}, wrk (4 threads) on {plan['wrk']}" if plan else "nothing pinned")
    cpu = lambda r: f"{r['cpus_nginx'] or '-'} / {r['cpus_instances']} / {r['cpus_wrk']}"
    lines = [
        "# The deployment: figures", "",
        "Written by `bench/proxy.py`; raw data in [deploy.tsv](deploy.tsv). GET / (the start page) with wrk, "
        f"{bench.args.connections} connections, {bench.args.rounds} rounds of {bench.args.duration} s, medians; "
        f"{os.cpu_count()} CPUs, {where}. Each instance is the server in a network namespace of its own "
        "reached over a veth pair; nginx runs deploy/nginx/forkserve.conf as shipped, but for its paths, "
        "access logging off, a per-address limit wrk cannot reach from its one address, and (for the idle "
        "runs) a header timeout long enough to hold the idle clients while they are measured. \"CPUs busy\" "
        "is CPU time over wall time for nginx, the instances (children included) and wrk.", "",
        "## Throughput", "",
        "| setup | instances | req/s | p99 ms | failed | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|---|"]
    for r in bench.rows:
        if r["kind"] == "throughput":
            lines.append(f"| {r['setup']} | {r['instances']} | {r['req_per_s']:,} | {r['p99_ms']} | {r['failed']} "
                         f"| {cpu(r)} |")
    lines += [
        "", "## Idle connections", "",
        "Connections to port 443 that send nothing (or finish the TLS handshake and then send nothing), or "
        "to the server's port directly, held while other clients make a new connection per request over "
        "plain HTTP (to nginx's bench-only plain listener, or to the server). Memory is per idle connection; the ratio is "
        "against the mean of the runs with none held just before and just after.", "",
        "| held | count | server children | child Pss KiB | child page tables KiB | nginx KiB | "
        "kernel stacks KiB | other clients' req/s | × of none held | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for r in bench.rows:
        if r["kind"] == "idle" and r["held"]:
            where = r["setup"].split(":")[0][len("idle "):]
            lines.append(f"| {where} | {r['held']:,} | {r['server_children']} | {r['child_pss_kib']} | "
                         f"{r['child_page_tables_kib']} | {r['nginx_kib'] or '-'} | {r['kernel_stack_kib']} | "
                         f"{r['req_per_s']:,} | {r['ratio_to_none_held']} | {cpu(r)} |")
    lines.append("")
    with open(os.path.join(out, "deploy.md"), "w") as md:
        md.write("\n".join(lines))
    print(f"wrote {tsv} and {os.path.join(out, 'deploy.md')}")


def build_release():
    binary = os.path.join(REPO, "build-release", "server")
    if not os.path.exists(binary):
        sh("cmake", "--preset", "release", cwd=REPO)
        sh("cmake", "--build", "--preset", "release", "--target", "server", cwd=REPO)
    return binary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--server")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--duration", type=int)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--out")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.rounds = args.rounds or (1 if args.smoke else 3)
    args.duration = args.duration or (1 if args.smoke else 5)

    if os.environ.get("FORKSERVE_PROXY_BENCH_INNER") != os.readlink("/proc/self/ns/net"):
        packages = [p for c, p in [("nginx", "nginx-light"), ("wrk", "wrk"), ("openssl", "openssl"),
                                   ("ip", "iproute2")] if not shutil.which(c)]
        if packages:
            subprocess.run(["bash", os.path.join(REPO, "tests", "install-deps"), *packages], check=True)
        args.server = os.path.abspath(args.server or build_release())
        argv = [sys.executable, os.path.abspath(__file__), "--server", args.server, "--rounds", str(args.rounds),
                "--duration", str(args.duration), "--connections", str(args.connections)]
        argv += ["--smoke"] * args.smoke + ["--keep"] * args.keep
        argv += ["--out", os.path.abspath(args.out)] if args.out else []
        # The inner run knows itself by a namespace that is not this one.
        script = 'export FORKSERVE_PROXY_BENCH_INNER=$(readlink /proc/self/ns/net); exec "$@"'
        sys.exit(subprocess.run(["unshare", "-n", "--", "sh", "-c", script, "sh", *argv]).returncode)

    sh("ip", "link", "set", "lo", "up")
    bench = Bench(args)
    print(f"proxy bench: server {args.server}, work {bench.work}, cpus {bench.plan or 'unpinned'}", flush=True)
    try:
        bench.throughput()
        bench.idle_cost([100, 1000] if args.smoke else [1000, 10000])
    finally:
        bench.stop()
        if not args.keep:
            shutil.rmtree(bench.work, ignore_errors=True)
    # A smoke run's figures are not docs/ material: they go to a folder of their own.
    out = args.out or (tempfile.mkdtemp(prefix="forkserve-proxy-smoke.") if args.smoke else os.path.join(REPO, "docs"))
    write_results(bench, out)


if __name__ == "__main__":
    main()
