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

TEST(Rate, TheTimeAllowedIsTheGraceAndASecondForEveryRatesBytes) {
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

struct Wait_case {
    const char* name;
    std::uint64_t bytes;
    milliseconds spent;
    milliseconds idle;
    milliseconds wait;
};

TEST(Rate, TheWaitIsTheRatesTimeLeftAtMostTheIdleLimit) {
    const Min_rate rate{milliseconds{20'000}, 4'000};
    const auto start = std::chrono::steady_clock::time_point{} + milliseconds{1'000'000};
    const Wait_case cases[] = {
        {"at the start, the idle limit", 0, milliseconds{0}, milliseconds{20'000},
         milliseconds{20'000}},
        {"a shorter idle limit wins", 0, milliseconds{0}, milliseconds{5'000}, milliseconds{5'000}},
        {"nothing after 15 s: 5 s left", 0, milliseconds{15'000}, milliseconds{20'000},
         milliseconds{5'000}},
        {"4000 bytes after 15 s: 6 s left", 4'000, milliseconds{15'000}, milliseconds{20'000},
         milliseconds{6'000}},
        {"a byte every 3 s is out of time", 8, milliseconds{24'000}, milliseconds{20'000},
         milliseconds{0}},
        {"a steady 6000 B/s after 60 s", 360'000, milliseconds{60'000}, milliseconds{20'000},
         milliseconds{20'000}},
        {"1024 B/s after 30 s is out of time", 30'720, milliseconds{30'000}, milliseconds{20'000},
         milliseconds{0}},
        {"never negative", 0, milliseconds{100'000}, milliseconds{20'000}, milliseconds{0}},
    };
    for (const Wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wait_allowed(rate, c.bytes, start, start + c.spent, c.idle), c.wait);
    }
    EXPECT_EQ(wait_allowed({milliseconds{20'000}, 0}, 0, start, start + milliseconds{90'000},
                           milliseconds{30'000}),
              milliseconds{30'000})
        << "without a rate only the idle limit counts";
}

}  // namespace
