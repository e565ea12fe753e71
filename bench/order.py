"""The connection's layout: from a trace of every instruction and memory
access of one child (valgrind's lackey), the names of the functions it runs,
the read-only objects it reads and the variables it writes, in the order it
first touches them, as a symbol ordering file for lld. The linker then puts
each of them, with the rest of its input section, first in its output section,
so that a child faults in few pages of text, read-only data, .data and .bss.
`bench.py order` writes the file from it; tests/program_layout.py holds a
linked program to it.

glibc's string functions are IFUNCs: each CPU runs the variant its features
select (`__strlen_evex` here, `__strlen_avx2` or `__strlen_sse2` elsewhere,
and valgrind's virtual CPU yet another). So the file lists the path without
them, then every variant of each string function the path calls, grouped by
the x86-64 level whose CPUs select it, so that a child on any x86-64 CPU finds
its variants beside the path, not hundreds of KiB into the text."""

import bisect
import dataclasses
import os
import re
import socket
import subprocess
import time
from pathlib import Path

HEADER = """\
# The functions, read-only objects and written variables of one connection's
# child, in the order the child first touches them, and every variant of the
# string functions it calls, by x86-64 level: lld's --symbol-ordering-file puts
# each one's input section first in its output section. Made by
# `python3 bench/bench.py order` from a trace of one child of the build of
# this type, with the compiler below; remade when the child's path changes
# (tests/program_layout.py fails until it is).
"""
TOOLCHAIN = "# toolchain: "

# nm's symbol types: code, read-only data, and written data.
TEXT_TYPES = set("TtWi")
READ_ONLY_TYPES = set("Rru")
WRITABLE_TYPES = set("DdBbVv")

# The x86-64 levels, in the order the file lists their variants: this
# project's machines' first (x86-64-v4), then the most common elsewhere, then
# the rest: the baseline's, and those that only some CPUs prefer (Xeon Phi's
# avx512_no_vzeroupper, erms where its tunable asks for it).
LEVELS = ("x86-64-v4 (evex, avx512)", "x86-64-v3 (avx2)", "x86-64-v3 with RTM (avx2_rtm)",
          "x86-64-v1 and v2, and the rest (sse2, ssse3, sse4, erms, generic, no_vzeroupper)")


def level_of(name):
    """The level of the CPUs that select the variant `name`, by its suffix."""
    if "_rtm" in name:
        return LEVELS[2]
    if "no_vzeroupper" in name:
        return LEVELS[3]
    if "evex" in name or "avx512" in name:
        return LEVELS[0]
    if "avx" in name:
        return LEVELS[1]
    return LEVELS[3]


@dataclasses.dataclass(frozen=True)
class Symbol:
    address: int
    size: int
    kind: str  # nm's letter
    name: str


class SymbolTable:
    """The defined symbols of a linked program, found by an address inside them."""

    @classmethod
    def of(cls, binary):
        listing = subprocess.run(["nm", "-n", "-S", "--defined-only", str(binary)],
                                 capture_output=True, text=True, check=True).stdout
        symbols = []
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) == 4:
                symbols.append(Symbol(int(fields[0], 16), int(fields[1], 16), fields[2], fields[3]))
        return cls(symbols)

    def __init__(self, symbols):
        self.symbols = sorted(symbols, key=lambda s: s.address)
        self.starts = [s.address for s in self.symbols]
        self.by_name = {s.name: s for s in self.symbols}
        # The IFUNCs: the names a resolver stands behind, by its address.
        self.resolvers = {}
        for s in self.symbols:
            if s.kind == "i":
                self.resolvers.setdefault(s.address, []).append(s.name)
        self.families = {name for names in self.resolvers.values() for name in names}

    def holding(self, address):
        """The sized symbol whose bytes hold `address`, or None."""
        i = bisect.bisect_right(self.starts, address) - 1
        while i >= 0 and self.symbols[i].address + self.symbols[i].size <= address:
            if address - self.symbols[i].address > 1 << 20:
                return None
            i -= 1
        return self.symbols[i] if i >= 0 else None

    def family_of(self, name):
        """The IFUNC whose variant `name` is (`strchr` for `__strchr_sse2`),
        or None: resolvers (`__strnlen_ifunc`) and the fortified entries
        (`__memcpy_chk_erms`) are no variants."""
        match = re.fullmatch(r"__([a-z0-9]+?)_(\w+)", name)
        if not match or match.group(1) not in self.families:
            return None
        if match.group(2) == "ifunc" or match.group(2).startswith("chk") or "_chk" in match.group(2):
            return None
        return match.group(1)

    def variants(self, family):
        """Every variant of `family` in the program, one name per address."""
        found, seen = [], set()
        for s in self.symbols:
            if (s.kind in TEXT_TYPES and s.size and s.name.startswith(f"__{family}_")
                    and self.family_of(s.name) == family and s.address not in seen):
                seen.add(s.address)
                found.append(s)
        return found

    def family_at(self, resolver):
        """The family of the IFUNC whose resolver is at `resolver`: the one of
        its names that has variants."""
        for name in self.resolvers.get(resolver, ()):
            family = re.sub(r"^(__libc_|__new_|__)", "", name)
            if self.variants(family):
                return family
        return None


