// Ill-formed and oversized requests: each gets its refusal, a whole,
// well-formed answer and a clean close, never a reset, even when the server
// reads only part of it.
#include <gtest/gtest.h>

#include <string>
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

// A request of `count` header lines, Host the first.
std::string many_headers(std::size_t count) {
    std::string request = "GET /missing HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 1; i < count; ++i)
        request += "X-Header-" + std::to_string(i) + ": some value\r\n";
    return request + "\r\n";
}

TEST(Malformed, RefusedWithAnAnswerAndACleanClose) {
    struct Case {
        const char* name;
        std::string request;
        std::string response;  // byte for byte but for its Date
        std::string log;
    };
    const std::string bad_request = bad_request_response;
    const std::string junk = high_bytes(9000);
    const Case cases[] = {
        {"no target", "HELLO\r\n\r\n", bad_request, "HELLO - -> 400 Bad Request\n"},
        {"no version", "GET /\r\n\r\n", bad_request, "GET / -> 400 Bad Request\n"},
        {"bare LF line ends: refused before the head is whole", "GET / HTTP/1.1\nHost: x\n\n",
         bad_request, "- - -> 400 Bad Request\n"},
        {"128 header lines", many_headers(128), not_found_response,
         "GET /missing -> 404 Not Found\n"},
        {"129 header lines", many_headers(129), bad_request, "GET /missing -> 400 Bad Request\n"},
        {"a head past 8 KiB", many_headers(400),
         plain_answer("431 Request Header Fields Too Large", "Request header fields too large"),
         "- - -> 431 Request Header Fields Too Large\n"},
        {"9000 bytes of junk: a request line past 8 KiB", junk,
         plain_answer("414 URI Too Long", "URI too long"), "- - -> 414 URI Too Long\n"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
         plain_answer("505 HTTP Version Not Supported", "HTTP version not supported"),
         "GET / -> 505 HTTP Version Not Supported\n"},
        {"a transfer coding other than chunked",
         "POST /clicked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         plain_answer("501 Not Implemented", "Not implemented"),
         "POST /clicked -> 501 Not Implemented\n"},
        {"a Content-Length past 1 MiB: answered before any of the body",
         "POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n",
         plain_answer("413 Content Too Large", "Content too large"),
         "POST /clicked -> 413 Content Too Large\n"},
    };
    Site site;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_exchange(site, c.request, c.response, c.log);
    }
}

TEST(Malformed, ALargeBodyIsReadWhole) {
    const std::vector<Answer_case> cases = {
        {"a 100 KB body",
         "POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
             std::string(100'000, 'b'),
         "clicked.html", "POST /clicked -> 200 OK\n"},
    };
    Site site;
    expect_answers(site, cases);
}

}  // namespace
