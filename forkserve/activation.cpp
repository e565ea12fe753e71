// Socket activation: the listening socket a service manager passes, as
// systemd does (sd_listen_fds(3)), in place of one the server binds itself.
#include "activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace forkserve {

namespace {

// The protocol's first passed descriptor; the others, if any, follow it.
constexpr int first_passed_fd = 3;

// The decimal number that is the whole of `text`, or nullopt.
std::optional<long> whole_number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_listening_stream_socket(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == -1 || type != SOCK_STREAM)
        return false;
    length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The passing as the variables describe it, before they are unset.
Activation read_passing() {
    const std::optional<long> pid = whole_number(std::getenv("LISTEN_PID"));
    if (!pid || *pid != static_cast<long>(getpid())) return {};  // meant for another process
    const char* count_text = std::getenv("LISTEN_FDS");
    const std::optional<long> count = whole_number(count_text);
    if (!count || *count <= 0) return {};
    if (*count != 1)
        return {-1, std::string("LISTEN_FDS=") + count_text + ": expected one listening socket"};
    if (!is_listening_stream_socket(first_passed_fd))
        return {-1, "the passed descriptor 3 is not a listening stream socket"};
    // Programs that a handler runs must not inherit the listener.
    if (fcntl(first_passed_fd, F_SETFD, FD_CLOEXEC) == -1)
        return {-1, "the passed descriptor 3 cannot be marked close-on-exec"};
    return {first_passed_fd, {}};
}

}  // namespace

Activation take_activated_socket() {
    Activation passed = read_passing();
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return passed;
}

}  // namespace forkserve
