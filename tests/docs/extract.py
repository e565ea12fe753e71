"""Writes every ```cpp block of the given pages out as a C++ source file,
so that the tests build and run what the pages show, never a copy of it.

Usage: extract.py OUT_DIR HEADER... -- PAGE...

A block with a main() is a whole program and is written as it stands. Any
other block is the body of a main(), after an include of each HEADER (the
library's public headers, as <forkserve/NAME.hpp>) and of the standard
headers its snippets use. OUT_DIR receives NAME.cpp for each block,
blocks.json (each block's name, page, line, whether it launches a server
and the port server_constructor gives it) and blocks.cmake, which sets
doc_blocks to the names, for CMake to build them.
"""

import json
import os
import re
import sys

FENCE = re.compile(r"^```cpp[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)
STANDARD_HEADERS = ("chrono", "cstddef", "cstdint", "optional", "string", "string_view", "vector")


def blocks(page):
    """(line, text) of each ```cpp block of `page`, its first line numbered from 1."""
    with open(page, encoding="utf-8") as source:
        text = source.read()
    return [(text.count("\n", 0, match.start()) + 2, match.group(1)) for match in FENCE.finditer(text)]


def source_of(block, page, line, headers):
    where = f"// From {page}, line {line}, by tests/docs/extract.py.\n"
    if re.search(r"^int main\(", block, re.M):
        return where + block
    includes = "".join(f"#include <forkserve/{name}>\n" for name in headers)
    includes += "".join(f"#include <{name}>\n" for name in STANDARD_HEADERS)
    body = "".join(f"    {row}\n" if row else "\n" for row in block.splitlines())
    return f"{where}{includes}\nint main() {{\n{body}}}\n"


def main(argv):
    split = argv.index("--")
    out_dir, headers, pages = argv[0], argv[1:split], argv[split + 1:]
    os.makedirs(out_dir, exist_ok=True)
    listed = []
    for page in pages:
        stem = re.sub(r"\W", "_", os.path.splitext(os.path.basename(page))[0].lower())
        for index, (line, block) in enumerate(blocks(page), 1):
            name = f"{stem}_{index}"
            port = re.search(r'server_constructor\("(\d+)"\)', block)
            listed.append({"name": name, "page": os.path.relpath(page), "line": line,
                           "launches": re.search(r"\blaunch\(", block) is not None,
                           "port": int(port.group(1)) if port else None})
            path = os.path.join(out_dir, f"{name}.cpp")
            text = source_of(block, os.path.basename(page), line, headers)
            # Rewritten only when changed, so that a configure rebuilds no more than it must.
            if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
    with open(os.path.join(out_dir, "blocks.json"), "w", encoding="utf-8") as out:
        json.dump(listed, out, indent=1)
    with open(os.path.join(out_dir, "blocks.cmake"), "w", encoding="utf-8") as out:
        out.write("set(doc_blocks %s)\n" % " ".join(block["name"] for block in listed))


if __name__ == "__main__":
    main(sys.argv[1:])
