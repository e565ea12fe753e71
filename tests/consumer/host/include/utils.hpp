// The host's own utils.hpp: forkserve's headers must neither hide it nor be hidden by it.
#pragma once

#define HOST_OWN_UTILS_HPP 1

namespace host {
constexpr int twice(int value) { return 2 * value; }
}  // namespace host
