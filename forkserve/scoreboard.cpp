// The counts shared by the accepting processes, and each one's slots
// shared with its children.
#include "scoreboard.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace forkserve {

namespace {

// The slots made with the scoreboard: 8 KiB of them and 16 KiB of the
// parent's entries, touched once at the start.
constexpr std::size_t slots_made_at_once = 1024;

}  // namespace

Shared_counts* shared_counts_create() {
    // An anonymous mapping takes no file: -1 is its descriptor by convention.
    void* page = mmap(nullptr, sizeof(Shared_counts), PROT_READ | PROT_WRITE,
                      // cppcheck-suppress invalidFunctionArg
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // Never unmapped: the processes that share it end with it.
    return new (page) Shared_counts;
}

bool has_room(const Shared_counts& counts, int bound) {
    return counts.live_children.load(std::memory_order_relaxed) < bound;
}

bool take_room(Shared_counts& counts, int bound) {
    int live = counts.live_children.load(std::memory_order_relaxed);
    while (live < bound)
        if (counts.live_children.compare_exchange_weak(live, live + 1)) return true;
    return false;
}

void release_room(Shared_counts& counts) { counts.live_children.fetch_sub(1); }

template <typename T>
Mapped_array<T>::Mapped_array(std::size_t capacity, std::size_t count, bool shared) {
    const std::size_t size = std::max<std::size_t>(capacity, 1) * sizeof(T);
    const int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED) return;
#if defined(MADV_DONTFORK)
    if (!shared) (void)madvise(memory, size, MADV_DONTFORK);  // without it, only a page copied
#endif
    items_ = static_cast<T*>(memory);
    capacity_ = capacity;
    count_ = std::min(count, capacity);
    std::uninitialized_value_construct_n(items_, count_);
}

template <typename T>
bool Mapped_array<T>::grow() {
    if (count_ == capacity_) return false;
    std::uninitialized_value_construct_n(items_ + count_, 1);
    ++count_;
    return true;
}

template <typename T>
Mapped_array<T>::Mapped_array(Mapped_array&& other) noexcept
    : items_(std::exchange(other.items_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      count_(std::exchange(other.count_, 0)) {}

template <typename T>
Mapped_array<T>& Mapped_array<T>::operator=(Mapped_array&& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(capacity_, other.capacity_);
    std::swap(count_, other.count_);
    return *this;
}

template <typename T>
Mapped_array<T>::~Mapped_array() {
    if (items_ == nullptr) return;
    std::destroy_n(items_, count_);
    munmap(items_, std::max<std::size_t>(capacity_, 1) * sizeof(T));
}

template class Mapped_array<Slot>;
template class Mapped_array<Child_entry>;
template class Mapped_array<std::atomic<pid_t>>;

bool make_scoreboard(Scoreboard& board, std::size_t children) {
    // The first made at once, the rest as they are first taken, so that the
    // parent's memory grows only past that many children at once, and then
    // with the children it has had at once, not with the bound.
    const std::size_t at_once = std::min<std::size_t>(children, slots_made_at_once);
    board.slots = Mapped_array<Slot>(children, at_once, true);
    board.entries = Mapped_array<Child_entry>(children, at_once, false);
    // Every child can be reaped before the parent looks: room for them all.
    board.reaped = Mapped_array<std::atomic<pid_t>>(children + 1, children + 1, false);
    return board.slots && board.entries && board.reaped;
}

void mark_reading(Slot& slot) {
    Phase expected = Phase::fresh;
    (void)slot.phase.compare_exchange_strong(expected, Phase::reading);
}

bool mark_answering(Slot& slot) {
    Phase expected = Phase::reading;
    return slot.phase.compare_exchange_strong(expected, Phase::answering) ||
           expected == Phase::answering;
}

bool reserve_body(std::span<Slot> slots, Slot& own, std::uint64_t bytes, std::uint64_t budget) {
    if (bytes > budget || bytes > std::numeric_limits<std::uint32_t>::max()) return false;
    own.body_bytes.store(static_cast<std::uint32_t>(bytes));
    std::uint64_t held = 0;
    for (const Slot& slot : slots) held += slot.body_bytes.load();
    if (held <= budget) return true;
    own.body_bytes.store(0);
    return false;
}

namespace {

void free_slot_of(Scoreboard& board, pid_t pid) {
    const std::span<Child_entry> entries = board.entries.items();
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [pid](const Child_entry& entry) { return entry.pid == pid; });
    if (found == entries.end()) return;
    const auto index = static_cast<std::size_t>(found - entries.begin());
    Slot& slot = board.slots.items()[index];
    slot.body_bytes.store(0);
    if (slot.phase.exchange(Phase::free) == Phase::evicted) --board.evictions;
    found->pid = 0;
}

}  // namespace

void free_reaped(Scoreboard& board) {
    const std::span<std::atomic<pid_t>> ring = board.reaped.items();
    const std::size_t written = board.reaped_written.load(std::memory_order_acquire);
    for (; board.reaped_read != written; ++board.reaped_read)
        free_slot_of(board, ring[board.reaped_read % ring.size()].load(std::memory_order_relaxed));
}

std::optional<std::size_t> take_slot(Scoreboard& board) {
    free_reaped(board);
    // The lowest free slot, so that the slots in use stay together.
    std::span<Child_entry> entries = board.entries.items();
    auto found = std::find_if(entries.begin(), entries.end(),
                              [](const Child_entry& entry) { return entry.pid == 0; });
    if (found == entries.end()) {
        if (!board.entries.grow() || !board.slots.grow()) return std::nullopt;
        entries = board.entries.items();
        found = entries.end() - 1;
    }
    const auto index = static_cast<std::size_t>(found - entries.begin());
    found->pid = -1;  // taken, its child not yet forked
    Slot& slot = board.slots.items()[index];
    slot.body_bytes.store(0);
    slot.phase.store(Phase::fresh);
    return index;
}

void release_slot(Scoreboard& board, std::size_t index) {
    board.entries.items()[index].pid = 0;
    board.slots.items()[index].phase.store(Phase::free);
}

void record_child(Scoreboard& board, std::size_t index, pid_t pid,
                  std::chrono::steady_clock::time_point accepted) {
    board.entries.items()[index] = Child_entry{pid, accepted};
}

void note_reaped(Scoreboard& board, pid_t pid) {
    const std::span<std::atomic<pid_t>> ring = board.reaped.items();
    if (ring.empty()) return;
    const std::size_t at = board.reaped_written.load(std::memory_order_relaxed);
    ring[at % ring.size()].store(pid, std::memory_order_relaxed);
    board.reaped_written.store(at + 1, std::memory_order_release);
}

std::optional<std::size_t> longest_waiting(const Scoreboard& board) {
    const std::span<const Child_entry> entries = board.entries.items();
    const std::span<const Slot> slots = board.slots.items();
    std::optional<std::size_t> oldest;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].pid <= 0 || slots[index].phase.load() != Phase::reading) continue;
        if (!oldest || entries[index].accepted < entries[*oldest].accepted) oldest = index;
    }
    return oldest;
}

bool claim_for_eviction(Scoreboard& board, std::size_t index) {
    Phase expected = Phase::reading;
    if (!board.slots.items()[index].phase.compare_exchange_strong(expected, Phase::evicted))
        return false;
    ++board.evictions;
    return true;
}

}  // namespace forkserve
