// The time a transfer may take at a minimum rate after a grace period.
#include "rate.hpp"

#include <limits>

namespace forkserve {

std::chrono::milliseconds time_allowed(Min_rate rate, std::uint64_t bytes) {
    using std::chrono::milliseconds;
    constexpr auto most = std::numeric_limits<milliseconds::rep>::max();
    if (rate.bytes_per_second == 0) return milliseconds::max();
    // Whole milliseconds earned by the bytes, rounded down; the division
    // comes first so that no count of bytes can overflow the product.
    const std::uint64_t seconds = bytes / rate.bytes_per_second;
    const std::uint64_t rest = bytes % rate.bytes_per_second;
    const std::uint64_t earned_limit = static_cast<std::uint64_t>(most) / 1000 - 1;
    if (seconds >= earned_limit) return milliseconds::max();
    const auto earned =
        static_cast<milliseconds::rep>(seconds * 1000 + rest * 1000 / rate.bytes_per_second);
    if (rate.grace.count() > most - earned) return milliseconds::max();
    return rate.grace + milliseconds(earned);
}

std::chrono::steady_clock::time_point rate_deadline(Min_rate rate, std::uint64_t bytes,
                                                    std::chrono::steady_clock::time_point start) {
    using time_point = std::chrono::steady_clock::time_point;
    const std::chrono::milliseconds allowed = time_allowed(rate, bytes);
    if (allowed == std::chrono::milliseconds::max() || start > time_point::max() - allowed)
        return time_point::max();
    return start + allowed;
}

}  // namespace forkserve