def irelative_slots(binary):
    """{slot address: resolver address} of the program's IRELATIVE relocations."""
    listing = subprocess.run(["readelf", "-rW", str(binary)], capture_output=True, text=True, check=True).stdout
    slots = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2].startswith("R_X86_64_IRELATIV"):
            slots[int(fields[0], 16)] = int(fields[-1], 16)
    return slots


def resolved(pid, slots):
    """{resolver address: the function it chose} as process `pid` holds them."""
    chosen = {}
    with open(f"/proc/{pid}/mem", "rb") as memory:
        for slot, resolver in slots.items():
            memory.seek(slot)
            chosen[resolver] = int.from_bytes(memory.read(8), "little")
    return chosen


def iplt_slots(binary):
    """{IFUNC PLT entry: the slot it jumps through}."""
    listing = subprocess.run(["objdump", "-d", "-j", ".iplt", str(binary)], capture_output=True, text=True).stdout
    return {int(m.group(1), 16): int(m.group(2), 16)
            for m in re.finditer(r"^\s*([0-9a-f]+):.*\bjmp\s+\*0x[0-9a-f]+\(%rip\)\s+# ([0-9a-f]+)", listing, re.M)}


CALL = re.compile(r"^\s*[0-9a-f]+:\s+(?:call|jmp)\s+([0-9a-f]+) <", re.M)
# Calls that only a failure makes: they stay out of the path.
COLD = re.compile(r"fail|abort|fatal|assert")


def call_targets(binary, function):
    """The addresses that `function` calls or jumps to directly."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={function.address:#x}",
                              f"--stop-address={function.address + function.size:#x}", str(binary)],
                             capture_output=True, text=True).stdout
    return [int(m.group(1), 16) for m in CALL.finditer(listing)]


def plt_families(binary, table):
    """{IFUNC PLT entry: the family of the IFUNC it jumps to}."""
    slots = irelative_slots(binary)
    return {entry: table.family_at(slots[slot]) for entry, slot in iplt_slots(binary).items() if slot in slots}


def called_families(binary, table, function, plt):
    """The IFUNCs that `function` calls, through the PLT or by a variant's own name."""
    found = []
    for target in call_targets(binary, function):
        callee = table.holding(target)
        family = plt.get(target) or (table.family_of(callee.name) if callee and callee != function else None)
        if family and family not in found:
            found.append(family)
    return found


def selected_here(binary, table, families, host):
    """The variants that this CPU runs for the string functions `families`
    (those a trace saw), and for those that these variants call in turn:
    {family: symbol}. `host` is resolved()'s reading of a running server."""
    plt = plt_families(binary, table)
    chosen = {table.family_at(resolver): table.holding(address) for resolver, address in host.items()}
    families = list(dict.fromkeys(families))
    selected = {}
    i = 0
    while i < len(families):
        variant = chosen.get(families[i])
        if variant is not None:
            selected[families[i]] = variant
            families += [f for f in called_families(binary, table, variant, plt) if f not in families]
        i += 1
    return selected


def string_functions(binary, table, families):
    """Every variant of the IFUNCs in `families` (in that order) and of those
    that any of them calls, through the IFUNC PLT or directly (valgrind's
    `__strstr_sse2_unaligned` jumps to `__strchr_sse2`), with the other
    functions they call directly: {level: [symbols]}, each level's in the
    families' order. A variant that this CPU never selects still runs on
    another's."""
    plt = plt_families(binary, table)
    families = list(dict.fromkeys(families))
    by_level = {level: [] for level in LEVELS}
    listed = set()
    i = 0
    while i < len(families):
        for variant in table.variants(families[i]):
            level = level_of(variant.name)
            if variant.address not in listed:
                listed.add(variant.address)
                by_level[level].append(variant)
            for target in call_targets(binary, variant):
                if target in plt and plt[target]:
                    families += [plt[target]] if plt[target] not in families else []
                    continue
                callee = table.holding(target)
                if callee is None or callee == variant or callee.kind not in TEXT_TYPES or COLD.search(callee.name):
                    continue
                family = table.family_of(callee.name)
                if family:
                    families += [family] if family not in families else []
                elif callee.kind != "t" and callee.address not in listed:
                    # A local helper (two_way_long_needle) shares its
                    # caller's input section: glibc's objects are not cut
                    # into a section per function. Listed, its name would be
                    # ambiguous (memmem.o has one too).
                    listed.add(callee.address)
                    by_level[level].append(callee)
        i += 1
    return by_level


