// The counts and the slots shared by the accepting processes and their
// children.
#include "scoreboard.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace forkserve {

using Clock = std::chrono::steady_clock;

template <typename T>
Shared_array<T>::Shared_array(std::size_t count) {
    static_assert(std::is_aggregate_v<T> && std::is_trivially_destructible_v<T>,
                  "its objects are the mapping's zero bytes, and end with it");
    // A length of 0 would make mmap fail, so an empty array still maps room for one object and
    // tests true. The destructor and keep_from_children compute the same size, and the three must
    // stay in step.
    const std::size_t size = std::max<std::size_t>(count, 1) * sizeof(T);
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // On failure the members keep their defaults, null and 0: the array tests false and its
    // destructor unmaps nothing. errno is left for the caller to report.
    if (memory == MAP_FAILED) return;
    items_ = std::launder(static_cast<T*>(memory));
    count_ = count;
}

template <typename T>
Shared_array<T>::Shared_array(Shared_array&& other) noexcept
    : items_(std::exchange(other.items_, nullptr)), count_(std::exchange(other.count_, 0)) {}

// Swapping hands the old mapping to `other`, whose destructor unmaps it. In make_scoreboard that
// is a temporary, so a former array goes at the end of the statement.
template <typename T>
Shared_array<T>& Shared_array<T>::operator=(Shared_array&& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(count_, other.count_);
    return *this;
}

template <typename T>
Shared_array<T>::~Shared_array() {
    if (items_ != nullptr) munmap(items_, std::max<std::size_t>(count_, 1) * sizeof(T));
}

template <typename T>
bool Shared_array<T>::keep_from_children() const {
    return madvise(items_, std::max<std::size_t>(count_, 1) * sizeof(T), MADV_DONTFORK) == 0;
}

// The members are defined in this source file, so other files can link only against the element
// types instantiated here; a new one needs its own line.
template class Shared_array<Shared_counts>;
template class Shared_array<Child_record>;
template class Shared_array<Slot>;

bool make_scoreboard(Scoreboard& board, std::size_t children) {
    board.counts = Shared_array<Shared_counts>(1);
    board.records = Shared_array<Child_record>(children);
    board.slots = Shared_array<Slot>(children);
    return board.counts && board.records && board.slots;
}

bool keep_from_children(const Scoreboard& board) {
    return board.counts.keep_from_children() && board.records.keep_from_children();
}

// A relaxed glance that reserves nothing: the answer may be stale at once, and only take_room
// settles who gets the room.
bool has_room(const Scoreboard& board, int bound) {
    return board.shared().live_children.load(std::memory_order_relaxed) < bound;
}

bool take_room(Scoreboard& board, int bound) {
    std::atomic<int>& live = board.shared().live_children;
    int seen = live.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the bound is tested again before each retry. With a
    // bound of 4 and 3 alive, two processes may both see 3: one stores 4, the other fails, reads 4
    // and returns false. The count never passes the bound, even briefly.
    while (seen < bound)
        if (live.compare_exchange_weak(seen, seen + 1)) return true;
    return false;
}

// cppcheck-suppress constParameter ; the room it gives back is the counts', not the handle's
void release_room(Scoreboard& board) { board.shared().live_children.fetch_sub(1); }

// Only fresh becomes reading. A plain store could turn evicted back into reading and hide that the
// child has been chosen.
void mark_reading(Slot& slot) {
    Phase expected = Phase::fresh;
    (void)slot.phase.compare_exchange_strong(expected, Phase::reading);
}

bool mark_answering(Slot& slot) {
    Phase expected = Phase::reading;
    // A failed exchange leaves the actual phase in `expected`, so a repeated call while answering
    // is still true. A fresh slot gives false as well, so mark_reading must have come first.
    return slot.phase.compare_exchange_strong(expected, Phase::answering) ||
           expected == Phase::answering;
}

bool reserve_body(std::span<Slot> slots, Slot& own, std::uint64_t bytes, std::uint64_t budget) {
    // The second test keeps the cast below from losing high bits.
    if (bytes > budget || bytes > std::numeric_limits<std::uint32_t>::max()) return false;
    // This replaces what `own` held before, and a refusal clears it to 0. With a budget of 100 and
    // two children storing 60 each, whichever sums last sees 120 and backs out; both may.
    own.body_bytes.store(static_cast<std::uint32_t>(bytes));
    std::uint64_t held = 0;
    for (const Slot& slot : slots) held += slot.body_bytes.load();
    if (held <= budget) return true;
    own.body_bytes.store(0);
    return false;
}

