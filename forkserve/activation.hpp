// Socket activation: the listening socket a service manager passes, as
// systemd does (sd_listen_fds(3)), in place of one the server binds itself.
#pragma once

#include <string>

namespace forkserve {

// What the socket-activation variables passed to this process.
struct Activation {
    // The passed listening socket (descriptor 3), or -1 when none was passed.
    int fd = -1;
    // Why the passed sockets cannot be served; empty when they can, or none came.
    std::string problem;
};

// Reads LISTEN_PID and LISTEN_FDS: when LISTEN_PID is this process's id and
// LISTEN_FDS is 1, descriptor 3 is the listening socket, TCP or Unix-domain,
// and is marked close-on-exec. Variables meant for another process, absent or
// not numbers pass nothing; a count other than one, or a descriptor 3 that is
// not a listening stream socket, is a problem. Unsets LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES in every case, so that no program started later takes
// them for its own.
Activation take_activated_socket();

}  // namespace forkserve
