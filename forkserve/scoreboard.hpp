// The page the server's processes share: how many children are alive, so
// that the bound on children holds for every accepting process together.
#pragma once

#include <atomic>

namespace forkserve {

struct Scoreboard {
    // Children forked and not yet reaped, by every accepting process.
    std::atomic<int> live_children{0};
    // Set by the first accepting process that finds the listening socket
    // failed, so that a socket shared by several is reported once.
    std::atomic<bool> listener_failure_told{false};
};
static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");

// A scoreboard on a page mapped shared, so that every process forked after
// this call sees and changes the same counts; null when the page cannot be
// mapped. It lives as long as the process and its descendants.
Scoreboard* scoreboard_create();

// Whether fewer than `bound` children are alive.
bool has_room(const Scoreboard& scoreboard, int bound);

// Takes the room of one child if fewer than `bound` are alive (true), so
// that two processes at the last room cannot both take it.
bool take_room(Scoreboard& scoreboard, int bound);

// Gives back the room of a child that has been reaped.
void release_room(Scoreboard& scoreboard);

}  // namespace forkserve
