"""The client suite's text browsers (clients.py runs them; see its usage):

  text    text browsers (lynx, w3m), curl -I and wget --spider, which take the
          page for what its Content-Type says and do not guess

The group takes the suite's harness.rows.Rows (start, row, finish, the
site's pages) and adds its rows to it. Every run is bounded in time.
"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import answers, procs  # noqa: E402

BASE = "http://127.0.0.1:3000"


def first_text(html, tag):
    """The text of the first <tag> element, spaces squeezed."""
    found = re.search(rb"<%s[^>]*>(.*?)</%s>" % (tag, tag), html, re.S)
    return b" ".join(found.group(1).split()).decode() if found else ""


def squeeze(text):
    return " ".join(text.split())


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
        head = out.encode("latin-1")
        run.row("text", "curl -I /: 200 and GET /'s headers",
                " | ".join(out.replace("\r", "").splitlines()) or err.strip()[:80],
                code == 0 and answers.masked(head) == answers.page(index, head_only=True))

        code, out, err = run_tool(["wget", "--spider", "--no-proxy", "--tries=1", "--timeout=10",
                                   BASE + "/"])
        run.row("text", "wget --spider /: the link works",
                f"exit {code}: {squeeze(err)[-90:]}", code == 0 and "200 OK" in err)
    finally:
        run.finish("text", server)
    errors = server.stderr_lines()
    run.row("text", "stderr", f"{len(errors)} lines", not errors)


GROUPS = {"text": group_text}
