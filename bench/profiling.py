"""The cost of one connection: `bench.py profile`. Each step loads the server
under one tool, divides what the tool counted by the requests answered, adds
it to the report and prints it; STEPS lists them in order, so a new
measurement is one more function there."""

import dataclasses
import json
import re
import subprocess
import tempfile
import time
from pathlib import Path

import order
from servers import (CONNECTIONS, REPO, SERVERS, BenchError, Context, build_floor, build_server, commit_description, cpus_to_use,
                     enter_private_network, floor_options_like, get_page, install_missing, layout, parse_cpu_list,
                     run_wrk, now, start_server, wait_children, write_site)
from harness import server as harness_server  # noqa: E402 (servers puts the repository on the path)

PERF_EVENTS = "task-clock,context-switches,cpu-migrations,page-faults,minor-faults,major-faults"


@dataclasses.dataclass
class Profiling:
    """One `bench.py profile`: what every step needs."""
    server: str  # the name in SERVERS
    out: Path
    site: Path
    binaries: dict
    layout: object
    floor_options: tuple
    duration: int

    def context(self, step):
        # On the layout's first server CPU, so that the server runs one
        # accepting process, whose own figures are the parent's.
        first = str(parse_cpu_list(self.layout.server_cpus)[0])
        return Context(self.out / step, self.site, self.binaries,
                       dataclasses.replace(self.layout, server_cpus=first), self.floor_options)


@dataclasses.dataclass
class Profiled:
    requests: int  # answered during the load
    pid: int  # the server's parent process
    maps: list  # its mappings, as maps_of gives them
    status: int  # the attached tool's exit status


def profiled_load(run, step, duration, connections=CONNECTIONS, wrapper=(), attach=None):
    """Starts the server under `wrapper` (perf stat, strace: they follow
    every fork), attaches `attach(pid)` if given (a command that ends by itself
    after the load), loads the server with wrk and stops it."""
    ctx = run.context(step)
    running = start_server(run.server, ctx, wrapper=wrapper, wrapper_forks=bool(wrapper))
    try:
        maps = maps_of(running.pid)
        with open(ctx.folder / f"{step}.err", "wb") as errors:
            tool = subprocess.Popen(attach(running.pid), stdout=subprocess.DEVNULL, stderr=errors) if attach else None
        record = run_wrk(running.url, ctx.layout.wrk_cpus, duration, connections, save_to=ctx.folder / f"wrk-{step}.txt")
        status = tool.wait(timeout=duration + 60) if tool else 0
        wait_children(running)
        log_lines = running.log_line_count()
    finally:
        running.stop()
    # A logging server's lines less the readiness probe count what it
    # answered, wrk's count what arrived in time.
    requests = log_lines - 1 if running.kind.logs and log_lines > 1 else record["requests"]
    return Profiled(requests, running.pid, maps, status)


def read_perf_stat(path):
    """perf stat -x, output (CSV: value, unit, event, ...): {event: value};
    events perf could not count are left out."""
    counts = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split(",")
        if len(fields) >= 3 and not line.startswith("#"):
            try:
                counts[fields[2]] = float(fields[0])
            except ValueError:
                pass  # "<not supported>" or "<not counted>"
    return counts


def per_request(counts, requests):
    figures = {event: value / requests for event, value in counts.items()}
    figures["requests"] = requests
    return figures


def print_counts(title, counts):
    print(f"== {title}")
    for key, value in counts.items():
        print(f"  {key:40} {value:10.4f}" if isinstance(value, float) else f"  {key:40} {value:>10}")


def maps_of(pid):
    """The mappings of `pid` as (start, end, label), labelled by what they hold."""
    regions = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        perms, path = fields[1], fields[5] if len(fields) > 5 else ""
        if path.startswith("["):
            label = path.strip("[]")
        elif path:
            label = {"r-xp": "program text", "r--p": "read-only data", "rw-p": ".data"}.get(perms, perms)
        else:
            label = ".bss" if perms == "rw-p" else "anonymous"
        regions.append((start, end, label))
    return regions


