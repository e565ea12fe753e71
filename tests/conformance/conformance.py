"""The server's reading of requests beside two strict HTTP/1.1 parsers that
nobody here wrote, with one row per case.

Usage: conformance.py [--only GROUP]... [--write-docs] SERVER_BINARY

  table  every request of cases.py and every seed of fuzz/corpus, each sent
         raw to the server (then the client's end of sending), and given as
         the same bytes to h11 (a server-side h11.Connection fed them 1 KiB at
         a time, as reads would come) and to Node's own parser (node_parser.mjs:
         a node:http server in strict mode on a loopback port). A request both
         refuse must get a refusal here, one both accept the answer of its
         route (200 with its page for GET / and POST /clicked, HEAD / as its
         GET without the body, 404 otherwise; the path without the query, an
         absolute form by its path), and a case that names its answer gets
         that one. Every disagreement (the parsers differ, or the server
         differs from both) must have its reason in cases.py and be listed in
         docs/conformance.md as the last --write-docs run wrote it.
  date   the Date of answers of each kind: IMF-fixdate, parsed by
         email.utils.parsedate_to_datetime, and within a second of the clock

Every answer is checked whole: its status line and body, the headers
Content-Length, Content-Type, Date and Connection: close in that order, and
one log line ending in its status. With --write-docs the table's rows are
written to docs/conformance.json and docs/conformance.md is rendered from
them (render.py). The exit status is 0 when every row holds, 1 when one does
not, 77 when no network namespace can be made.
"""

import base64
import datetime
import email.utils
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
from harness import rows  # noqa: E402
from harness.rows import ADDR  # noqa: E402
import cases as table  # noqa: E402
import render  # noqa: E402

REPO = table.REPO
DOCS_DATA = os.path.join(REPO, "docs", "conformance.json")
DOCS_PAGE = os.path.join(REPO, "docs", "conformance.md")
H11_READ_SIZE = 1024
REPLY_LIMIT = 25.0  # s for one answer: past the server's 20 s for a head
LOG_LIMIT = 10.0    # s for an answer's child to end, its log line written
ANSWER_HEADERS = ["Content-Length", "Content-Type", "Date", "Connection"]
IMF_FIXDATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                         r"Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT")
INTERIM = b"HTTP/1.1 100 Continue\r\n\r\n"


# ---- The two parsers ----

def h11_verdict(data):
    """What a server-side h11 connection makes of `data` and then the end of
    input: the first request whole, refused, or none at all."""
    import h11
    conn = h11.Connection(h11.SERVER)
    request, body = None, 0
    pieces = [data[i:i + H11_READ_SIZE] for i in range(0, len(data), H11_READ_SIZE)] + [b""]
    try:
        for piece in pieces:
            conn.receive_data(piece)
            while True:
                event = conn.next_event()
                if event is h11.NEED_DATA:
                    break
                if isinstance(event, h11.Request):
                    request = event
                elif isinstance(event, h11.Data):
                    body += len(event.data)
                elif isinstance(event, h11.EndOfMessage) or event is h11.PAUSED:
                    return {"verdict": "accept", "method": request.method.decode("latin-1"),
                            "target": request.target.decode("latin-1"), "body": body}
                elif isinstance(event, h11.ConnectionClosed):
                    return {"verdict": "none"}
    except h11.RemoteProtocolError as error:
        return {"verdict": "refuse", "status": error.error_status_hint, "error": str(error)}
    return {"verdict": "refuse", "status": None, "error": "no end of the message"}


def node_verdicts(requests):
    """node_parser.mjs's verdict on each request, in order."""
    finished = subprocess.run(["node", os.path.join(HERE, "node_parser.mjs")],
                              input=json.dumps([base64.b64encode(r).decode() for r in requests]),
                              capture_output=True, text=True, timeout=300)
    if finished.returncode != 0:
        raise RuntimeError(f"node_parser.mjs exited {finished.returncode}: {finished.stderr[-500:]}")
    return json.loads(finished.stdout)


