/*
 * Checks the answer side: response_constructor and add_header build a Response, response_to_string
 * turns it into the bytes to send, and http_date writes a date for a header. The expected texts
 * are spelled out whole, so a change in spacing, order or line ends shows up. The last tests set
 * the border between headers that are taken and those that are refused, where a refusal turns the
 * whole answer into a 500.
 */
#include <forkserve/response.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// Headers come out in the order they were added and a repeated key is kept twice. Nothing is added
// on its own: the rows without a Content-Length get none.
TEST(ResponseToString, ComposesStatusLineHeadersBlankLineAndBody) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;
    };
    // The row with NULs gives its lengths explicitly, since a plain literal would end at the first
    // NUL: a head of 19 bytes and a body of 4 make 23.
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
    // 24 bytes of status line, 19 of Content-Length, 2 of blank line and 9 of body, line ends
    // included.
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
    // The sources are changed only after the response is built, so a Response that kept pointers
    // or views to them would show the new text here.
    version.assign("XXXXXXXX");
    status.assign("000");
    body.clear();
    key.assign("Z");
    value.assign("Z");
    const std::string first = response_to_string(response);
    EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nK: V\r\n\r\npage");
    // Composing the text leaves the response as it was, so it can be done again.
    EXPECT_EQ(response_to_string(response), first);

    // A header added after the text was composed still appears in the next one, behind the earlier
    // headers.
    add_header(response, "L", "W");
    EXPECT_EQ(response_to_string(response), "HTTP/1.1 200 OK\r\nK: V\r\nL: W\r\n\r\npage");
}

// The IMF-fixdate of RFC 9110's example, a leap day, and the edges of a day
// and of the epoch; the text is always 29 bytes.
TEST(HttpDate, WritesTheImfFixdateOfAnyMoment) {
    // 1798761599 is the last second of its year, so a date that rounded up would show 2027.
    // 4102444800 does not fit in a signed 32-bit number, so that row needs a wider time_t.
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

// What a host that copies a request's text into a header could be handed:
// each must be refused, so that no client can add a header line of its own
// or end the head early.
TEST(AddHeader, RefusesWhatCouldSplitTheAnswerAndMakesItA500) {
    struct Case {
        const char* name;
        std::string key, value;
    };
    const Case cases[] = {
        {"CR LF and a header of the client's", "X-Echo", "a\r\nSet-Cookie: session=stolen"},
        {"CR LF CR LF and a body of the client's", "X-Echo", "a\r\n\r\n<script>x</script>"},
        {"a bare LF", "X-Echo", "a\nSet-Cookie: x=1"},
        {"a bare CR", "X-Echo", "a\rb"},
        {"a NUL", "X-Echo", std::string("a\0b", 3)},
        {"CR LF at the end", "X-Echo", "a\r\n"},
        {"CR LF in the name", "X-Echo\r\nSet-Cookie", "x=1"},
        {"a colon in the name", "X-Echo:", "a"},
        {"a space in the name", "X Echo", "a"},
        {"an empty name", "", "a"},
        {"a NUL in the name", std::string("X\0E", 3), "a"},
        {"a byte above 0x7E in the name", "X-\xC3\xA9", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate must agree with add_header, so both are tried on the same key and value.
        EXPECT_FALSE(is_valid_header(c.key, c.value));
        Response response = response_constructor("HTTP/1.1", "200 OK", "the page");
        // Gives the answer a header that was accepted, so that the comparison below can show the
        // refusal dropping it.
        ASSERT_TRUE(add_header(response, "Content-Type", "text/plain"));
        // The capture spans the refused call alone, so the message holds nothing but what that
        // call wrote.
        testing::internal::CaptureStderr();
        const bool added = add_header(response, c.key, c.value);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(added);
        // One whole line says why; the answer is the 500 alone, with none of
        // the headers it had and nothing of the refused text.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_TRUE(message.starts_with("add_header: ") && message.ends_with("\n")) << message;
        EXPECT_EQ(response_to_string(response),
                  "HTTP/1.1 500 Internal Server Error\r\n\r\nInternal server error");
        // The headers every answer gets afterwards go on the 500, one line each.
        EXPECT_TRUE(add_header(response, "Content-Length", "21"));
        EXPECT_EQ(response_to_string(response),
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 21\r\n\r\n"
                  "Internal server error");
    }
}

// Values are looser than names: bytes above 0x7E, colons and tabs are allowed in a value, though
// the test above refuses such a byte and a colon in a name.
TEST(AddHeader, TakesEveryValueThatCannotSplitTheAnswer) {
    struct Case {
        const char* name;
        std::string key, value;
    };
    const Case cases[] = {
        {"an empty value", "X-Echo", ""},
        {"tabs and spaces", "X-Echo", "\ta b\t"},
        {"bytes above 0x7E", "X-Echo", "caf\xC3\xA9"},
        {"a colon in the value", "X-Echo", "a: b"},
        {"every token character in the name", "!#$%&'*+-.^_`|~09Az", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_valid_header(c.key, c.value));
        Response response = response_constructor("HTTP/1.1", "200 OK", "x");
        EXPECT_TRUE(add_header(response, c.key, c.value));
        // The value is sent exactly as given: tabs at its ends are not trimmed, and an empty value
        // still leaves the colon and space after the name.
        EXPECT_EQ(response_to_string(response),
                  "HTTP/1.1 200 OK\r\n" + c.key + ": " + c.value + "\r\n\r\nx");
    }
}

}  // namespace
