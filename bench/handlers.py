"""What a handler route costs beside a callback route, and what the paste
store serves: `bench.py handlers`. One program (bench/routes.cpp, the target
bench_routes of the release preset) answers the same 1,000-byte page by a
Route_Callback at / and by a Handler at /handler; the two are loaded in
alternate rounds within one run, a new connection per request. Then the paste
store (examples/pastebin, release build) is loaded with reads of one
1,000-byte paste. Prints each load, the medians and the load average; with
--out, writes handlers.json there."""

import json
import os
import statistics
import subprocess
import time
import urllib.request
from pathlib import Path

from servers import (PAGE_SIZE, REPO, BenchError, cpus_to_use, enter_private_network, get_page,
                     install_missing, layout, machine_facts, now, run_wrk, work_folder, write_site)

from harness import procs, server as harness_server

ROUTES = ("callback", "handler")
PATHS = {"callback": "/", "handler": "/handler"}


def build(targets):
    print("== build (release):", ", ".join(targets), flush=True)
    for step in (["cmake", "--preset", "release"],
                 ["cmake", "--build", "--preset", "release", "--target", *targets]):
        subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    found = {"bench_routes": REPO / "build-release" / "bench_routes",
             "pastebin": REPO / "build-release" / "examples" / "pastebin"}
    return {target: found[target] for target in targets}


def start(binary, cwd, out, lay, args=(), port=3000):
    running = harness_server.Server(str(binary), str(cwd), str(out), Path(binary).name, args=args,
                                    prefix=["taskset", "-c", lay.server_cpus], die_with_parent=True)
    if not procs.wait_for(lambda: not running.alive() or get_page(port) is not None, 5, 0.05) \
            or not running.alive():
        running.stop()
        raise BenchError(f"{binary} did not answer on port {port}: {running.stderr_lines()[-5:]}")
    return running


def one_load(url, lay, duration, work, label):
    record = run_wrk(url, lay.wrk_cpus, duration, save_to=work / f"wrk-{label}.txt")
    if not record.get("requests") or record.get("non_2xx"):
        raise BenchError(f"{label}: {record}")
    time.sleep(0.5)  # the children of the load end before the next
    return record


def command_handlers(args):
    install_missing(["wrk", "ip", "taskset", "setpriv", "cmake"])
    binaries = build(["bench_routes", "pastebin"])
    rounds, duration = (1, 1) if args.smoke else (args.rounds, args.duration)
    lay = layout("pinned", cpus_to_use())
    data = {"written_by": "bench/bench.py handlers" + (" --smoke" if args.smoke else ""), "date": now(),
            "machine": machine_facts(cpus_to_use(), False), "rounds": rounds, "duration": duration,
            "server_cpus": lay.server_cpus, "wrk_cpus": lay.wrk_cpus, "loads": [],
            "load_average_before": os.getloadavg()}
    with work_folder("bench-handlers.", args.keep) as work:
        site = write_site(work)
        enter_private_network()
        print(f"handlers: server on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}; {rounds} rounds of "
              f"{duration} s; load average {os.getloadavg()[0]:.2f}", flush=True)
        running = start(binaries["bench_routes"], site, work, lay)
        try:
            if get_page(3000) != (200, PAGE_SIZE):
                raise BenchError(f"GET / gave {get_page(3000)}, not the {PAGE_SIZE}-byte page")
            for r in range(1, rounds + 1):
                for name in ROUTES if r % 2 else ROUTES[::-1]:
                    record = one_load(f"http://127.0.0.1:3000{PATHS[name]}", lay, duration, work, f"{r}-{name}")
                    data["loads"].append(dict(round=r, route=name, **record))
                    print(f"  round {r} {name:8} {record['rps']:9.0f} req/s", flush=True)
        finally:
            running.stop()
        store = work / "store"
        store.mkdir()
        running = start(binaries["pastebin"], store, work, lay, args=("data",), port=8090)
        try:
            paste = urllib.request.Request("http://127.0.0.1:8090/pastes", data=b"p" * PAGE_SIZE, method="POST")
            opener = urllib.request.build_opener(NoRedirect)
            location = opener.open(paste, timeout=5).headers["Location"]
            for r in range(1, rounds + 1):
                record = one_load(f"http://127.0.0.1:8090{location}", lay, duration, work, f"{r}-pastebin")
                data["loads"].append(dict(round=r, route="pastebin read", **record))
                print(f"  round {r} pastebin read {record['rps']:9.0f} req/s", flush=True)
        finally:
            running.stop()
    data["load_average_after"] = os.getloadavg()
    medians = {name: statistics.median(l["rps"] for l in data["loads"] if l["route"] == name)
               for name in (*ROUTES, "pastebin read")}
    data["medians"] = medians
    # Each round's two loads ran back to back, so their ratio drifts less with
    # the machine's load than the medians do.
    by_round = {(l["round"], l["route"]): l["rps"] for l in data["loads"]}
    ratios = [by_round[(r, "handler")] / by_round[(r, "callback")] for r in range(1, rounds + 1)]
    data["handler_to_callback_by_round"] = ratios
    print("== handler ÷ callback by round: " + " ".join(f"{ratio:.3f}" for ratio in ratios)
          + f" (median {statistics.median(ratios):.3f})")
    print(f"== medians: callback {medians['callback']:.0f} req/s, handler {medians['handler']:.0f} req/s "
          f"({100 * (medians['handler'] / medians['callback'] - 1):+.1f} %), paste store read "
          f"{medians['pastebin read']:.0f} req/s; load average {data['load_average_before'][0]:.2f} before, "
          f"{data['load_average_after'][0]:.2f} after")
    if args.out:
        path = Path(args.out) / "handlers.json"
        path.write_text(json.dumps(data, indent=1) + "\n")
        print("== wrote", path)
    return 0


class NoRedirect(urllib.request.HTTPRedirectHandler):
    """The store's 303 is read, not followed: its Location is the paste to load."""

    def http_error_303(self, req, fp, code, msg, headers):
        return fp