def function_name(frame):
    """gdb's frame text without arguments, template arguments or anonymous namespace."""
    name = frame.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
    while re.search(r"<[^<>]*>", name):
        name = re.sub(r"<[^<>]*>", "", name)
    return name.split("(")[0].strip()


# ---------------------------------------------------------------- the steps

def step_perf_stat(run, report):
    """perf stat of the whole tree: it follows every fork."""
    stat_file = run.out / "perf-stat-tree.txt"
    done = profiled_load(run, "tree", run.duration,
                         wrapper=["perf", "stat", "-x,", "-e", PERF_EVENTS, "-o", str(stat_file), "--"])
    report["tree"] = per_request(read_perf_stat(stat_file), done.requests)
    print_counts("perf stat, whole tree, per request", report["tree"])


def step_perf_stat_parent(run, report):
    """perf stat of the parent alone, attached for the load's length."""
    parent_file = run.out / "perf-stat-parent.txt"
    done = profiled_load(run, "parent", run.duration, attach=lambda pid: [
        "perf", "stat", "-x,", "-e", PERF_EVENTS, "--no-inherit", "-p", str(pid), "-o", str(parent_file),
        "--", "sleep", str(run.duration)])
    report["parent"] = per_request(read_perf_stat(parent_file), done.requests)
    print_counts("perf stat, the parent alone, per request", report["parent"])


