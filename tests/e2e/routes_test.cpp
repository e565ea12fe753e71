// Routing: each page by exact method and the path of its target (without
// the query; an absolute form by its path), 404 for every other request, one
// response per connection, a Date on every answer, and the log line of each.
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
         "POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\n\r\nx=1",
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"POST /clicked without a body", "POST /clicked HTTP/1.1\r\nHost: h\r\n\r\n",
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"an HTTP/1.0 request is answered in HTTP/1.1", "GET / HTTP/1.0\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        {"keep-alive still gets one response and a close",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        {"of two requests in one write only the first is answered",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\nPOST /clicked HTTP/1.1\r\nHost: h\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        // The query takes no part in the match; the log keeps the target as sent.
        {"a query", "GET /?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "index.html", "GET /?x=1 -> 200 OK\n"},
        {"an empty query", "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", "index.html",
         "GET /? -> 200 OK\n"},
        {"a query holding a path", "GET /?next=/clicked HTTP/1.1\r\nHost: h\r\n\r\n", "index.html",
         "GET /?next=/clicked -> 200 OK\n"},
        {"POST /clicked with a query",
         "POST /clicked?from=home HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1",
         "clicked.html", "POST /clicked?from=home -> 200 OK\n"},
        // The absolute form, which a server must take (RFC 9112 section 3.2.2).
        {"the absolute form", "GET http://127.0.0.1:3000/ HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n",
         "index.html", "GET http://127.0.0.1:3000/ -> 200 OK\n"},
        {"the absolute form with a query",
         "GET http://127.0.0.1:3000/?x=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", "index.html",
         "GET http://127.0.0.1:3000/?x=1 -> 200 OK\n"},
        {"the absolute form without a path",
         "GET http://127.0.0.1:3000 HTTP/1.1\r\nHost: h\r\n\r\n", "index.html",
         "GET http://127.0.0.1:3000 -> 200 OK\n"},
        {"POST /clicked in the absolute form",
         "POST http://127.0.0.1:3000/clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
         "clicked.html", "POST http://127.0.0.1:3000/clicked -> 200 OK\n"},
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
    client.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    const Reply reply = client.read_to_end(std::chrono::milliseconds(1000));
    EXPECT_TRUE(same_bytes(without_date(reply.bytes), ok_response(site.page("index.html"))));
    EXPECT_EQ(reply.ending, Ending::clean_close);
}

TEST(Routes, AnswerEveryOtherRequestWithNotFound) {
    const std::vector<Answer_case> cases = {
        {"GET /clicked", "GET /clicked HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "GET /clicked -> 404 Not Found\n"},
        {"POST /", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1", nullptr,
         "POST / -> 404 Not Found\n"},
        {"GET /missing", "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "GET /missing -> 404 Not Found\n"},
        {"a query does not make a route's path", "GET /missing?x=/ HTTP/1.1\r\nHost: h\r\n\r\n",
         nullptr, "GET /missing?x=/ -> 404 Not Found\n"},
        {"nor another method's", "GET /clicked?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "GET /clicked?x=1 -> 404 Not Found\n"},
        {"the absolute form of a missing path",
         "GET http://127.0.0.1:3000/missing HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "GET http://127.0.0.1:3000/missing -> 404 Not Found\n"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "OPTIONS * -> 404 Not Found\n"},
        {"files are not served by name", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
         "GET /index.html -> 404 Not Found\n"},
        {"the method is case-sensitive", "get / HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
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
        {"HEAD /?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", ok_head(index), "HEAD /?x=1 -> 200 OK\n"},
        {"HEAD /clicked HTTP/1.1\r\nHost: h\r\n\r\n", not_found_head,
         "HEAD /clicked -> 404 Not Found\n"},
        {"HEAD /missing HTTP/1.0\r\n\r\n", not_found_head, "HEAD /missing -> 404 Not Found\n"},
        {"head / HTTP/1.1\r\nHost: h\r\n\r\n", not_found_response, "head / -> 404 Not Found\n"},
        {"HEADER / HTTP/1.1\r\nHost: h\r\n\r\n", not_found_response, "HEADER / -> 404 Not Found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        expect_exchange(site, c.request, c.response, c.log);
    }
    // A page that cannot be read: HEAD gets the 500's head, as GET gets the 500.
    site.remove_page("index.html");
    expect_exchange(site, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
                    server_error_response.substr(0, server_error_response.size() - 21),
                    "HEAD / -> 500 Internal Server Error\n");
    EXPECT_EQ(site.next_errors(), "read_file: error opening file: public/index.html\n");
}

TEST(Log, EscapesEveryByteOutsidePrintableAsciiAndTheBackslash) {
    // The target as sent, refused or not; a head refused before it could be
    // read whole (a bare LF) logs its method and target as -.
    struct Case {
        const char* name;
        std::string request;
        const std::string& response;
        const char* log;
    };
    const Case cases[] = {
        {"backslash", "GET /a\\b HTTP/1.1\r\nHost: h\r\n\r\n", not_found_response,
         "GET /a\\x5Cb -> 404 Not Found\n"},
        {"tab and DEL in the target", "GET /\t\x7F HTTP/1.1\r\nHost: h\r\n\r\n",
         bad_request_response, "GET /\\x09\\x7F -> 400 Bad Request\n"},
        {"bytes above 0x7E in the target", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n",
         bad_request_response, "GET /caf\\xC3\\xA9 -> 400 Bad Request\n"},
        {"in the method", "G\x01T\\ / HTTP/1.1\r\nHost: h\r\n\r\n", bad_request_response,
         "G\\x01T\\x5C / -> 400 Bad Request\n"},
        {"an absent target logs as -", "HELLO\r\n\r\n", bad_request_response,
         "HELLO - -> 400 Bad Request\n"},
        {"a bare LF in the target", "GET /a\nb HTTP/1.1\r\nHost: h\r\n\r\n", bad_request_response,
         "- - -> 400 Bad Request\n"},
    };
    Site site;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_exchange(site, c.request, c.response, c.log);
    }
}

}  // namespace
