#!/usr/bin/env python3
"""Measures the server under wrk, a new connection per request, on a 1,000-byte
page, inside a private network namespace; every server it starts listens only
there and is stopped by its pid.

  bench.py run [--smoke] [--check] [--rounds N] [--duration S] [--server BINARY] [--out DIR] [--keep]
      the server beside the C floor (bench/floor.c), the floor with the server's
      lingering close, nginx (1 worker and one per CPU), lighttpd and busybox
      httpd; rounds of loads, pinned and unpinned, the server's each followed
      by one with 1,000 idle connections held open. Writes benchmark.json (the
      data), benchmark.tsv (one line per load), benchmark.md and benchmark.png
      rendered from it, into docs/ (--smoke: 1 round of 1 s, the server and the
      two floors, into a temporary folder).
  bench.py compare [--check] [--rounds N] [--duration S] [--mode pinned|unpinned] [--out DIR] NAME=BINARY...
      A/B of builds of the server against both floors, rounds alternated.
  bench.py profile [--duration S] [--out DIR] [--stat-only] [--faults-only] [--server NAME] [--binary PATH]
      the cost of one connection: perf stat of the process tree and of the
      parent alone, page faults by code and by mapping, perf record, strace -c,
      and the allocations of one child (gdb), each divided by the requests.
  bench.py order [--binary PATH --write FILE] [--out DIR]
      builds the release and default presets, traces one child of each
      under valgrind's lackey and writes cmake/order/Release.order and
      RelWithDebInfo.order, the links' symbol ordering files: the code the
      child runs, the read-only objects it reads and the variables it
      writes, in the order it first touches them, with every x86-64
      level's variants of the string functions it calls; then links both
      again. Needs no root.
  bench.py proxy [--smoke] [--rounds N] [--duration S] [--connections N] [--server BINARY] [--out DIR] [--keep]
      the server behind nginx (deploy/nginx/forkserve.conf), each instance in
      a network namespace of its own reached over a veth pair: throughput with
      one, two and three instances, over HTTPS (a connection per request and
      kept-alive) and over a plain-HTTP listener added for the bench, beside
      the server alone; and what 1,000 and 10,000 idle connections cost, held
      at the server or at nginx. Writes deploy.json, and deploy.tsv and
      deploy.md rendered from it, into docs/ (--smoke: 1 round of 1 s, 100
      and 1,000 idle, into a temporary folder).
  bench.py confinement [--smoke] [--rounds N] [--duration S] [--out DIR] [--keep]
      what the confinement costs: the site's release build beside the same
      program with its confinement left off (server_unconfined), rounds
      alternated, then each under perf stat: req/s, CPU time per request and
      page faults per request (one child each). Writes confinement.json and
      confinement.md rendered from it into docs/ (--smoke: 1 round of 1 s,
      into a temporary folder).
  bench.py handlers [--smoke] [--rounds N] [--duration S] [--out DIR] [--keep]
      a handler route beside a Route_Callback route answering the same page
      from one program (bench/routes.cpp), rounds alternated in one run, then
      the paste store (examples/pastebin) serving reads of one paste; prints
      each load, the medians and the load average (--out: handlers.json too).
  bench.py reliability [--quick] [--server BINARY] [--out DIR]
      the full stress run (tests/stress/run --full), its records kept in
      stress.json and reliability.md rendered from it and fuzz.json, in docs/.
  bench.py render DIR
      renders every page whose data DIR holds: benchmark.md, .tsv and .png
      from benchmark.json, deploy.md and .tsv from deploy.json, profile.md
      from profile/*.json, reliability.md from stress.json and fuzz.json,
      conformance.md from conformance.json (by tests/conformance/render.py);
      the same data gives the same bytes (.ci/run checks docs/ so).

The modules, one job each: servers.py (the page, the builds, the CPUs, the
servers as data and their processes), figures.py (ratios and targets),
load.py (run, compare), profiling.py (and the order file, with order.py), proxy.py,
confinement.py, handlers.py, reliability.py, render.py.

BENCH_CPUS=LIST (taskset syntax, e.g. 10-14) sets the CPUs; by default the last
five this process may run on (proxy: the last 14; with fewer, every part runs on
all of them). --check exits 1 when a stated target is missed;
any load that fails (no answers, non-2xx, unreadable wrk output) always does.
Installs what it needs through the harness (tests/install-deps) when missing.
"""

