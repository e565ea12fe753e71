"""The one way a Python suite or the benchmark installs what it lacks.

    install.tools(["wrk", "nginx", "strace"])      # by the command it needs
    install.packages(["python3-h11"])              # by Debian package

Both hand what is missing to tests/install-deps, the project's one
installer, which takes a lock so that suites started side by side install
one after the other, and installs nothing when everything is there. Only what is named is
looked at, not the build's own needs. Call
them before entering a private network namespace: apt-get needs the
network. A failed install raises InstallError with the installer's status.

Nothing here keeps Debian from starting a service it installs (nginx,
lighttpd): every suite and the benchmark run their own copies in network
namespaces of their own, which such a service on the machine's ports never
meets.
"""

import os
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALLER = os.path.join(REPO, "tests", "install-deps")

# command (or a test for it) -> the Debian package that provides it; "a|b"
# is a package or the one a later release folds it into.
TOOLS = {
    "wrk": "wrk", "h2load": "nghttp2-client", "ip": "iproute2", "taskset": "util-linux",
    "nsenter": "util-linux", "setpriv": "util-linux", "prlimit": "util-linux",
    "unshare": "util-linux", "cc": "gcc", "cmake": "cmake", "libc.a": "libc6-dev",
    "gnuplot": "gnuplot-nox", "nginx": "nginx-light|nginx", "lighttpd": "lighttpd",
    "busybox": "busybox", "perf": "linux-perf", "strace": "strace", "gdb": "gdb",
    "openssl": "openssl", "curl": "curl", "node": "nodejs", "npm": "npm", "go": "golang-go",
    "valgrind": "valgrind", "nm": "binutils",
}


class InstallError(RuntimeError):
    pass


def have(tool):
    """Whether `tool` (a key of TOOLS) is there to use."""
    if tool == "libc.a":
        if shutil.which("cc") is None:
            return False
        found = subprocess.run(["cc", "-print-file-name=libc.a"], capture_output=True, text=True)
        return found.returncode == 0 and found.stdout.startswith("/")
    return shutil.which(tool) is not None


def tools(names):
    """Installs the packages of the tools in `names` that are missing."""
    packages(sorted({TOOLS[name] for name in names if not have(name)}))


def packages(names):
    """Installs the Debian packages in `names` that are not installed."""
    if not names:
        return
    # The installer's progress goes to standard error, apart from what the
    # caller prints as its result.
    done = subprocess.run(["bash", INSTALLER, "--only", *names], stdout=sys.stderr)
    if done.returncode != 0:
        raise InstallError(f"tests/install-deps {' '.join(names)} exited with {done.returncode}")
