#include "forkserve/scoreboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// Processes that race for the last rooms, as the accepting processes do:
// however their takes interleave, no more than the bound are given, and
// every room given back can be taken again.
TEST(Scoreboard, ProcessesRacingForRoomsTakeNoMoreThanTheBound) {
    Scoreboard* board = scoreboard_create();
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
