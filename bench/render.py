"""Rendering: every page of figures is drawn from the data a run wrote, and
only from it, with the command, date and commit that made it.

  benchmark.json -> benchmark.tsv, benchmark.md, benchmark.png (bench.py run)
  deploy.json    -> deploy.tsv, deploy.md (bench.py proxy)
  profile/NAME.json -> profile.md (bench.py profile --server NAME --out DIR, DIR/profile.json)
  stress.json, fuzz.json -> reliability.md (bench.py reliability, fuzz/run --json)
  confinement.json -> confinement.md (bench.py confinement)
  conformance.json -> conformance.md (tests/conformance/run --write-docs; drawn
                      by that suite's own render.py)

The same data gives the same bytes: rows are ordered by their figures and,
where those tie, by their names, and nothing of the moment of rendering (a
date, a temporary path) reaches a page. `.ci/run` renders the checked-in data
into a scratch folder and fails when a page differs from the one in docs/.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from figures import VERDICT_WORDS, idle_ratios, median, per_round_ratios, proxy_row, ratio_of, target_results
from scaling import BURST_CONNECTIONS, burst_p99_ratios, per_round_scaling, scaling_rates, scaling_targets
from servers import REPO, SERVERS, BenchError


def save_and_render(out, name, data):
    (out / name).write_text(json.dumps(data, indent=1) + "\n")
    print("== wrote", ", ".join(str(p) for p in render(out)))


def render(folder):
    """Writes each page whose data `folder` holds; returns the files written."""
    folder = Path(folder)
    written = []
    if (folder / "benchmark.json").exists():
        data = json.loads((folder / "benchmark.json").read_text())
        write_tsv(data, folder / "benchmark.tsv")
        (folder / "benchmark.md").write_text(markdown(data))
        written += [folder / "benchmark.tsv", folder / "benchmark.md"]
        if shutil.which("gnuplot"):
            draw_chart(data, folder / "benchmark.png")
            written.append(folder / "benchmark.png")
    if (folder / "deploy.json").exists():
        data = json.loads((folder / "deploy.json").read_text())
        rows = [proxy_row(m) for m in data["measurements"]]
        (folder / "deploy.tsv").write_text("\n".join(
            ["\t".join(PROXY_COLUMNS)] + ["\t".join("" if r[c] is None else str(r[c]) for c in PROXY_COLUMNS)
                                          for r in rows]) + "\n")
        (folder / "deploy.md").write_text(proxy_markdown(data, rows))
        written += [folder / "deploy.tsv", folder / "deploy.md"]
    profiles = {name: json.loads((folder / "profile" / f"{name}.json").read_text())
                for name in PROFILED if (folder / "profile" / f"{name}.json").exists()}
    if profiles:
        (folder / "profile.md").write_text(profile_markdown(profiles))
        written.append(folder / "profile.md")
    stress, fuzz = (folder / "stress.json", folder / "fuzz.json")
    if stress.exists() or fuzz.exists():
        (folder / "reliability.md").write_text(reliability_markdown(
            json.loads(stress.read_text()) if stress.exists() else None,
            json.loads(fuzz.read_text()) if fuzz.exists() else None))
        written.append(folder / "reliability.md")
    if (folder / "confinement.json").exists():
        (folder / "confinement.md").write_text(confinement_markdown(json.loads((folder / "confinement.json").read_text())))
        written.append(folder / "confinement.md")
    if (folder / "conformance.json").exists():
        (folder / "conformance.md").write_text(conformance_page().markdown(
            json.loads((folder / "conformance.json").read_text())))
        written.append(folder / "conformance.md")
    if not written:
        raise BenchError(f"{folder} holds none of benchmark.json, deploy.json, profile/, stress.json, fuzz.json, "
                         "confinement.json, conformance.json")
    return written


def conformance_page():
    """The conformance suite's renderer, which owns that page's layout."""
    module_source = importlib.util.spec_from_file_location("conformance_render",
                                                  REPO / "tests" / "conformance" / "render.py")
    module = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- benchmark.*

TSV_COLUMNS = ["mode", "round", "server", "rps", "p50_us", "p99_us", "requests", "non2xx", "connect_errors",
               "read_errors", "write_errors", "timeouts", "p75_us", "p90_us", "avg_us", "max_us", "seconds",
               "read_bytes"]


def write_tsv(data, path):
    lines = ["\t".join(TSV_COLUMNS)]
    idle = [dict(l, server=f"{l['server']}+{l['held']}-idle") for l in data.get("idle", [])]
    for l in [*data["loads"], *idle]:
        lines.append("\t".join("" if l.get(c) is None else f"{l[c]:g}" if isinstance(l[c], float) else str(l[c])
                               for c in TSV_COLUMNS))
    path.write_text("\n".join(lines) + "\n")


def mode_rows(data, mode):
    """Per server: medians, sums and within-round ratios, for the tables and the chart."""
    rows = []
    for name in data["servers"]:
        loads = [l for l in data["loads"] if l["mode"] == mode and l["server"] == name]
        rps_ratios = sorted(per_round_ratios(data["loads"], mode, "forkserve", name, "rps"))
        rows.append({
            "server": name, "rps": median([l["rps"] for l in loads]),
            "rps_low": min(l["rps"] for l in loads), "rps_high": max(l["rps"] for l in loads),
            "p50_ms": median([l.get("p50_us") for l in loads]) / 1000,
            "p99_ms": median([l.get("p99_us") for l in loads]) / 1000,
            "requests": sum(l["requests"] for l in loads), "non2xx": sum(l["non2xx"] for l in loads),
            "errors": "/".join(str(sum(l[k] for l in loads))
                               for k in ("connect_errors", "read_errors", "write_errors", "timeouts")),
            "rps_ratios": rps_ratios if name != "forkserve" else None,
            "p99_ratio": median(per_round_ratios(data["loads"], mode, "forkserve", name, "p99_us")),
        })
    return rows


def across_cpus_markdown(data):
    """The scaling table, the burst and the system calls (scaling.py), for a
    run that measured them."""
    if not data.get("scaling"):
        return []
    plan = data["scaling_plan"]
    rates, loop = scaling_rates(data)
    out = ["", "## Across CPUs", "",
           f"The server started anew on 1, 2 and 4 of CPUs {plan['server_cpus']}, one accepting process per CPU",
           f"(its default), wrk on CPUs {plan['wrk_cpus']}, 64 connections; beside it the fork loop",
           "(`bench/forkloop.c`: one process per CPU forking a child that exits at once and waiting for it),",
           "what the kernel's fork, exit and wait alone give on the same CPUs. Ratios are to the same round's",
           "figure on one CPU.", "",
           "| CPUs | req/s | ÷ 1 CPU (rounds) | p99 ms | CPU ms per request | fork loop, processes/s | fork loop ÷ 1 CPU |",
           "|--:|--:|--:|--:|--:|--:|--:|"]
    base_loop = median(loop.get(1, []))
    for k in sorted(rates):
        ratios = per_round_scaling(data, k)
        shown = "—" if k == 1 else f"{median(ratios):.2f} ({', '.join(f'{r:.2f}' for r in ratios)})"
        cpu = median([l.get("cpu_ms_per_request") for l in rates[k]])
        loop_ratio = "—" if k == 1 or not base_loop else f"{median(loop[k]) / base_loop:.2f}"
        out.append(f"| {k} | {median([l['rps'] for l in rates[k]]):.0f} | {shown} | "
                   f"{median([l['p99_us'] for l in rates[k]]) / 1000:.3f} | {cpu:.3f} | {median(loop[k]):.0f} | "
                   f"{loop_ratio} |")
    if data.get("burst"):
        out += ["", f"### A burst: {BURST_CONNECTIONS} connections at once", "",
                f"wrk with {BURST_CONNECTIONS} connections, a new one per request, on the pinned CPUs; the listen",
                "queue's overflows and drops are the network namespace's TcpExt counters across each load.", "",
                "| server | req/s | p99 ms | listen overflows | listen drops | forkserve ÷ server, p99 (rounds) |",
                "|---|--:|--:|--:|--:|--:|"]
        for name in dict.fromkeys(l["server"] for l in data["burst"]):
            mine = [l for l in data["burst"] if l["server"] == name]
            ratios = burst_p99_ratios(data, name)
            shown = "—" if name == "forkserve" else f"{median(ratios):.2f} ({', '.join(f'{r:.2f}' for r in ratios)})"
            out.append(f"| {name} | {median([l['rps'] for l in mine]):.0f} | "
                       f"{median([l['p99_us'] for l in mine]) / 1000:.3f} | {sum(l['listen_overflows'] for l in mine)} | "
                       f"{sum(l['listen_drops'] for l in mine)} | {shown} |")
    calls = data.get("syscalls")
    if calls:
        per = {name: count / calls["requests"] for name, count in calls["calls"].items()}
        out += ["", "### System calls per request", "",
                f"`strace -c -f` of the whole tree ({calls['acceptors']} accepting processes) under wrk's load, "
                f"{calls['requests']} requests; the calls of the start are in it, spread over the requests. "
                "[performance.md](performance.md) says why each is made.", "",
                "| call | per request |", "|---|--:|"]
        out += [f"| {name} | {n:.2f} |" for name, n in sorted(per.items(), key=lambda item: (-item[1], item[0]))
                if n >= 0.01]
        out.append(f"| **all** | **{sum(per.values()):.2f}** |")
    out += ["", "Targets:", ""]
    for label, figure, met in scaling_targets(data):
        shown = "n/a" if figure is None else f"{figure:.2f}" if isinstance(figure, float) else str(figure)
        out.append(f"- {label}: {shown} — {VERDICT_WORDS[met].replace('MISSED', '**missed**')}")
    return out


def markdown(data):
    s = data["settings"]
    out = [
        "# Benchmark", "",
        f"Written by `{data['written_by']}` on {data['date']}, commit {data['commit']}.",
        f"Every server serves the same {s['page_bytes']:,}-byte page inside a private network namespace;",
        f"wrk opens a new connection per request (`-H 'Connection: close'`, {s['threads']} threads,",
        f"{s['connections']} connections, {s['duration_s']} s per load, `--latency`), the servers taking turns",
        f"round by round ({s['rounds']} round(s), each starting one server further along the list).",
        "Figures are medians over the rounds; a ratio is this server's figure divided by the",
        "peer's within the same round, then the median of those (the rounds' own ratios in brackets:",
        "their spread is this shared machine's noise). The data is [benchmark.json](benchmark.json)",
        "(one line per load also in [benchmark.tsv](benchmark.tsv)); this page and the chart are drawn from it.", "",
        f"Machine: {data['machine']['cpus_online']} CPUs online, using {data['machine']['cpus_used']}; kernel "
        f"{data['machine']['kernel']}; {data['machine']['wrk']}; {data['machine']['cc']}. Load average "
        f"(1, 5, 15 min) {load_text(data['machine'].get('load_average'))} before the run, "
        f"{load_text(data['machine'].get('load_average_after'))} after: the machine is shared with other "
        "people's builds and tests.",
    ]
    if "peers" in data["machine"]:
        out.append(f"Peers: {data['machine']['peers']}.")
    header = "with" if data.get("floor_options") else "without"
    out.append(f"The floors answer {header} `Connection: close`, as the server measured does.")
    out += ["", "wrk counts a read error when a connection ends in a way it did not expect (a server that",
            "closes without having said `Connection: close` looks like a keep-alive server that hung up);",
            "every read error is shown below as counted. wrk's latency runs from the request's write to",
            "the response's end; it leaves out the connect.", "",
            "| server | what it is |", "|---|---|"]
    out += [f"| {name} | {SERVERS[name].what} |" for name in data["servers"]]
    for mode, lay in data["modes"].items():
        out += ["", f"## {mode}", "",
                f"Servers on CPUs {lay['server_cpus']}, wrk on CPUs {lay['wrk_cpus']}; nginx-Nw has "
                f"{lay['workers']} workers.", "",
                "| server | req/s | req/s, rounds' range | p50 ms | p99 ms | requests | non-2xx | socket errors "
                "(connect/read/write/timeout) | forkserve ÷ server, req/s (rounds) | forkserve ÷ server, p99 |",
                "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
        for row in mode_rows(data, mode):
            ratios = "—" if row["rps_ratios"] is None else (
                f"{median(row['rps_ratios']):.2f} ({', '.join(f'{r:.2f}' for r in row['rps_ratios'])})")
            p99 = "—" if row["server"] == "forkserve" else f"{row['p99_ratio']:.2f}"
            out.append(f"| {row['server']} | {row['rps']:.0f} | {row['rps_low']:.0f}–{row['rps_high']:.0f} | "
                       f"{row['p50_ms']:.3f} | {row['p99_ms']:.3f} | {row['requests']} | {row['non2xx']} | "
                       f"{row['errors']} | {ratios} | {p99} |")
        answered = sum(l["requests"] for l in data["loads"] if l["mode"] == mode and l["server"] == "forkserve")
        out += ["", f"forkserve log lines written in this mode: {data['log_lines'].get(mode)} (wrk counted "
                f"{answered} completed responses, plus the warm-up, readiness and memory probes' requests).", "",
                "Targets:", ""]
        for m, target, figure, met in target_results(data):
            if m == mode:
                shown = "n/a" if figure is None else f"{figure:.2f}"
                out.append(f"- {target.label}: {shown} — {VERDICT_WORDS[met].replace('MISSED', '**missed**')}")
        held = [l for l in data.get("idle", []) if l["mode"] == mode and l["server"] == "forkserve"]
        if held:
            ratios = ", ".join(f"{r:.2f}" for r in idle_ratios(data, mode))
            out.append(f"- with idle connections held: {median([l['rps'] for l in held]):.0f} req/s while "
                       f"{held[0]['held']:,} connections that send nothing held a child each (rounds: {ratios}; "
                       f"each load right after the one without, every idle connection still open at its end: "
                       f"{'yes' if all(l['held_through'] == l['held'] for l in held) else '**no**'})")
        floor_linger = ratio_of("floor-linger", "rps")(data, mode)
        if floor_linger is not None:
            cost = ratio_of("floor-linger", "rps")(dict(data, loads=data["loads"]), mode, "floor")
            out.append(f"- as measured, no target: ÷ the floor with the lingering close {floor_linger:.2f}; "
                       f"the lingering close itself, floor ÷ floor-linger, {cost:.2f}")
        if "nginx-1w" in data["servers"]:
            out.append(f"- as measured, no target: ÷ nginx, 1 worker: {ratio_of('nginx-1w', 'rps')(data, mode):.2f}; "
                       f"÷ nginx, one worker per core: {ratio_of('nginx-Nw', 'rps')(data, mode):.2f} (each "
                       "connection pays for a process's creation and teardown, while nginx's workers keep "
                       "their processes)")
    out += across_cpus_markdown(data)
    out += ["", "## Memory", "",
            "The parent's VmRSS, and the Pss and Rss of one child held open by a client that connects",
            "and sends nothing (/proc/PID/smaps_rollup), in KiB: fresh (after one request) and after the loads.",
            "That child is alone, sharing its pages with the parent only; with a thousand held at once the",
            "shared pages are split among them all, and [deploy.md](deploy.md) gives that lower Pss per child.", "",
            "| run | when | server | parent VmRSS | child Pss | child Rss | parent ÷ floor | child Pss ÷ floor |",
            "|---|---|---|--:|--:|--:|--:|--:|"]
    for m in data["memory"]:
        floor = next(f for f in data["memory"] if f["server"] == "floor" and f["mode"] == m["mode"]
                     and f["phase"] == m["phase"])
        out.append(f"| {m['mode']} | {m['phase']} | {m['server']} | {m['parent_rss_kib']} | {m['child_pss_kib']} | "
                   f"{m['child_rss_kib']} | {m['parent_rss_kib'] / floor['parent_rss_kib']:.2f} | "
                   f"{m['child_pss_kib'] / floor['child_pss_kib']:.2f} |")
    out += ["", "![requests per second and p99 latency](benchmark.png)", ""]
    return "\n".join(out)


def load_text(averages):
    return "n/a" if not averages else ", ".join(f"{a:.1f}" for a in averages)


def draw_chart(data, path):
    rows = {mode: {r["server"]: r for r in mode_rows(data, mode)} for mode in data["modes"]}
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
        for name in data["servers"]:
            dat.write(f"{name} {rows['pinned'][name]['rps']} {rows['unpinned'][name]['rps']} "
                      f"{rows['pinned'][name]['p99_ms']} {rows['unpinned'][name]['p99_ms']}\n")
    pinned = data["modes"]["pinned"]["server_cpus"]
    script = f"""set terminal pngcairo size 1280,560 font "sans,10"