def summary(verdict):
    """A parser's verdict in a few words."""
    if verdict["verdict"] == "accept":
        return (f"accepts {render.shown(verdict['method'].encode('latin-1'), 24)} "
                f"{render.shown(verdict['target'].encode('latin-1'), 40)}")
    if verdict["verdict"] == "none":
        return "no request"
    status = f" {verdict['status']}" if verdict.get("status") else ""
    return f"refuses{status}: {verdict['error']}"


def route_answer(method, target):
    """The answer the site's routes give a request both parsers took: the
    path without its query, an absolute form by its path."""
    found = re.match(r"(?i)https?://[^/?#]*", target)
    path = target[found.end():] if found else target
    path = path.split("?", 1)[0]
    if found and path == "":
        path = "/"  # RFC 9110 section 4.2.3: an empty path is /
    if method == "GET" and path == "/":
        return "index"
    if method == "HEAD" and path == "/":
        return "head"
    if method == "POST" and path == "/clicked":
        return "clicked"
    return "404head" if method == "HEAD" else "404"


def parsers_answer(h11_said, node_said):
    """The answer both parsers point to, or None where they differ."""
    kinds = {h11_said["verdict"], node_said["verdict"]}
    if kinds == {"refuse"}:
        return "refusal"
    if kinds == {"none"}:
        return "nothing"
    if kinds == {"accept"} and all(h11_said[k] == node_said[k] for k in ("method", "target")):
        return route_answer(h11_said["method"], h11_said["target"])
    return None


# ---- The server ----

def send_raw(request):
    """Sends `request`, ends the sending side and reads up to the server's
    close; returns the bytes and how the connection ended."""
    data = bytearray()
    ending = "close"
    with socket.create_connection(ADDR, timeout=REPLY_LIMIT) as sock:
        try:
            sock.sendall(request)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may answer and close before reading it all
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            ending = "reset"
        except socket.timeout:
            ending = "timeout"
    return bytes(data), ending


def read_answer(reply):
    """The answer in `reply` as (status line, [(name, value)], body), after
    one interim 100 Continue; None when it is not an answer."""
    if reply.startswith(INTERIM):
        reply = reply[len(INTERIM):]
    head, blank, body = reply.partition(b"\r\n\r\n")
    if not blank or not head.startswith(b"HTTP/1.1 "):
        return None
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
    if any(len(field) != 2 for field in fields):
        return None
    return lines[0][len("HTTP/1.1 "):], fields, body


def expected_answer(run, expect):
    """(status lines allowed, body, Content-Length, Content-Type) of one
    answer key; the body and length None for a refusal: its status's."""
    html, plain = "text/html; charset=utf-8", "text/plain; charset=utf-8"
    pages = {"index": run.index, "clicked": run.clicked}
    if expect in pages:
        return {"200 OK"}, pages[expect], len(pages[expect]), html
    if expect == "head":
        return {"200 OK"}, b"", len(run.index), html
    if expect in ("404", "404head"):
        return {"404 Not Found"}, b"" if expect == "404head" else b"Not found", 9, plain
    codes = table.REFUSALS if expect == "refusal" else [int(expect)]
    return ({table.REFUSALS[c][0] for c in codes}, None, None, plain)


def kind_problems(run, answer, expect):
    """What keeps `answer` from being the answer `expect` names: its status,
    body, length and type."""
    status, fields, body = answer
    statuses, want_body, want_length, want_type = expected_answer(run, expect)
    if status not in statuses:
        return [f"status {status}"]
    if want_body is None:  # a refusal: the body of the status it has
        want_body = next(text for line, text in table.REFUSALS.values() if line == status)
        want_length = len(want_body)
    values = dict(fields)
    problems = []
    if body != want_body:
        problems.append(f"{len(body)} body bytes, not the expected {len(want_body)}")
    if values.get("Content-Length") != str(want_length):
        problems.append(f"Content-Length {values.get('Content-Length')}")
    if values.get("Content-Type") != want_type:
        problems.append(f"Content-Type {values.get('Content-Type')}")
    return problems


