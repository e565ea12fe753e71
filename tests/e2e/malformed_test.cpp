// Ill-formed and oversized requests: each gets a whole, well-formed answer
// (a 400 for what is not an HTTP/1.1 request, the limits' statuses past them)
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

// A GET / whose head has `count` header lines, Host the first, each other
// one holding `value_size` bytes of value.
std::string many_headers(std::size_t count, std::size_t value_size) {
    std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t i = 1; i < count; ++i)
        request += "X-Header-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return request + "\r\n";
}

TEST(Malformed, AnsweredWholeWithACleanClose) {
    constexpr std::size_t max_head_size = 8192;  // the server's default limit
    const std::string junk = high_bytes(5000);
    const std::string longest_fields = many_headers(128, 40);
    ASSERT_GT(longest_fields.size(), 4096U);  // more than one receive can hold
    ASSERT_LT(longest_fields.size(), max_head_size);
    const std::vector<Answer_case> cases = {
        {"no path", "HELLO\r\n\r\n", nullptr, "HELLO - -> 400 Bad Request\n"},
        {"no version", "GET /\r\n\r\n", nullptr, "GET / -> 400 Bad Request\n"},
        {"an HTTP/1.1 request without Host", "GET / HTTP/1.1\r\n\r\n", nullptr,
         "GET / -> 400 Bad Request\n"},
        {"bare LF line ends", "GET /missing HTTP/1.1\nHost: x\n\n", nullptr,
         "- - -> 400 Bad Request\n"},
        {"bare LF line ends, even on a route", "GET / HTTP/1.1\nHost: x\n\n", nullptr,
         "- - -> 400 Bad Request\n"},
        {"128 header lines, more than one receive holds", longest_fields, "index.html",
         "GET / -> 200 OK\n"},
        {"129 header lines", many_headers(129, 1), nullptr, "GET / -> 400 Bad Request\n"},
        {"400 header lines, past the head's limit", many_headers(400, 10), nullptr,
         "- - -> 431 Request Header Fields Too Large\n"},
        {"5000 bytes of junk as the request line: all of it is read", junk + "\r\n\r\n", nullptr,
         all_escaped(junk) + " - -> 400 Bad Request\n"},
        {"a request line past the head's limit, the rest of it still coming",
         "GET /" + std::string(3 * max_head_size, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         nullptr, "- - -> 414 URI Too Long\n"},
        {"a 100 KB body",
         "POST /clicked HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
             std::string(100'000, 'b'),
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"a 100 KB body to no route, left to the lingering close",
         "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
             std::string(100'000, 'b'),
         nullptr, "POST / -> 404 Not Found\n"},
    };
    Site site;
    expect_answers(site, cases);
}

}  // namespace
