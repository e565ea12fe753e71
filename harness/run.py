"""Runs a server and a suite's checks against it in a network namespace of
their own, for the suites written in shell and JavaScript.

Usage: /usr/bin/python3 harness/run.py [--port N] [--site] [--label NAME] PROGRAM -- COMMAND [ARG]...

This process enters a new network namespace (lo up), starts PROGRAM in a
scratch folder (with --site, a copy of the repository's pages under
public/) as harness.server.start_owned does, waits until it listens on
127.0.0.1:PORT (3000 unless told), then runs COMMAND there with
SERVER_STDOUT and SERVER_STDERR naming the server's output files. The server
is stopped by its process group afterwards, whatever became of COMMAND, and
both die with this process should it be killed first. Exits with COMMAND's
status, printing the server's output when that is not 0; 77 where no
network namespace can be made; 1 when the server does not start listening.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import netns, server  # noqa: E402


def arguments(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--port", type=int, default=3000)
    parser.add_argument("--site", action="store_true")
    parser.add_argument("--label", default="server")
    parser.add_argument("program")
    args = parser.parse_args(argv[:split])
    args.command = argv[split + 1:]
    if not args.command:
        sys.exit(__doc__)
    return args


def show(path, title):
    with open(path, "rb") as text:
        sys.stderr.write(f"--- {title}\n" + text.read().decode("latin-1"))


def main(argv):
    args = arguments(argv)
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"not an executable: {args.program}")
    netns.enter_private_network_or_skip(args.label)
    with tempfile.TemporaryDirectory(prefix=f"forkserve-{args.label}.") as scratch:
        cwd = server.site_copy(scratch) if args.site else scratch
        running = server.start_owned(program, scratch, args.label, cwd=cwd)
        try:
            running.wait_listening(("127.0.0.1", args.port))
            env = dict(os.environ, SERVER_STDOUT=running.stdout_path,
                       SERVER_STDERR=running.stderr_path)
            status = subprocess.run(["setpriv", "--pdeathsig", "KILL", *args.command],
                                    env=env).returncode
        except server.ServerError as error:
            print(error, file=sys.stderr)
            status = 1
        finally:
            running.stop()
        if status != 0:
            show(running.stdout_path, f"{args.label} stdout")
            show(running.stderr_path, f"{args.label} stderr")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