ACCESS = re.compile(r"^ ?([ILSM])\s+([0-9a-f]+),\d+")


def touched(trace_paths, table):
    """The symbols that lackey traces touch, each once, in first-touch order
    (the first trace's, then what each later one adds), with the kinds of
    access ("I" run, "L" read, "S"/"M" written)."""
    order, kinds = [], {}
    for trace_path in [trace_paths] if isinstance(trace_paths, (str, Path)) else trace_paths:
        _touched_by(trace_path, table, order, kinds)
    return order, kinds


def _touched_by(trace_path, table, order, kinds):
    with open(trace_path) as trace:
        for line in trace:
            match = ACCESS.match(line)
            if not match:
                continue
            symbol = table.holding(int(match.group(2), 16))
            if symbol is None:
                continue
            if symbol not in kinds:
                order.append(symbol)
                kinds[symbol] = set()
            kinds[symbol].add(match.group(1))


def bss_section_sizes(archive):
    """{name: the size of the .bss section that holds it} for the variables of
    a static library built without -fdata-sections (glibc's libc.a), where one
    object's .bss holds all its variables and moves with any of them."""
    listing = subprocess.run(["nm", "-A", "-S", "--defined-only", str(archive)],
                             capture_output=True, text=True).stdout
    ends, members = {}, {}
    for line in listing.splitlines():
        place, _, rest = line.rpartition(":")
        fields = rest.split()
        if len(fields) == 4 and fields[2] in "bB":
            end = int(fields[0], 16) + int(fields[1], 16)
            ends[place] = max(ends.get(place, 0), end)
            members.setdefault(fields[3], place)
    return {name: ends[place] for name, place in members.items()}


@dataclasses.dataclass
class Layout:
    """What the order file lists, section by section."""
    path: list  # the code the child runs, string functions' variants left out
    variants: dict  # {level: [symbols]}: every variant of the string functions it calls
    read_only: list
    written: list


def ordering(order, kinds, table, binary=None, bss_sizes=None):
    """The names to list: code run, read-only objects read, variables written
    (a variable only read is copied at fork and costs the child nothing). The
    code run by the path first, then the variants of the string functions it
    calls (found in `binary`), level by level. The written .bss goes smallest
    section first: a large one listed early pushes the small ones after it
    onto the next page."""
    run = [s for s in order if s.kind in TEXT_TYPES and "I" in kinds[s]]
    path = [s for s in run if not table.family_of(s.name)]
    families = [table.family_of(s.name) for s in run if table.family_of(s.name)]
    variants = string_functions(binary, table, families) if binary and families else {}
    read_only = [s for s in order if s.kind in READ_ONLY_TYPES]
    written = [s for s in order if s.kind in WRITABLE_TYPES and kinds[s] & {"S", "M"}]
    if bss_sizes is not None:
        data = [s for s in written if s.kind not in "bB"]
        bss = sorted((s for s in written if s.kind in "bB"), key=lambda s: bss_sizes.get(s.name, s.size))
        written = data + bss
    return Layout(path, variants, read_only, written)


# What a confined server's child runs that the unconfined twin traced in its
# place does not: its own Landlock domain, entered just after fork (the
# server's confine_connection_child, the library's confine_child and the C
# library's syscall; confine_child by its names in libstdc++'s ABI, which
# tags a function that returns a std::string, and in libc++'s). Listed after
# the fork's first steps, so that the code lies with the rest of the path
# instead of a window of its own.
CONFINED_CHILD = ["_ZN9forkserve12_GLOBAL__N_124confine_connection_childEv",
                  "_ZN9forkserve13confine_childB5cxx11Ev", "_ZN9forkserve13confine_childEv", "syscall"]


def with_confined_child(layout, binary):
    """`layout` with the confined child's own steps (those `binary` defines
    and the path lacks) after the path's first close, where run_child starts."""
    table = SymbolTable.of(binary)
    listed = {s.name for s in layout.path}
    steps = [table.by_name[name] for name in CONFINED_CHILD if name in table.by_name and name not in listed]
    at = next((i + 1 for i, s in enumerate(layout.path) if s.name == "close"), 0)
    return dataclasses.replace(layout, path=layout.path[:at] + steps + layout.path[at:])


def write_order_file(path, layout, toolchain):
    lines = [HEADER, f"{TOOLCHAIN}{toolchain}\n"]
    sections = [("code", layout.path)]
    sections += [(f"code, the string functions' variants for {level}", layout.variants.get(level, []))
                 for level in LEVELS]
    sections += [("read-only data", layout.read_only), ("written data", layout.written)]
    for title, symbols in sections:
        lines.append(f"# {title}: {len(symbols)} symbols, {sum(s.size for s in symbols)} bytes\n")
        lines.extend(f"{s.name}\n" for s in symbols)
    Path(path).write_text("".join(lines))