def form_problems(answer, ending):
    """What is wrong with any answer's form: its headers and their order, the
    Date's form, the close."""
    fields = answer[1]
    names = [name for name, _ in fields]
    problems = [] if names == ANSWER_HEADERS else ["headers " + ", ".join(names)]
    values = dict(fields)
    if "Date" in values and not IMF_FIXDATE.fullmatch(values["Date"]):
        problems.append(f"Date {values['Date']!r}")
    if values.get("Connection", "close") != "close":
        problems.append(f"Connection {values['Connection']}")
    if ending != "close":
        problems.append(f"the connection ended by {ending}")
    return problems


def answer_problems(run, reply, ending, expect, form=True):
    """What is wrong with `reply` as one of the answers `expect` names (keys
    joined by |); with `form`, also with its form."""
    answer = read_answer(reply)
    if answer is None and reply:
        return [f"no answer ({ending}): {render.shown(reply[:60])}"]
    best = None
    for key in expect.split("|"):
        if key == "nothing":
            problems = [] if not reply else ["an answer where none is due"]
        elif answer is None:
            problems = [f"no answer ({ending})"]
        else:
            problems = kind_problems(run, answer, key)
        if best is None or len(problems) < len(best):
            best = problems
    if form and answer is not None:
        best = best + form_problems(answer, ending)
    return best


def server_summary(reply, ending):
    answer = read_answer(reply)
    if answer is not None:
        return answer[0]
    if not reply:
        return "no answer" if ending == "close" else f"no answer ({ending})"
    return f"not an answer: {render.shown(reply[:40])}"


def matches(run, reply, ending, expect):
    """Whether `reply` is the answer `expect` names, whatever its form."""
    return expect is not None and not answer_problems(run, reply, ending, expect, form=False)


# ---- The table ----

def check_case(run, server, case, h11_said, node_said, seen_lines):
    """One case's record, with the problems that fail it."""
    reply, ending = send_raw(case.request)
    agreed = parsers_answer(h11_said, node_said)
    expect = case.expect or agreed
    problems = []
    if expect is None:
        problems.append("the parsers differ and the case names no answer")
    else:
        problems += answer_problems(run, reply, ending, expect)

    # One log line for an answer, ending in its status; none for no answer.
    server.wait_until_no_children(LOG_LIMIT)
    lines = server.log_lines()
    new, seen_lines[0] = lines[seen_lines[0]:], len(lines)
    answer = read_answer(reply)
    if answer is None and new:
        problems.append(f"log lines without an answer: {new}")
    if answer is not None and (len(new) != 1 or not new[0].endswith(f" -> {answer[0]}")):
        problems.append(f"log {new}")

    disagreement = agreed is None or not matches(run, reply, ending, agreed)
    if disagreement and not case.why:
        problems.append("a disagreement with no reason in cases.py")
    return {
        "name": case.name, "request": render.shown(case.request), "length": len(case.request),
        "h11": summary(h11_said), "node": summary(node_said),
        "server": server_summary(reply, ending), "expected": expect, "parsers": agreed,
        "disagreement": disagreement, "why": case.why if disagreement else None,
        "problems": problems,
    }


def docs_problems(records):
    """Whether docs/conformance.md lists exactly these disagreements, as
    render.py writes it from docs/conformance.json."""
    try:
        with open(DOCS_DATA) as data:
            listed = json.load(data)
        with open(DOCS_PAGE) as page:
            rendered = page.read()
    except OSError as error:
        return [f"{error.filename}: {error.strerror}"]
    problems = []
    if rendered != render.markdown(listed):
        problems.append("docs/conformance.md is not what render.py makes of docs/conformance.json")
    key = ("name", "h11", "node", "server", "why")

    def shown(rows_):
        return {tuple(r[k] for k in key) for r in rows_ if r["disagreement"]}
    now, then = shown(records), shown(listed["cases"])
    problems += [f"not listed: {row[0]}: server {row[3]}" for row in sorted(now - then)]
    problems += [f"listed, no longer seen: {row[0]}: server {row[3]}" for row in sorted(then - now)]
    return problems


