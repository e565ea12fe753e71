// The pages: read anew from public/ on every request and sent whole, whatever
// their size and bytes; a page that cannot be read is a 500.
#include <gtest/gtest.h>

#include <string>

#include "client.hpp"
#include "site.hpp"

namespace {

// `count` printable bytes in a cycle of 61, so that a lost or repeated stretch shows.
std::string pattern(std::size_t count) {
    std::string bytes;
    // The bytes run from 'A' (65) to '}' (125). As 61 divides no power of two, losing a block of
    // 4096 shifts the cycle by 4096 % 61 = 9 characters instead of leaving it in step.
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>('A' + i % 61);
    return bytes;
}

TEST(Pages, EachRequestGetsThePageAsItIsThen) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The explicit length 13 keeps the bytes after the first NUL, where a plain literal would
    // stop; that case is 13 + 3000 + 1 = 3014 bytes long and ends in a NUL.
    const Case cases[] = {
        {"edited", "<p>edited while the server runs</p>\n"},
        {"emptied", ""},
        {"2006 bytes", pattern(2006)},
        {"2007 bytes", pattern(2007)},
        {"100,000 bytes", pattern(100'000)},
        {"NUL bytes", std::string("\0<p>\0\0a\0</p>\0", 13) + pattern(3000) + std::string(1, '\0')},
    };
    Site site;
    // Asking for the page before any edit means that a copy kept from this first answer would fail
    // the cases below.
    expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    ok_response(site.page("index.html")), "GET / -> 200 OK\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.write_page("index.html", c.bytes);
        // The suffix keeps the two pages different in every case, so an answer with the wrong file
        // shows even when index.html is empty.
        site.write_page("clicked.html", c.bytes + "clicked");
        expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ok_response(c.bytes),
                        "GET / -> 200 OK\n");
        expect_exchange(site, "POST /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n",
                        ok_response(c.bytes + "clicked"), "POST /clicked -> 200 OK\n");
    }
}

TEST(Pages, MissingPageIsAServerError) {
    Site site;
    site.remove_page("index.html");
    expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", server_error_response,
                    "GET / -> 500 Internal Server Error\n");
    EXPECT_EQ(site.next_errors(), "read_file: error opening file: public/index.html\n");
    // One unreadable page must not affect the next request, which needs another file.
    expect_exchange(site, "POST /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    ok_response(site.page("clicked.html")), "POST /clicked -> 200 OK\n");
}

TEST(Pages, WithoutPublicTheServerStillListensAndAnswers500) {
    Site site({.with_public = false, .arguments = {}});
    expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", server_error_response,
                    "GET / -> 500 Internal Server Error\n");
    expect_exchange(site, "POST /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    server_error_response, "POST /clicked -> 500 Internal Server Error\n");
    // A path with no route is a 404 even with no directory to read from, and it adds no line to
    // the errors expected below, which name just the two routed pages in the order they were asked
    // for.
    expect_exchange(site, "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", not_found_response,
                    "GET /missing -> 404 Not Found\n");
    EXPECT_EQ(site.next_errors(),
              "read_file: error opening file: public/index.html\n"
              "read_file: error opening file: public/clicked.html\n");
}

}  // namespace
