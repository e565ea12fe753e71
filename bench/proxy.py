"""The figures through the proxy: `bench.py proxy`. The server behind nginx
running deploy/nginx/forkserve.conf, each instance in a network namespace of
its own reached over a veth pair (the harness's, as the deployment tests run
them), with a plain-HTTP listener added for the bench: throughput with one,
two and three instances, and what idle connections cost, held at the server
or at nginx."""

import dataclasses
import os
import re
import resource
import shutil
import ssl
import subprocess
import sys
import time
from pathlib import Path

import render
from figures import proxy_row
from servers import (PAGE_SIZE, REPO, SERVERS, BenchError, Context, Layout, ServerKind, build_server, hold_idle,
                     children_of, commit_description, cpu_text, cpu_ticks, cpus_to_use, enter_private_network, install_missing,
                     kib, kib_if_there, machine_facts, nginx_version, now, results_folder, run_wrk, start_server,
                     work_folder, write_site)

sys.path.insert(0, str(REPO))
from harness import instance, nginx, procs, tls  # noqa: E402

PLAIN_PORT = 8080  # a plain-HTTP listener added for the bench: the proxy's cost without TLS
PROXY_THREADS = 4
NGINX_WORKERS = 4
INSTANCES_MAX = 3
IDLE_KINDS = [  # (where they are held, through nginx, TLS handshake done)
    ("at the server", False, False), ("at nginx, nothing sent", True, False),
    ("at nginx, after the TLS handshake", True, True)]


# ---------------------------------------------------------------- nginx in front

@dataclasses.dataclass
class ProxySettings:
    cert: str
    key: str
    addresses: list  # the instances'
    header_timeout: str
    workers: int


def site_config(folder, settings):
    """deploy/nginx/forkserve.conf as shipped, with this run's paths and
    instances; access logging off, as it is not what is measured, and a
    per-address limit that wrk, all from one address, cannot reach."""
    text = nginx.render_site(str(folder), settings.cert, settings.key, settings.addresses, overrides={
        "access_log": ("off", 2), "client_header_timeout": (settings.header_timeout, 2),
        "limit_conn": ("forkserve_per_address 60000", 1)})
    text, found = re.subn(r"^(\s*)(listen 443 ssl http2 default_server;)$", rf"\1\2\n\1listen {PLAIN_PORT};", text,
                          flags=re.M)
    if found != 1:
        raise BenchError("deploy/nginx/forkserve.conf: no one 'listen 443 ssl http2 default_server;' line")
    return text


def nginx_proxy_command(ctx, port):
    """Writes the site and an nginx.conf like Debian's that includes it, checks
    them with nginx -t and gives nginx's command line."""
    (ctx.folder / "tmp").mkdir(parents=True, exist_ok=True)
    site = ctx.folder / "forkserve.conf"
    site.write_text(site_config(ctx.folder, ctx.proxy))
    conf = ctx.folder / "nginx.conf"
    conf.write_text(nginx.main_conf(str(ctx.folder), str(site), ctx.proxy.workers))
    checked = subprocess.run(["nginx", "-t", "-c", str(conf)], capture_output=True, text=True)
    if checked.returncode != 0:
        raise BenchError(f"nginx -t -c {conf}:\n{checked.stderr}")
    return ["nginx", "-e", f"{ctx.folder}/error.log", "-c", str(conf)]


SERVERS["nginx-proxy"] = ServerKind(
    PLAIN_PORT, nginx_proxy_command,
    "nginx running deploy/nginx/forkserve.conf in front of the instances, with a plain-HTTP listener added",
    tools=("nginx", "openssl"))


def proxy_layout(cpus, instances):
    """2 CPUs for each instance, 4 for nginx and 4 for wrk, as pods or small
    machines would have them; on fewer CPUs than that, every part may run on
    all of them."""
    if len(cpus) < 2 * instances + 8:
        return {"pinned": False, "instances": [cpu_text(cpus)] * instances, "nginx": cpu_text(cpus),
                "wrk": cpu_text(cpus)}
    take = cpus[-(2 * instances + 8):]
    return {"pinned": True, "instances": [cpu_text(take[2 * i:2 * i + 2]) for i in range(instances)],
            "nginx": cpu_text(take[2 * instances:2 * instances + 4]), "wrk": cpu_text(take[2 * instances + 4:])}


def tls_handshake(sock):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(sock, server_hostname=tls.HOST)


# ---------------------------------------------------------------- one run