def step_faults(run, report):
    """Every page fault of the tree under a light load, by the code that took
    it and by the mapping it hit, per request; and those of one child, each
    with the symbol whose bytes it hit."""
    data_file = run.out / "faults.data"
    done = profiled_load(run, "faults", 2, 4, wrapper=[
        "perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", str(data_file), "--"])
    script = lambda fields: subprocess.run(["perf", "script", "-i", str(data_file), "-F", fields],
                                           capture_output=True, text=True).stdout.splitlines()
    symbols = order.SymbolTable.of(SERVERS[run.server].command(run.context("faults"), 0)[0])
    by_code, by_mapping, by_child = {}, {}, {}
    # One line per fault in each listing, in the same order: the address hit, the code that hit it.
    for hit, code_line in zip(script("pid,addr"), script("pid,ip,sym")):
        fields, code_fields = hit.split(), code_line.split(maxsplit=2)
        if len(fields) < 2:
            continue
        process, address = int(fields[0]), int(fields[1], 16)
        code = function_name(code_fields[2]) if len(code_fields) > 2 else "?"
        who = "parent" if process == done.pid else "child"
        by_code[(who, code)] = by_code.get((who, code), 0) + 1
        place = next((label for start, end, label in done.maps if start <= address < end), "elsewhere")
        by_mapping[(who, place)] = by_mapping.get((who, place), 0) + 1
        if who == "child":
            symbol = symbols.holding(address)
            by_child.setdefault(process, []).append(
                {"mapping": place, "address": hex(address), "symbol": symbol.name if symbol else "", "code": code})
    per = lambda counts: {f"{w} {c}": n / done.requests for (w, c), n in sorted(counts.items(), key=lambda i: -i[1])}
    report["faults_by_code"], report["faults_by_mapping"] = per(by_code), per(by_mapping)
    print_counts(f"page faults per request by code ({done.requests} requests, 4 connections)",
                 {k: v for k, v in report["faults_by_code"].items() if v >= 0.05})
    print_counts("page faults per request by mapping", report["faults_by_mapping"])
    # A child from the middle of the run: the first ones may meet a cold page cache.
    children = list(by_child.values())
    one_child = report["faults_of_one_child"] = children[len(children) // 2] if children else []
    print(f"== the page faults of one child: {len(one_child)}")
    for fault in sorted(one_child, key=lambda f: f["mapping"]):
        print(f"  {fault['mapping']:16} {fault['address']:>14} {fault['symbol'][:40]:40} by {fault['code']}")


# The parts of a connection's life, each by the kernel or library entry that
# holds it (the largest inclusive share among the names given).
CPU_PARTS = {
    "fork (clone: copy_process, dup_mmap)": ("__do_sys_clone", "__x64_sys_clone", "kernel_clone"),
    "exit (exit_group: exit_mmap)": ("__x64_sys_exit_group", "do_group_exit", "do_exit"),
    # perf's call chains do not always go through the exception's entry.
    "page faults": ("asm_exc_page_fault", "exc_page_fault", "do_user_addr_fault", "handle_mm_fault"),
    "of which copy-on-write (do_wp_page)": ("do_wp_page", "wp_page_copy"),
    "of which file pages mapped again (filemap_map_pages)": ("filemap_map_pages",),
    "accept": ("__x64_sys_accept", "__x64_sys_accept4", "__sys_accept4"),
    "recv (recvfrom)": ("__x64_sys_recvfrom",),
    "send (sendto)": ("__x64_sys_sendto",),
    "lingering close: shutdown": ("__x64_sys_shutdown",),
    "lingering close: poll": ("__x64_sys_poll", "do_sys_poll"),
    "open the page (openat)": ("__x64_sys_openat",),
    "close": ("__x64_sys_close",),
    "SIGCHLD: wait4": ("__x64_sys_wait4", "kernel_wait4"),
    "the log line (one write)": ("__libc_write", "write", "ksys_write", "__x64_sys_write"),
    "malloc": ("malloc", "_int_malloc"),
    "the request's parsing (request_constructor)": ("forkserve::request_constructor",),
}


def step_cpu_by_part(run, report):
    """Where the CPU time goes: the server CPUs sampled as a whole, since a
    child lives shorter than one sampling period of a counter of its own;
    the samples of the server's processes (the kernel's work for them
    included) are kept."""
    record_file = run.out / "perf-cpus.data"
    done = profiled_load(run, "record", run.duration, attach=lambda pid: [
        "perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "-a", "-C", run.layout.server_cpus,
        "-o", str(record_file), "--", "sleep", str(run.duration)])
    command_name = Path(SERVERS[run.server].command(run.context("record"), 0)[0]).name[:15]
    top = subprocess.run(["perf", "report", "-i", str(record_file), "--stdio", "--children", "--sort", "sym",
                          "--comm", command_name, "--percentage", "relative", "-g", "none"],
                         capture_output=True, text=True)
    # perf names a C++ function with its parameters; the parts name it without.
    inclusive = {m.group(2): float(m.group(1)) for m in
                 re.finditer(r"^\s+([\d.]+)%\s+[\d.]+%\s+\[.\]\s+([^\s(]+)", top.stdout, re.M)}
    if done.status != 0 or not inclusive:
        print("perf record gave no samples:", (run.out / "record" / "record.err").read_text()[-500:])
    report["cpu_share_by_part"] = {part: max((inclusive.get(s, 0.0) for s in symbols), default=0.0)
                                   for part, symbols in CPU_PARTS.items()}
    print_counts("share of the tree's CPU time, %, callees included (perf record -g, cpu-clock)",
                 report["cpu_share_by_part"])


def step_parent_cpu(run, report):
    """The parent alone: what one accept-and-fork loop spends its time on."""
    parent_record = run.out / "perf-parent.data"
    profiled_load(run, "record-parent", run.duration, attach=lambda pid: [
        "perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "--no-inherit", "-p", str(pid),
        "-o", str(parent_record), "--", "sleep", str(run.duration)])
    top = subprocess.run(["perf", "report", "-i", str(parent_record), "--stdio", "--no-children", "--sort", "sym",
                          "-g", "none", "--percent-limit", "1"], capture_output=True, text=True)
    report["parent_cpu_by_function"] = {m.group(2): float(m.group(1)) for m in
                                        re.finditer(r"^\s+([\d.]+)%\s+\[.\]\s+(\S+)", top.stdout, re.M)}
    print_counts("the parent's CPU time by function, % (perf record --no-inherit)", report["parent_cpu_by_function"])


def step_syscalls(run, report):
    """System calls per request, under a light load (strace slows every call)."""
    strace_file = run.out / "strace-c.txt"
    requests = profiled_load(run, "strace", 2, 4, wrapper=["strace", "-c", "-f", "-o", str(strace_file)]).requests
    calls = {}
    for line in strace_file.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3]) / requests
    report["syscalls"] = calls
    print_counts(f"system calls per request, strace -c -f ({requests} requests; those of the start left out)",
                 {name: n for name, n in calls.items() if n >= 0.01})


