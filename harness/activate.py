"""Runs a program on a listening socket passed the way systemd passes one
(sd_listen_fds(3)): the socket as descriptor 3, LISTEN_FDS=1 and LISTEN_PID
the program's own pid, which stays this process's pid through the exec.

    listener = socket.create_server(("127.0.0.1", 3000), backlog=4096)
    server = Server(binary, site, workdir, "held", prefix=activate.prefix(listener.fileno()),
                    pass_fds=(listener.fileno(),))

A test that holds the socket itself can so restart servers on it as systemd
restarts a service on a socket unit: connections that arrive in between wait
in the socket's queue.

As a program: activate.py FD PROGRAM [ARGUMENTS...]
"""

import os
import sys


def prefix(fd):
    """The argv prefix that runs the next program on descriptor `fd`."""
    return (sys.executable, os.path.abspath(__file__), str(fd))


def main():
    fd = int(sys.argv[1])
    if fd != 3:
        os.dup2(fd, 3)  # inheritable, unlike Python's own descriptors
        os.close(fd)
    else:
        os.set_inheritable(3, True)
    os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
    os.environ.pop("LISTEN_FDNAMES", None)
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
