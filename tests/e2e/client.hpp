// The client side of the end-to-end tests: raw connections to 127.0.0.1:3000
// that report every byte received and how the connection ended.
#pragma once

#include <forkserve/unique_fd.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

using forkserve::Unique_fd;

inline constexpr std::uint16_t server_port = 3000;

// How long a client waits for the whole reply before it gives up.
inline constexpr std::chrono::milliseconds reply_limit{10'000};

enum class Ending { clean_close, reset, timeout };
std::ostream& operator<<(std::ostream& out, Ending ending);

struct Reply {
    std::string bytes;  // everything received, in order
    Ending ending;      // a read of 0, ECONNRESET, or reply_limit passed first
};

// One client connection to 127.0.0.1:3000. Failures to connect or to send
// throw std::runtime_error, since no test expects them.
class Connection {
public:
    // A positive `receive_buffer` sets SO_RCVBUF before connecting, which
    // keeps the receive window, and so what the server can send ahead, small.
    explicit Connection(int receive_buffer = 0);

    void send(std::string_view bytes);
    // Closes the sending side only (the server reads an end of input).
    void end_sending();
    // Waits for the first bytes to arrive and returns them; empty at the end
    // of the connection or after `limit`.
    std::string read_some(std::chrono::milliseconds limit = reply_limit);
    // Reads until the server ends the connection or `limit` passes.
    Reply read_to_end(std::chrono::milliseconds limit = reply_limit);
    // Closes with SO_LINGER {1, 0}: the server's next send meets a reset.
    void reset();

private:
    Unique_fd fd_;
};

// Connects, sends `request` and reads the whole reply.
Reply exchange(std::string_view request);

// Whether a connection to 127.0.0.1:3000 is accepted now; it is closed at once.
bool server_accepts();

// The server's answers, byte for byte but for their Date header, whose value
// is the time of each answer: these leave it out, and same_answer checks the
// one received and puts it in its place, between Content-Type and Connection.
// A page of the site (text/html) and each refusal (plain text), each with
// Content-Length, Content-Type and Connection: close.
std::string ok_response(std::string_view body);
// A page's head alone, as a HEAD request gets it: Content-Length still the page's.
std::string ok_head(std::string_view body);
// The answer with `status` ("400 Bad Request") that takes no route: its short
// text as a plain-text body, as the server words it; refusal_head without it.
std::string refusal_response(std::string_view status);
std::string refusal_head(std::string_view status);
inline const std::string not_found_response = refusal_response("404 Not Found");
// The 404's head alone, as a HEAD request gets it: Content-Length still 9.
inline const std::string not_found_head = refusal_head("404 Not Found");
inline const std::string server_error_response = refusal_response("500 Internal Server Error");

// Whether `got` is the answer `want` (as the builders above give it) with a
// Date header in its place, after Content-Type, whose value is an IMF-fixdate
// (RFC 9110 section 5.6.7, "Sun, 06 Nov 1994 08:49:37 GMT") of a time no later
// than this machine's clock and at most a minute before it; reports as
// same_bytes does.
testing::AssertionResult same_answer(std::string_view got, std::string_view want);

// Equality of two byte strings that, unlike EXPECT_EQ, stays readable for
// large ones: it reports the sizes and the first differing offset.
testing::AssertionResult same_bytes(std::string_view got, std::string_view want);