def group_table(run):
    all_cases = table.CASES + table.seed_cases()
    node_said = node_verdicts([case.request for case in all_cases])
    server = run.start("table")
    records = []
    seen_lines = [0]
    try:
        for case, node_case in zip(all_cases, node_said):
            record = check_case(run, server, case, h11_verdict(case.request), node_case, seen_lines)
            records.append(record)
            marks = " [disagreement]" if record["disagreement"] else ""
            run.row("table", case.name[:44],
                    f"h11 {record['h11'][:30]}; node {record['node'][:30]}; server {record['server']}"
                    f"{marks}" + (f": {'; '.join(record['problems'])}" if record["problems"] else ""),
                    not record["problems"])
    finally:
        run.finish("table", server)
    if run.options.write_docs:
        data = {"written_by": "tests/conformance/run --only table --write-docs SERVER_BINARY",
                "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
                "commit": git_commit(), "h11": h11_version(), "node": node_version(),
                "cases": records}
        with open(DOCS_DATA, "w") as out:
            out.write(json.dumps(data, indent=1) + "\n")
        with open(DOCS_PAGE, "w") as out:
            out.write(render.markdown(data))
        print(f"table: wrote {DOCS_DATA} and {DOCS_PAGE}")
    problems = docs_problems(records)
    run.row("table", "docs/conformance.md lists the disagreements",
            f"{sum(r['disagreement'] for r in records)} of {len(records)} cases"
            + (f": {'; '.join(problems[:6])}" if problems else ""), not problems)


def h11_version():
    import h11
    return h11.__version__


def node_version():
    return subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()


def git_commit():
    found = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                           capture_output=True, text=True)
    return found.stdout.strip() or "unknown"


# ---- Date ----

DATE_CASES = [
    ("200 GET /", table.get()),
    ("404 GET /missing", table.get(b"/missing")),
    ("HEAD /", b"HEAD / HTTP/1.1\r\n" + table.HOST + b"\r\n"),
    ("400 garbage", b"garbage\r\n\r\n"),
    ("505 HTTP/2.0", table.get(version=b"HTTP/2.0")),
]


def group_date(run):
    server = run.start("date")
    try:
        for name, request in DATE_CASES:
            before = time.time()
            reply, _ = send_raw(request)
            after = time.time()
            answer = read_answer(reply)
            dates = [v for k, v in answer[1] if k == "Date"] if answer else []
            if len(dates) != 1:
                run.row("date", name, f"{len(dates)} Date headers", False)
                continue
            try:
                stamp = email.utils.parsedate_to_datetime(dates[0])
            except (TypeError, ValueError) as error:
                run.row("date", name, f"{dates[0]!r}: {error}", False)
                continue
            # The Date has whole seconds: the answer's second, cut down, from
            # a clock read at the last tick (time(2)), which may lag this one
            # by a tick: at most a second before the send.
            seconds = stamp.timestamp()
            holds = (IMF_FIXDATE.fullmatch(dates[0]) is not None
                     and stamp.tzinfo == datetime.timezone.utc
                     and int(before) - 1 <= seconds <= after)
            run.row("date", name, f"{dates[0]}, {seconds - before:+.2f} s from the send", holds)
    finally:
        run.finish("date", server)


GROUPS = {"table": group_table, "date": group_date}


def add_options(parser):
    parser.add_argument("--write-docs", action="store_true",
                        help="write docs/conformance.json and docs/conformance.md from the table")


if __name__ == "__main__":
    sys.exit(rows.main("conformance", __doc__, GROUPS, add_options))
