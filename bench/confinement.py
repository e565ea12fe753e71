"""What the confinement costs: `bench.py confinement`, the site's release
build beside the same program with its confinement left off (the CMake
target server_unconfined, main.cpp without its one line), round by round,
each build started anew for every load; then each under perf stat for its
page faults and CPU time per request. Writes confinement.json and renders
confinement.md from it."""

import json
import os
import subprocess
from pathlib import Path

import profiling
import render
from load import load
from servers import (REPO, BenchError, Context, build_server, commit_description, cpus_to_use,
                     enter_private_network, install_missing, layout, machine_facts, now, results_folder,
                     start_server, work_folder, write_site)

BUILDS = ("confined", "unconfined")


def build_unconfined():
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "server_unconfined"], cwd=REPO,
                   check=True, stdout=subprocess.DEVNULL)
    return REPO / "build-release" / "server_unconfined"


def command_confinement(args):
    install_missing(["wrk", "ip", "taskset", "setpriv", "cc", "libc.a", "perf", "cmake"])
    binaries = {"confined": build_server(), "unconfined": build_unconfined()}
    if any(not Path(path).is_file() for path in binaries.values()):
        raise BenchError("the release build made no server or server_unconfined")
    rounds, duration = (1, 1) if args.smoke else (args.rounds, args.duration)
    out = results_folder(args.out, args.smoke, "bench-confinement.")
    cpus = cpus_to_use()
    lay = layout("pinned", cpus)
    data = {"written_by": "bench/bench.py confinement" + (" --smoke" if args.smoke else ""),
            "date": now(), "commit": commit_description(None), "smoke": args.smoke,
            "machine": machine_facts(cpus, False), "rounds": rounds, "duration": duration,
            "server_cpus": lay.server_cpus, "wrk_cpus": lay.wrk_cpus, "loads": [], "perf": {}}
    with work_folder("bench-confinement.", args.keep) as work:
        site = write_site(work)
        enter_private_network()
        print(f"confinement: servers on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}; {rounds} rounds "
              f"of {duration} s", flush=True)
        for r in range(1, rounds + 1):
            order = BUILDS if r % 2 else BUILDS[::-1]
            for name in order:
                running = start_server("forkserve", Context(work / name, site, {"server": binaries[name]}, lay))
                try:
                    record = load(running, lay, duration, work, str(r))
                finally:
                    running.stop()
                data["loads"].append(dict(round=r, server=name, **record))
                print(f"  round {r} {name:10} {record['rps']:9.0f} req/s", flush=True)
        for name in BUILDS:
            run = profiling.Profiling("forkserve", work / f"perf-{name}", site, {"server": binaries[name]}, lay,
                                      (), duration)
            report = {}
            profiling.step_perf_stat(run, report)
            data["perf"][name] = report["tree"]
    data["machine"]["load_average_after"] = os.getloadavg()
    # This page alone: the folder's other pages are their own commands' to redraw.
    (out / "confinement.json").write_text(json.dumps(data, indent=1) + "\n")
    (out / "confinement.md").write_text(render.confinement_markdown(data))
    print("== wrote", out / "confinement.json", "and", out / "confinement.md")
    return 0