set output "{path}"
set multiplot layout 1,2 title "new connection per request, {data['settings']['page_bytes']:,}-byte page, median of \
{data['settings']['rounds']} round(s); pinned: servers on CPUs {pinned}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside bottom center horizontal
set xtics rotate by -25 nomirror
set yrange [0:*]
set offsets 0, 0, graph 0.14, 0
set title "requests per second (higher is better)"
plot "{dat.name}" using 2:xtic(1) title "pinned" lc rgb "#4c72b0", "" using 3 title "unpinned" lc rgb "#dd8452", \\
     "" using ($0-0.17):2:(sprintf("%.0f",$2)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle, \\
     "" using ($0+0.17):3:(sprintf("%.0f",$3)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle
set title "p99 latency, ms, log scale (lower is better)"
set logscale y
set yrange [0.1:*]
plot "{dat.name}" using 4:xtic(1) title "pinned" lc rgb "#4c72b0", "" using 5 title "unpinned" lc rgb "#dd8452", \\
     "" using ($0-0.17):4:(sprintf("%.1f",$4)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle, \\
     "" using ($0+0.17):5:(sprintf("%.1f",$5)) with labels rotate by 90 left offset 0,0.3 font ",8" notitle
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.unlink(dat.name)


PROXY_COLUMNS = ["kind", "setup", "instances", "held", "req_per_s", "p99_ms", "failed", "read_errors", "cpus_nginx",
                 "cpus_instances", "cpus_wrk", "server_children", "child_pss_kib", "child_page_tables_kib",
                 "nginx_kib", "kernel_stack_kib", "ratio_to_none_held"]


def proxy_markdown(data, rows):
    s, plan = data["settings"], data["plan"]
    where = (f"each instance on 2 CPUs of its own ({'; '.join(plan['instances'])}), nginx ({s['nginx_workers']} "
             f"workers) on {plan['nginx']}, wrk ({s['threads']} threads) on {plan['wrk']}" if plan["pinned"]
             else f"nothing pinned: every part on CPUs {plan['nginx']}")
    dash = lambda value: "-" if value is None else value
    cpu = lambda r: f"{dash(r['cpus_nginx'])} / {r['cpus_instances']} / {r['cpus_wrk']}"
    lines = [
        "# The deployment: figures", "",
        f"Written by `{data['written_by']}` on {data['date']}, commit {data['commit']}; the data is "
        "[deploy.json](deploy.json) (every round's wrk figures), one line per measurement in "
        "[deploy.tsv](deploy.tsv), and this page is drawn from it. "
        f"GET / of a {s['page_bytes']:,}-byte page with wrk, {s['connections']} connections, {s['rounds']} "
        f"round(s) of {s['duration_s']} s, medians; {data['machine']['cpus_online']} CPUs, {where}; "
        f"{data['machine']['nginx']}. Load average (1, 5, 15 min) {load_text(data['machine'].get('load_average'))} "
        f"before the run, {load_text(data['machine'].get('load_average_after'))} after: the machine is shared "
        "with other people's builds and tests. Each instance is the server in a network namespace of its own "
        "reached over a veth pair; nginx runs deploy/nginx/forkserve.conf as shipped, but for its paths, "
        "access logging off, a per-address limit wrk cannot reach from its one address, and (for the idle "
        "runs) a header timeout long enough to hold the idle clients while they are measured. \"failed\" counts "
        "wrk's connect and write errors, timeouts and non-2xx answers; read errors (a connection that ended "
        "in a way wrk did not expect) are counted apart. \"CPUs busy\" is CPU time over wall time for nginx, "
        "the instances (children included) and wrk.", "",
        "## Throughput", "",
        "| setup | instances | req/s | p99 ms | failed | read errors | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|--:|---|"]
    for r in rows:
        if r["kind"] == "throughput":
            lines.append(f"| {r['setup']} | {r['instances']} | {r['req_per_s']:,} | {r['p99_ms']} | {r['failed']} | "
                         f"{r['read_errors']} | {cpu(r)} |")
    lines += [
        "", "## Idle connections", "",
        "Connections to port 443 that send nothing (or finish the TLS handshake and then send nothing), or "
        "to the server's port directly, held while other clients make a new connection per request over "
        "plain HTTP (to nginx's bench-only plain listener, or to the server). Memory is per idle connection; "
        "the ratio is against the mean of the runs with none held just before and just after. A child's Pss "
        "here is the children's Pss summed and divided by their count: the pages they share with each other "
        "and with the parent are split among them all, so it is well below the Pss of one child held open "
        "alone, which [benchmark.md](benchmark.md) measures.", "",
        "| held | count | server children | child Pss KiB | child page tables KiB | nginx KiB | "
        "kernel stacks KiB | other clients' req/s | × of none held | failed | CPUs busy: nginx / instances / wrk |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for r in rows:
        if r["kind"] == "idle" and r["held"]:
            held_where = r["setup"].split(":")[0][len("idle "):]
            lines.append(f"| {held_where} | {r['held']:,} | {r['server_children']} | {r['child_pss_kib']} | "
                         f"{r['child_page_tables_kib']} | {dash(r['nginx_kib'])} | {r['kernel_stack_kib']} | "
                         f"{r['req_per_s']:,} | {r['ratio_to_none_held']} | {r['failed']} | {cpu(r)} |")
    # Held at the server, a connection without a child of its own when
    # measured had been ended or left in the queue by the server's own limits:
    # the figures per connection then say nothing of what a child costs.
    short = [r for r in rows if r["kind"] == "idle" and r["held"] and r["nginx_kib"] is None
             and r["server_children"] is not None and r["server_children"] < r["held"]]
    if short:
        lines += [""] + [
            f"- At the server, {r['held']:,} held: {r['server_children']:,} server children when measured. The "
            "server's bound on its children and its time limit for a request's head had left the others in the "
            "listening socket's queue or closed them, so this row's memory per connection, divided among all "
            "held, is not what a child costs." for r in short]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- reliability.md

def reliability_markdown(stress, fuzz):
    """The stress run's records, one row each, and the fuzzing run's figures."""
    lines = ["# Reliability", ""]
    if stress:
        lines += [
            "## Load, faults and bad input", "",
            f"Written by `{stress['written_by']}` on {stress['date']}, commit {stress['commit']}, from the "
            f"records it printed ([stress.json](stress.json)); this page is drawn from them. Each group of "
            "cases starts a fresh server in a private network namespace; `--quick`, the same cases at the "
            "smaller counts of tests/stress/stress.py's COUNTS, runs in the test suite. The records name what each case sent and what came back.",
            "", f"Run: {stress['summary']}; exit status {stress['status']}; {stress['settings']}.", "",
            "| group | record |", "|---|---|"]
        for record in stress["records"]:
            group, _, text = record.partition(": ")
            lines.append(f"| {group} | {text.replace('|', '/')} |")
        if stress["missed"]:
            lines += ["", "Missed:", ""] + [f"- {text}" for text in stress["missed"]]
        lines.append("")
    if fuzz:
        lines += [
            "## Fuzzing", "",
            f"Written by `{fuzz['written_by']}` on {fuzz['date']}, commit {fuzz['commit']} "
            "([fuzz.json](fuzz.json)): libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer on the "
            "connection's machine itself, fed the bytes a child receives whole and in receives cut elsewhere "
            "(fuzz/request_fuzz.cpp: the head's scan and cut, the body's framing and chunked decoding, 100 "
            "Continue, the route lookup and the answer's text, the same however the bytes were cut), from the "
            "seeds in fuzz/corpus.", "",
            "| seconds | inputs run | inputs per second | edges covered | features | corpus | crashes | status |",
            "|--:|--:|--:|--:|--:|--:|--:|--:|",
            f"| {fuzz['seconds']:,} | {count(fuzz['inputs_run'])} | {count(fuzz['inputs_per_second'])} | "
            f"{count(fuzz['edges'])} | {count(fuzz['features'])} | {count(fuzz['corpus_inputs'])} "
            f"(from {fuzz['seeds']} seeds) | {fuzz['crashes']} | {fuzz['status']} |", ""]
    return "\n".join(lines)


def count(value):
    return "n/a" if value is None else f"{value:,}"


# ---------------------------------------------------------------- profile.md

# The columns, in this order: the server and the two floors, each profiled at
# the commit its file names.
PROFILED = ("forkserve", "floor", "floor-linger")


def profile_markdown(reports):
    """The cost of one connection, one column per server profiled."""
    names = list(reports)
    lines = ["# The cost of one connection", "",
             "Drawn from [profile/](profile/), one file per server, each written by `bench.py profile` "
             "(profiling.py says what each step measures). Every figure is per request answered.", ""]
    lines += [f"- {name}: `{r['written_by']}` on {r['date']}, commit {r['commit']}; server on CPUs "
              f"{r['layout']['server_cpus']}, wrk on {r['layout']['wrk_cpus']}" for name, r in reports.items()]
    row = lambda label, cells: f"| {label} | " + " | ".join(cells) + " |"
    head = lambda first: ["", row(first, names), "|---|" + "--:|" * len(names)]
    cell = lambda value, digits: "—" if value is None else f"{value:.{digits}f}"
    get = lambda r, part, key: r.get(part, {}).get(key)
    lines += ["", "## Per request, under wrk (64 connections)"] + head("")
    for label, part, key, digits in [("CPU ms, whole tree", "tree", "task-clock", 3),
                                     ("CPU ms, the parent alone", "parent", "task-clock", 3),
                                     ("page faults, whole tree", "tree", "page-faults", 1),
                                     ("page faults, the parent alone", "parent", "page-faults", 1),
                                     ("context switches, whole tree", "tree", "context-switches", 2)]:
        lines.append(row(label, [cell(get(r, part, key), digits) for r in reports.values()]))
    lines.append(row("requests answered (whole tree)", [str(get(r, "tree", "requests")) for r in reports.values()]))
    lines += profile_rows(reports, "Page faults of one child, by mapping (4 connections, every fault recorded)",
                          "mapping", "faults_by_mapping", "child ", 0.05, 1, total="in all")
    lines += profile_rows(reports, "Page faults of one child, by the code that took them", "function",
                          "faults_by_code", "child ", 0.5, 1)
    lines += ["", "## The page faults of one child, each with the symbol it hit and the code that took it", ""]
    for name, r in reports.items():
        faults = sorted(r.get("faults_of_one_child", []), key=lambda f: (f["mapping"], f["symbol"], f["code"]))
        hits = [f"{f['mapping']}{' `' + f['symbol'] + '`' if f['symbol'] else ''} by `{f['code']}`" for f in faults]
        lines.append(f"- {name}, {len(faults)}: " + "; ".join(hits) if faults else f"- {name}: not recorded")
    lines += profile_rows(reports, "Share of the CPU time, %, callees included (perf record -g, cpu-clock); the "
                          "rows overlap", "part", "cpu_share_by_part", "", 0.05, 1)
    lines += profile_rows(reports, "The parent's CPU time by function, % (perf record --no-inherit)", "function",
                          "parent_cpu_by_function", "", 1.5, 1)
    lines += profile_rows(reports, "System calls (strace -c -f, 4 connections)", "call", "syscalls", "", 0.05, 2)
    lines += ["", "## Allocations of one child (gdb)"] + head("")
    lines.append(row("malloc calls", [str(get(r, "allocations", "total")) for r in reports.values()]))
    callers = {c for r in reports.values() for c in r.get("allocations", {}).get("by_caller", {})}
    for caller in sorted(callers):
        lines.append(row(f"`{caller}`", [str(r["allocations"]["by_caller"].get(caller, 0)) for r in reports.values()]))
    return "\n".join(lines) + "\n"


def profile_rows(reports, title, first, part, prefix, least, digits, total=None):
    """A table of `part`'s keys that start with `prefix` (the prefix left out)
    and reach `least` in some column, largest first, tied rows by name."""
    values = [{k[len(prefix):]: v for k, v in r.get(part, {}).items() if k.startswith(prefix)}
              for r in reports.values()]
    keys = sorted({k for v in values for k, n in v.items() if n >= least},
                  key=lambda k: (-max(v.get(k, 0) for v in values), k))
    lines = ["", f"## {title}", "", f"| {first} | " + " | ".join(reports) + " |", "|---|" + "--:|" * len(reports)]
    lines += [f"| {k} | " + " | ".join(f"{v.get(k, 0):.{digits}f}" for v in values) + " |" for k in keys]
    if total:
        lines.append(f"| {total} | " + " | ".join(f"{sum(v.values()):.{digits}f}" for v in values) + " |")
    return lines


# ---------------------------------------------------------------- confinement.md

# What the confinement leaves open, the same on every page rendered: words,
# not figures, kept beside the figures they qualify.
CONFINEMENT_LIMITS = [
    "## What it does not confine",
    "",
    "- Metadata: Landlock checks opening a file, not `stat`, so a confined process can still learn "
    "whether any path exists, its size, owner, mode and times (`newfstatat` is on the system call "
    "list for the C library's own use).",
    "- Hard links: a file hard-linked into a readable folder is readable through that link, "
    "wherever else it lives: Landlock judges the path a file is opened by, not the file.",
    "- A writable `public/`: whoever may write there can plant such links, or any page; the "
    "confinement holds only as long as its readable folders are written by nobody the server "
    "should not trust (the unit makes them read-only, the image ships them read-only).",
    "- Signals and abstract Unix sockets are scoped only where the kernel's Landlock has ABI 6 "
    "or later; on an older one a child can signal its parent, its siblings and every process of "
    "the same user, and the server says so in one line at start. Without Landlock, files are not "
    "confined either: only the system call filter holds.",
    "",
]


def confinement_markdown(data):
    """The confined site beside the unconfined one: the medians of the rounds,
    the paired ratio of each round, and perf stat's counts per request."""
    builds = ("confined", "unconfined")
    loads = data["loads"]
    of = lambda name, key: median([l.get(key) for l in loads if l["server"] == name and l.get(key)])
    paired = lambda key: median(per_round_ratios(
        [dict(l, mode="pinned") for l in loads], "pinned", "confined", "unconfined", key, base="confined"))
    perf = data["perf"]
    cell = lambda value, digits: "–" if value is None else f"{value:,.{digits}f}"
    rows = ["| build | req/s | CPU µs per request (tree) | perf: task-clock µs per request | "
            "perf: page faults per request |", "|---|--:|--:|--:|--:|"]
    for name in builds:
        counts = perf.get(name, {})
        task = counts.get("task-clock")
        rows.append(f"| {name} | {cell(of(name, 'rps'), 0)} | {cell((of(name, 'cpu_ms_per_request') or 0) * 1000, 1)} | "
                    f"{cell(task * 1000 if task is not None else None, 1)} | {cell(counts.get('page-faults'), 1)} |")
    ratio = lambda key: perf.get("confined", {}).get(key) and perf["confined"][key] / perf["unconfined"][key]
    rows.append(f"| confined ÷ unconfined | {cell(paired('rps'), 3)} | {cell(paired('cpu_ms_per_request'), 3)} | "
                f"{cell(ratio('task-clock'), 3)} | {cell(ratio('page-faults'), 3)} |")
    machine = data["machine"]
    return "\n".join([
        "# What the confinement costs",
        "",
        f"Rendered from [confinement.json](confinement.json), written by `{data['written_by']}` on "
        f"{data['date']} at commit {data['commit']}. Do not edit: run it again.",
        "",
        "The site's release build (`build-release/server`, confined) beside the same program with its "
        "confinement left off (`server_unconfined`, built from the same `main.cpp` without that line), "
        f"each started anew for every load: {data['rounds']} rounds of {data['duration']} s of wrk, a new "
        f"connection per request, the two taking turns first; servers on CPUs {data['server_cpus']}, wrk on "
        f"CPUs {data['wrk_cpus']}. req/s and the CPU time of the whole process tree per request (from "
        "/proc) are the medians of the rounds; the ratio row is the median of each round's ratio. Then one "
        "load of each under `perf stat`, which follows every fork: CPU time and page faults per request, "
        "each request a child of its own.",
        "",
        *rows,
        "",
        f"Machine: {machine['cpus_online']} CPUs, kernel {machine['kernel']}, load average "
        f"{' '.join(f'{x:.1f}' for x in machine['load_average'])} at the start and "
        f"{' '.join(f'{x:.1f}' for x in machine.get('load_average_after', []))} at the end "
        "(a machine shared with other work spreads the rounds).",
        "",
        *CONFINEMENT_LIMITS,
    ])
