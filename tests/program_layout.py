"""Checks the site program's memory layout: no segment both writable and
executable (what the unit's MemoryDenyWriteExecute= requires), nothing but
code in the executable segments, and, linked with an order file (--laid-out
ORDER_FILE), that the file still fits the program and its child:

- every name it lists is a symbol of the program (a function renamed or gone
  from the path fails here, where lld only warns);
- every function, read-only object and written variable that one child
  touches, traced under valgrind's lackey, is listed, and every function
  lies in the text's first 64 KiB, where a child faults it in with one
  window; so does each string function's variant that this CPU selects;
- every variant of each string function the child calls, for any x86-64
  CPU, is listed.

python3 bench/bench.py order remakes the file when one of these fails. The
trace runs the server in a network namespace of this process's own (in a
user namespace too, without root); where none can be made it is skipped and
the run exits 77.
A confined site program cannot run under valgrind, which has no seccomp
filters: --traced names the same program with its confinement left off
(server_unconfined), whose child runs the same code, to trace in its place.
Usage: python3 tests/program_layout.py SERVER [--laid-out ORDER_FILE [--traced TWIN]]"""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "bench"))
from harness import install, netns, server as harness_server  # noqa: E402
import order  # noqa: E402

SKIPPED = 77
WINDOW = 64 * 1024
REMAKE = "python3 bench/bench.py order remakes the order file"


def readelf(*options, program=None):
    return subprocess.run(["readelf", "-W", *options, program or SERVER], capture_output=True, text=True,
                          check=True).stdout


def segments(program=None):
    """[(type, virtual address, flags, [section names])] in program header order."""
    listing = readelf("-l", program=program)
    headers = re.findall(r"^\s+([A-Z_]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+"
                         r"\s+([RWE ]+?)\s+0x[0-9a-f]+$", listing, re.M)
    mapping = dict(re.findall(r"^\s+(\d\d)\s+(.*)$", listing.split("Section to Segment mapping:")[1], re.M))
    return [(kind, int(address, 16), flags, mapping.get(f"{i:02d}", "").split())
            for i, (kind, address, flags) in enumerate(headers)]


def section_flags():
    return {m.group(1): m.group(2) for m in re.finditer(
        r"^\s+\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+([A-Z]*)\s", readelf("-S"),
        re.M)}


def segment_problems():
    found = []
    flags = section_flags()
    for kind, address, seg_flags, sections in segments():
        if kind != "LOAD":
            continue
        if "W" in seg_flags and "E" in seg_flags:
            found.append(f"the segment at {address:#x} is writable and executable")
        if "E" in seg_flags:
            found += [f"{name} (flags {flags.get(name, '?')}) lies in the executable segment at {address:#x}"
                      for name in sections if "X" not in flags.get(name, "")]
    return found


def text_start(program):
    return next(address for kind, address, seg_flags, _ in segments(program) if kind == "LOAD" and "E" in seg_flags)


def name_problems(table, sections):
    """The names the order file lists that the program lacks."""
    return [f"{name} is listed in {ORDER_FILE.name} ({title}) but is no symbol of the program: renamed, or gone "
            f"from the path? {REMAKE}"
            for title, names in sections.items() for name in names if name not in table.by_name]


def trace_problems(traced, sections, program):
    """What one traced child touches that the order file does not list. A
    local name (read_int) may stand for several functions; lld orders each
    function of that name, so a name listed is enough."""
    table = traced.table
    names = {name for listed in sections.values() for name in listed}
    addresses = {table.by_name[name].address for name in names if name in table.by_name}
    layout = order.ordering(traced.order, traced.kinds, table, program)
    found = []
    for title, symbols in (("a function the child runs", layout.path),
                           ("a read-only object the child reads", layout.read_only),
                           ("a variable the child writes", layout.written)):
        found += [f"{s.name}, {title}, is not listed in {ORDER_FILE.name}: {REMAKE}"
                  for s in symbols if s.name not in names and s.address not in addresses]
    for level, variants in layout.variants.items():
        found += [f"{s.name}, a string function's variant for {level}, is not listed in {ORDER_FILE.name}: {REMAKE}"
                  for s in variants if s.name not in names and s.address not in addresses]
    report(traced, layout, program)
    return found


def report(traced, layout, program):
    """Where the child's code lies: the 64 KiB windows that this CPU's child
    faults in (tests/budget holds the faults to a budget), and each level's
    variants."""
    table, text = traced.table, text_start(program)
    families = [f for s in traced.order if (f := table.family_of(s.name))]
    selected = order.selected_here(program, table, families, traced.host)
    here = layout.path + list(selected.values())
    windows = sorted({(address - text) // WINDOW for s in here for address in (s.address, s.address + s.size - 1)})
    print(f"program_layout: {Path(program).name}: this CPU's child runs {len(here)} functions, {sum(s.size for s in here)} bytes, in "
          f"{len(windows)} of the text's 64 KiB windows ({', '.join(str(w) for w in windows)}); its string "
          f"functions: {' '.join(dict.fromkeys(s.name for s in selected.values()))}")
    for level, variants in layout.variants.items():
        if variants:
            start = min(s.address for s in variants) - text
            end = max(s.address + s.size for s in variants) - text
            print(f"program_layout: the variants for {level}: {start / 1024:.1f} to {end / 1024:.1f} KiB into the text")


def traced_child(program):
    """Two children of `program` traced, or None where no network namespace can be made."""
    try:
        netns.enter_private_network(unprivileged=True)
    except netns.PrivateNetworkUnavailable as error:
        print(f"program_layout: the trace of a child is skipped: {error}")
        return None
    with tempfile.TemporaryDirectory(prefix="forkserve-layout.") as scratch:
        site = harness_server.site_copy(scratch)
        return order.trace_children(program, scratch, lambda prefix, label: harness_server.start_owned(
            program, scratch, label, cwd=site, prefix=prefix))


def main(argv):
    global SERVER, ORDER_FILE
    SERVER = str(Path(argv[0]).resolve())
    laid_out = "--laid-out" in argv[1:]
    if not (shutil.which("readelf") and shutil.which("nm")):
        print("program_layout: readelf and nm (binutils) are needed; skipped")
        return SKIPPED
    found = segment_problems()
    skipped = False
    if laid_out:
        ORDER_FILE = Path(argv[argv.index("--laid-out") + 1])
        sections, _ = order.read_order_file(ORDER_FILE)
        table = order.SymbolTable.of(SERVER)
        found += name_problems(table, sections)
        traced_program = SERVER
        if "--traced" in argv[1:]:
            traced_program = str(Path(argv[argv.index("--traced") + 1]).resolve())
        install.tools(["valgrind", "ip"])  # before the namespace: apt-get needs the network
        traced = traced_child(traced_program)
        if traced is None:
            skipped = True
        else:
            found += trace_problems(traced, sections, traced_program)
    for problem in found:
        print("program_layout:", problem)
    if found:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
