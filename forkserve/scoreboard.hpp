// The scoreboard: what the server's processes must know of the children
// without a message from each. Memory shared by every accepting process
// (anonymous MAP_SHARED mappings made before the first fork) holds how many
// children are alive, so that the bound on children holds for them all
// together, and one record per child: its pid and when its connection was
// accepted. Memory shared with the children besides holds one slot per
// child, where the child says that it waits for its client, that its request
// is whole, and what body bytes it holds. So any accepting process at the
// bound can end the child that has waited longest, whichever process forked
// it, and the body budget counts every child's bodies. The counts and the
// records are kept from the children (keep_from_children): a child that a
// request has taken over could otherwise write any pid where an accepting
// process making room would send SIGKILL to it, the parent's included.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace forkserve {

struct Shared_counts {
    // Children forked and not yet reaped, by every accepting process.
    std::atomic<int> live_children{0};
    // Children chosen to make room and not yet reaped: one at a time, so
    // that a burst at the bound ends one slow client per room it needs.
    std::atomic<int> evictions{0};
    // Set by the first accepting process that finds the listening socket
    // failed, so that a socket shared by several is reported once.
    std::atomic<bool> listener_failure_told{false};
};

// Where a child's request is. A child starts fresh; the first time it must
// wait for its client it says it is reading, and once its request is whole
// that it is answering. A child whose request came whole at once never
// touches its slot, so the common connection pays no page fault for it; a
// fresh child is never chosen. The child moves from reading to answering,
// an accepting process from reading to evicted, each by one
// compare-and-exchange, so that a child that has begun its answer is never
// ended to make room.
enum class Phase : std::uint8_t { free, fresh, reading, answering, evicted };

// Every member of these three defaults to its zero bytes (Shared_array).
// What a child says of itself.
struct Slot {
    std::atomic<Phase> phase{Phase::free};
    // Body bytes held or being read, out of the server's budget.
    std::atomic<std::uint32_t> body_bytes{0};
};

// What the accepting processes alone know of the slot's child.
struct Child_record {
    // The child's, stored by its accepting process once fork has returned;
    // 0 until then.
    std::atomic<pid_t> pid{0};
    // When the connection was accepted, on the steady clock, which is one
    // clock for every process of the machine.
    std::atomic<std::int64_t> accepted_ns{0};
};
static_assert(std::atomic<Phase>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "shared between processes, so never a lock in one of them");

// An array of `count` `T` in memory shared with every process forked after
// it is made, unmapped when its owner goes. A child ends through _exit and
// never unmaps it. `T` is an aggregate whose default value is all zero bytes
// (zero counts, free slots), so the fresh mapping's zero pages already are
// its objects (an aggregate is an implicit-lifetime type): nothing is written
// at the start, and no process maps a page it has not used, so the slots of
// a bound of thousands cost the server's processes nothing until they are
// taken.
template <typename T>
class Shared_array {
public:
    Shared_array() = default;
    explicit Shared_array(std::size_t count);
    Shared_array(Shared_array&& other) noexcept;
    Shared_array& operator=(Shared_array&& other) noexcept;
    Shared_array(const Shared_array&) = delete;
    Shared_array& operator=(const Shared_array&) = delete;
    ~Shared_array();

    std::span<T> items() const { return {items_, count_}; }
    explicit operator bool() const { return items_ != nullptr; }
    // Leaves the array out of every process this one forks from now on.
    bool keep_from_children() const;

private:
    T* items_ = nullptr;
    std::size_t count_ = 0;
};

struct Scoreboard {
    Shared_array<Shared_counts> counts;  // one
    Shared_array<Child_record> records;  // one per child of the bound
    Shared_array<Slot> slots;            // one per child of the bound, shared with the children
    // A handle, as a span is: the counts it reaches change through a const one.
    Shared_counts& shared() const { return counts.items().front(); }
};

// Makes `board` a scoreboard for `children` at once, 24 bytes a child; false
// when the system refuses the memory.
bool make_scoreboard(Scoreboard& board, std::size_t children);

// In an accepting process, before its first fork: its children will have
// neither the counts nor the records mapped (MADV_DONTFORK), only the slots.
// False when the system refuses.
bool keep_from_children(const Scoreboard& board);

// ---- The bound ----

// Whether fewer than `bound` children are alive.
bool has_room(const Scoreboard& board, int bound);

// Takes the room of one child if fewer than `bound` are alive (true), so
// that two processes at the last room cannot both take it.
bool take_room(Scoreboard& board, int bound);

// Gives back the room of a child that was never forked.
void release_room(Scoreboard& board);

// ---- In the child ----

// What a child sees of the scoreboard: every slot, and its own (null for a
// connection served without one).
struct Child_view {
    std::span<Slot> slots;
    Slot* own = nullptr;
};

// Marks the slot's child as waiting for its client: from now on an accepting
// process may choose it to make room.
void mark_reading(Slot& slot);

// Marks the slot's request whole: from now on the child answers. False when
// an accepting process has already chosen it to make room (the child then
// ends).
bool mark_answering(Slot& slot);

// Reserves `bytes` of body out of `budget` for `own`, counting every slot's
// reservation; false (and nothing reserved) when they would pass the
// budget, or when `bytes` alone is past what a slot holds (4 GiB). The
// reservation is published before the others are read, so two children
// reserving at once can both be refused, never both let through past the
// budget.
bool reserve_body(std::span<Slot> slots, Slot& own, std::uint64_t bytes, std::uint64_t budget);

// ---- In the accepting processes ----

// Takes a free slot for the next child, marked fresh, looking from slot
// `from` on (each accepting process from its own part, so that they seldom
// share a slot's cache line); none when every slot is held, which the bound
// keeps from happening.
std::optional<std::size_t> take_slot(Scoreboard& board, std::size_t from,
                                     std::chrono::steady_clock::time_point accepted);

// Gives back a slot taken for a child that could not be forked.
void release_slot(Scoreboard& board, std::size_t index);

// Records the child forked for slot `index`.
void record_child(Scoreboard& board, std::size_t index, pid_t pid);

// A child reaped, by its accepting process or, when that one has died, by
// the process in charge: its slot and its room given back. Returns where it
// was (Phase::evicted: ended to make room), looking from slot `from` on;
// Phase::free for a child that had no slot.
Phase child_reaped(Scoreboard& board, pid_t pid, std::size_t from);

// The slot of the child that has waited longest for its request, if one is
// still reading.
std::optional<std::size_t> longest_waiting(const Scoreboard& board);

// When slot `index`'s connection was accepted.
std::chrono::steady_clock::time_point accepted_at(const Scoreboard& board, std::size_t index);

// Moves slot `index` from reading to evicted, counted in the shared
// evictions until its child is reaped, and returns the child's pid to end;
// none when the child has begun its answer meanwhile, or when another
// eviction is under way: one at a time for the whole server. A pid read here may
// belong to a child reaped since, but not yet to another process: the
// system hands pids out in turn, and one comes round again only after the
// whole range has been used.
std::optional<pid_t> claim_for_eviction(Scoreboard& board, std::size_t index);

}  // namespace forkserve
