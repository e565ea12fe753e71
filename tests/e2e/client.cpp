// The client side of the end-to-end tests: raw connections to 127.0.0.1:3000
// that report every byte received and how the connection ended.
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the latter.
bool wait_ready(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        const int got = poll(&ready, 1, static_cast<int>(left.count()));
        if (got == -1 && errno != EINTR) fail("poll");
        if (got > 0) return true;
    }
}

// Returns a socket connected to 127.0.0.1:3000, or an empty owner if the
// connection is refused.
Unique_fd connect_to_server(int receive_buffer) {
    Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    if (receive_buffer > 0 &&
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) == -1)
        fail("setsockopt SO_RCVBUF");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
        if (errno == ECONNREFUSED) return Unique_fd();
        fail("connect to 127.0.0.1:3000");
    }
    return fd;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Ending ending) {
    switch (ending) {
        case Ending::clean_close:
            return out << "clean close";
        case Ending::reset:
            return out << "reset";
        case Ending::timeout:
            return out << "timeout";
    }
    return out << "?";
}

Connection::Connection(int receive_buffer) : fd_(connect_to_server(receive_buffer)) {
    if (!fd_) throw std::runtime_error("connect to 127.0.0.1:3000: connection refused");
}

void Connection::send(std::string_view bytes) {
    const auto deadline = clock_type::now() + reply_limit;
    while (!bytes.empty()) {
        if (!wait_ready(fd_.get(), POLLOUT, deadline))
            throw std::runtime_error("send: the server took nothing for too long");
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == -1) {
            if (errno == EINTR) continue;
            fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void Connection::end_sending() {
    if (shutdown(fd_.get(), SHUT_WR) == -1) fail("shutdown");
}

std::string Connection::read_some(std::chrono::milliseconds limit) {
    char buffer[4096];
    for (;;) {
        if (!wait_ready(fd_.get(), POLLIN, clock_type::now() + limit)) return {};
        const ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return {};
        return {buffer, static_cast<std::size_t>(got)};
    }
}

Reply Connection::read_to_end(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    Reply reply{{}, Ending::timeout};
    char buffer[65536];
    while (wait_ready(fd_.get(), POLLIN, deadline)) {
        const ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got == 0) {
            reply.ending = Ending::clean_close;
            break;
        }
        if (got == -1) {
            if (errno == EINTR) continue;
            if (errno != ECONNRESET) fail("recv");
            reply.ending = Ending::reset;
            break;
        }
        reply.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

void Connection::reset() {
    const linger abort_on_close{1, 0};
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) == -1)
        fail("setsockopt SO_LINGER");
    fd_.reset();
}

Reply exchange(std::string_view request) {
    Connection connection;
    connection.send(request);
    return connection.read_to_end();
}

bool server_accepts() { return static_cast<bool>(connect_to_server(0)); }

std::string ok_head(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n";
}

std::string plain_answer(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

std::string ok_response(std::string_view body) { return ok_head(body) + std::string(body); }

testing::AssertionResult dated_now(std::string_view reply,
                                   std::chrono::system_clock::time_point sent) {
    const std::string_view head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    const std::size_t first = head.find("\r\nDate: ");
    if (first == std::string_view::npos) return testing::AssertionFailure() << "no Date";
    if (head.find("\r\nDate: ", first + 2) != std::string_view::npos)
        return testing::AssertionFailure() << "two Dates";
    const std::size_t line = head.rfind("\r\n", first - 1);
    if (line == std::string_view::npos || head.substr(line + 2, 14) != "Content-Type: ")
        return testing::AssertionFailure() << "the Date does not follow the Content-Type";
    const std::size_t start = first + 8;
    const std::string_view date = head.substr(start, head.find("\r\n", start) - start);
    // Each second from the one before the send to now, as the C library
    // writes it in the form RFC 9110 section 5.6.7 gives (its "C" locale has
    // the English names). The second before: time(2) reads the clock of the
    // last tick, which lags the one read here by up to a tick.
    const auto now = std::chrono::system_clock::now();
    std::string seen;
    for (std::time_t second = std::chrono::system_clock::to_time_t(sent) - 1;
         second <= std::chrono::system_clock::to_time_t(now); ++second) {
        std::tm parts{};
        char text[40];
        gmtime_r(&second, &parts);
        seen = std::string(text,
                           std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
        if (date == seen) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "Date " << testing::PrintToString(std::string(date)) << ", the clock says " << seen;
}

std::string without_date(std::string_view reply) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    const std::size_t first = reply.substr(0, head_end).find("\r\nDate: ");
    if (first == std::string_view::npos) return std::string(reply);
    const std::size_t end = reply.find("\r\n", first + 2);
    return std::string(reply.substr(0, first)) + std::string(reply.substr(end));
}

testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    if (got == want) return testing::AssertionSuccess();
    constexpr std::size_t shown = 300;
    if (got.size() <= shown && want.size() <= shown) {
        return testing::AssertionFailure()
               << "got  " << testing::PrintToString(std::string(got)) << "\nwant "
               << testing::PrintToString(std::string(want));
    }
    const auto offset = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    const std::size_t from = offset < 40 ? 0 : offset - 40;
    return testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << "; they differ from offset "
           << offset << "\ngot  ..." << testing::PrintToString(std::string(got.substr(from, 80)))
           << "\nwant ..." << testing::PrintToString(std::string(want.substr(from, 80)));
}
