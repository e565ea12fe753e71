// The parent's word on a child that did not end by itself.
#pragma once

#include <sys/types.h>

namespace forkserve {

// When `wait_status` (from waitpid) says that child `pid` was killed by a
// signal, writes one line on standard error with the pid and the signal
// ("server: child 4242 was killed by signal 11 (SIGSEGV)"); nothing for a
// child that exited. Safe in a signal handler: one write, no allocation.
void report_child_end(pid_t pid, int wait_status);

// Whether `wait_status` is an end the server itself asked for: a SIGTERM
// while `stopping` (a stop of the server's process group reaches every
// child), or the SIGKILL of a child `evicted` to make room.
bool ended_as_asked(int wait_status, bool stopping, bool evicted);

}  // namespace forkserve
