// The host's own server.hpp: forkserve's headers must neither hide it nor be hidden by it.
#pragma once

#define HOST_OWN_SERVER_HPP 1

namespace host {
constexpr const char* server_name() { return "host"; }
}  // namespace host
