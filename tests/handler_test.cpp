/*
 * Checks how the answer of a route's handler or callback becomes the response on the wire, and
 * what is reported when it cannot be sent. The functions are called directly in the test process,
 * with no server or connection. Most cases go through wire_of, which parses a request text, runs
 * the handler on a GET route for /h while standard error is captured, and returns either the
 * response text or "(500)". It removes the one part that changes from run to run, the Date line,
 * so the expected texts can be compared whole.
 */
#include <forkserve/handler.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// The callback is null because the handler gives the answer. The default method and path are the
// ones that the expected error lines name, as in "server: GET /h: ".
Route handler_route(Handler handler, const char* method = "GET", const char* path = "/h") {
    Route route = route_constructor(path, method, nullptr);
    route.handler = std::move(handler);
    return route;
}

// The wire text of what the handler's route answers to `sent`, with the
// Date line checked and taken out, or "(500)" when the server refuses it;
// what the run wrote on standard error in `errors`.
std::string wire_of(const Handler& handler, const std::string& sent,
                    std::string* errors = nullptr) {
    // The copy leaves the caller's text whole, and it must live until the handler has run, as the
    // request is made from its bytes.
    std::string text = sent;  // cut in place
    const Request request = request_constructor(text.data());
    // GoogleTest allows one capture of standard error at a time, so this one is closed before any
    // return or check below.
    testing::internal::CaptureStderr();
    const std::optional<Response> answer = run_handler(handler_route(handler), request);
    const std::string said = testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = said;
    if (!answer) return "(500)";
    // Checks the form of the date, not whether it is the right time. The pattern takes the line
    // break on both sides of the line, so one is put back below to keep the neighbouring headers
    // apart. It is static so that it is compiled once.
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    // Needs a name of its own because `found` holds iterators into it.
    const std::string wire = response_to_string(*answer);
    std::smatch found;
    EXPECT_TRUE(std::regex_search(wire, found, date)) << wire;
    return found.empty() ? wire
                         : std::string(found.prefix()) + "\r\n" + std::string(found.suffix());
}

const std::string get = "GET /h HTTP/1.1\r\nHost: h\r\n\r\n";

// Captures a copy, since `response` is often a temporary that is gone before the handler runs.
// Each call then returns a fresh copy.
Handler giving(const Response& response) {
    return [response](const Request&) { return response; };
}

// Appends without looking for the same name, so a header can occur twice, as Set-Cookie does
// below, and comes after the Content-Type that reply has set.
Response with_headers(Response response, std::initializer_list<Header> headers) {
    for (const Header& header : headers) response.headers.push_back(header);
    return response;
}

TEST(Reply, GivesTheStatusWithItsReasonPhrase) {
    // 299 has no reason phrase, yet the space after the number stays: "299 ".
    const struct {
        int status;
        const char* line;
    } cases[] = {{200, "200 OK"},
                 {201, "201 Created"},
                 {204, "204 No Content"},
                 {303, "303 See Other"},
                 {304, "304 Not Modified"},
                 {308, "308 Permanent Redirect"},
                 {400, "400 Bad Request"},
                 {413, "413 Content Too Large"},
                 {422, "422 Unprocessable Content"},
                 {503, "503 Service Unavailable"},
                 {299, "299 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(reply(c.status).status, c.line);
    }
}

// The handler's status, headers in its order and body, then what the server adds.
TEST(RunHandler, KeepsTheHandlersAnswerAndAddsTheFraming) {
    // Eight bytes, hence the Content-Length of 8 in the first case. The hand-made Response shows
    // that its "HTTP/1.0" is replaced by HTTP/1.1 while an unknown reason is kept. With 204 and
    // 304 the Content-Type goes as well as the body and the length, but the ETag stays.
    const std::string json = R"({"id":1})";
    const struct {
        const char* name;
        Response response;
        std::string wire;
    } cases[] = {
        {"created", reply(201, json, "application/json"),
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
         "Connection: close\r\n\r\n" +
             json},
        {"plain text by default", reply(400, "empty"),
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 5\r\nConnection: close\r\n\r\nempty"},
        {"two cookies in order",
         with_headers(reply(303), {{"Location", "/x"},
                                   {"Set-Cookie", "a=1"},
                                   {"Cache-Control", "no-store"},
                                   {"Set-Cookie", "b=2"}}),
         "HTTP/1.1 303 See Other\r\nContent-Type: text/plain; charset=utf-8\r\nLocation: /x\r\n"
         "Set-Cookie: a=1\r\nCache-Control: no-store\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"a type added where none is", Response{"HTTP/1.0", "599 Odd", "x", {}},
         "HTTP/1.1 599 Odd\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
         "Connection: close\r\n\r\nx"},
        {"204 without body or length", reply(204, "dropped"),
         "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"304 without body or length", with_headers(reply(304), {{"ETag", "\"v1\""}}),
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        EXPECT_EQ(wire_of(giving(c.response), get, &errors), c.wire);
        // An accepted answer must leave standard error empty.
        EXPECT_EQ(errors, "");
    }
}

