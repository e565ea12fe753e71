"""The stress run's figures as data: `bench.py reliability` runs the stress
suite (tests/stress/run, by its command line), shows what it prints, keeps
each record line it printed in stress.json with the command, date and
commit, and renders reliability.md from that and fuzz.json (which
`bash fuzz/run SECONDS --json docs/fuzz.json` writes)."""

import subprocess
import sys
from pathlib import Path

import render
from servers import REPO, BenchError, commit_description, now, results_folder

# What the suite prints besides its records: its first line (mode, server,
# CPUs, scratch folder), the command that reproduces the run, a missed
# target under the record it belongs to, and its last line.
NOT_RECORDS = ("stress:", "reproduce:", "MISSED:")


def read_stress_output(lines):
    """The records, the missed targets, the settings line and the summary line."""
    records = [line for line in lines if line.strip() and not line.strip().startswith(NOT_RECORDS)]
    missed = sorted({line.strip()[len("MISSED: "):] for line in lines if line.strip().startswith("MISSED: ")})
    heads = [line for line in lines if line.startswith("stress: ")]
    if len(heads) < 2:
        raise BenchError("the stress run printed neither its settings nor its summary:\n" + "\n".join(lines[-20:]))
    # The scratch folder is this run's alone; the rest says how it ran.
    settings = heads[0][len("stress: "):].split(", scratch ")[0]
    return records, missed, settings, heads[-1][len("stress: "):]


def command_reliability(args):
    server = Path(args.server).resolve()
    if not server.is_file():
        raise BenchError(f"{server}: no server binary there (cmake --build --preset default --target server)")
    mode = "--quick" if args.quick else "--full"
    argv = ["bash", str(REPO / "tests" / "stress" / "run"), mode, str(server)]
    started = now()
    print("==", " ".join(argv), flush=True)
    lines = []
    with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) as stress:
        for line in stress.stdout:
            print(line, end="", flush=True)
            lines.append(line.rstrip("\n"))
    if stress.returncode == 77:
        raise BenchError("the stress suite skipped itself (it needs a network namespace of its own)")
    records, missed, settings, summary = read_stress_output(lines)
    try:
        shown = server.relative_to(REPO)
    except ValueError:
        shown = server
    data = {"written_by": f"bash tests/stress/run {mode} {shown}", "date": started,
            "commit": commit_description(None), "status": stress.returncode,
            "settings": settings.replace(str(server), str(shown)),
            "summary": summary, "records": records, "missed": missed}
    out = results_folder(args.out, False, "")
    render.save_and_render(out, "stress.json", data)
    if stress.returncode != 0:
        print(f"bench: the stress run exited with {stress.returncode}", file=sys.stderr)
    return 1 if stress.returncode != 0 else 0

