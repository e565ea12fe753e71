#include <forkserve/request.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notation.hpp"

namespace {

using Text = std::optional<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

Text text_of(const char* field) { return field ? Text(field) : std::nullopt; }

struct Case {
    const char* text;
    Text method, path, version;
    Fields headers;
    Text body;
};

const Text absent = std::nullopt;
const Text empty = "";

void expect_parse(const Case& c) {
    SCOPED_TRACE(c.text);
    std::string raw = expand(c.text);
    const Request request = request_constructor(raw.data());
    EXPECT_EQ(text_of(request.method), c.method ? Text(expand(*c.method)) : absent);
    EXPECT_EQ(text_of(request.path), c.path ? Text(expand(*c.path)) : absent);
    EXPECT_EQ(text_of(request.version), c.version ? Text(expand(*c.version)) : absent);
    EXPECT_EQ(text_of(request.body), c.body ? Text(expand(*c.body)) : absent);
    Fields headers;
    for (const Header& h : request.headers) headers.emplace_back(h.key, h.value);
    Fields expected;
    for (const auto& [key, value] : c.headers) expected.emplace_back(expand(key), expand(value));
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(request.header_count(), static_cast<std::int32_t>(expected.size()));
}

TEST(RequestConstructor, CutsRequestLineHeadersAndBody) {
    // clang-format off
    const Case cases[] = {
        {"GET·/·HTTP/1.1↵Host:·h:80↵Accept:·*/*↵↵", "GET", "/", "HTTP/1.1",
         {{"Host", "h:80"}, {"Accept", "*/*"}}, empty},
        {"POST·/clicked·HTTP/1.1↵Host:·h↵↵a=1↵b:·2", "POST", "/clicked", "HTTP/1.1",
         {{"Host", "h"}}, "a=1↵b:·2"},
        {"POST·/·HTTP/1.1↵A:·1↵↵x↵↵y", "POST", "/", "HTTP/1.1", {{"A", "1"}}, "x↵↵y"},
        {"GET·/·HTTP/1.1↵A:·1↵↵↵", "GET", "/", "HTTP/1.1", {{"A", "1"}}, "↵"},
        {"GET·/clicked?x=1·HTTP/1.1↵Host:·h↵↵", "GET", "/clicked?x=1", "HTTP/1.1",
         {{"Host", "h"}}, empty},
        {"get·/·http/1.1↵host:·h↵↵", "get", "/", "http/1.1", {{"host", "h"}}, empty},
        {"GET·/·HTTP/1.1↵Host:h↵Accept:·y↵↵", "GET", "/", "HTTP/1.1",
         {{"Host:h↵Accept", "y"}}, empty},
        {"GET·/·HTTP/1.1↵Host·h↵Accept:·y↵↵", "GET", "/", "HTTP/1.1",
         {{"Host·h↵Accept", "y"}}, empty},
        {"GET·/·HTTP/1.1↵A:·1↵·2↵B:·3↵↵", "GET", "/", "HTTP/1.1", {{"A", "1"}, {"·2↵B", "3"}},
         empty},
        {"GET·/·HTTP/1.1↵X:·a:·b↵↵", "GET", "/", "HTTP/1.1", {{"X", "a:·b"}}, empty},
        {"GET·/·HTTP/1.1↵X:··y↵↵", "GET", "/", "HTTP/1.1", {{"X", "·y"}}, empty},
        {"GET·/·HTTP/1.1↵X:·↵Y:·1↵↵", "GET", "/", "HTTP/1.1", {{"X", ""}, {"Y", "1"}}, empty},
        {"GET·/·HTTP/1.1↵A:·1↵A:·2↵↵", "GET", "/", "HTTP/1.1", {{"A", "1"}, {"A", "2"}}, empty},
        {"GET·/a·b·HTTP/1.1↵A:·1↵↵", "GET", "/a", "b·HTTP/1.1", {{"A", "1"}}, empty},
        {"GET··/·HTTP/1.1↵A:·1↵↵", "GET", "", "/·HTTP/1.1", {{"A", "1"}}, empty},
        {"↵GET·/·HTTP/1.1↵A:·1↵↵", "↵GET", "/", "HTTP/1.1", {{"A", "1"}}, empty},
        {"GET·/·HTTP/1.1↵↵A:·1", "GET", "/", "HTTP/1.1", {{"↵A", "1"}}, absent},
        {"GET·/·HTTP/1.1↵A:·1", "GET", "/", "HTTP/1.1", {{"A", "1"}}, absent},
        {"GET·/·HTTP/1.1", "GET", "/", "HTTP/1.1", {}, absent},
        {"HELLO", "HELLO", absent, absent, {}, absent},
        {"", "", absent, absent, {}, absent},
        // Bare LF is no line end: the rest after the second space is the version.
        {"GET·/·HTTP/1.1\nHost:·h\n\n", "GET", "/", "HTTP/1.1\nHost:·h\n\n", {}, absent},
    };
    // clang-format on
    for (const Case& c : cases) expect_parse(c);
}

// A key with no ": " anywhere after it is not a header: it is dropped and ends the loop,
// leaving the fields and the headers before it as they are.
TEST(RequestConstructor, DropsKeyWithoutValueAndStops) {
    // clang-format off
    const Case cases[] = {
        {"GET·/·HTTP/1.1↵↵", "GET", "/", "HTTP/1.1", {}, absent},
        {"GET·/·HTTP/1.1↵", "GET", "/", "HTTP/1.1", {}, absent},
        {"GET·/·HTTP/1.1↵↵↵", "GET", "/", "HTTP/1.1", {}, empty},
        {"GET·/·HTTP/1.1↵A:·1↵", "GET", "/", "HTTP/1.1", {{"A", "1"}}, absent},
        {"GET·/·HTTP/1.1↵A:·1↵B↵↵", "GET", "/", "HTTP/1.1", {{"A", "1"}}, empty},
        {"GET·/↵A:·1↵↵", "GET", "/↵A:", "1", {}, absent},
    };
    // clang-format on
    for (const Case& c : cases) expect_parse(c);
}

TEST(RequestConstructor, FieldsPointIntoTheTextAndNulsMarkEachFoundDelimiter) {
    std::string raw = expand("GET·/·HTTP/1.1↵A:·1↵B:·2↵↵body");
    const std::string original = raw;
    const Request request = request_constructor(raw.data());
    EXPECT_EQ(request.method, raw.data());
    EXPECT_EQ(request.path, raw.data() + 4);
    EXPECT_EQ(request.version, raw.data() + 6);
    EXPECT_EQ(request.body, raw.data() + raw.size() - 4);

    // First and second space, the CR after the version, each ": " colon, the
    // CR that ended the first value, and the first byte of the blank line.
    const std::size_t cut_at[] = {3, 5, 14, 17, 20, 23, 26};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(i);
        const bool cut = std::find(std::begin(cut_at), std::end(cut_at), i) != std::end(cut_at);
        EXPECT_EQ(raw[i], cut ? '\0' : original[i]);
    }
}

