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

}  // namespace
