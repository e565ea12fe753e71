"""The harness shared by the Python test suites under tests/ and the benchmark.

A suite puts the repository's root on sys.path and imports what it needs:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    from harness import netns, procs, server

- netns: give this process a network namespace of its own, lo up, so that
  port 3000 and every byte sent stay private to the run.
- server: start a server binary in a directory of pages, wait until it
  listens, read its stdout and stderr files, stop it by its pid (or its
  whole process group, and have it die with the test, where asked).
- procs: a process's children and their states, from /proc.
- activate: run a server on a listening socket the test holds, passed as
  systemd passes one, so that servers can be restarted on it.

Only the standard library is used. The interface of these modules is
kept small and stable: other suites build on it.

Every Python suite runs under /usr/bin/python3, Debian's interpreter, not
whichever python3 comes first on PATH: the python3-* packages the suites
install with apt-get (h11, aiohttp, requests, httpx) belong to it, and
another interpreter earlier on PATH, such as a pyenv shim, does not see them.
"""
