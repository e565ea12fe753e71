// The network the end-to-end tests run in: a namespace of the test process's
// own, so that port 3000 is the test's alone.
#include "namespace.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "client.hpp"

using forkserve::Unique_fd;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// True when this process now has a network namespace of its own, with lo up;
// false when it may not make one.
bool make_private_network() {
    if (unshare(CLONE_NEWNET) == -1) return false;
    Unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (!fd || ioctl(fd.get(), SIOCGIFFLAGS, &lo) == -1) fail("SIOCGIFFLAGS lo");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &lo) == -1) fail("SIOCSIFFLAGS lo");
    return true;
}

// Whether the server could bind port 3000 now: binds it the way the server does.
bool port_is_free() {
    Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1)
        fail("probe socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

void enter_private_network() {
    static const bool isolated = make_private_network();
    if (!isolated && !port_is_free()) {
        throw std::runtime_error(
            "port 3000 is taken; run as root so the test can use its own network namespace");
    }
}
