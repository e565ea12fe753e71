// The page the server's processes share: how many children are alive, so
// that the bound on children holds for every accepting process together.
#include "scoreboard.hpp"

#include <sys/mman.h>

#include <new>

namespace forkserve {

Scoreboard* scoreboard_create() {
    // An anonymous mapping takes no file: -1 is its descriptor by convention.
    void* page = mmap(nullptr, sizeof(Scoreboard), PROT_READ | PROT_WRITE,
                      // cppcheck-suppress invalidFunctionArg
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // Never unmapped: the processes that share it end with it.
    return new (page) Scoreboard;
}

bool has_room(const Scoreboard& scoreboard, int bound) {
    return scoreboard.live_children.load(std::memory_order_relaxed) < bound;
}

bool take_room(Scoreboard& scoreboard, int bound) {
    int live = scoreboard.live_children.load(std::memory_order_relaxed);
    while (live < bound)
        if (scoreboard.live_children.compare_exchange_weak(live, live + 1)) return true;
    return false;
}

void release_room(Scoreboard& scoreboard) { scoreboard.live_children.fetch_sub(1); }

}  // namespace forkserve
