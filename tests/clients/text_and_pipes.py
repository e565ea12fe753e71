"""Two groups of the client suite (clients.py runs them; see its usage).

  text    text browsers (lynx, w3m), curl -I and wget --spider, which take the
          page for what its Content-Type says and do not guess
  stdout  the server's standard output a pipe whose reader has exited, and
          one whose reader never reads: every request is answered all the same

Each group takes the suite's Run (start, row, finish, the site's pages) and
adds its rows to it. Every load is bounded in count and time.
"""

import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import procs, server as harness_server  # noqa: E402

ADDR = ("127.0.0.1", 3000)
BASE = "http://127.0.0.1:3000"
HTML = b"text/html; charset=utf-8"
GET_ROOT = b"GET / HTTP/1.1\r\nHost: forkserve\r\n\r\n"
LOG_LINE = b"GET / -> 200 OK\n"
# A pipe holds 64 KiB: 4096 of those lines fill it. More requests than that
# show whether the children that meet a full pipe still answer.
PIPE_REQUESTS = 6000
PIPE_WORKERS = 8
REPLY_TIMEOUT = 5.0  # seconds for one whole answer
MAX_MISSES = 20      # a run stops early once this many requests went unanswered
# How long the children may take to end once the requests stop: a child gives
# up on a stalled standard output after 2 s.
CHILDREN_END_LIMIT = 10.0


def first_text(html, tag):
    """The text of the first <tag> element, spaces squeezed."""
    found = re.search(rb"<%s[^>]*>(.*?)</%s>" % (tag, tag), html, re.S)
    return b" ".join(found.group(1).split()).decode() if found else ""


def squeeze(text):
    return " ".join(text.split())


def page_answer(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: %s\r\nConnection: close\r\n\r\n"
            % (len(body), HTML) + body)


def run_tool(argv, timeout=20):
    try:
        done = subprocess.run(argv, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
    except FileNotFoundError:
        return None, "", f"{argv[0]} is not installed"
    except subprocess.TimeoutExpired:
        return None, "", f"{argv[0]} took more than {timeout} s"


# ---- Text browsers ----

def dumps_as_page(output, html, button):
    """Whether a text dump shows the page's heading and its button, and none
    of its markup."""
    text = squeeze(output)
    return first_text(html, b"h1") in text and button in text and "<h1" not in text and "<!doctype" not in text


def press_the_button_in_lynx(scratch):
    """Runs lynx on a terminal of its own, as a user would: it opens the start
    page and presses the one button there (Enter on the first link), then
    quits. Returns everything lynx drew, escape sequences removed."""
    keys = os.path.join(scratch, "lynx-keys")
    with open(keys, "w") as script:
        script.write("key ^J\nkey Q\n")
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "vt100"
        try:
            os.execvp("lynx", ["lynx", "-nopause", "-noreferer", f"-cmd_script={keys}", BASE + "/"])
        finally:
            os._exit(127)
    drawn = bytearray()
    deadline = time.monotonic() + 15
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 0.2)
            if not ready:
                if os.waitpid(pid, os.WNOHANG) != (0, 0):
                    pid = 0
                    break
                continue
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # the terminal's other end has closed: lynx is gone
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)
        os.close(terminal)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\x1b[=>]", b" ", bytes(drawn))
    return squeeze(text.decode("latin-1"))


def group_text(run):
    server = run.start("text")
    index, clicked = run.index, run.clicked
    try:
        code, out, err = run_tool(["lynx", "-dump", "-nolist", BASE + "/"])
        run.row("text", "lynx -dump /: the page's text and button",
                squeeze(out)[:70] if code == 0 else f"exit {code}: {err.strip()[:80]}",
                code == 0 and dumps_as_page(out, index, "(BUTTON) Click me"))

        code, out, err = run_tool(["w3m", "-dump", BASE + "/"])
        run.row("text", "w3m -dump /: the page's text and button",
                squeeze(out)[:70] if code == 0 else f"exit {code}: {err.strip()[:80]}",
                code == 0 and dumps_as_page(out, index, "Click me"))

        before = len(server.log_lines())
        drawn = press_the_button_in_lynx(run.scratch)
        procs.wait_for(lambda: len(server.log_lines()) >= before + 2, 5)
        logged = server.log_lines()[before:]
        shown = first_text(clicked, b"h1") in drawn
        run.row("text", "lynx presses the button: the clicked page",
                f"log {logged}, clicked page {'shown' if shown else 'not shown'}",
                logged == ["GET / -> 200 OK", "POST /clicked -> 200 OK"] and shown)

        code, out, err = run_tool(["curl", "-sS", "-I", "--max-time", "10", "--noproxy", "*", BASE + "/"])
        head = out.replace("\r", "").splitlines()
        want = ["HTTP/1.1 200 OK", f"Content-Length: {len(index)}", f"Content-Type: {HTML.decode()}",
                "Connection: close", ""]
        run.row("text", "curl -I /: 200 and GET /'s headers", " | ".join(head) or err.strip()[:80],
                code == 0 and head == want)

        code, out, err = run_tool(["wget", "--spider", "--no-proxy", "--tries=1", "--timeout=10",
                                   BASE + "/"])
        run.row("text", "wget --spider /: the link works",
                f"exit {code}: {squeeze(err)[-90:]}", code == 0 and "200 OK" in err)
    finally:
        run.finish("text", server)
    errors = server.stderr_lines()
    run.row("text", "stderr", f"{len(errors)} lines", not errors)


