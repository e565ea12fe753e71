"""The one harness of the Python test suites under tests/, the shell suites
(through harness/run.py) and the benchmark under bench/: the one way to run a
server in a private network namespace, find its children, hold a pids
cgroup, make a site's copy, read wrk's figures and install a missing tool.
Its one counterpart in C++ is the end-to-end suite's fixture (tests/e2e:
namespace.cpp, process.cpp, site.cpp), which does the same for GoogleTest
and reads /proc the same way.

A suite puts the repository's root on sys.path and imports what it needs:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    from harness import netns, procs, server

- netns: give this process a network namespace of its own, lo up, so that
  port 3000 and every byte sent stay private to the run.
- server: start a server binary in a directory of pages (make_site, or
  site_copy for the repository's own pages), wait until it listens, read its
  stdout and stderr files, stop it by its pid (or its whole process group,
  and have it die with the test: start_owned).
- procs: a process's children and their states, from /proc.
- cgroup: a pids cgroup of the run's own (v2, else v1), or Unavailable with
  why none is writable, so that the caller skips.
- wrk: wrk run with wrk.lua, its figures as one record read from JSON.
- install: what a suite lacks, installed by tests/install-deps.
- instance: a server in a network namespace of its own behind a veth pair.
- nginx, tls: the project's nginx config run from a scratch folder, and the
  throwaway CA it serves with.
- rows: a suite that prints one row per case, its groups each against a
  server of its own (tests/clients, tests/faults), and plain-socket exchanges.
- activate: run a server on a listening socket the test holds, passed as
  systemd passes one, so that servers can be restarted on it.
- outcome: how a suite's run ends (0, 1, or 77 when nothing could run).
- run.py: the command the shell suites run a server and their checks with
  in a private namespace (`/usr/bin/python3 harness/run.py --help`).

Only the standard library is used. The interfaces of netns, procs and server
are kept small and stable: other suites build on them.

Every Python suite runs under /usr/bin/python3, Debian's interpreter, not
whichever python3 comes first on PATH: the python3-* packages the suites
install with apt-get (h11, aiohttp, requests, httpx) belong to it, and
another interpreter earlier on PATH, such as a pyenv shim, does not see them.
"""
