// The scoreboard: what the server's processes must know of the children
// without a message from each. A page shared by every accepting process
// holds how many children are alive, so that the bound on children holds for
// them all together. Beside it, each accepting process keeps one slot per
// child of its own in memory shared by the parent and
// every child (an anonymous MAP_SHARED mapping made before the first fork),
// in which a child says that its request is whole and reserves the body
// bytes it holds; beside it, in the parent alone, each slot's pid and the
// time its connection was accepted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace forkserve {

// ---- Shared by every accepting process ----

struct Shared_counts {
    // Children forked and not yet reaped, by every accepting process.
    std::atomic<int> live_children{0};
    // Set by the first accepting process that finds the listening socket
    // failed, so that a socket shared by several is reported once.
    std::atomic<bool> listener_failure_told{false};
};
static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");

// Counts on a page mapped shared, so that every process forked after this
// call sees and changes the same; null when the page cannot be mapped. It
// lives as long as the process and its descendants.
Shared_counts* shared_counts_create();

// Whether fewer than `bound` children are alive.
bool has_room(const Shared_counts& counts, int bound);

// Takes the room of one child if fewer than `bound` are alive (true), so
// that two processes at the last room cannot both take it.
bool take_room(Shared_counts& counts, int bound);

// Gives back the room of a child that has been reaped.
void release_room(Shared_counts& counts);

// ---- Each accepting process's own children ----

// Where a child's request is. A child starts fresh; the first time it must
// wait for its client it says it is reading, and once its request is whole
// that it is answering. A child whose request came whole at once never
// touches its slot, so the common connection pays no page fault for it; a
// fresh child is never chosen. The child moves from reading to answering,
// the parent from reading to evicted, each by one compare-and-exchange, so
// that a child that has begun its answer is never ended to make room.
enum class Phase : std::uint8_t { free, fresh, reading, answering, evicted };

struct Slot {
    std::atomic<Phase> phase{Phase::free};
    // Body bytes held or being read, out of the server's budget.
    std::atomic<std::uint32_t> body_bytes{0};
};
static_assert(std::atomic<Phase>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "shared between processes, so never a lock in one of them");

// What the parent alone keeps of a slot.
struct Child_entry {
    pid_t pid = 0;  // 0: the slot is free; -1: taken, its child not yet forked
    std::chrono::steady_clock::time_point accepted;
};

// An array of at most `capacity` `T` in memory of its own, shared with the
// children or kept from them (MADV_DONTFORK, so that the parent's writes to
// it copy no page a child still maps), unmapped at the end. Its first
// `count` are made at once, the rest one at a time by grow(), so that only
// the pages of those made are touched.
template <typename T>
class Mapped_array {
public:
    Mapped_array() = default;
    Mapped_array(std::size_t capacity, std::size_t count, bool shared);
    Mapped_array(Mapped_array&& other) noexcept;
    Mapped_array& operator=(Mapped_array&& other) noexcept;
    Mapped_array(const Mapped_array&) = delete;
    Mapped_array& operator=(const Mapped_array&) = delete;
    ~Mapped_array();

    // Those made so far.
    std::span<T> items() const { return {items_, count_}; }
    // Makes one more; false at the capacity.
    bool grow();
    explicit operator bool() const { return items_ != nullptr; }

private:
    T* items_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

// An accepting process's view of its own children: the slots shared with
// them, its own entries, and the pids reaped and not yet taken off their
// slot. It ends to make room only children of its own, whose pids it knows.
struct Scoreboard {
    Mapped_array<Slot> slots;
    Mapped_array<Child_entry> entries;
    Mapped_array<std::atomic<pid_t>> reaped;  // a ring: the handler writes, the parent reads
    std::atomic<std::size_t> reaped_written{0};
    std::size_t reaped_read = 0;
    std::size_t evictions = 0;  // children chosen to make room and not yet reaped
};

// Makes `board` a scoreboard for `children` at once; false when the system
// refuses the memory.
bool make_scoreboard(Scoreboard& board, std::size_t children);

// ---- In the child ----

// What a child sees of the scoreboard: every slot, and its own (null for a
// connection served without one).
struct Child_view {
    std::span<Slot> slots;
    Slot* own = nullptr;
};

// Marks the slot's child as waiting for its client: from now on the parent
// may choose it to make room.
void mark_reading(Slot& slot);

// Marks the slot's request whole: from now on the child answers. False when
// the parent has already chosen it to make room (the child then ends).
bool mark_answering(Slot& slot);

// Reserves `bytes` of body out of `budget` for `own`, counting every slot's
// reservation; false (and nothing reserved) when they would pass the
// budget, or when `bytes` alone is past what a slot holds (4 GiB). The reservation is published
// before the others are read, so two children reserving at once can both be refused, never both let
// through past the budget.
bool reserve_body(std::span<Slot> slots, Slot& own, std::uint64_t bytes, std::uint64_t budget);

// ---- In the parent ----

// A free slot for the next child, marked fresh; none when every slot is
// held. Frees the slots of the children reaped meanwhile first.
std::optional<std::size_t> take_slot(Scoreboard& board);

// Gives back a slot taken for a child that could not be forked.
void release_slot(Scoreboard& board, std::size_t index);

// Records the child forked for slot `index`.
void record_child(Scoreboard& board, std::size_t index, pid_t pid,
                  std::chrono::steady_clock::time_point accepted);

// Notes that `pid` has been reaped. Async-signal-safe.
void note_reaped(Scoreboard& board, pid_t pid);

// Frees the slots of the children reaped since the last call.
void free_reaped(Scoreboard& board);

// The slot of the child that has waited longest for its request, if one is
// still reading.
std::optional<std::size_t> longest_waiting(const Scoreboard& board);

// Moves slot `index` from reading to evicted, counted in board.evictions
// until its child is reaped; false when the child has begun its answer
// meanwhile.
bool claim_for_eviction(Scoreboard& board, std::size_t index);

}  // namespace forkserve
