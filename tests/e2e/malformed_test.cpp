// Ill-formed and oversized requests: each gets a whole, well-formed answer
// and a clean close, never a reset, even when the server reads only part of it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "site.hpp"

namespace {

// `count` bytes 0x80..0xFF over and over: no space, CR, LF or NUL among them.
std::string high_bytes(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(0x80 + i % 0x80);
    return bytes;
}

// What the log makes of bytes that are all outside printable ASCII.
std::string all_escaped(std::string_view bytes) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
    }
    return out;
}

std::string many_headers(std::size_t count) {
    std::string request = "GET /missing HTTP/1.1\r\n";
    for (std::size_t i = 0; i < count; ++i)
        request += "X-Header-" + std::to_string(i) + ": some value\r\n";
    return request + "\r\n";
}

TEST(Malformed, AnsweredWholeWithACleanClose) {
    constexpr std::size_t receive_size = 2048;  // the server's one receive
    const std::string junk = high_bytes(5000);
    const std::vector<Answer_case> cases = {
        {"no path", "HELLO\r\n\r\n", nullptr, "HELLO\\x0D\\x0A\\x0D\\x0A - -> 404 Not Found\n"},
        {"no version", "GET /\r\n\r\n", nullptr, "GET /\\x0D\\x0A\\x0D\\x0A -> 404 Not Found\n"},
        {"bare LF line ends", "GET /missing HTTP/1.1\nHost: x\n\n", nullptr,
         "GET /missing -> 404 Not Found\n"},
        {"bare LF line ends, routed on method and path alone", "GET / HTTP/1.1\nHost: x\n\n",
         "index.html", "GET / -> 200 OK\n"},
        {"400 header lines, far beyond one receive", many_headers(400), nullptr,
         "GET /missing -> 404 Not Found\n"},
        {"5000 bytes of junk: only the first receive is read", junk, nullptr,
         all_escaped(std::string_view(junk).substr(0, receive_size)) + " - -> 404 Not Found\n"},
        {"a 100 KB body",
         "POST /clicked HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'b'),
         "clicked.html", "POST /clicked -> 200 OK\n"},
    };
    Site site;
    expect_answers(site, cases);
}

}  // namespace
