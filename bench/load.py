"""Load runs and A/B comparisons: `bench.py run` (the server beside the floors
and the other servers, pinned and unpinned) and `bench.py compare` (builds of
the server against both floors), with the targets they are judged by. Each
load is wrk's, a new connection per request; the servers take turns round by
round."""

import dataclasses
import json
import os
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

import render
import scaling
from figures import IDLE_HELD, VERDICT_WORDS, failed_loads, median, per_round_ratios, target_results
from servers import (CONNECTIONS, FLOORS, PAGE_SIZE, SERVERS, THREADS, BenchError, Context, build_floor,
                     build_server, commit_description, cpu_text, tree_cpu_ticks, cpus_to_use, floor_options_like,
                     hold_idle, install_missing, layout, enter_private_network, machine_facts, measure_memory, now,
                     results_folder, run_wrk, start_server, still_open, wait_children, work_folder, write_site)


def load(running, lay, duration, work, label):
    """One recorded load of `running`; waits for a forking server's children
    to end after it, and then takes the CPU time of its whole tree per request
    (the parent reaps every child, so their times are in its own)."""
    before = tree_cpu_ticks(running.pid)
    record = run_wrk(running.url, lay.wrk_cpus, duration, save_to=work / f"wrk-{label}-{running.name}.txt")
    if running.kind.forks:
        wait_children(running)
        if record["requests"]:
            ticks = tree_cpu_ticks(running.pid) - before
            record["cpu_ms_per_request"] = ticks * 1000 / os.sysconf("SC_CLK_TCK") / record["requests"]
    time.sleep(0.5)
    return record


def load_with_idle(running, lay, duration, work, label):
    """One load of `running` while IDLE_HELD connections that send nothing
    are held open, each a child of the server; records how many of them
    were still open when the load ended."""
    held = hold_idle(("127.0.0.1", running.port), IDLE_HELD, seconds=30)
    try:
        children_before = wait_for_children(running, len(held))
        record = run_wrk(running.url, lay.wrk_cpus, duration, save_to=work / f"wrk-{label}-idle.txt")
        record.update(held=len(held), children_before=children_before, held_through=still_open(held))
    finally:
        for sock in held:
            sock.close()
    wait_children(running, 30)
    time.sleep(0.5)
    return record


