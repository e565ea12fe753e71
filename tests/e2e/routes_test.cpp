// Routing: each page by exact method and path, the query aside, 404 for every
// other request, one response per connection, and the log line of each answer.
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
         "POST /clicked HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nx=1",
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"POST /clicked without a body", "POST /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "clicked.html", "POST /clicked -> 200 OK\n"},
        {"an HTTP/1.0 request, which needs no Host, is answered in HTTP/1.1",
         "GET / HTTP/1.0\r\n\r\n", "index.html", "GET / -> 200 OK\n"},
        {"keep-alive still gets one response and a close",
         "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        {"of two requests in one write only the first is answered",
         "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nPOST /clicked HTTP/1.1\r\n\r\n", "index.html",
         "GET / -> 200 OK\n"},
        // The query takes no part in matching; the log keeps the target as sent.
        {"a query", "GET /?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", "index.html",
         "GET /?x=1 -> 200 OK\n"},
        {"an empty query", "GET /? HTTP/1.1\r\nHost: localhost\r\n\r\n", "index.html",
         "GET /? -> 200 OK\n"},
        {"a query on POST /clicked", "POST /clicked?from=form HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "clicked.html", "POST /clicked?from=form -> 200 OK\n"},
        {"the absolute form is matched by its path",
         "GET http://127.0.0.1:3000/ HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", "index.html",
         "GET http://127.0.0.1:3000/ -> 200 OK\n"},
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
    client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    const Reply reply = client.read_to_end(std::chrono::milliseconds(1000));
    EXPECT_TRUE(same_answer(reply.bytes, ok_response(site.page("index.html"))));
    EXPECT_EQ(reply.ending, Ending::clean_close);
}

TEST(Routes, AnswerEveryOtherRequestWithNotFound) {
    const std::vector<Answer_case> cases = {
        {"GET /clicked", "GET /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /clicked -> 404 Not Found\n"},
        {"POST /", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nx=1", nullptr,
         "POST / -> 404 Not Found\n"},
        {"GET /missing", "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /missing -> 404 Not Found\n"},
        {"the path before the query still matches exactly",
         "GET /index.html?page=2 HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /index.html?page=2 -> 404 Not Found\n"},
        {"the absolute form of a path with no route",
         "GET http://127.0.0.1:3000/missing HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", nullptr,
         "GET http://127.0.0.1:3000/missing -> 404 Not Found\n"},
        {"the asterisk form", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "OPTIONS * -> 404 Not Found\n"},
        {"files are not served by name", "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
         nullptr, "GET /index.html -> 404 Not Found\n"},
        {"the method is case-sensitive", "get / HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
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
        {"HEAD /?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", ok_head(index),
         "HEAD /?x=1 -> 200 OK\n"},
        {"HEAD /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n", not_found_head,
         "HEAD /clicked -> 404 Not Found\n"},
        {"HEAD /missing HTTP/1.0\r\n\r\n", not_found_head, "HEAD /missing -> 404 Not Found\n"},
        {"head / HTTP/1.1\r\nHost: localhost\r\n\r\n", not_found_response,
         "head / -> 404 Not Found\n"},
        {"HEADER / HTTP/1.1\r\nHost: localhost\r\n\r\n", not_found_response,
         "HEADER / -> 404 Not Found\n"},
        // A refusal to a HEAD request is its head alone too.
        {"HEAD / HTTP/1.1\r\n\r\n", refusal_head("400 Bad Request"), "HEAD / -> 400 Bad Request\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        expect_exchange(site, c.request, c.response, c.log);
    }
    // A page that cannot be read: HEAD gets the 500's head, as GET gets the 500.
    site.remove_page("index.html");
    expect_exchange(site, "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    server_error_response.substr(0, server_error_response.size() - 21),
                    "HEAD / -> 500 Internal Server Error\n");
    EXPECT_EQ(site.next_errors(), "read_file: error opening file: public/index.html\n");
}

TEST(Log, EscapesEveryByteOutsidePrintableAsciiAndTheBackslash) {
    // Bytes a request line may not hold are refused with a 400, and logged
    // escaped as far as the head was cut; a bare CR or LF is refused before
    // the head is cut, so it never reaches a log line at all.
    const std::vector<Answer_case> cases = {
        {"LF in the path", "GET /a\nb HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "- - -> 400 Bad Request\n"},
        {"CR in the path", "GET /a\rb HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "- - -> 400 Bad Request\n"},
        {"tab and DEL", "GET /\t\x7F HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /\\x09\\x7F -> 400 Bad Request\n"},
        {"backslash", "GET /a\\b HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /a\\x5Cb -> 404 Not Found\n"},
        {"bytes above 0x7E", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "GET /caf\\xC3\\xA9 -> 400 Bad Request\n"},
        {"in the method", "G\x01T\\ / HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         "G\\x01T\\x5C / -> 400 Bad Request\n"},
        {"an absent path logs as -", "GET\r\n\r\n", nullptr, "GET - -> 400 Bad Request\n"},
    };
    Site site;
    expect_answers(site, cases);
}

}  // namespace
