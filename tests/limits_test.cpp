/*
 * Checks that limits_fault names the first unusable field of a Limits, or returns an empty string
 * when there is none, and that launch acts on the answer. The table starts from the defaults and
 * spoils them one row at a time, a second test holds the values right at the edge, and a death
 * test runs launch itself.
 */
#include <forkserve/limits.hpp>
#include <forkserve/server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

TEST(LimitsFault, NamesTheFirstFieldNoServerCanRunWith) {
    using std::chrono::milliseconds;
    const struct {
        const char* fault;
        // Changes the defaults in place, so a row states just what is wrong with them.
        std::function<void(Limits&)> spoil;
    } cases[] = {
        {"limits.max_head_size must be more than 0", [](Limits& l) { l.max_head_size = 0; }},
        {"limits.max_body_size must be more than 0", [](Limits& l) { l.max_body_size = 0; }},
        {"limits.max_children must be more than 0", [](Limits& l) { l.max_children = 0; }},
        {"limits.max_children must be more than 0", [](Limits& l) { l.max_children = -1; }},
        {"limits.head_timeout must be more than 0 ms",
         [](Limits& l) { l.head_timeout = milliseconds{0}; }},
        {"limits.body_timeout must be more than 0 ms",
         [](Limits& l) { l.body_timeout = milliseconds{-5}; }},
        {"limits.send_timeout must be at most 2147483647 ms",
         [](Limits& l) { l.send_timeout = max_limit_time + milliseconds{1}; }},
        // Two faults: the first field is named.
        {"limits.max_children must be more than 0",
         [](Limits& l) {
             l.max_children = 0;
             l.send_timeout = milliseconds{0};
         }},
    };
    for (const auto& c : cases) {
        // Made anew for each row, or the fault of an earlier row would be reported again.
        Limits limits;
        c.spoil(limits);
        EXPECT_EQ(limits_fault(limits), c.fault);
    }
}

TEST(LimitsFault, TakesTheDefaultsAndTheExtremesThatWork) {
    EXPECT_EQ(limits_fault(Limits{}), "");
    Limits extremes;
    extremes.max_head_size = 1;
    extremes.max_body_size = 1;
    extremes.max_children = 1;
    extremes.head_timeout = std::chrono::milliseconds{1};
    // The bound itself is allowed; the table above shows that one millisecond more is refused.
    extremes.body_timeout = max_limit_time;
    extremes.send_timeout = max_limit_time;
    EXPECT_EQ(limits_fault(extremes), "");
}

// Before it listens: a launch that went past the check would listen on a port
// of the system's choosing and never end, and the suite's time limit would fail it.
TEST(LimitsFaultDeathTest, LaunchEndsBeforeListeningWithOneLineNamingTheField) {
    Server server = server_constructor("0");
    server.limits.max_children = 0;
    // EXPECT_EXIT runs launch in a child process, so its exit does not end the suite. The anchors
    // make the line the whole of standard error.
    EXPECT_EXIT(launch(server), testing::ExitedWithCode(1),
                "^server: limits.max_children must be more than 0\n$");
}

}  // namespace