import argparse
import signal
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import confinement  # noqa: E402
import handlers  # noqa: E402
import load  # noqa: E402
import profiling  # noqa: E402
import proxy  # noqa: E402
import reliability  # noqa: E402
import render  # noqa: E402
from servers import CONNECTIONS, FLOORS, BenchError, install_missing  # noqa: E402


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
    p.add_argument("--binary", help="one build to trace, with --write (default: the release and default "
                                    "presets' builds, built, into cmake/order/)")
    p.add_argument("--out", help="folder for the traces (default: a temporary one)")
    p.add_argument("--write", help="with --binary, the order file to write")
    p.add_argument("--traced", help="with --binary, the program to trace in its place: the same one with its "
                                    "confinement left off")


def arguments_proxy(p):
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s, 100 and 1,000 idle, not into docs/")
    p.add_argument("--rounds", type=int)
    p.add_argument("--duration", type=int, help="seconds per load")
    p.add_argument("--connections", type=int, default=CONNECTIONS)
    p.add_argument("--server", help="measure this build of the server instead of building build-release/server")
    p.add_argument("--out", help="folder for the results (default docs/, or a temporary one with --smoke)")
    p.add_argument("--keep", action="store_true", help="keep the work folder with every wrk output and log")


def arguments_confinement(p):
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s, not into docs/")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--duration", type=int, default=3, help="seconds per load")
    p.add_argument("--out", help="folder for the results (default docs/, or a temporary one with --smoke)")
    p.add_argument("--keep", action="store_true", help="keep the work folder with every wrk output and server log")


def arguments_handlers(p):
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=3, help="seconds per load")
    p.add_argument("--out", help="folder for handlers.json (default: none, the figures are printed)")
    p.add_argument("--keep", action="store_true", help="keep the work folder with every wrk output and log")


def arguments_reliability(p):
    p.add_argument("--quick", action="store_true", help="the stress suite's quick run instead of the full one")
    p.add_argument("--server", default="build/server", help="the server binary to run (default build/server)")
    p.add_argument("--out", help="folder for stress.json and reliability.md (default docs/)")


def arguments_render(p):
    p.add_argument("folder", help="a folder holding benchmark.json, deploy.json, stress.json or fuzz.json")


def command_render(args):
    # The chart is part of the page: without gnuplot it would be left as it was.
    if (Path(args.folder) / "benchmark.json").exists():
        install_missing(["gnuplot"])
    print("== wrote", ", ".join(str(p) for p in render.render(args.folder)))
    return 0


# A new way of loading the server is one more entry here, built from the same
# parts: servers.start_server with the kinds in servers.SERVERS (a new kind is
# one more ServerKind), servers.run_wrk, and the records that render draws.
SUBCOMMANDS = {
    "run": (arguments_run, load.command_run, "the side-by-side run"),
    "compare": (arguments_compare, load.command_compare, "A/B of builds against the floors"),
    "profile": (arguments_profile, profiling.command_profile, "the cost of one connection"),
    "order": (arguments_order, profiling.command_order, "the child's symbol ordering file, from a trace of one child"),
    "proxy": (arguments_proxy, proxy.command_proxy, "the server behind nginx, with one to three instances"),
    "confinement": (arguments_confinement, confinement.command_confinement,
                    "the site confined beside the same program unconfined"),
    "handlers": (arguments_handlers, handlers.command_handlers,
                 "a handler route beside a callback route, and the paste store's reads"),
    "reliability": (arguments_reliability, reliability.command_reliability,
                    "the full stress run, recorded as data, and its page"),
    "render": (arguments_render, command_render, "every page of figures again from its data"),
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
