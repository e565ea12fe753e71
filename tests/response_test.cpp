#include <forkserve/response.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

TEST(ResponseToString, ComposesStatusLineHeadersBlankLineAndBody) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"no headers", {}, "hi", "HTTP/1.1 200 OK\r\n\r\nhi"},
        {"one header", {{"A", "1"}}, "hi", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nhi"},
        {"two in order, same key twice",
         {{"B", "2"}, {"A", "1"}, {"B", "3"}},
         "",
         "HTTP/1.1 200 OK\r\nB: 2\r\nA: 1\r\nB: 3\r\n\r\n"},
        {"empty body",
         {{"Content-Length", "0"}},
         "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"body with NUL bytes",
         {},
         std::string("a\0b\0", 4),
         std::string("HTTP/1.1 200 OK\r\n\r\na\0b\0", 23)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = response_constructor("HTTP/1.1", "200 OK", c.body);
        for (const auto& [key, value] : c.headers) add_header(response, key, value);
        EXPECT_EQ(response.header_count(), static_cast<std::int32_t>(c.headers.size()));
        EXPECT_EQ(response_to_string(response), c.expected);
    }
}

TEST(ResponseToString, NotFoundAnswerIsExactly54Bytes) {
    Response response = response_constructor("HTTP/1.1", "404 Not Found", "Not found");
    add_header(response, "Content-Length", "9");
    const std::string text = response_to_string(response);
    EXPECT_EQ(text, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot found");
    EXPECT_EQ(text.size(), 54U);
}

TEST(ResponseToString, CarriesALargeBodyWhole) {
    const std::string body(5000, 'x');
    Response response = response_constructor("HTTP/1.1", "200 OK", body);
    add_header(response, "Content-Length", "5000");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    EXPECT_EQ(response_to_string(response), head + body);
}

TEST(ResponseToString, KeepsOwnCopiesAndIsRepeatable) {
    std::string version = "HTTP/1.1", status = "200 OK", body = "page";
    std::string key = "K", value = "V";
    Response response = response_constructor(version, status, body);
    add_header(response, key, value);
    version.assign("XXXXXXXX");
    status.assign("000");
    body.clear();
    key.assign("Z");
    value.assign("Z");
    const std::string first = response_to_string(response);
    EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nK: V\r\n\r\npage");
    EXPECT_EQ(response_to_string(response), first);

    add_header(response, "L", "W");
    EXPECT_EQ(response_to_string(response), "HTTP/1.1 200 OK\r\nK: V\r\nL: W\r\n\r\npage");
}

// The IMF-fixdate of RFC 9110's example, a leap day, and the edges of a day
// and of the epoch; the text is always 29 bytes.
TEST(HttpDate, WritesTheImfFixdateOfAnyMoment) {
    const struct {
        std::time_t when;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        EXPECT_EQ(http_date(c.when), c.text);
    }
}

// A value a request brought cannot split the answer: a header with CR, LF or
// NUL, or a name that is not a token, is refused and the answer is a 500.
TEST(AddHeader, RefusesWhatCouldSplitTheAnswer) {
    const std::pair<std::string, std::string> cases[] = {
        {"X-Echo", "a\r\nSet-Cookie: stolen=1"},
        {"X-Echo", "a\nb"},
        {"X-Echo", "a\rb"},
        {"X-Echo", std::string("a\0b", 3)},
        {"X Echo", "a"},
        {"X-Echo:", "a"},
        {"", "a"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key + value);
        Response response = response_constructor("HTTP/1.1", "200 OK", "fine");
        add_header(response, "Content-Length", "4");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(add_header(response, key, value));
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(response_to_string(response),
                  "HTTP/1.1 500 Internal Server Error\r\n\r\nInternal server error");
    }
    Response response = response_constructor("HTTP/1.1", "200 OK", "");
    EXPECT_TRUE(add_header(response, "X-Echo", "a: b\t c"));
    EXPECT_EQ(response_to_string(response), "HTTP/1.1 200 OK\r\nX-Echo: a: b\t c\r\n\r\n");
}

}  // namespace