namespace {

// The first index of `count` from `from` on, round the end and back, that
// `chosen` picks.
template <typename Pick>
std::optional<std::size_t> find_index(std::size_t count, std::size_t from, Pick chosen) {
    for (std::size_t step = 0; step < count; ++step) {
        // With 8 slots and `from` at 6 the order is 6, 7, 0, 1 and on to 5. A count of 0 never
        // enters the loop, so there is no division by zero.
        const std::size_t index = (from + step) % count;
        if (chosen(index)) return index;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> take_slot(Scoreboard& board, std::size_t from,
                                     Clock::time_point accepted) {
    const std::span<Slot> slots = board.slots.items();
    const std::optional<std::size_t> index =
        find_index(slots.size(), from, [slots](std::size_t at) {
            Phase expected = Phase::free;
            // The plain load passes over held slots without writing to their cache lines; the
            // exchange then decides between processes after the same slot.
            return slots[at].phase.load(std::memory_order_relaxed) == Phase::free &&
                   slots[at].phase.compare_exchange_strong(expected, Phase::fresh);
        });
    if (!index) return std::nullopt;
    board.slots.items()[*index].body_bytes.store(0);
    // The slot is already ours but still fresh, so longest_waiting passes over it until the child
    // is forked and marks itself reading, by which time the new accept time is in place.
    Child_record& record = board.records.items()[*index];
    record.pid.store(0);
    record.accepted_ns.store(accepted.time_since_epoch().count());
    return index;
}

void release_slot(Scoreboard& board, std::size_t index) {
    board.slots.items()[index].phase.store(Phase::free);
}

void record_child(Scoreboard& board, std::size_t index, pid_t pid) {
    board.records.items()[index].pid.store(pid);
}

Phase child_reaped(Scoreboard& board, pid_t pid, std::size_t from) {
    const std::span<Child_record> records = board.records.items();
    const std::span<Slot> slots = board.slots.items();
    const std::optional<std::size_t> index =
        find_index(slots.size(), from, [records, slots, pid](std::size_t at) {
            return records[at].pid.load(std::memory_order_relaxed) == pid &&
                   slots[at].phase.load(std::memory_order_relaxed) != Phase::free;
        });
    Phase was = Phase::free;
    if (index) {
        // Its slot is free before its room is, so that no more slots are
        // held than rooms are taken.
        Slot& slot = slots[*index];
        // Both are cleared before the phase turns free: from then on another process may take the
        // slot, and a later store here would wipe out its new values.
        slot.body_bytes.store(0);
        records[*index].pid.store(0);
        // The exchange frees the slot and reads its last phase in one step, so an eviction claimed
        // just before is still seen and counted back.
        was = slot.phase.exchange(Phase::free);
        if (was == Phase::evicted) board.shared().evictions.fetch_sub(1);
    }
    // Done even when no slot matched, since a child served without one took a room too.
    release_room(board);
    return was;
}

std::optional<std::size_t> longest_waiting(const Scoreboard& board) {
    const std::span<const Slot> slots = board.slots.items();
    const std::span<const Child_record> records = board.records.items();
    std::optional<std::size_t> oldest;
    std::int64_t oldest_ns = 0;
    for (std::size_t index = 0; index < slots.size(); ++index) {
        if (slots[index].phase.load(std::memory_order_relaxed) != Phase::reading) continue;
        const std::int64_t accepted = records[index].accepted_ns.load(std::memory_order_relaxed);
        // The strict comparison keeps the lower index on a tie: times 50, 30, 30 give index 1.
        if (!oldest || accepted < oldest_ns) {
            oldest = index;
            oldest_ns = accepted;
        }
    }
    return oldest;
}

Clock::time_point accepted_at(const Scoreboard& board, std::size_t index) {
    // The inverse of take_slot, which stored the clock's raw tick count.
    return Clock::time_point{Clock::duration{board.records.items()[index].accepted_ns.load()}};
}

std::optional<pid_t> claim_for_eviction(Scoreboard& board, std::size_t index) {
    // The one eviction first: every accepting process at the bound sees the
    // connection waiting in the queue they share, and each would otherwise
    // end a child for it.
    std::atomic<int>& evictions = board.shared().evictions;
    int none = 0;
    if (!evictions.compare_exchange_strong(none, 1)) return std::nullopt;
    Slot& slot = board.slots.items()[index];
    Phase expected = Phase::reading;
    // The child may have begun its answer, or been reaped, since longest_waiting looked; the
    // eviction just claimed is then given back so that another can start.
    if (!slot.phase.compare_exchange_strong(expected, Phase::evicted)) {
        evictions.fetch_sub(1);
        return std::nullopt;
    }
    // Stored once fork returned, long before a child may be chosen; 0 only
    // once it has been reaped meanwhile, which has taken the eviction back.
    const pid_t pid = board.records.items()[index].pid.load();
    if (pid == 0) return std::nullopt;
    return pid;
}

}  // namespace forkserve