TEST(RunHandler, AnswersAHeadWithTheHeadOfItsGet) {
    // The route is still a GET route; only the request says HEAD. Content-Length counts the 9
    // bytes of "<p>hi</p>" although none of them follow the blank line.
    const Handler page = giving(reply(200, "<p>hi</p>", "text/html"));
    EXPECT_EQ(wire_of(page, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\n");
}

// A handler that sets what the server sets, a status it may not give, or a
// header that cannot stand is refused with a line naming its route.
TEST(RunHandler, RefusesFramingHeadersAndStatusesOutOfRange) {
    // Header names are matched in any case, and the error gives the usual spelling: "CONNECTION"
    // is reported as Connection. 199 and 600 lie just outside the allowed range, and "20 OK" lacks
    // a digit. "200 OK\r\nX: y" begins with a good number but would add a header line of its own,
    // so the whole status text is checked.
    const struct {
        Response response;
        const char* error;
    } cases[] = {
        {with_headers(reply(200), {{"Content-Length", "3"}}),
         "the handler set Content-Length, which the server sets"},
        {with_headers(reply(200), {{"content-length", "3"}}),
         "the handler set Content-Length, which the server sets"},
        {with_headers(reply(200), {{"Transfer-Encoding", "chunked"}}),
         "the handler set Transfer-Encoding, which the server sets"},
        {with_headers(reply(200), {{"Date", "today"}}),
         "the handler set Date, which the server sets"},
        {with_headers(reply(200), {{"CONNECTION", "keep-alive"}}),
         "the handler set Connection, which the server sets"},
        {reply(101), "the handler's status \"101 Switching Protocols\" is not one of 200 to 599"},
        {reply(199), "the handler's status \"199 \" is not one of 200 to 599"},
        {reply(600), "the handler's status \"600 \" is not one of 200 to 599"},
        {Response{"HTTP/1.1", "20 OK", "", {}},
         "the handler's status \"20 OK\" is not one of 200 to 599"},
        {Response{"HTTP/1.1", "200 OK\r\nX: y", "", {}},
         R"(the handler's status "200 OK\x0D\x0AX: y" is not one of 200 to 599)"},
        {reply(200, "", "text/plain\r\nSet-Cookie: a=b"),
         "the handler's header \"Content-Type\" has a name that is not a token or a value with "
         "CR, LF or NUL"},
        {with_headers(reply(200), {{"Bad Name", "x"}}),
         "the handler's header \"Bad Name\" has a name that is not a token or a value with CR, "
         "LF or NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string errors;
        EXPECT_EQ(wire_of(giving(c.response), get, &errors), "(500)");
        // Compares everything that was written, so a second line would fail too. CR and LF from
        // the handler appear escaped, which keeps the report on one line.
        EXPECT_EQ(errors, std::string("server: GET /h: ") + c.error + "\n");
    }
}

TEST(RunHandler, AThrowingHandlerIsA500WithOneBoundedEscapedLine) {
    std::string errors;
    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and not fit Handler.
    EXPECT_EQ(
        wire_of([](const Request&) -> Response { throw std::runtime_error("db down\n\x01\\"); },
                get, &errors),
        "(500)");
    // The newline, the byte 1 and the backslash become \x0A, \x01 and \x5C, so a message cannot
    // break the line, and an escape cannot be confused with a backslash in the text.
    EXPECT_EQ(errors, "server: GET /h: threw: db down\\x0A\\x01\\x5C\n");

    // Of the 1000 bytes, the first 200 are kept and "..." marks the cut.
    const std::string long_text(1000, 'w');
    wire_of([&](const Request&) -> Response { throw std::runtime_error(long_text); }, get, &errors);
    EXPECT_EQ(errors, "server: GET /h: threw: " + std::string(200, 'w') + "...\n");

    // An int has no what() to quote, so a fixed text stands in its place and the exception still
    // does not leave run_handler.
    wire_of([](const Request&) -> Response { throw 42; }, get, &errors);
    EXPECT_EQ(errors, "server: GET /h: threw something other than a std::exception\n");
}

std::optional<std::string> throwing_callback(Request /*request*/) {
    throw std::runtime_error("no page");
}

TEST(RunCallback, AThrowingCallbackGivesNoTextAndOneLine) {
    // request_constructor needs text it can write to, and `get` is const and shared by the other
    // tests.
    std::string sent = get;
    const Request request = request_constructor(sent.data());
    testing::internal::CaptureStderr();
    // The request asks for /h but the route is /c: run_callback does no matching of its own, and
    // the error line names the route's path.
    EXPECT_EQ(run_callback(route_constructor("/c", "GET", throwing_callback), request),
              std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "server: GET /c: threw: no page\n");
}

// The handler's state goes with it: it is any callable, not a function pointer.
TEST(RunHandler, AHandlerCarriesItsOwnState) {
    // Captured by reference, so every copy of the handler counts in this one variable. wire_of
    // copies the handler into a new route on each call, and the count must survive that.
    int calls = 0;
    const Handler counting = [&calls](const Request&) {
        return reply(200, std::to_string(++calls));
    };
    // The first run answers "1", which is dropped; the body "2" below shows that the second run
    // went on from there.
    wire_of(counting, get);
    EXPECT_EQ(wire_of(counting, get),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
              "Connection: close\r\n\r\n2");
}

}  // namespace
