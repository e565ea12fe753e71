/*
 * Checks the arithmetic of a minimum transfer rate: how long a number of bytes may take, and the
 * time point at which that allowance ends. Both results saturate at the largest value of their
 * type, which stands for no limit, so a missing rate and an overflow end the same way.
 */
#include <forkserve/rate.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test
using std::chrono::milliseconds;

namespace {

struct Allowed_case {
    Min_rate rate;
    std::uint64_t bytes;
    milliseconds allowed;
};

// With 20,000 ms of grace at 4,000 bytes a second, 6,000 bytes add 1,500 ms and make 21,500 ms.
// One byte would add 0.25 ms, which is dropped.
TEST(Rate, TheTimeAllowedIsTheGraceAndASecondForEveryRatesBytes) {
    // At one byte a second this many bytes need more milliseconds than the type holds, so the sum
    // must saturate and not wrap.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const Allowed_case cases[] = {
        {{milliseconds{20'000}, 4'000}, 0, milliseconds{20'000}},
        {{milliseconds{20'000}, 4'000}, 1, milliseconds{20'000}},  // a quarter ms, rounded down
        {{milliseconds{20'000}, 4'000}, 4, milliseconds{20'001}},
        {{milliseconds{20'000}, 4'000}, 4'000, milliseconds{21'000}},
        {{milliseconds{20'000}, 4'000}, 6'000, milliseconds{21'500}},
        {{milliseconds{20'000}, 4'000}, 1 << 20, milliseconds{20'000 + 262'144}},
        {{milliseconds{0}, 1}, 7, milliseconds{7'000}},
        {{milliseconds{20'000}, 0}, 5, milliseconds::max()},     // no rate: no limit
        {{milliseconds{20'000}, 1}, most, milliseconds::max()},  // past what fits
        {{milliseconds::max(), 4'000}, 4'000, milliseconds::max()},
    };
    for (const Allowed_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate.grace.count() << " ms grace, "
                                        << c.rate.bytes_per_second << " B/s, " << c.bytes << " B");
        EXPECT_EQ(time_allowed(c.rate, c.bytes), c.allowed);
    }
}

TEST(Rate, TheDeadlineIsTheStartAndTheTimeAllowedOrNever) {
    using time_point = std::chrono::steady_clock::time_point;
    const Min_rate rate{milliseconds{20'000}, 4'000};
    const time_point start = time_point{} + milliseconds{1'000'000};
    EXPECT_EQ(rate_deadline(rate, 0, start), start + milliseconds{20'000});
    EXPECT_EQ(rate_deadline(rate, 6'000, start), start + milliseconds{21'500});
    EXPECT_EQ(rate_deadline({milliseconds{20'000}, 0}, 6'000, start), time_point::max())
        << "without a rate there is no deadline";
    // The start is 1 ms short of the maximum and the allowance is 21,000 ms, so a plain addition
    // would overflow.
    EXPECT_EQ(rate_deadline(rate, 4'000, time_point::max() - milliseconds{1}), time_point::max())
        << "a deadline past what a time point holds is none";
}

}  // namespace
