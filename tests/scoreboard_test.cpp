#include <forkserve/scoreboard.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test
using std::chrono::seconds;

namespace {

const auto t0 = std::chrono::steady_clock::time_point{} + seconds{1000};

// Makes `board` one of `count` slots, each taken by a child forked at t0 +
// its number of seconds, pids 100 and up.
void fill(Scoreboard& board, std::size_t count) {
    ASSERT_TRUE(make_scoreboard(board, count));
    for (std::size_t n = 0; n < count; ++n) {
        const std::optional<std::size_t> slot = take_slot(board);
        ASSERT_EQ(slot, n);
        record_child(board, *slot, static_cast<pid_t>(100 + n), t0 + seconds{n});
    }
}

TEST(Scoreboard, TheChildWaitingLongestIsChosenAndNeverOneThatAnswers) {
    Scoreboard board;
    fill(board, 4);
    const auto slots = board.slots.items();
    EXPECT_EQ(take_slot(board), std::nullopt) << "every slot is held";
    EXPECT_EQ(longest_waiting(board), std::nullopt) << "a child that never waited is never chosen";
    for (const Slot& slot : slots) EXPECT_EQ(slot.phase.load(), Phase::fresh);
    for (Slot& slot : slots) mark_reading(slot);
    EXPECT_EQ(longest_waiting(board), 0U);
    ASSERT_TRUE(mark_answering(slots[0]));
    EXPECT_EQ(longest_waiting(board), 1U) << "an answering child is passed over";
    ASSERT_TRUE(claim_for_eviction(board, 1));
    EXPECT_EQ(board.evictions, 1U);
    EXPECT_FALSE(mark_answering(slots[1])) << "a chosen child may not begin its answer";
    EXPECT_FALSE(claim_for_eviction(board, 0)) << "nor may an answering one be chosen";
    EXPECT_EQ(longest_waiting(board), 2U);

    note_reaped(board, 101);  // the chosen child's end frees its slot
    note_reaped(board, 100);
    EXPECT_EQ(take_slot(board), 0U);
    EXPECT_EQ(board.evictions, 0U);
    EXPECT_EQ(slots[1].phase.load(), Phase::free);
    EXPECT_EQ(slots[0].phase.load(), Phase::fresh) << "taken again, for the next child";
    EXPECT_EQ(take_slot(board), 1U);
    EXPECT_EQ(take_slot(board), std::nullopt);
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
    note_reaped(board, 100);
    free_reaped(board);
    EXPECT_TRUE(reserve_body(slots, slots[2], 600, 1000)) << "the ended child's 600 are free";
}

TEST(Scoreboard, AChildsMarkIsSeenByTheParentThroughTheSharedPage) {
    Scoreboard board;
    fill(board, 2);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        for (Slot& slot : board.slots.items()) mark_reading(slot);
        _exit(mark_answering(board.slots.items()[0]) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(board.slots.items()[0].phase.load(), Phase::answering);
    EXPECT_EQ(longest_waiting(board), 1U) << "the child's other mark is seen too";
}

// Processes that race for the last rooms, as the accepting processes do:
// however their takes interleave, no more than the bound are given, and
// every room given back can be taken again.
TEST(SharedCounts, ProcessesRacingForRoomsTakeNoMoreThanTheBound) {
    Shared_counts* board = shared_counts_create();
    ASSERT_NE(board, nullptr);
    constexpr int bound = 50, processes = 6, tries = 2000;
    std::vector<pid_t> racers;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int taken = 0;
            for (int t = 0; t < tries; ++t) taken += take_room(*board, bound) ? 1 : 0;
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
    EXPECT_FALSE(has_room(*board, bound));
    release_room(*board);
    EXPECT_TRUE(has_room(*board, bound));
    EXPECT_TRUE(take_room(*board, bound));
    EXPECT_FALSE(take_room(*board, bound));
}

}  // namespace
