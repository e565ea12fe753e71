"""docs/conformance.md from docs/conformance.json, the rows the conformance
table's last --write-docs run wrote (conformance.py); nothing in the page is
written by hand.

Usage: render.py [DATA [PAGE]]   (docs/conformance.json, docs/conformance.md)
"""

import html
import json
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_LENGTH = 12  # a run of one byte longer than this is shown by its count
ESCAPES = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x5C: "\\\\"}


def shown(data, limit=160):
    """`data` as printable text: CR, LF, tab and bytes outside printable ASCII
    escaped, long runs of one byte counted, cut at `limit` characters."""
    out = []
    for run in re.finditer(rb"(.)\1*", data, re.DOTALL):
        byte, count = run.group(1)[0], len(run.group(0))
        text = ESCAPES.get(byte) or (chr(byte) if 0x20 <= byte < 0x7F else f"\\x{byte:02x}")
        out.append(f"[{count} × {text}]" if count > RUN_LENGTH else text * count)
    joined = "".join(out)
    return joined if len(joined) <= limit else joined[:limit - 1] + "…"


def cell(text):
    return html.escape(str(text)).replace("|", "&#124;")


def code(text):
    return f"<code>{cell(text)}</code>"


def markdown(data):
    rows = data["cases"]
    disagreements = [r for r in rows if r["disagreement"]]
    failing = [r for r in rows if r["problems"]]
    lines = [
        "# Conformance: the server beside two strict HTTP/1.1 parsers",
        "",
        f"Written by `{data['written_by']}` on {data['date']} (commit {data['commit']}; h11 "
        f"{data['h11']}, Node {data['node']}), and rendered from `docs/conformance.json` by "
        "`tests/conformance/render.py`.",
        "",
        f"Each of {len(rows)} requests (the table of `tests/conformance/cases.py` and the seeds of "
        "`fuzz/corpus`) is sent raw to the server, followed by the client's end of sending, and "
        "given as the same bytes to two parsers nobody here wrote: h11 (Debian's python3-h11, a "
        "server-side `h11.Connection` fed the bytes 1 KiB at a time, then the end of input) and "
        "Node's own (a `node:http` server with the strict parser on a loopback port, which either "
        "hands the whole request to its handler or refuses it on its client error path). A request "
        "both refuse gets a refusal from the server (400, 413, 414, 431, 501 or 505); one both "
        "accept gets its route's answer (200 with its page for `GET /` and `POST /clicked`, "
        "`HEAD /` as its GET without the body, 404 for everything else; the path without its "
        "query, an absolute form by its path).",
        "",
        f"{len(disagreements)} of the {len(rows)} requests are disagreements: the two parsers "
        "differ, or the server's answer differs from what both make of the request. Each is "
        "below with its reason. "
        + (f"{len(failing)} rows did not hold in this run: they are marked." if failing
           else "Every row held in this run."),
        "",
        "| request | h11 | Node | server | reason |",
        "|---|---|---|---|---|",
    ]
    for r in disagreements:
        mark = " **(fails: " + cell("; ".join(r["problems"])) + ")**" if r["problems"] else ""
        lines.append(f"| {cell(r['name'])}: {code(r['request'])} | {cell(r['h11'])} | "
                     f"{cell(r['node'])} | {cell(r['server'])}{mark} | {cell(r['why'] or '')} |")
    lines += [
        "",
        "## Every request",
        "",
        "| request | h11 | Node | server | holds |",
        "|---|---|---|---|---|",
    ]
    for r in rows:
        holds = "yes" if not r["problems"] else "no: " + cell("; ".join(r["problems"]))
        lines.append(f"| {cell(r['name'])}: {code(r['request'])} | {cell(r['h11'])} | "
                     f"{cell(r['node'])} | {cell(r['server'])} | {holds} |")
    return "\n".join(lines) + "\n"


def main(argv):
    data_path = argv[1] if len(argv) > 1 else os.path.join(REPO, "docs", "conformance.json")
    page_path = argv[2] if len(argv) > 2 else os.path.join(REPO, "docs", "conformance.md")
    with open(data_path) as data:
        page = markdown(json.load(data))
    with open(page_path, "w") as out:
        out.write(page)
    print(f"wrote {page_path}")


if __name__ == "__main__":
    main(sys.argv)
