"""The parts of `bench.py run` that measure the server across CPUs: its rate
on 1, 2 and 4 CPUs (one accepting process each) beside the fork loop's own
(bench/forkloop.c), a burst of connections against the listen queue, beside
nginx and the floor, and the system calls of the whole process tree per
request (strace -c -f). The data goes into benchmark.json; render.py draws
it, with the targets below."""

import os
import re
import subprocess
from pathlib import Path

from figures import median
from servers import (THREADS, BenchError, Context, Layout, cpu_text, run_wrk, start_server, tree_cpu_ticks,
                     wait_children)

SCALING_CPUS = (1, 2, 4)
BURST_CONNECTIONS = 256
BURST_SERVERS = ("forkserve", "floor", "nginx-1w", "nginx-Nw")
# The peer the burst's p99 is held to: nginx with one worker; the ratio to
# nginx with one worker per server CPU is shown beside it, not held.
BURST_PEER = "nginx-1w"
SYSCALL_SECONDS = 3


def scaling_plan(cpus):
    """The CPU counts the run's CPUs allow, each with wrk on the CPUs after
    the largest server set."""
    counts = [k for k in SCALING_CPUS if k < len(cpus)]
    wrk = cpus[max(counts):] if counts else cpus
    return counts, cpu_text(wrk)


def listen_overflows():
    """TcpExt's ListenOverflows and ListenDrops in this network namespace."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            found = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return found["ListenOverflows"], found["ListenDrops"]
    raise BenchError("no TcpExt in /proc/net/netstat")


def one_load(running, lay, duration, connections, save_to):
    """wrk on `running`, with one wrk thread per wrk CPU (at most 4), and the
    CPU time of the server's process tree per request."""
    threads = max(THREADS, min(4, len(lay.wrk_cpus.split(","))))
    before = tree_cpu_ticks(running.pid)
    overflows = listen_overflows()
    record = run_wrk(running.url, lay.wrk_cpus, duration, connections=connections, threads=threads,
                     save_to=save_to)
    after = listen_overflows()
    record["listen_overflows"], record["listen_drops"] = (a - b for a, b in zip(after, overflows))
    if running.kind.forks:
        wait_children(running)
    if record["requests"] and running.kind.forks:
        hz = os.sysconf("SC_CLK_TCK")
        record["cpu_ms_per_request"] = (tree_cpu_ticks(running.pid) - before) * 1000 / hz / record["requests"]
    return record


def fork_loop_rate(binary, cpus, duration):
    """bench/forkloop.c's processes made per second on `cpus`."""
    done = subprocess.run(["taskset", "-c", cpus, str(binary), str(duration)], capture_output=True, text=True,
                          timeout=duration + 30, check=True)
    return float(done.stdout.split()[-1])


def measure_scaling(cpus, work, site, binaries, rounds, duration, data, printed):
    """The server started anew on 1, 2 and 4 CPUs, one accepting process per
    CPU, and the fork loop on the same CPUs; rounds alternated."""
    counts, wrk_cpus = scaling_plan(cpus)
    data["scaling_plan"] = {"counts": counts, "wrk_cpus": wrk_cpus, "server_cpus": cpu_text(cpus[:max(counts)])}
    for r in range(1, rounds + 1):
        shift = (r - 1) % len(counts)
        for k in counts[shift:] + counts[:shift]:
            lay = Layout("scaling", cpu_text(cpus[:k]), wrk_cpus, k)
            running = start_server("forkserve", Context(work / f"scaling-{k}", site, binaries, lay,
                                                        tuple(data["floor_options"])))
            try:
                record = one_load(running, lay, duration, 64, work / f"wrk-scaling-{r}-{k}.txt")
            finally:
                running.stop()
            record.update(round=r, cpus=k, fork_loop_per_s=fork_loop_rate(binaries["forkloop"], lay.server_cpus,
                                                                          duration))
            data["scaling"].append(record)
            printed(f"  scaling  round {r} {k} CPU(s) {record['rps']:9.0f} req/s  p99 {record['p99_us']:7.0f} us  "
                    f"fork loop {record['fork_loop_per_s']:8.0f}/s")


