#include <forkserve/scoreboard.hpp>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test
using std::chrono::seconds;

namespace {

const auto t0 = std::chrono::steady_clock::time_point{} + seconds{1000};

// Makes `board` one of `count` slots, each taken by a child accepted at t0 +
// its number of seconds, pids 100 and up.
void fill(Scoreboard& board, std::size_t count) {
    ASSERT_TRUE(make_scoreboard(board, count));
    for (std::size_t n = 0; n < count; ++n) {
        ASSERT_TRUE(take_room(board, static_cast<int>(count)));
        const std::optional<std::size_t> slot = take_slot(board, 0, t0 + seconds{n});
        ASSERT_EQ(slot, n);
        record_child(board, *slot, static_cast<pid_t>(100 + n));
    }
}

TEST(Scoreboard, TheChildWaitingLongestIsChosenAndNeverOneThatAnswers) {
    Scoreboard board;
    fill(board, 4);
    const auto slots = board.slots.items();
    EXPECT_EQ(take_slot(board, 0, t0), std::nullopt) << "every slot is held";
    EXPECT_EQ(longest_waiting(board), std::nullopt) << "a child that never waited is never chosen";
    for (const Slot& slot : slots) EXPECT_EQ(slot.phase.load(), Phase::fresh);
    for (Slot& slot : slots) mark_reading(slot);
    EXPECT_EQ(longest_waiting(board), 0U);
    EXPECT_EQ(accepted_at(board, 0), t0);
    ASSERT_TRUE(mark_answering(slots[0]));
    EXPECT_EQ(longest_waiting(board), 1U) << "an answering child is passed over";
    EXPECT_EQ(claim_for_eviction(board, 0), std::nullopt) << "nor may an answering one be chosen";
    EXPECT_EQ(board.shared().evictions.load(), 0) << "a claim refused holds no eviction";
    EXPECT_EQ(claim_for_eviction(board, 1), pid_t{101});
    EXPECT_EQ(board.shared().evictions.load(), 1);
    EXPECT_FALSE(mark_answering(slots[1])) << "a chosen child may not begin its answer";
    EXPECT_EQ(claim_for_eviction(board, 2), std::nullopt) << "one eviction at a time";
    EXPECT_EQ(slots[2].phase.load(), Phase::reading) << "and the one refused is left as it was";
    EXPECT_EQ(longest_waiting(board), 2U);

    EXPECT_EQ(child_reaped(board, 101, 0), Phase::evicted)
        << "the chosen child's end frees its slot";
    EXPECT_EQ(child_reaped(board, 100, 3), Phase::answering) << "found from any slot on";
    EXPECT_EQ(child_reaped(board, 999, 0), Phase::free) << "a child without a slot";
    EXPECT_EQ(board.shared().evictions.load(), 0);
    EXPECT_EQ(board.shared().live_children.load(), 1) << "each reap gives its room back";
    EXPECT_EQ(slots[1].phase.load(), Phase::free);
    EXPECT_EQ(take_slot(board, 1, t0), 1U) << "the first free one from where the search starts";
    EXPECT_EQ(take_slot(board, 1, t0), 0U) << "round the end and back";
    EXPECT_EQ(take_slot(board, 0, t0), std::nullopt);
}

// A child reaped just before its eviction is claimed gives nothing to kill,
// and takes the eviction back.
TEST(Scoreboard, AnEvictionOfAChildAlreadyGoneEndsNothing) {
    Scoreboard board;
    fill(board, 2);
    mark_reading(board.slots.items()[0]);
    board.records.items()[0].pid.store(0);  // as its reap does, before the slot is free
    EXPECT_EQ(claim_for_eviction(board, 0), std::nullopt);
    board.records.items()[0].pid.store(100);
    EXPECT_EQ(child_reaped(board, 100, 0), Phase::evicted);
    EXPECT_EQ(board.shared().evictions.load(), 0);
}

TEST(Scoreboard, BodiesAreReservedWithinTheBudgetAndGivenBackWhenTheChildEnds) {
    Scoreboard board;
    fill(board, 3);
    const auto slots = board.slots.items();
    EXPECT_TRUE(reserve_body(slots, slots[0], 600, 1000));
    EXPECT_TRUE(reserve_body(slots, slots[1], 400, 1000)) << "exactly at the budget";
    EXPECT_FALSE(reserve_body(slots, slots[2], 1, 1000));
    EXPECT_EQ(slots[2].body_bytes.load(), 0U) << "a refusal reserves nothing";
    EXPECT_FALSE(reserve_body(slots, slots[2], 1001, 1000)) << "alone past the budget";
    child_reaped(board, 100, 0);
    EXPECT_TRUE(reserve_body(slots, slots[2], 600, 1000)) << "the ended child's 600 are free";
}

// What one process marks, every process forked after the board was made
// sees: a child's marks its parent, and a child of one accepting process
// the slots another takes and frees.
TEST(Scoreboard, MarksAreSeenAcrossProcesses) {
    Scoreboard board;
    fill(board, 3);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        record_child(board, 0, getpid());  // as another accepting process would
        for (Slot& slot : board.slots.items()) mark_reading(slot);
        const bool answered = mark_answering(board.slots.items()[0]);
        const bool freed = child_reaped(board, getpid(), 0) == Phase::answering;
        _exit(answered && freed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(board.slots.items()[0].phase.load(), Phase::free) << "freed by the other process";
    EXPECT_EQ(longest_waiting(board), 1U) << "the child's other marks are seen too";
}

// Whether `memory` is mapped in this process (msync fails with ENOMEM
// where it is not).
bool mapped(const void* memory) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): msync only looks
    return msync(const_cast<void*>(memory), 1, MS_ASYNC) == 0;
}