GDB_COUNT = """set pagination off
set confirm off
set follow-fork-mode child
set detach-on-fork on
set $n = 0
break malloc
commands
silent
set $n = $n + 1
printf "allocation %d\\n", $n
bt 6
continue
end
catch syscall exit_group
commands
printf "allocations in all: %d\\n", $n
continue
end
continue
"""


def step_allocations(run, report):
    """gdb, attached to the parent, follows the child of one request and
    counts its malloc calls, each with the calls that led to it."""
    ctx = run.context("malloc")
    running = start_server(run.server, ctx)
    script = ctx.folder / "count.gdb"
    script.write_text(GDB_COUNT)
    try:
        gdb = subprocess.Popen(["gdb", "-batch", "-nx", "-p", str(running.pid), "-x", str(script)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(3)  # gdb attaches and sets its breakpoints
        got = get_page(running.port, timeout=20)
        try:
            output, _ = gdb.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            gdb.kill()
            output, _ = gdb.communicate()
    finally:
        running.stop()
    (ctx.folder / "gdb.txt").write_text(output)
    total = re.search(r"allocations in all: (\d+)", output)
    callers = {}
    for block in output.split("\nallocation ")[1:]:
        frames = [function_name(f) for f in re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.*)$", block, re.M)]
        frames = [f for f in frames if f not in ("malloc", "__malloc", "operator new")]
        caller = " in ".join(frames[:2]) or "?"
        callers[caller] = callers.get(caller, 0) + 1
    total = int(total.group(1)) if total else None
    report["allocations"] = {"total": total, "by_caller": callers, "answer": got}
    print_counts(f"malloc calls in one child: {total} (answer {got})", callers)


STEPS = [step_perf_stat, step_perf_stat_parent, step_faults, step_cpu_by_part, step_parent_cpu, step_syscalls,
         step_allocations]


def command_profile(args):
    install_missing(["wrk", "ip", "taskset", "setpriv", "cc", "libc.a", "perf", "strace", "gdb", "cmake"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-profile."))
    out.mkdir(parents=True, exist_ok=True)
    # The server is built even for a floor's profile: the floor answers with its header.
    binaries = {"floor": build_floor(out), "server": build_server()}
    if args.binary:
        binaries["server" if args.server == "forkserve" else "floor"] = Path(args.binary).resolve()
    site = write_site(out)
    lay = layout("pinned", cpus_to_use())
    enter_private_network()
    options = floor_options_like(binaries["server"], Context(out / "probe", site, binaries, lay))
    run = Profiling(args.server, out, site, binaries, lay, options, args.duration)
    print(f"{args.server}: server on CPUs {lay.server_cpus}, wrk on CPUs {lay.wrk_cpus}", flush=True)
    report = {"written_by": f"bench/bench.py profile --server {args.server} --duration {args.duration}"
                            + (" --binary (a build of its own)" if args.binary else ""),
              "date": now(), "commit": commit_description(args.binary), "server": args.server,
              "binary": str(binaries["server"] if args.server == "forkserve" else binaries["floor"]),
              "layout": dataclasses.asdict(lay)}
    steps = [step_perf_stat] if args.stat_only else [step_faults] if args.faults_only else STEPS
    for step in steps:
        step(run, report)
    (out / "profile.json").write_text(json.dumps(report, indent=1) + "\n")
    print("profile written to", out)
    return 0



# ---------------------------------------------------------------- the order file

ORDER_FOLDER = Path(__file__).resolve().parent.parent / "cmake" / "order"
# The presets whose builds link with an order file, and their build types:
# the code differs between -O2 and -O3, and so do the names of the path.
ORDERED_PRESETS = {"release": "Release", "default": "RelWithDebInfo"}


def toolchain_of(build_folder):
    """The compiler of a CMake build folder as CMake names it ("GNU 12.2.0"),
    the line that CMakeLists.txt compares with the order file's."""
    for compiler in sorted(Path(build_folder).glob("CMakeFiles/*/CMakeCXXCompiler.cmake")):
        text = compiler.read_text()
        found = [re.search(rf'set\(CMAKE_CXX_COMPILER_{key} "([^"]*)"\)', text) for key in ("ID", "VERSION")]
        if all(found):
            return " ".join(match.group(1) for match in found)
    raise BenchError(f"no CMake compiler description in {build_folder}")


def traced_twin(preset, binary):
    """What to trace for the site program `binary`: the same program with its
    confinement left off (server_unconfined), built beside it, where the build
    has one: valgrind has no seccomp filters, and the confined program ends
    at its start under it. Its child runs the same code."""
    if not (binary.parent / "CMakeFiles" / "server_unconfined.dir").is_dir():
        return binary
    subprocess.run(["cmake", "--build", "--preset", preset, "--target", "server_unconfined"], cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL)
    return binary.parent / "server_unconfined"


def order_of(binary, out, target, traced_binary=None):
    """Traces two children of `traced_binary` (else `binary`), as built in its
    folder, and writes the order file `target` for `binary`."""
    traced_binary = traced_binary or binary
    site = harness_server.site_copy(str(out))
    traced = order.trace_children(traced_binary, out, lambda prefix, label: harness_server.start_owned(
        str(traced_binary), str(out), label, cwd=site, prefix=prefix))
    libc = subprocess.run(["cc", "-print-file-name=libc.a"], capture_output=True, text=True).stdout.strip()
    layout = order.ordering(traced.order, traced.kinds, traced.table, traced_binary, order.bss_section_sizes(libc))
    if traced_binary != binary:
        layout = order.with_confined_child(layout, binary)
    order.write_order_file(target, layout, toolchain_of(Path(binary).parent))
    variants = sum(len(v) for v in layout.variants.values())
    print(f"{target}: {len(layout.path)} functions of the path ({sum(s.size for s in layout.path)} bytes), "
          f"{variants} variants of its string functions ({sum(s.size for v in layout.variants.values() for s in v)} "
          f"bytes), {len(layout.read_only)} read-only objects, {len(layout.written)} written variables, "
          f"from {', '.join(str(t) for t in traced.traces)}")


def command_order(args):
    """Builds the site program of each preset that links with an order file,
    traces two children of each under valgrind's lackey, writes their order
    files (cmake/order/BUILD_TYPE.order) and builds them again with them.
    With --binary, the one program, into --write. Needs no root: without it
    the server runs in a user namespace of this process's own."""
    install_missing(["ip", "cmake", "cc", "libc.a", "valgrind", "nm"])
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="bench-order."))
    out.mkdir(parents=True, exist_ok=True)
    if args.binary:
        if not args.write:
            raise BenchError("--binary needs --write: the order file to write for it")
        binary = Path(args.binary).resolve()
        jobs = [(binary, Path(args.write), None, Path(args.traced).resolve() if args.traced else binary)]
    else:
        jobs = []
        for preset, build_type in ORDERED_PRESETS.items():
            binary = build_server(preset)
            jobs.append((binary, ORDER_FOLDER / f"{build_type}.order", preset, traced_twin(preset, binary)))
    # Built before: the server runs in a network of its own from here on.
    enter_private_network(unprivileged=True)
    for binary, target, preset, traced_binary in jobs:
        try:
            order_of(binary, out / (preset or "binary"), target, traced_binary)
        except RuntimeError as error:
            raise BenchError(f"{traced_binary}: {error}") from error
    for binary, _, preset, traced_binary in jobs:
        if preset:
            build_server(preset)
            if traced_binary != binary:
                traced_twin(preset, binary)
    print("the order files are written and the programs linked with them; tests/program_layout.py checks them")
    return 0