# ---- Standard output a pipe ----

def whole_answers(count, expected):
    """Sends GET / `count` times from PIPE_WORKERS clients and returns how
    many got `expected` whole, and the first misses; stops early once
    MAX_MISSES went unanswered."""
    misses = []

    def one(_):
        if len(misses) >= MAX_MISSES:
            return False
        try:
            with socket.create_connection(ADDR, timeout=REPLY_TIMEOUT) as sock:
                sock.sendall(GET_ROOT)
                data = bytearray()
                while chunk := sock.recv(65536):
                    data += chunk
        except OSError as error:
            misses.append(type(error).__name__)
            return False
        if bytes(data) != expected:
            misses.append(f"{len(data)} bytes" if data else "empty reply")
            return False
        return True

    with ThreadPoolExecutor(max_workers=PIPE_WORKERS) as pool:
        whole = sum(pool.map(one, range(count)))
    return whole, misses[:3]


def start_on_pipe(run, label, write_end):
    """The server with `write_end` as its standard output."""
    site = harness_server.make_site(os.path.join(run.scratch, label),
                                    {"index.html": run.index, "clicked.html": run.clicked})
    err_path = os.path.join(run.scratch, f"{label}.stderr")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([run.binary], cwd=site, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=err)
    os.close(write_end)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(ADDR, timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, err_path


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.wait(timeout=15)


def group_stdout(run):
    expected = page_answer(run.index)

    # The reader has exited: every write to the pipe fails.
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc, err_path = start_on_pipe(run, "stdout-closed", write_end)
    try:
        whole, misses = whole_answers(PIPE_REQUESTS, expected)
        run.row("stdout", f"no reader: {PIPE_REQUESTS} GET /", f"{whole} answered whole {misses}",
                whole == PIPE_REQUESTS)
        run.row("stdout", "no reader: the server", "alive" if proc.poll() is None else "exited",
                proc.poll() is None)
        left = procs.wait_until_no_children(proc.pid, CHILDREN_END_LIMIT)
        run.row("stdout", "no reader: children left", str(len(left)), not left)
    finally:
        stop(proc)
    with open(err_path, "rb") as err:
        errors = err.read().splitlines()
    run.row("stdout", "no reader: stderr", f"{len(errors)} lines {errors[:2]}", not errors)

    # The reader never reads: the pipe fills after 4096 lines and stays full.
    read_end, write_end = os.pipe()
    proc, err_path = start_on_pipe(run, "stdout-stalled", write_end)
    try:
        whole, misses = whole_answers(PIPE_REQUESTS, expected)
        run.row("stdout", f"stalled reader: {PIPE_REQUESTS} GET /", f"{whole} answered whole {misses}",
                whole == PIPE_REQUESTS)
        run.row("stdout", "stalled reader: the server", "alive" if proc.poll() is None else "exited",
                proc.poll() is None)
        # Each child blocked on the full pipe gives its line up and ends.
        left = procs.wait_until_no_children(proc.pid, CHILDREN_END_LIMIT)
        run.row("stdout", f"stalled reader: children left after {CHILDREN_END_LIMIT:.0f} s", str(len(left)),
                not left)
        os.set_blocking(read_end, False)
        held = bytearray()
        while True:
            try:
                chunk = os.read(read_end, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            held += chunk
        lines = bytes(held).splitlines(keepends=True)
        run.row("stdout", "stalled reader: what the pipe held",
                f"{len(held)} bytes, {sum(line == LOG_LINE for line in lines)} whole lines",
                0 < len(held) and all(line == LOG_LINE for line in lines))
        # Once the reader reads again, the lines come again.
        os.set_blocking(read_end, True)
        whole, _ = whole_answers(1, expected)
        ready, _, _ = select.select([read_end], [], [], 5)
        line = os.read(read_end, 4096) if ready else b""
        run.row("stdout", "stalled reader reads again: the next line", repr(line), whole == 1 and line == LOG_LINE)
    finally:
        stop(proc)
        os.close(read_end)
    with open(err_path, "rb") as err:
        errors = err.read().splitlines()
    run.row("stdout", "stalled reader: stderr", f"{len(errors)} lines {errors[:2]}", not errors)


GROUPS = {"text": group_text, "stdout": group_stdout}