// The counts and the records, where an accepting process finds the pid it
// ends to make room, are not mapped in its children, so that a child that a
// request has taken over cannot write a pid there; the slots still are, and
// shared.
TEST(Scoreboard, ChildrenHaveTheSlotsButNeitherTheCountsNorTheRecords) {
    Scoreboard board;
    fill(board, 2);
    ASSERT_TRUE(keep_from_children(board));
    ASSERT_TRUE(mapped(board.records.items().data()) && mapped(board.counts.items().data()));
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const bool kept =
            !mapped(board.records.items().data()) && !mapped(board.counts.items().data());
        const bool shared = mapped(board.slots.items().data());
        if (shared) mark_reading(board.slots.items()[1]);
        _exit(kept && shared ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's mappings";
    EXPECT_EQ(board.slots.items()[1].phase.load(), Phase::reading) << "the slots stay shared";
    EXPECT_EQ(board.records.items()[1].pid.load(), 101) << "the parent's records are its own still";
}

// Processes that race for the last rooms, as the accepting processes do:
// however their takes interleave, no more than the bound are given, and
// every room given back can be taken again.
TEST(Scoreboard, ProcessesRacingForRoomsTakeNoMoreThanTheBound) {
    Scoreboard board;
    ASSERT_TRUE(make_scoreboard(board, 1));
    constexpr int bound = 50, processes = 6, tries = 2000;
    std::vector<pid_t> racers;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int taken = 0;
            for (int t = 0; t < tries; ++t) taken += take_room(board, bound) ? 1 : 0;
            _exit(taken);  // at most the bound, which fits an exit status
        }
        racers.push_back(pid);
    }
    int taken = 0;
    for (const pid_t pid : racers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        taken += WEXITSTATUS(status);
    }
    EXPECT_EQ(taken, bound);
    EXPECT_FALSE(has_room(board, bound));
    release_room(board);
    EXPECT_TRUE(has_room(board, bound));
    EXPECT_TRUE(take_room(board, bound));
    EXPECT_FALSE(take_room(board, bound));
}

}  // namespace
