"""Held clients, measured: `bench.py held`. In one run, the normal path's
rate of this build against the last release's (built from git at the commit
whose changelog last named a release, the same A/B as `bench.py compare`),
and a prompt client's latency under a flood of connections stalled mid-head
from eight loopback addresses, each replaced as soon as it is closed: at
the server itself, and at nginx in front of it (deploy/nginx/forkserve.conf,
as `bench.py proxy` runs it)."""

import argparse
import json
import re
import resource
import shutil
import subprocess
import sys
import time

import load
from proxy import ProxyRun, proxy_layout, PLAIN_PORT
from servers import (REPO, BenchError, Context, build_server, cpus_to_use, install_missing, layout,
                     machine_facts, now, results_folder, start_server, work_folder, write_site)

sys.path.insert(0, str(REPO))
from harness import tls  # noqa: E402
from harness.held import Holders, Prompts, percentile  # noqa: E402

HOLDERS = 2300
SOURCES = [f"127.0.0.{n}" for n in range(2, 10)]
# The name nginx serves, which the certificate is for.
STALLED = b"GET / HTTP/1.1\r\nHost: " + tls.HOST.encode() + b"\r\nX-Stall: "
# Read to the close, which nginx makes only when asked.
PROMPT = b"GET / HTTP/1.1\r\nHost: " + tls.HOST.encode() + b"\r\nConnection: close\r\n\r\n"
EVERY = 0.25  # s between two prompt requests
RELEASE = re.compile(r"^## (\d+\.\d+\.\d+)\b", re.M)


def last_release():
    """(version, commit): the newest commit at which CHANGELOG.md's Unreleased
    section was empty, its newest section a release's: the state the release
    was made at, before the next change was noted."""
    git = lambda *a: subprocess.run(["git", "-C", str(REPO), *a], capture_output=True, text=True, check=True).stdout
    for commit in git("log", "--format=%H", "--", "CHANGELOG.md").split():
        text = git("show", f"{commit}:CHANGELOG.md")
        # "## Unreleased", or with the coming version beside it: "## Unreleased (0.3.0)".
        unreleased = re.search(r"^## Unreleased\b[^\n]*\n(.*?)^## ", text, re.M | re.S)
        release = RELEASE.search(text)
        if release and (unreleased is None or not unreleased.group(1).strip()):
            return release.group(1), commit
    raise BenchError("no commit of CHANGELOG.md shows a release with nothing unreleased after it")


def build_release(work, commit):
    """The site program of the release preset's build of `commit`, from its
    tree exported into `work`."""
    source = work / "previous"
    source.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(REPO), "archive", commit], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release", "--target", "server"]):
        built = subprocess.run(step, cwd=source, capture_output=True, text=True)
        if built.returncode != 0:
            raise BenchError(f"the release at {commit[:7]}: {' '.join(step)} failed\n{built.stderr[-2000:]}")
    return source / "build-release" / "server"


def flood(address, seconds, label):
    """Prompt requests every EVERY s for `seconds` under HOLDERS stalled heads
    at `address`: the latencies of those answered, and how many there were."""
    holders = Holders(address, HOLDERS, SOURCES, STALLED, True)
    try:
        settle = time.monotonic() + 10
        while time.monotonic() < settle and holders.opened - holders.failed < HOLDERS:
            holders.step(0.1)
        holders_closed = holders.closed_by_server
        prompts = Prompts(address, PROMPT, int(seconds / EVERY), EVERY, 5)
        deadline = time.monotonic() + seconds + 20
        while not prompts.done() and time.monotonic() < deadline:
            holders.step(0.05)
        answered = [took for status, took in prompts.results if status and " 200 " in status]
        row = {"at": label, "holders": HOLDERS, "sources": len(SOURCES), "prompts": len(prompts.results),
               "answered": len(answered), "within_1s": sum(took < 1 for took in answered),
               "p50_ms": round(percentile(answered, 0.5) * 1000, 1),
               "p99_ms": round(percentile(answered, 0.99) * 1000, 1),
               "closed_and_replaced": holders.closed_by_server - holders_closed}
    finally:
        holders.close()
    print(f"  flood at {label:>28}: {row['answered']}/{row['prompts']} prompt requests answered, "
          f"{row['within_1s']} within 1 s; p50 {row['p50_ms']} ms, p99 {row['p99_ms']} ms; "
          f"{row['closed_and_replaced']} stalled connections closed and replaced meanwhile", flush=True)
    return row


def command_held(args):
    install_missing(["wrk", "ip", "taskset", "setpriv", "cc", "libc.a", "nginx", "openssl", "nsenter", "unshare",
                     "cmake"])
    seconds = args.seconds or (10 if args.smoke else 45)
    out = results_folder(args.out, True, "bench-held.")
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    current = args.server or str(build_server())
    version, commit = last_release()
    data = {"written_by": "bench/bench.py held" + (" --smoke" if args.smoke else ""), "date": now(),
            "release": {"version": version, "commit": commit}, "machine": machine_facts(cpus_to_use(), False)}
    with work_folder("bench-held.", args.keep) as work:
        previous = args.previous or str(build_release(work, commit))
        print(f"== the normal path: this build against {version} ({commit[:7]}), pinned", flush=True)
        # compare enters the private network namespace the floods then run in.
        status = load.command_compare(argparse.Namespace(
            builds=[f"{version}={previous}", f"now={current}"], rounds=args.rounds or (1 if args.smoke else 5),
            duration=args.duration or (1 if args.smoke else 3), mode="pinned", out=str(out / "compare"),
            check=False))
        data["compare"] = json.loads((out / "compare" / "compare.json").read_text())
        print(f"== a flood of {HOLDERS} stalled heads from {len(SOURCES)} addresses, a prompt request every "
              f"{EVERY} s for {seconds} s", flush=True)
        site = write_site(work)
        lay = layout("unpinned", cpus_to_use())
        running = start_server("forkserve", Context(work / "flood", site, {"server": current}, lay))
        try:
            data["floods"] = [flood((running.host, running.port), seconds, "the server")]
        finally:
            running.stop()
        binaries = {"server": work / "bin" / "server"}
        binaries["server"].parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(current, binaries["server"])
        _, cert, key = tls.make_ca(str(work))
        args.rounds, args.duration, args.connections = 1, 1, 64
        run = ProxyRun(work, site, binaries, proxy_layout(cpus_to_use(10), 1), args, cert, key, {"measurements": []})
        try:
            run.start(1)
            data["floods"].append(flood(("127.0.0.1", PLAIN_PORT), seconds, "nginx in front (plain HTTP)"))
        finally:
            run.stop()
    (out / "held.json").write_text(json.dumps(data, indent=1) + "\n")
    print("data in", out / "held.json")
    missed = [row for row in data["floods"] if row["answered"] < row["prompts"]]
    return 1 if missed or status else 0