TEST(RequestConstructor, NulByteEndsTheText) {
    std::string raw("GET / HTTP/1.1\r\nA: 1\r\n\r\n", 24);
    raw.insert(7, 1, '\0');  // "GET / H\0TTP/1.1..."
    const Request request = request_constructor(raw.data());
    EXPECT_STREQ(request.version, "H");
    EXPECT_EQ(request.header_count(), 0);
    EXPECT_EQ(request.body, nullptr);
}

std::string request_with_headers(int count) {
    std::string raw = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i)
        raw += "K" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return raw + "\r\nrest";
}

TEST(RequestConstructor, KeepsAtMost128HeadersInOrder) {
    for (const int sent : {1, 127, 128, 129, 500}) {
        SCOPED_TRACE(sent);
        std::string raw = request_with_headers(sent);
        const Request request = request_constructor(raw.data());
        const int kept = std::min(sent, 128);
        ASSERT_EQ(request.header_count(), kept);
        for (int i = 0; i < kept; ++i) {
            EXPECT_EQ(request.headers[static_cast<std::size_t>(i)].key, "K" + std::to_string(i));
            EXPECT_EQ(request.headers[static_cast<std::size_t>(i)].value, "v" + std::to_string(i));
        }
        EXPECT_STREQ(request.body, "rest");
    }
}

}  // namespace
