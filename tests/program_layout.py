"""Checks the site program's memory layout: no segment both writable and
executable (what the unit's MemoryDenyWriteExecute= requires), nothing but
code in the executable segments, and, linked with the connection's layout
(--laid-out), the connection's path at the front of the text, where a child
faults it in with one 64 KiB window: every function that cmake/child.order
lists and the program has, and `launch` and `_Fork` among them.
Usage: python3 tests/program_layout.py SERVER [--laid-out]"""

import re
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED = 77
# Functions of a connection's path that every compiler keeps out of line:
# the parent's loop, and glibc's fork, whose second half the child runs.
PATH_FUNCTIONS = ("_Z6launchR6Server", "_Fork")
WINDOW = 64 * 1024
ORDER_FILE = Path(__file__).resolve().parent.parent / "cmake" / "child.order"


def listed_functions():
    """The code part of the order file: the names before its read-only data."""
    text = ORDER_FILE.read_text().split("# read-only data")[0]
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def readelf(*options):
    return subprocess.run(["readelf", "-W", *options, SERVER], capture_output=True, text=True, check=True).stdout


def segments():
    """[(type, virtual address, flags, [section names])] in program header order."""
    listing = readelf("-l")
    headers = re.findall(r"^\s+([A-Z_]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+"
                         r"\s+([RWE ]+?)\s+0x[0-9a-f]+$", listing, re.M)
    mapping = dict(re.findall(r"^\s+(\d\d)\s+(.*)$", listing.split("Section to Segment mapping:")[1], re.M))
    return [(kind, int(address, 16), flags, mapping.get(f"{i:02d}", "").split())
            for i, (kind, address, flags) in enumerate(headers)]


def section_flags():
    return {m.group(1): m.group(2) for m in re.finditer(
        r"^\s+\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+([A-Z]*)\s", readelf("-S"),
        re.M)}


def problems(laid_out):
    found = []
    loads = [s for s in segments() if s[0] == "LOAD"]
    flags = section_flags()
    for _, address, seg_flags, sections in loads:
        if "W" in seg_flags and "E" in seg_flags:
            found.append(f"the segment at {address:#x} is writable and executable")
        if "E" in seg_flags:
            found += [f"{name} (flags {flags.get(name, '?')}) lies in the executable segment at {address:#x}"
                      for name in sections if "X" not in flags.get(name, "")]
    if laid_out:
        text = next(address for _, address, seg_flags, _ in loads if "E" in seg_flags)
        symbols = {}
        for line in subprocess.run(["nm", SERVER], capture_output=True, text=True, check=True).stdout.splitlines():
            fields = line.split()  # address, type, name
            if len(fields) == 3:
                symbols[fields[2]] = fields[0]
        for name in PATH_FUNCTIONS:
            if name not in symbols:
                found.append(f"{name} is not in the program")
        for name in listed_functions():
            at = int(symbols[name], 16) if name in symbols else None
            if at is not None and not text <= at < text + WINDOW:
                found.append(f"{name} at {at:#x}: not in the text's first 64 KiB from {text:#x}; the path has "
                             "outgrown one window (bench/bench.py profile --faults-only shows what it costs)")
    return found


if __name__ == "__main__":
    SERVER = sys.argv[1]
    if not (shutil.which("readelf") and shutil.which("nm")):
        print("program_layout: readelf and nm (binutils) are needed; skipped")
        sys.exit(SKIPPED)
    found = problems("--laid-out" in sys.argv[2:])
    for problem in found:
        print("program_layout:", problem)
    sys.exit(1 if found else 0)
