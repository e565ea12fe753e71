// The client side of the end-to-end tests: raw connections to 127.0.0.1:3000
// that report every byte received and how the connection ended.
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace {

using clock_type = std::chrono::steady_clock;

// Reads errno itself, so a caller has to come here straight from the failed call, before another
// call can overwrite the error.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the latter.
bool wait_ready(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        // Worked out anew on each round, so a poll cut short by a signal goes on with the time
        // that is left instead of a fresh limit. The cast drops fractions: with under a
        // millisecond to go, the count is 0 and the wait is over.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        const int got = poll(&ready, 1, static_cast<int>(left.count()));
        if (got == -1 && errno != EINTR) fail("poll");
        // poll also returns above 0 for an error or a hang-up, so true means only that the next
        // send or recv has something to tell, possibly a failure. A 0 goes round again and ends at
        // the deadline check.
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
        // Refusal alone is a result and not an exception: server_accepts turns the empty owner
        // into false, while Connection's constructor throws on it.
        if (errno == ECONNREFUSED) return Unique_fd();
        fail("connect to 127.0.0.1:3000");
    }
    return fd;
}

// The short text each refusal's body says.
std::string_view refusal_text(std::string_view status) {
    // Constant-initialised, so the table is ready even while the header's inline strings, such as
    // not_found_response, are being built before main.
    static constexpr std::pair<std::string_view, std::string_view> texts[] = {
        {"400 Bad Request", "Bad request"},
        {"404 Not Found", "Not found"},
        {"408 Request Timeout", "Request timeout"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
        {"500 Internal Server Error", "Internal server error"},
        {"501 Not Implemented", "Not implemented"},
        {"505 HTTP Version Not Supported", "HTTP version not supported"},
    };
    for (const auto& [known, text] : texts)
        if (known == status) return text;
    throw std::invalid_argument("no refusal has the status " + std::string(status));
}

// What is wrong with `date` as a Date header's value, or nothing: it must be
// an IMF-fixdate, which read as one and written again is the same text (so
// its day of the week is that of its date and each number has its digits),
// of a time no later than now and at most `date_age_limit` before.
std::optional<std::string> date_fault(std::string_view date) {
    constexpr auto date_age_limit = std::chrono::minutes(1);
    constexpr const char* imf_fixdate = "%a, %d %b %Y %H:%M:%S GMT";
    // strptime needs a terminating NUL, which a view into the middle of a response does not have.
    const std::string text(date);
    std::tm parts{};
    const char* end = strptime(text.c_str(), imf_fixdate, &parts);
    if (end == nullptr || *end != '\0') return "not an IMF-fixdate";
    // timegm goes by the date and not the weekday. "Mon, 06 Nov 1994 08:49:37 GMT" can thus be
    // read, but comes back from strftime as "Sun, ..." and fails the comparison; "6 Nov" likewise
    // comes back as "06 Nov".
    const std::time_t when = timegm(&parts);
    std::tm again{};
    char written[64];
    if (gmtime_r(&when, &again) == nullptr ||
        std::strftime(written, sizeof written, imf_fixdate, &again) == 0 || text != written)
        return std::string("not an IMF-fixdate as written: ") + written;
    const auto now = std::chrono::system_clock::now();
    const auto time = std::chrono::system_clock::from_time_t(when);
    // The header has whole seconds: the time it gives is up to a second before the answer's.
    if (time > now) return "later than this machine's clock";
    // The added second allows for the dropped fraction: an answer made at 12:00:00.9 says
    // 12:00:00, and checked 60 seconds later it looks 60.9 seconds old, which still passes.
    if (time < now - date_age_limit - std::chrono::seconds(1))
        return "more than a minute before this machine's clock";
    return std::nullopt;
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
    // Set once for the whole request, so the waits for room share one limit however many pieces
    // the bytes go out in.
    const auto deadline = clock_type::now() + reply_limit;
    while (!bytes.empty()) {
        if (!wait_ready(fd_.get(), POLLOUT, deadline))
            throw std::runtime_error("send: the server took nothing for too long");
        // Without MSG_NOSIGNAL, sending to a connection the server has already closed could raise
        // SIGPIPE and kill the test process; with it, the failure arrives as EPIPE and is thrown.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == -1) {
            if (errno == EINTR) continue;
            fail("send");
        }
        // send may take only part: if 4 of 10 bytes went out, the next round offers the remaining
        // 6.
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
        // A failed receive, a reset included, looks the same here as an end of input or a timeout;
        // read_to_end is the call that tells them apart.
        if (got <= 0) return {};
        return {buffer, static_cast<std::size_t>(got)};
    }
}

