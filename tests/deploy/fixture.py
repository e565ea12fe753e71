"""What the deployment tests share beyond the harness: the namespace they
run in, scratch folders nginx's workers can enter, the server started from a
copy of the site, and the reading of nginx's access log. The instances
behind nginx, nginx itself and the throwaway CA are the harness's
(harness.instance, harness.nginx, harness.tls), which the benchmark runs too.

Everything here runs inside the network namespace deploy_test.py enters
first thing (harness.netns). Every process it starts is a harness Server in a
process group of its own that dies with the test, so that stopping one ends
the children it left, and nothing outlives a run that is killed."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns  # noqa: E402
from harness.server import site_copy, start_owned  # noqa: E402

PORT = 3000


def enter_own_network():
    """Moves this process into a network namespace of its own, lo up; call
    it before any thread starts. Raises netns.PrivateNetworkUnavailable."""
    netns.enter_private_network()


def require_own_netns():
    netns.require_private_network("tests/deploy/run")


def own_scratch(prefix):
    """A scratch folder the unprivileged nginx workers can enter."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    return path


# ---------------------------------------------------------------- processes


def start_server(binary, workdir, label, prefix=()):
    """The server under test, in a copy of the site's pages, as
    harness.server.start_owned starts it."""
    return start_owned(binary, workdir, label, cwd=site_copy(workdir), prefix=prefix)


# ---------------------------------------------------------------- nginx's access log


ACCESS_LINE = re.compile(r'^(\S+) \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d{3}) (\d+) (\S+) (\S+) '
                         r'upstream=(.*) status=(.*) sent=(.*)$')


def parse_access(line):
    """(method, path, status, [(upstream, status, bytes sent)]) of an access-log line."""
    m = ACCESS_LINE.match(line)
    if not m:
        raise AssertionError(f"access log line of another shape: {line!r}")
    attempts = []
    if m.group(8) != "-":
        # Attempts are listed with ", " between tries and " : " between groups.
        split = lambda text: re.split(r", | : ", text)
        attempts = list(zip(split(m.group(8)), split(m.group(9)), split(m.group(10))))
    return m.group(2), m.group(3), int(m.group(4)), attempts