def wait_for_children(running, count, seconds=20.0):
    """Waits, bounded, until `running` has at least `count` children for
    connections; returns how many it has."""
    deadline = time.monotonic() + seconds
    while len(children := running.server.children()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return len(children)


def verdict(data, check, base="forkserve"):
    status = 0
    for l in failed_loads(data):
        held = f", {l['held_through']} of {l['held']} idle connections open to its end" if "held" in l else ""
        print(f"bench: {l['server']} ({l['mode']}, round {l['round']}): {l['rps']} req/s, "
              f"{l['requests']} requests, {l['non2xx']} non-2xx{held}", file=sys.stderr)
        status = 1
    for mode, target, figure, met in target_results(data, base):
        shown = "n/a" if figure is None else f"{figure:.2f}"
        print(f"  {base} {mode}: {target.label}: {shown} — {VERDICT_WORDS[met]}")
        if check and met is False:
            status = 1
    for label, figure, met in scaling.scaling_targets(data):
        shown = "n/a" if figure is None else f"{figure:.2f}"
        print(f"  {base} across CPUs: {label}: {shown} — {VERDICT_WORDS[met]}")
        if check and met is False:
            status = 1
    return status


# ---------------------------------------------------------------- run

def print_load(mode, record):
    print(f"  {mode:8} round {record['round']} {record['server']:12} {record['rps']:9.0f} req/s  p50 "
          f"{record.get('p50_us', 0):6.0f} us  p99 {record.get('p99_us', 0):7.0f} us  non-2xx "
          f"{record['non2xx']}  socket errors {record['connect_errors']}/{record['read_errors']}/"
          f"{record['write_errors']}/{record['timeouts']}", flush=True)


def print_memory(record):
    print(f"  {record['mode']:8} memory {record['phase']:10} {record['server']:12} parent VmRSS "
          f"{record['parent_rss_kib']:6} KiB  child Pss {record['child_pss_kib']:5} KiB  child Rss "
          f"{record['child_rss_kib']:5} KiB")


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
                        print_load(mode, record)
                        if name == "forkserve":  # at once, so that the two loads meet the same machine
                            record = dict(mode=mode, round=r, server=name,
                                          **load_with_idle(running[name], lay, duration, work, f"{mode}-{r}"))
                            data["idle"].append(record)
                            print_load(mode, dict(record, server=f"{name}+idle"))
                            print(f"  {mode:8} round {r} {record['held']} idle connections held, "
                                  f"{record['children_before']} children before the load, "
                                  f"{record['held_through']} still open after it", flush=True)
            for name in servers:
                if SERVERS[name].forks:
                    record = dict(mode=mode, phase=phase, server=name, **measure_memory(running[name]))
                    data["memory"].append(record)
                    print_memory(record)
        wait_children(running["forkserve"])
        time.sleep(0.3)
        data["log_lines"][mode] = running["forkserve"].log_line_count()
    finally:
        for r in running.values():
            r.stop()


def across_cpus(cpus, servers, work, site, binaries, rounds, duration, data):
    """The scaling table, the burst and the system calls (scaling.py)."""
    binaries["forkloop"] = build_floor(work / "bin", "forkloop")
    data.update(scaling=[], burst=[], syscalls=None)
    pinned = layout("pinned", cpus)
    printed = lambda line: print(line, flush=True)
    print(f"== across CPUs: the server on 1, 2 and 4 of {cpu_text(cpus)}; a burst of "
          f"{scaling.BURST_CONNECTIONS} connections and strace -c -f on CPUs {pinned.server_cpus}", flush=True)
    scaling.measure_scaling(cpus, work, site, binaries, rounds, duration, data, printed)
    scaling.measure_burst(pinned, servers, work, site, binaries, rounds, duration, data, printed)
    scaling.measure_syscalls(pinned, work, site, binaries, data, printed)


def command_run(args):
    servers = ["forkserve", *FLOORS]
    tools = ["wrk", "ip", "taskset", "setpriv", "cc", "libc.a", "strace"] + ([] if args.server else ["cmake"])
    if not args.smoke:
        servers += ["nginx-1w", "nginx-Nw", "lighttpd", "busybox"]
        tools += ["gnuplot", "nginx", "lighttpd", "busybox"]  # the smoke run draws its chart only if gnuplot is there
    install_missing(tools)
    # This process holds the idle connections of the load with idle ones.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    rounds = args.rounds or (1 if args.smoke else 3)
    duration = args.duration or (1 if args.smoke else 5)
    out = results_folder(args.out, args.smoke, "bench-smoke.")
    with work_folder("bench-work.", args.keep) as work:
        binaries = {"server": work / "bin" / "server", "floor": build_floor(work / "bin")}
        shutil.copy(args.server or build_server(), binaries["server"])
        site = write_site(work)
        cpus = cpus_to_use()
        data = {"written_by": "bench/bench.py run" + (" --smoke" if args.smoke else ""), "date": now(),
                "commit": commit_description(args.server), "smoke": args.smoke,
                "settings": {"threads": THREADS, "connections": CONNECTIONS, "duration_s": duration,
                             "rounds": rounds, "page_bytes": PAGE_SIZE, "idle_held": IDLE_HELD},
                "machine": machine_facts(cpus, not args.smoke), "servers": servers,
                "modes": {}, "loads": [], "idle": [], "memory": [], "log_lines": {}}
        print(f"== machine: {data['machine']['cpus_online']} CPUs online, using {data['machine']['cpus_used']}; "
              f"servers: {' '.join(servers)}; {rounds} round(s) of {duration} s; output in {out}", flush=True)
        enter_private_network()
        data["floor_options"] = floor_options_like(binaries["server"], Context(work / "probe", site, binaries,
                                                                               layout("pinned", cpus)))
        for mode in ("pinned", "unpinned"):
            one_mode(mode, servers, cpus, work, site, binaries, rounds, duration, args.smoke, data)
        across_cpus(cpus, servers, work, site, binaries, rounds, duration, data)
        data["machine"]["load_average_after"] = os.getloadavg()
    render.save_and_render(out, "benchmark.json", data)
    return verdict(data, args.check)


# ---------------------------------------------------------------- compare

def compare_one(name, floors, binaries, site, lay, work, args, r, data):
    """One round's load of a floor or of a build; a build is started anew on
    the server's own port for every load."""
    if name in floors:
        return load(floors[name], lay, args.duration, work, str(r))
    running = start_server("forkserve", Context(work / name, site, {"server": binaries[name]}, lay))
    try:
        if r == 1:
            data["memory"].append(dict(mode=args.mode, phase="after-load", server=name, **measure_memory(running)))
        return load(running, lay, args.duration, work, str(r))
    finally:
        running.stop()


def command_compare(args):
    builds = dict(b.split("=", 1) for b in args.builds)
    if not builds or any(not Path(p).is_file() for p in builds.values()):
        raise BenchError("compare needs NAME=BINARY arguments naming built servers")
    install_missing(["wrk", "ip", "taskset", "setpriv", "cc", "libc.a"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-compare."))
    out.mkdir(parents=True, exist_ok=True)
    data = {"written_by": "bench/bench.py compare", "smoke": True, "builds": builds, "modes": {},
            "loads": [], "memory": [], "log_lines": {}}
    with work_folder("bench-compare.") as work:
        binaries = {"floor": build_floor(work / "bin")}
        for name, path in builds.items():
            binaries[name] = work / "bin" / f"build-{name}"
            shutil.copy(path, binaries[name])
        site = write_site(work)
        lay = layout(args.mode, cpus_to_use())
        data["modes"][args.mode] = dataclasses.asdict(lay)
        print(f"{args.mode}: servers on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}; {args.rounds} rounds "
              f"of {args.duration} s, {CONNECTIONS} connections", flush=True)
        enter_private_network()
        first = binaries[next(iter(builds))]
        data["floor_options"] = floor_options_like(first, Context(work / "probe", site, binaries, lay))
        floors = {}
        try:
            for name in FLOORS:
                floors[name] = start_server(name, Context(work / name, site, binaries, lay, data["floor_options"]))
                data["memory"].append(dict(mode=args.mode, phase="after-load", server=name,
                                           **measure_memory(floors[name])))
            entries = [*FLOORS, *builds]
            for r in range(1, args.rounds + 1):
                shift = (r - 1) % len(entries)
                for name in entries[shift:] + entries[:shift]:
                    record = compare_one(name, floors, binaries, site, lay, work, args, r, data)
                    data["loads"].append(dict(mode=args.mode, round=r, server=name, **record))
                    print(f"  round {r} {name:14} {record['rps']:9.0f} req/s  p99 {record.get('p99_us', 0):8.0f} us",
                          flush=True)
        finally:
            for running in floors.values():
                running.stop()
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
