"""Runs each program that tests/docs/extract.py took from the pages, in a
network namespace of this run's own: one that launches a server must listen
on the port its text gives and answer an HTTP request there, then stop with
status 0 on SIGTERM; any other must end by itself with status 0.

Usage: docs_test.py BLOCKS_JSON NAME=PROGRAM...
Exits 77 (skipped) where no network namespace can be made.
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from harness import netns, server  # noqa: E402

RUN_TIMEOUT = 10  # seconds for a program that ends by itself


def check_server(program, block, scratch):
    if block["port"] is None:
        return "it launches a server but names no port with server_constructor(\"N\")"
    running = server.start_owned(program, scratch, block["name"])
    try:
        running.wait_listening(("127.0.0.1", block["port"]))
        connection = http.client.HTTPConnection("127.0.0.1", block["port"], timeout=5)
        connection.request("GET", "/")
        answer = connection.getresponse()
        answer.read()
        connection.close()
        if answer.version != 11:
            return f"it answered GET / with HTTP version {answer.version}"
    except (server.ServerError, OSError, http.client.HTTPException) as error:
        return f"it did not answer GET /: {error}"
    finally:
        running.stop()
    if running.proc.returncode != 0:
        return f"it stopped with status {running.proc.returncode} on SIGTERM"
    return None


def check_program(program, scratch):
    try:
        finished = subprocess.run([program], cwd=scratch, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"it did not end within {RUN_TIMEOUT} s"
    if finished.returncode != 0:
        return f"it ended with status {finished.returncode}: {finished.stderr.decode('latin-1')}"
    return None


def main(argv):
    with open(argv[0], encoding="utf-8") as listed:
        blocks = json.load(listed)
    programs = dict(argument.split("=", 1) for argument in argv[1:])
    netns.enter_private_network_or_skip("docs")
    failures = 0
    for block in blocks:
        where = f"{block['page']}, line {block['line']} ({block['name']})"
        with tempfile.TemporaryDirectory(prefix=f"forkserve-{block['name']}.") as scratch:
            os.mkdir(os.path.join(scratch, "public"))
            program = programs[block["name"]]
            problem = (check_server(program, block, scratch) if block["launches"]
                       else check_program(program, scratch))
        print(f"{'FAIL' if problem else 'ok  '} {where}" + (f": {problem}" if problem else ""))
        failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
