// Several accepting processes under one in charge: it starts them, starts
// again one that dies, passes a stop on and ends when all have ended.
#pragma once

#include <functional>
#include <vector>

#include "scoreboard.hpp"

namespace forkserve {

struct Supervision {
    // How many accepting processes run at once.
    int count = 1;
    // The whole life of accepting process `index` (0 to count - 1), in a
    // process of its own; it ends through exit, never by returning.
    std::function<void(int index)> run;
    // The descriptors the process in charge holds for the accepting ones
    // (the listening sockets, so that a restarted one finds its queue still
    // there): closed at the stop, so that new connections are refused.
    std::vector<int> held;
    // Where the children are counted: a child whose accepting process has
    // died is reaped here, and gives its slot and its room back here.
    Scoreboard* board = nullptr;
};

// Runs the accepting processes until SIGTERM, which it passes on to each,
// then waits until every one has ended and exits 0. One that ends with
// status 1, the status of an error that repeats (its listening socket has
// failed), stops the others and the server exits 1; one that dies otherwise
// is started again, with a line on standard error, at once or, when it
// lived less than a second, a second later. The caller has blocked SIGCHLD
// and SIGTERM, and every accepting process starts with them blocked.
[[noreturn]] void supervise(const Supervision& supervision);

// Makes this process the one that reaps the children of an accepting
// process that has died, so that they give their rooms back; called before
// the confinement, which refuses it.
void adopt_orphans();

// The number of CPUs this process may run on: its affinity mask's.
int usable_cpus();

}  // namespace forkserve
