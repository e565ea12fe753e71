"""What only `bench.py order` needs: from a trace of every instruction and
memory access of one child (valgrind's lackey), the names of the functions it
runs, the read-only objects it reads and the variables it writes, in the order
it first touches them, as a symbol ordering file for lld. The linker then puts
each of them, with the rest of its input section, first in its output section,
so that a child faults in few pages of text, read-only data, .data and .bss.

Valgrind's virtual CPU lacks some of the host's features, so glibc's
IFUNC-selected string functions differ under it (`__strchr_sse2` where the
host runs `__strchr_avx2`); each is mapped to the host's own choice by reading
the resolved IRELATIVE slots of both processes."""

import bisect
import dataclasses
import re
import subprocess
from pathlib import Path

HEADER = """\
# The functions, read-only objects and written variables of one connection's
# child, in the order the child first touches them: lld's --symbol-ordering-file
# puts each one's input section first in its output section. Made by
# `python3 bench/bench.py order` from a trace of one child; remade when the
# child's path changes. Names the link lacks are ignored.
"""

# nm's symbol types: code, read-only data, and written data.
TEXT_TYPES = set("TtWi")
READ_ONLY_TYPES = set("Rru")
WRITABLE_TYPES = set("DdBbVv")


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
        # The IFUNCs: a name that a resolver stands behind.
        self.families = {s.name for s in self.symbols if s.kind == "i"}

    def holding(self, address):
        """The sized symbol whose bytes hold `address`, or None."""
        i = bisect.bisect_right(self.starts, address) - 1
        while i >= 0 and self.symbols[i].address + self.symbols[i].size <= address:
            if address - self.symbols[i].address > 1 << 20:
                return None
            i -= 1
        return self.symbols[i] if i >= 0 else None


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


def host_choice(traced, host):
    """{function chosen under valgrind: the one the host chose} by resolver."""
    return {address: host[resolver] for resolver, address in traced.items() if resolver in host}


def iplt_slots(binary):
    """{IFUNC PLT entry: the slot it jumps through}."""
    listing = subprocess.run(["objdump", "-d", "-j", ".iplt", str(binary)], capture_output=True, text=True).stdout
    return {int(m.group(1), 16): int(m.group(2), 16)
            for m in re.finditer(r"^\s*([0-9a-f]+):.*\bjmp\s+\*0x[0-9a-f]+\(%rip\)\s+# ([0-9a-f]+)", listing, re.M)}


CALL = re.compile(r"^\s*[0-9a-f]+:\s+(?:call|jmp)\s+([0-9a-f]+) <", re.M)
# Calls that only a failure makes: they stay out of the path.
COLD = re.compile(r"fail|abort|fatal|assert")


def callees(binary, table, function, through_plt):
    """The string functions that `function` calls or jumps to through the
    IFUNC PLT (`through_plt`: entry -> the host's choice), failures' calls left
    out: the host's path through code that valgrind's choice of variant
    skipped. Those of one level only, as string functions call leaves; their
    direct calls are left out too, since glibc's are for inputs the server
    does not give (two_way_long_needle for needles of 32 bytes or more)."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={function.address:#x}",
                              f"--stop-address={function.address + function.size:#x}", str(binary)],
                             capture_output=True, text=True).stdout
    found = []
    for match in CALL.finditer(listing):
        target = int(match.group(1), 16)
        if target not in through_plt:
            continue
        symbol = table.holding(through_plt[target])
        if (symbol and symbol.kind in TEXT_TYPES and symbol != function and symbol not in found
                and not COLD.search(symbol.name)):
            found.append(symbol)
    return found


ACCESS = re.compile(r"^ ?([ILSM])\s+([0-9a-f]+),\d+")


def touched(trace_path, table, host_of):
    """The symbols a lackey trace touches, each once, in first-touch order,
    with the kinds of access ("I" run, "L" read, "S"/"M" written), and the
    host's variants put in place of valgrind's."""
    order, kinds, substituted = [], {}, set()
    with open(trace_path) as trace:
        for line in trace:
            match = ACCESS.match(line)
            if not match:
                continue
            symbol = table.holding(int(match.group(2), 16))
            if symbol is None:
                continue
            if symbol.address in host_of and host_of[symbol.address] != symbol.address:
                symbol = table.holding(host_of[symbol.address]) or symbol
                substituted.add(symbol)
            if symbol not in kinds:
                order.append(symbol)
                kinds[symbol] = set()
            kinds[symbol].add(match.group(1))
    return order, kinds, substituted


def with_host_callees(binary, table, order, kinds, substituted, slots, host):
    """`order` and `kinds` with the callees of the host's variants that stand
    in for valgrind's added after each of them."""
    plt = {entry: host[slots[slot]] for entry, slot in iplt_slots(binary).items()
           if slot in slots and slots[slot] in host}
    result = []
    for symbol in order:
        result.append(symbol)
        if symbol in substituted:
            for callee in callees(binary, table, symbol, plt):
                if callee not in kinds:
                    kinds[callee] = {"I"}
                    result.append(callee)
    return result, kinds


def unchosen_variant(symbol, families, host):
    """Whether `symbol` is a variant of an IFUNC (`__strchr_sse2` of `strchr`)
    that the host does not choose: one that valgrind's variants call directly."""
    match = re.match(r"__([a-z0-9]+?)_", symbol.name)
    return bool(match) and match.group(1) in families and symbol.address not in host.values()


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


def ordering(order, kinds, families=(), host=None, bss_sizes=None):
    """The names to list: code run, read-only objects read, variables written
    (a variable only read is copied at fork and costs the child nothing). The
    written .bss goes smallest section first: a large one listed early pushes
    the small ones after it onto the next page."""
    text = [s for s in order if s.kind in TEXT_TYPES and "I" in kinds[s]
            and not (host and unchosen_variant(s, families, host))]
    read_only = [s for s in order if s.kind in READ_ONLY_TYPES]
    written = [s for s in order if s.kind in WRITABLE_TYPES and kinds[s] & {"S", "M"}]
    if bss_sizes is not None:
        data = [s for s in written if s.kind not in "bB"]
        bss = sorted((s for s in written if s.kind in "bB"), key=lambda s: bss_sizes.get(s.name, s.size))
        written = data + bss
    return text, read_only, written


def write_order_file(path, text, read_only, written):
    lines = [HEADER]
    for title, symbols in (("code", text), ("read-only data", read_only), ("written data", written)):
        lines.append(f"# {title}: {len(symbols)} symbols, {sum(s.size for s in symbols)} bytes\n")
        lines.extend(f"{s.name}\n" for s in symbols)
    Path(path).write_text("".join(lines))


def child_traces(folder, parent_pid):
    """The trace files of the children, the parent's left out."""
    return sorted(p for p in Path(folder).glob("trace.*") if p.suffix != f".{parent_pid}")
