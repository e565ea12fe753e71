// Routing: each page by exact method and path, 404 for every other request,
// one response per connection, and the log line of each answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client.hpp"
#include "site.hpp"

namespace {

TEST(Routes, AnswerEachPageByMethodAndPath) {
    const std::vector<Answer_case> cases = {
        {"GET /", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "index.html", "GET / -> 200 OK\n"},
        {"POST /clicked with a body",
         "POST /clicked HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\n\r\nx=1",
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"POST /clicked without a body", "POST /clicked HTTP/1.1\r\n\r\n", "clicked.html",
         "POST /clicked -> 200 OK\n"},
        {"an HTTP/1.0 request is answered in HTTP/1.1", "GET / HTTP/1.0\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        {"keep-alive still gets one response and a close",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "index.html", "GET / -> 200 OK\n"},
        {"of two requests in one write only the first is answered",
         "GET / HTTP/1.1\r\n\r\nPOST /clicked HTTP/1.1\r\n\r\n", "index.html", "GET / -> 200 OK\n"},
    };
    Site site;
    expect_answers(site, cases);
}

TEST(Routes, ConnectionEndsRightAfterTheResponse) {
    // The server half-closes once it has sent, so a keep-alive client that
    // waits for the end gets it at once, not after the server's 2 s of
    // lingering reads; it must not have to close first.
    Site site;
    Connection client;
    client.send("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    const Reply reply = client.read_to_end(std::chrono::milliseconds(1000));
    EXPECT_TRUE(same_bytes(reply.bytes, ok_response(site.page("index.html"))));
    EXPECT_EQ(reply.ending, Ending::clean_close);
}

TEST(Routes, AnswerEveryOtherRequestWithNotFound) {
    const std::vector<Answer_case> cases = {
        {"GET /clicked", "GET /clicked HTTP/1.1\r\n\r\n", nullptr,
         "GET /clicked -> 404 Not Found\n"},
        {"POST /", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", nullptr,
         "POST / -> 404 Not Found\n"},
        {"GET /missing", "GET /missing HTTP/1.1\r\n\r\n", nullptr,
         "GET /missing -> 404 Not Found\n"},
        {"a query is part of the path", "GET /?page=2 HTTP/1.1\r\n\r\n", nullptr,
         "GET /?page=2 -> 404 Not Found\n"},
        {"files are not served by name", "GET /index.html HTTP/1.1\r\n\r\n", nullptr,
         "GET /index.html -> 404 Not Found\n"},
        {"the method is case-sensitive", "get / HTTP/1.1\r\n\r\n", nullptr,
         "get / -> 404 Not Found\n"},
    };
    Site site;
    expect_answers(site, cases);
}

TEST(Routes, HeadIsAnsweredAsItsGetWithoutTheBody) {
    // The site has no HEAD route: HEAD / gets GET /'s status and headers, a
    // path with no GET route the 404's head; only a method of exactly HEAD
    // falls back to GET and drops the body.
    Site site;
    const std::string index = site.page("index.html");
    struct Case {
        const char* request;
        std::string response;
        const char* log;
    };
    const Case cases[] = {
        {"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", ok_head(index), "HEAD / -> 200 OK\n"},
        {"HEAD / HTTP/1.0\r\n\r\n", ok_head(index), "HEAD / -> 200 OK\n"},
        {"HEAD /clicked HTTP/1.1\r\n\r\n", not_found_head, "HEAD /clicked -> 404 Not Found\n"},
        {"HEAD /missing HTTP/1.0\r\n\r\n", not_found_head, "HEAD /missing -> 404 Not Found\n"},
        {"head / HTTP/1.1\r\n\r\n", not_found_response, "head / -> 404 Not Found\n"},
        {"HEADER / HTTP/1.1\r\n\r\n", not_found_response, "HEADER / -> 404 Not Found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        expect_exchange(site, c.request, c.response, c.log);
    }
    // A page that cannot be read: HEAD gets the 500's head, as GET gets the 500.
    site.remove_page("index.html");
    expect_exchange(site, "HEAD / HTTP/1.1\r\n\r\n",
                    server_error_response.substr(0, server_error_response.size() - 21),
                    "HEAD / -> 500 Internal Server Error\n");
    EXPECT_EQ(site.next_errors(), "read_file: error opening file: public/index.html\n");
}

TEST(Log, EscapesEveryByteOutsidePrintableAsciiAndTheBackslash) {
    const std::vector<Answer_case> cases = {
        {"LF in the path", "GET /a\nb HTTP/1.1\r\n\r\n", nullptr,
         "GET /a\\x0Ab -> 404 Not Found\n"},
        {"CR, tab and DEL", "GET /\r\t\x7F HTTP/1.1\r\n\r\n", nullptr,
         "GET /\\x0D\\x09\\x7F -> 404 Not Found\n"},
        {"backslash", "GET /a\\b HTTP/1.1\r\n\r\n", nullptr, "GET /a\\x5Cb -> 404 Not Found\n"},
        {"bytes above 0x7E", "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n", nullptr,
         "GET /caf\\xC3\\xA9 -> 404 Not Found\n"},
        {"in the method", "G\x01T\\ / HTTP/1.1\r\n\r\n", nullptr,
         "G\\x01T\\x5C / -> 404 Not Found\n"},
        {"an absent path logs as -", "HELLO", nullptr, "HELLO - -> 404 Not Found\n"},
    };
    Site site;
    expect_answers(site, cases);
}

}  // namespace
