#!/usr/bin/env python3
"""Load, faults and bad input against a built forkserve binary.

Runs in a network namespace of its own, so port 3000 and every byte sent stay
private to this run. Each group of cases (groups.py) starts a fresh server in
a scratch directory that holds its public/ pages, drives it with concurrent
clients (clients.py) and yields a record of what it measured; this program
prints each record's figure line and checks it against the targets its class
lists beside its fields (targets.py reads them). Any missed target is listed
at the end and makes the exit status 1.
"""

import argparse
import os
import shlex
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns  # noqa: E402

from groups import GROUPS  # noqa: E402
from targets import missed  # noqa: E402
from under_test import Scratch  # noqa: E402

# Counts per mode: the quick mode runs the same cases, about ten times smaller.
COUNTS = {
    "full": dict(burst=10000, unread=1000, lossy=1000, idle=500, idle_requests=5000,
                 resets=300, traced_resets=100, random_inputs=2000, swap_requests=5000,
                 swap_renames=50000),
    "quick": dict(burst=1000, unread=100, lossy=100, idle=50, idle_requests=500,
                  resets=30, traced_resets=20, random_inputs=200, swap_requests=500,
                  swap_renames=5000),
}


class Run:
    """What the groups share: the scratch site, the counts and the seed."""

    def __init__(self, args):
        self.mode = args.mode
        self.seed = args.seed
        self.counts = COUNTS[args.mode]
        self.scratch = Scratch(args.server)


def run_group(name, run, failures):
    """Prints each record's figure line and then the targets it misses."""
    try:
        for record in GROUPS[name](run):
            line = record.figure()
            if line:
                print(line, flush=True)
            for text in missed(record):
                failures.append(text)
                print(f"  MISSED: {text}", flush=True)
    except Exception as error:  # a harness failure is a missed target too
        text = f"{name}: {type(error).__name__}: {error}"
        failures.append(text)
        print(f"  MISSED: {text}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", dest="mode", action="store_const", const="quick")
    mode.add_argument("--full", dest="mode", action="store_const", const="full")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", choices=sorted(GROUPS))
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("server")
    parser.set_defaults(mode="quick")
    args = parser.parse_args()

    try:
        netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        sys.exit(f"stress: {error}")
    # Send buffers as on an ordinary path: a 1 MiB page is never queued whole,
    # so children are still sending while clients reset or send more.
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as wmem:
        wmem.write("4096 16384 262144")

    run = Run(args)
    groups = args.only or list(GROUPS)
    reproduce = " ".join(["tests/stress/run", f"--{args.mode}", f"--seed {args.seed}",
                          *(f"--only {g}" for g in args.only or []), shlex.quote(run.scratch.binary)])
    print(f"stress: {args.mode} mode, server {run.scratch.binary}, cpus {sorted(os.sched_getaffinity(0))}, "
          f"scratch {run.scratch.workdir}", flush=True)
    print(f"reproduce: {reproduce}", flush=True)
    started = time.monotonic()
    failures = []
    for name in groups:
        run_group(name, run, failures)
    print(f"stress: {len(groups)} groups in {time.monotonic() - started:.0f} s, "
          f"{len(failures)} targets missed", flush=True)
    if failures:
        for failure in failures:
            print(f"MISSED: {failure}")
        print(f"reproduce: {reproduce}  (logs kept in {run.scratch.workdir})")
        sys.exit(1)
    if not args.keep:
        shutil.rmtree(run.scratch.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