Reply Connection::read_to_end(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    // Timeout is the starting value because the loop's condition turning false is the one way out
    // that sets no ending.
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
            // A reset is a reported ending, and the bytes received before it stay in the reply;
            // other errors throw.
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
    // The linger option takes effect at the close, so it must be set before this. The connection
    // has no descriptor afterwards and cannot be used again.
    fd_.reset();
}

Reply exchange(std::string_view request) {
    Connection connection;
    connection.send(request);
    return connection.read_to_end();
}

bool server_accepts() { return static_cast<bool>(connect_to_server(0)); }

std::string ok_head(std::string_view body) {
    // Connection: close has to stay in this head, directly after Content-Type, since same_answer
    // inserts the Date field in front of it.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n";
}

std::string ok_response(std::string_view body) { return ok_head(body) + std::string(body); }

std::string refusal_response(std::string_view status) {
    return refusal_head(status) + std::string(refusal_text(status));
}

std::string refusal_head(std::string_view status) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Length: " + std::to_string(refusal_text(status).size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
}

testing::AssertionResult same_answer(std::string_view got, std::string_view want) {
    constexpr std::string_view date_field = "\r\nDate: ";
    // The search stops at the blank line, so a page whose body contains a Date line cannot pass
    // for a dated head.
    const std::string_view got_head = got.substr(0, got.find("\r\n\r\n"));
    const std::size_t field = got_head.find(date_field);
    if (field == std::string_view::npos) {
        return testing::AssertionFailure()
               << "no Date header in the head " << testing::PrintToString(std::string(got_head));
    }
    const std::size_t value_start = field + date_field.size();
    // If Date is the head's last field, find gives npos and the oversized count is cut to the end
    // of the head.
    const std::string_view date =
        got_head.substr(value_start, got_head.find("\r\n", value_start) - value_start);
    if (const std::optional<std::string> fault = date_fault(date))
        return testing::AssertionFailure() << "Date: " << date << ": " << *fault;

    constexpr std::string_view last_field = "\r\nConnection: close\r\n";
    const std::size_t slot = want.find(last_field);
    if (slot == std::string_view::npos)
        return testing::AssertionFailure() << "the expected answer has no Connection: close";
    // The received date goes into the expected text at its fixed place, so a Date field elsewhere
    // in the received head still shows up as a difference.
    std::string want_dated(want.substr(0, slot));
    want_dated.append(date_field).append(date).append(want.substr(slot));
    return same_bytes(got, want_dated);
}

testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    if (got == want) return testing::AssertionSuccess();
    constexpr std::size_t shown = 300;
    if (got.size() <= shown && want.size() <= shown) {
        return testing::AssertionFailure()
               << "got  " << testing::PrintToString(std::string(got)) << "\nwant "
               << testing::PrintToString(std::string(want));
    }
    // The four-iterator form stops at the end of the shorter string: 500 bytes that match the
    // start of an expected 800 give offset 500.
    const auto offset = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    // Starts up to 40 bytes early for context, and never past either string's end, as substr
    // requires: offset 500 shows from 460, offset 12 from 0.
    const std::size_t from = offset < 40 ? 0 : offset - 40;
    return testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << "; they differ from offset "
           << offset << "\ngot  ..." << testing::PrintToString(std::string(got.substr(from, 80)))
           << "\nwant ..." << testing::PrintToString(std::string(want.substr(from, 80)));
}