def measure_burst(lay, servers, work, site, binaries, rounds, duration, data, printed):
    """BURST_CONNECTIONS connections at once, a new one per request, at the
    server, the floor and nginx on the pinned CPUs: the listen queue's
    overflows (this namespace's TcpExt counters) and the latency."""
    names = [name for name in BURST_SERVERS if name in servers]
    running = {}
    try:
        for name in names:
            running[name] = start_server(name, Context(work / f"burst-{name}", site, binaries, lay,
                                                       tuple(data["floor_options"])))
        for r in range(1, rounds + 1):
            shift = (r - 1) % len(names)
            for name in names[shift:] + names[:shift]:
                record = one_load(running[name], lay, duration, BURST_CONNECTIONS, work / f"wrk-burst-{r}-{name}.txt")
                record.update(round=r, server=name)
                data["burst"].append(record)
                printed(f"  burst    round {r} {name:12} {record['rps']:9.0f} req/s  p99 {record['p99_us']:8.0f} us  "
                        f"listen overflows {record['listen_overflows']}, drops {record['listen_drops']}")
    finally:
        for one in running.values():
            one.stop()


def measure_syscalls(lay, work, site, binaries, data, printed):
    """strace -c -f of the whole process tree under wrk's load, per request."""
    out = work / "strace-c.txt"
    ctx = Context(work / "strace", site, binaries, lay, tuple(data["floor_options"]))
    running = start_server("forkserve", ctx, wrapper=["strace", "-c", "-f", "-o", str(out)], wrapper_forks=True)
    try:
        run_wrk(running.url, lay.wrk_cpus, SYSCALL_SECONDS, save_to=work / "wrk-strace.txt")
        wait_children(running)
        answered = running.log_line_count() - 1  # less the readiness probe's
    finally:
        running.stop()
    calls = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    data["syscalls"] = {"requests": answered, "acceptors": len(lay.server_cpus.split(",")), "calls": calls}
    printed(f"  strace -c -f: {sum(calls.values()) / answered:.2f} system calls per request over {answered} requests")


def scaling_rates(data):
    """{cpus: [req/s of each round]}, and the same for the fork loop."""
    rates, loop = {}, {}
    for l in data.get("scaling", []):
        rates.setdefault(l["cpus"], []).append(l)
        loop.setdefault(l["cpus"], []).append(l["fork_loop_per_s"])
    return rates, loop


def per_round_scaling(data, k, key="rps"):
    """Each round's figure on k CPUs over the same round's on one CPU."""
    by_round = {(l["round"], l["cpus"]): l[key] for l in data.get("scaling", [])}
    return [by_round[(r, k)] / by_round[(r, 1)] for r, c in sorted(by_round)
            if c == k and (r, 1) in by_round and by_round[(r, 1)]]


def burst_p99_ratios(data, peer):
    by_round = {(l["round"], l["server"]): l["p99_us"] for l in data.get("burst", [])}
    return [by_round[(r, "forkserve")] / by_round[(r, peer)] for r, s in sorted(by_round)
            if s == peer and (r, "forkserve") in by_round and by_round[(r, peer)]]


def syscalls_per_request(data):
    found = data.get("syscalls")
    return sum(found["calls"].values()) / found["requests"] if found and found["requests"] else None


def verdict(figure, met):
    return None if figure is None else met


def scaling_targets(data):
    """(label, figure, met) of the targets on the parts above; met is None
    for a figure not measured."""
    results = []
    if 4 in [l["cpus"] for l in data.get("scaling", [])]:
        figure = median(per_round_scaling(data, 4))
        results.append(("req/s on 4 CPUs ≥ 3.0 × on 1 CPU", figure, verdict(figure, figure and figure >= 3.0)))
    if data.get("burst"):
        overflows = sum(l["listen_overflows"] for l in data["burst"] if l["server"] == "forkserve")
        results.append((f"listen-queue overflows at {BURST_CONNECTIONS} connections = 0", overflows, overflows == 0))
        figure = median(burst_p99_ratios(data, BURST_PEER))
        results.append((f"p99 at {BURST_CONNECTIONS} connections ≤ 3 × nginx's, 1 worker", figure,
                        verdict(figure, figure and figure <= 3.0)))
    figure = syscalls_per_request(data)
    if figure is not None:
        results.append(("system calls per request over the whole tree ≤ 20", figure, figure <= 20))
    return results
