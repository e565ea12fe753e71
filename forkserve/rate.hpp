// The time a transfer may take when it must keep a minimum rate after a grace
// period: the grace, and a second more for every `bytes_per_second` bytes that
// have moved, as Apache's mod_reqtimeout bounds a body. A client that keeps
// the rate never runs out of time; one far below it runs out soon after the
// grace.
#pragma once

#include <chrono>
#include <cstdint>

namespace forkserve {

struct Min_rate {
    std::chrono::milliseconds grace;
    std::uint32_t bytes_per_second;  // 0: no rate, no limit
};

// The time allowed, from the transfer's start, once `bytes` have moved;
// milliseconds::max() when the rate is 0 or the sum would not fit.
std::chrono::milliseconds time_allowed(Min_rate rate, std::uint64_t bytes);

// When a transfer that began at `start` and has moved `bytes` runs out of
// time: time_point::max() when it never does.
std::chrono::steady_clock::time_point rate_deadline(Min_rate rate, std::uint64_t bytes,
                                                    std::chrono::steady_clock::time_point start);

}  // namespace forkserve
