#include <forkserve/connection.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

std::optional<std::string> home(Request /*request*/) { return "home"; }
std::optional<std::string> clicked(Request /*request*/) { return "clicked"; }
std::optional<std::string> no_text(Request /*request*/) { return std::nullopt; }
std::optional<std::string> nul_text(Request /*request*/) { return std::string("a\0b", 3); }
std::optional<std::string> echo_body(Request request) {
    return std::string(request.body, request.body_size);
}
// cppcheck-suppress passedByValue ; a route's callback takes its request by value
std::optional<std::string> echo_query(Request request) {
    const std::optional<std::string_view> query = request_query(request);
    return std::string(request_path(request)) + " " + (query ? std::string(*query) : "(none)");
}

Server site_table() {
    Server server = server_constructor("3000");
    add_route(server, "GET", "/", home);
    add_route(server, "POST", "/clicked", clicked);
    return server;
}

// The four headers every answer carries, for a body of `length` bytes, with
// the Date left out: without_date takes it out of the wire text.
std::string head(const std::string& status, std::size_t length,
                 const std::string& type = "text/plain; charset=utf-8") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
}

// The wire text without its Date line, which must stand right before
// Connection in the IMF-fixdate form.
std::string without_date(const std::string& wire) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"
        "(\r\nConnection: close\r\n)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(wire, found, date)) << wire;
    return found.empty() ? wire
                         : std::string(found.prefix()) + found.str(3) + std::string(found.suffix());
}

std::string answer_text(const Server& server, std::string_view sent) {
    std::string text(sent);
    const Request request = request_constructor(text.data());
    return without_date(response_to_string(answer_request(server, request)));
}

TEST(AnswerRequest, GivesTheWholeWireTextOfEachKindOfAnswer) {
    Server server = site_table();
    add_route(server, "GET", "/broken", no_text, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/probe", echo_body);
    add_route(server, "head", "/probe", echo_body);
    add_route(server, "GET", "/nul", nul_text, "application/octet-stream");
    add_route(server, "GET", "/page", home, "text/html; charset=utf-8");
    add_route(server, "GET", "/both", home, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/both", clicked, "text/x-head");
    add_route(server, "GET", "/query", echo_query);
    struct Wire_case {
        std::string request;
        std::string wire;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string not_found = head("404 Not Found", 9) + "Not found";
    const Wire_case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4) + "home"},
        {"POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1",
         head("200 OK", 7) + "clicked"},
        {"GET /page HTTP/1.0\r\n\r\n", head("200 OK", 4, html) + "home"},
        {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        // A failed route's 500 is plain text, whatever the route's own type.
        {"GET /broken HTTP/1.1\r\nHost: h\r\n\r\n",
         head("500 Internal Server Error", 21) + "Internal server error"},
        // HEAD without a HEAD route: its GET's status and headers, no body.
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4)},
        {"HEAD /page HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4, html)},
        {"HEAD /broken HTTP/1.1\r\nHost: h\r\n\r\n", head("500 Internal Server Error", 21)},
        {"HEAD /clicked HTTP/1.1\r\nHost: h\r\n\r\n", head("404 Not Found", 9)},
        // A HEAD route of its own wins over the GET of its path.
        {"HEAD /both HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 7, "text/x-head")},
        {"HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 4)},
        // Only the method HEAD itself drops the body or falls back to GET.
        {"head /probe HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 4) + "body"},
        {"head / HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        {"HEADS / HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        // The length counts every byte of the text, NUL bytes among them.
        {"GET /nul HTTP/1.1\r\nHost: h\r\n\r\n",
         head("200 OK", 3, "application/octet-stream") + std::string("a\0b", 3)},
        // A callback reads the path and the query apart.
        {"GET /query?a=1&b HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 12) + "/query a=1&b"},
        {"GET /query HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 13) + "/query (none)"},
        // Refusals are plain-text answers that no route gives.
        {"GET / HTTP/1.1\r\n\r\n", head("400 Bad Request", 11) + "Bad request"},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
         head("505 HTTP Version Not Supported", 26) + "HTTP version not supported"},
        {"POST /clicked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         head("501 Not Implemented", 15) + "Not implemented"},
        {"HEAD / HTTP/3.0\r\nHost: h\r\n\r\n", head("505 HTTP Version Not Supported", 26)},
    };
    for (const Wire_case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer_text(server, c.request), c.wire);
    }
}

// The exact bytes of the 404, spelled out once rather than built by head().
TEST(AnswerRequest, NotFoundIsExactlyItsBytesAndTheDate) {
    const std::string wire = answer_text(site_table(), "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(wire,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nNot found");
}

TEST(RefusalResponse, SaysItsStatusInPlainTextAndNothingForAHead) {
    const struct {
        const char* status;
        const char* body;
    } cases[] = {
        {"408 Request Timeout", "Request timeout"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string body = c.body;
        EXPECT_EQ(without_date(response_to_string(refusal_response(c.status, Request{}))),
                  head(c.status, body.size()) + body);
        std::string text = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
        const Request head_request = request_constructor(text.data());
        EXPECT_EQ(without_date(response_to_string(refusal_response(c.status, head_request))),
                  head(c.status, body.size()));
    }
}

}  // namespace