def read_order_file(path):
    """{section title: [names]} of an order file, and its toolchain line."""
    sections, toolchain, title = {}, None, None
    for line in Path(path).read_text().splitlines():
        if line.startswith(TOOLCHAIN):
            toolchain = line[len(TOOLCHAIN):].strip()
        elif line.startswith("# ") and ":" in line and line[2:].split(":")[0] in _titles():
            title = line[2:].split(":")[0]
            sections[title] = []
        elif line and not line.startswith("#") and title:
            sections[title].append(line.strip())
    return sections, toolchain


def _titles():
    return {"code", "read-only data", "written data"} | {
        f"code, the string functions' variants for {level}" for level in LEVELS}


def listed_code(sections):
    """Every function name an order file lists, path and variants."""
    return [name for title, names in sections.items() if title.startswith("code") for name in names]


def child_traces(folder, parent_pid):
    """The trace files of the children, the parent's left out, in the order
    they were forked."""
    return sorted((p for p in Path(folder).glob("trace.*") if p.suffix != f".{parent_pid}"),
                  key=lambda p: int(p.suffix[1:]))


# ---------------------------------------------------------------- one child, traced

ADDR = ("127.0.0.1", 3000)
REQUEST = b"GET / HTTP/1.1\r\nHost: forkserve\r\nConnection: close\r\n\r\n"


def get_after(pause, timeout=30.0):
    """One GET / sent `pause` seconds after the connection is made (with a
    pause, the child has found nothing to read and waits for it: the path of
    a client slower than its child). The whole answer, or None when nothing
    listens yet."""
    try:
        with socket.create_connection(ADDR, timeout=timeout) as client:
            time.sleep(pause)
            client.sendall(REQUEST)
            data = b""
            while chunk := client.recv(65536):
                data += chunk
            return data
    except OSError:
        return None


def get_once(timeout=5.0):
    """One GET / on a connection of its own, sent at once."""
    return get_after(0, timeout)


def serve_one(server_factory, timeout=60):
    """Starts a server (server_factory() gives a harness.server.Server) and
    sends it one GET / once it listens, as the first connection it accepts:
    a probe that connects without sending would be a child of its own.
    Returns (the server, the answer), the server still running."""
    server = server_factory()
    deadline = time.monotonic() + timeout
    answer = None
    while answer is None and time.monotonic() < deadline and server.alive():
        answer = get_once()
        if answer is None:
            time.sleep(0.05)
    if answer is None:
        said = " ".join(server.stderr_lines()[-3:])
        server.stop()
        raise RuntimeError(f"the server answered nothing in {timeout} s" + (f": {said}" if said else ""))
    return server, answer


@dataclasses.dataclass
class Traced:
    table: SymbolTable
    order: list  # what the child touched, in first-touch order
    kinds: dict
    host: dict  # {resolver: the function this CPU's glibc chose}
    traces: list  # the children's trace files


def trace_children(binary, folder, start):
    """Runs `binary` once as it is, to read which string functions this CPU
    selects, and once under lackey, answering two GET /: one there when the
    child first reads, one sent a second late, for which it waits. Reads the
    traces of both children, the path of either kind of client. `start(prefix, label)` starts the server (harness.server.Server)
    in a private network with `prefix` before the program. Raises
    RuntimeError when no child was traced."""
    binary = Path(binary)
    folder = Path(folder)
    traces = folder / "trace"
    traces.mkdir(parents=True, exist_ok=True)
    for stale in traces.glob("trace.*"):
        stale.unlink()
    slots = irelative_slots(binary)
    # On one CPU the server is the single process that accepts and forks:
    # every trace but the parent's is then a connection's child.
    one_cpu = ("taskset", "-c", str(min(os.sched_getaffinity(0))))
    server, _ = serve_one(lambda: start(one_cpu, "host"))  # once it answers, the slots are filled
    try:
        host = resolved(server.pid, slots)
    finally:
        server.stop()
    server, answer = serve_one(lambda: start(
        (*one_cpu, "valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={traces}/trace.%p"), "trace"))
    try:
        server.wait_until_no_children(30)
        # valgrind's child takes far less than this to reach its wait.
        late = get_after(1.0)
        server.wait_until_no_children(30)
    finally:
        server.stop()
    for got in (answer, late):
        if not got or not got.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"the traced server did not answer GET / with 200: {got[:80] if got else got!r}")
    children = child_traces(traces, server.pid)
    if len(children) != 2:
        raise RuntimeError(f"not two children's traces in {traces}: {[p.name for p in children]}")
    table = SymbolTable.of(binary)
    order, kinds = touched(children, table)
    return Traced(table, order, kinds, host, children)