@dataclasses.dataclass
class ProxyRun:
    """One `bench.py proxy`: its settings, what it has started, what it measured."""
    work: Path
    site: Path
    binaries: dict
    plan: dict  # proxy_layout()
    args: object
    cert: str
    key: str
    data: dict
    instances: list = dataclasses.field(default_factory=list)  # [harness Instance, Running or None]
    nginx: object = None  # Running

    def context(self, name, cpus, settings=None):
        return Context(self.work / name, self.site, self.binaries, Layout("proxy", cpus, self.plan["wrk"],
                                                                        NGINX_WORKERS), proxy=settings)

    def start(self, count, header_timeout="10s", with_nginx=True):
        """`count` instances, each in a namespace of its own, and nginx in front of them."""
        for number in range(1, count + 1):
            namespace = instance.Instance(str(self.binaries["server"]), str(self.work), number)
            self.instances.append([namespace, None])  # closed by stop() even if its server fails to start
            self.instances[-1][1] = start_server(
                "forkserve", self.context(f"instance{number}", self.plan["instances"][number - 1]),
                wrapper=namespace.enter(), host=namespace.address)
        if with_nginx:
            settings = ProxySettings(self.cert, self.key, [n.address for n, _ in self.instances], header_timeout,
                                     NGINX_WORKERS)
            self.nginx = start_server("nginx-proxy", self.context("nginx", self.plan["nginx"], settings))

    def stop(self):
        if self.nginx:
            self.nginx.stop()
            self.nginx = None
        for namespace, running in reversed(self.instances):
            if running:
                running.stop()
            namespace.close()
        self.instances = []

    def cpu_seconds(self):
        """CPU time so far of nginx (its workers too), of the instances (their
        reaped children too) and of this program's reaped children (wrk)."""
        hz = os.sysconf("SC_CLK_TCK")
        processes = [self.nginx.pid, *children_of(self.nginx.pid)] if self.nginx else []
        return (sum(map(cpu_ticks, processes)) / hz, sum(cpu_ticks(r.pid) for _, r in self.instances) / hz,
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
        self.start(1, with_nginx=False)
        self.measure("throughput", "the server alone, a connection per request", self.instances[0][1].url, True)
        self.stop()
        https, plain = f"https://{tls.HOST}/", f"http://{tls.HOST}:{PLAIN_PORT}/"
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
            self.start(1, header_timeout="600s", with_nginx=through_proxy)
            server = self.instances[0][1]
            # Other clients over plain HTTP both ways, so that the TLS
            # handshakes' cost (and noise) does not hide the idle ones' cost.
            url = f"http://{tls.HOST}:{PLAIN_PORT}/" if through_proxy else server.url
            target = ("127.0.0.1", 443) if through_proxy else (server.host, server.port)
            setup = f"idle {where}: other clients, plain HTTP, a connection per request"
            none_held = proxy_row(self.measure("idle", setup, url, True))["req_per_s"]
            for count in counts:
                none_held = self.idle_once(where, setup, url, target, count, handshake, through_proxy, none_held)
            self.stop()

    def idle_once(self, where, setup, url, target, count, handshake, through_proxy, none_held):
        """`count` idle connections held while other clients load the server;
        returns the req/s with none held afterwards."""
        server = self.instances[0][1]
        workers = children_of(self.nginx.pid) if through_proxy else []
        nginx_kib = lambda: sum(kib_if_there(f"/proc/{w}/smaps_rollup", "Pss") +
                                kib_if_there(f"/proc/{w}/status", "VmPTE") for w in workers)
        stacks, nginx_before = kib("/proc/meminfo", "KernelStack"), nginx_kib()
        held = hold_idle(target, count, tls_handshake if handshake else None)
        if not through_proxy:
            procs.wait_for(lambda: len(server.server.children()) >= len(held), 120, 0.2)
        time.sleep(1)
        kids = [child.pid for child in server.server.children()]  # those of every accepting process
        # Kernel stacks are the one system-wide figure here that only
        # processes move; free memory and slab move with everyone else's
        # work on a shared machine.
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
        server.server.wait_until_no_children(120)
        time.sleep(1)
        # Against the mean of the runs before and after, so that a drift of
        # the shared machine is not taken for the cost.
        after = proxy_row(self.measure("idle", setup, url, True))["req_per_s"]
        measured["none_held_rps"] = [none_held, after]
        row = proxy_row(measured)
        print(f"  {len(held)} held {where}: {len(kids)} server children; per connection: child Pss "
              f"{row['child_pss_kib']} KiB, page tables {row['child_page_tables_kib']} KiB, nginx "
              f"{row['nginx_kib'] or '-'} KiB, kernel stacks {row['kernel_stack_kib']} KiB; other "
              f"clients at {row['ratio_to_none_held']} x", flush=True)
        return after


def command_proxy(args):
    install_missing(["wrk", "ip", "taskset", "nginx", "openssl", "nsenter", "setpriv", "unshare"]
                    + ([] if args.server else ["cmake"]))
    args.rounds = args.rounds or (1 if args.smoke else 3)
    args.duration = args.duration or (1 if args.smoke else 5)
    out = results_folder(args.out, args.smoke, "bench-proxy-smoke.")
    # This process holds every idle client itself.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    with work_folder("bench-proxy.", args.keep) as work:
        binaries = {"server": work / "bin" / "server"}
        shutil.copy(args.server or build_server(), binaries["server"])
        site = write_site(work)
        cpus = cpus_to_use(2 * INSTANCES_MAX + 8)
        data = {"written_by": "bench/bench.py proxy" + (" --smoke" if args.smoke else ""), "date": now(),
                "commit": commit_description(args.server), "smoke": args.smoke,
                "settings": {"threads": PROXY_THREADS, "connections": args.connections, "duration_s": args.duration,
                             "rounds": args.rounds, "page_bytes": PAGE_SIZE, "nginx_workers": NGINX_WORKERS},
                "machine": dict(machine_facts(cpus, False), nginx=nginx_version()),
                "plan": proxy_layout(cpus, INSTANCES_MAX), "measurements": []}
        print(f"== proxy bench: CPUs {data['plan']}; {args.rounds} round(s) of {args.duration} s; output in {out}",
              flush=True)
        enter_private_network()
        _, cert, key = tls.make_ca(str(work))
        run = ProxyRun(work, site, binaries, data["plan"], args, cert, key, data)
        try:
            run.throughput()
            run.idle_cost([100, 1000] if args.smoke else [1000, 10000])
        finally:
            run.stop()
        data["machine"]["load_average_after"] = os.getloadavg()
    render.save_and_render(out, "deploy.json", data)
    failed = [m for m in data["measurements"]
              if any(not l["rps"] or not l["requests"] or l["non2xx"] for l in m["loads"])]
    for m in failed:
        print(f"bench: {m['setup']}, {m['instances']} instance(s), {m['held']} held: a load without answers "
              "or with non-2xx ones", file=sys.stderr)
    return 1 if failed else 0

