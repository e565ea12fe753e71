/*
 * Checks the request parser and the helpers that read its result. request_constructor cuts a text
 * in place: the Request points into the caller's buffer, and a bad text is reported through
 * refusal, a status line that is null when the request is accepted. The tables write requests in
 * the notation of expand, and the tests turn a row into a fresh mutable string, parse it and
 * compare the fields. Later tests pin down the pointers themselves, the limit on header lines, and
 * the lookup of headers, path and query.
 */
#include <forkserve/request.hpp>
#include <forkserve/utils.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notation.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

using Text = std::optional<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Turns a field into a value that compares by content and keeps a null pointer (never reached)
// apart from an empty string (reached but empty).
Text text_of(const char* field) { return field ? Text(field) : std::nullopt; }

// Takes a mutable reference because the parser writes NULs into the text. The string must outlive
// the Request and stay unmodified while it is read; passing the size lets a body hold NULs.
Request parse(std::string& raw) { return request_constructor(raw.data(), raw.size()); }

// One accepted text and what it is cut into. Header fields and body are written in the notation
// and expanded before the comparison; method, path and version are compared as they stand.
struct Case {
    const char* text;
    Text method, path, version;
    Fields headers;
    std::string body;
};

// The rows show that repeated fields stay separate and in order, that names and methods keep their
// case, and that bytes after the blank line are body even when they look like a header line.
TEST(RequestConstructor, CutsRequestLineHeadersAndBody) {
    // clang-format off
    const Case cases[] = {
        {"GET·/·HTTP/1.1↵Host:·h:80↵Accept:·*/*↵↵", "GET", "/", "HTTP/1.1",
         {{"Host", "h:80"}, {"Accept", "*/*"}}, ""},
        {"POST·/clicked·HTTP/1.1↵Host:·h↵↵a=1↵b:·2", "POST", "/clicked", "HTTP/1.1",
         {{"Host", "h"}}, "a=1↵b:·2"},
        {"GET·/clicked?x=1·HTTP/1.1↵Host:·h↵↵", "GET", "/clicked?x=1", "HTTP/1.1",
         {{"Host", "h"}}, ""},
        // The blank line right after the request line ends a head without fields.
        {"POST·/echo·HTTP/1.0↵↵hello", "POST", "/echo", "HTTP/1.0", {}, "hello"},
        // Whitespace around a value is no part of it; none is needed after the colon.
        {"GET·/·HTTP/1.1↵Host:h↵X:··a·b·\t↵Y:↵↵", "GET", "/", "HTTP/1.1",
         {{"Host", "h"}, {"X", "a·b"}, {"Y", ""}}, ""},
        {"GET·/·HTTP/1.1↵Host:·h↵X:·a:·b↵↵", "GET", "/", "HTTP/1.1",
         {{"Host", "h"}, {"X", "a:·b"}}, ""},
        {"GET·/·HTTP/1.1↵Host:·h↵A:·1↵A:·2↵↵", "GET", "/", "HTTP/1.1",
         {{"Host", "h"}, {"A", "1"}, {"A", "2"}}, ""},
        // Empty lines before the request line are skipped.
        {"↵↵GET·/·HTTP/1.1↵Host:·h↵↵", "GET", "/", "HTTP/1.1", {{"Host", "h"}}, ""},
        {"get·/·HTTP/1.1↵host:·h↵↵", "get", "/", "HTTP/1.1", {{"host", "h"}}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string raw = expand(c.text);
        const Request request = parse(raw);
        EXPECT_EQ(request.refusal, nullptr);
        EXPECT_EQ(text_of(request.method), c.method);
        EXPECT_EQ(text_of(request.path), c.path);
        EXPECT_EQ(text_of(request.version), c.version);
        // Built from pointer and size, since the body may hold NULs and its length is not to be
        // found by searching for one.
        EXPECT_EQ(std::string(request.body, request.body_size), expand(c.body));
        Fields headers;
        // Copies the views into owned strings, so the whole list can be compared, order and
        // duplicates included.
        for (const Header_view& h : request.headers) headers.emplace_back(h.key, h.value);
        Fields expected;
        // Values such as "a·b" hold a space in the notation, so both halves of the pair are
        // expanded first.
        for (const auto& [key, value] : c.headers)
            expected.emplace_back(expand(key), expand(value));
        EXPECT_EQ(headers, expected);
    }
}

// Grouped by the rule that is broken. The status matters as much as the refusal: 505 is for a
// well-formed version that is not supported, 501 for a body whose codings end in chunked but
// include another one, and 400 for the rest.
TEST(RequestConstructor, RefusesWhatIsNotAnHttp11Request) {
    std::string fields_129;
    // These 128 lines and the Host line that the row adds make 129, one more than the parser
    // takes. Host comes last there, so the count is what differs from an accepted request.
    for (int i = 0; i < 128; ++i) fields_129 += "K" + std::to_string(i) + ":·v↵";
    // clang-format off
    const std::pair<std::string, const char*> cases[] = {
        // The request line: method SP target SP HTTP/d.d.
        {"garbage↵↵", "400 Bad Request"},
        {"GET·/↵Host:·h↵↵", "400 Bad Request"},
        {"GET··/·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/a·b·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/·FOO↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/·http/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1·↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1↵Host:·h↵↵", "400 Bad Request"},
        {"G@T·/·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/a\tb·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/\x7F·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/\xC3\xA9·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·/·HTTP/9.9↵Host:·h↵↵", "505 HTTP Version Not Supported"},
        {"GET·/·HTTP/2.0↵Host:·h↵↵", "505 HTTP Version Not Supported"},
        {"GET·/·HTTP/0.9↵Host:·h↵↵", "505 HTTP Version Not Supported"},
        // Field lines.
        {"GET·/·HTTP/1.1↵Host:·h↵Broken↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host·:·h↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·h↵:·x↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·h↵A(b):·x↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·h↵A:·1↵·folded↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·h↵A:·1\r2↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·h↵A:·1\x01↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵" + fields_129 + "Host:·h↵↵", "400 Bad Request"},
        // Host, once in every HTTP/1.1 request and never twice.
        {"GET·/·HTTP/1.1↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.1↵Host:·a↵host:·b↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.0↵Host:·a↵Host:·b↵↵", "400 Bad Request"},
        // The body's framing, read one way only.
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·5x↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·-1↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·1,·1↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·1↵Content-Length:·2↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·1↵Transfer-Encoding:·chunked↵↵",
         "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·chunked,·chunked↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.0↵Transfer-Encoding:·chunked↵↵", "400 Bad Request"},
        // The codings must end in chunked, or the body's end cannot be
        // found; of those that do, chunked alone is decoded.
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·gzip↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·chunked,·gzip↵↵", "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·chunked↵Transfer-Encoding:·gzip↵↵",
         "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·chunked↵Transfer-Encoding:·chunked↵↵",
         "400 Bad Request"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·gzip,·chunked↵↵", "501 Not Implemented"},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·gzip↵Transfer-Encoding:·chunked↵↵",
         "501 Not Implemented"},
        // A Host that is no host, in HTTP/1.0 too.
        {"GET·/·HTTP/1.1↵Host:·exa·mple.com↵↵", "400 Bad Request"},
        {"GET·/·HTTP/1.0↵Host:·user@h↵↵", "400 Bad Request"},
        // Each target form with the methods that may use it alone.
        {"GET·foo·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·../x·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·?x=1·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·*·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"GET·h:80·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"CONNECT·/path·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"CONNECT·http://h:80/·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"CONNECT·h·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        {"OPTIONS·*x·HTTP/1.1↵Host:·h↵↵", "400 Bad Request"},
        // A malformed line is refused as such before the version is read.
        {"GET·/·HTTP/2.0↵Broken↵↵", "400 Bad Request"},
        // A text that never ends its head, or holds a NUL in it.
        {"GET·/·HTTP/1.1↵Host:·h↵", "400 Bad Request"},
        {std::string("GET·/·HTTP/1.1↵Host:·h\0↵↵", 25), "400 Bad Request"},
    };
    // clang-format on
    for (const auto& [text, refusal] : cases) {
        SCOPED_TRACE(text);
        std::string raw = expand(text);
        // Stops the test at an accepted text, before the string comparison below is given a null
        // pointer.
        ASSERT_NE(parse(raw).refusal, nullptr);
        // The parse above may have cut raw already, so the text is expanded again; a second parse
        // of the same buffer could be refused for the NULs left in it.
        EXPECT_STREQ(parse(raw = expand(text)).refusal, refusal);
    }
}

// A refused request line keeps to its line: what the log shows of it never
// runs on into the header lines.
TEST(RequestConstructor, ARequestLineWithTooFewSpacesStopsAtItsLineEnd) {
    // Method, path and version are filled in as far as the line goes, even though the request is
    // refused. "GET·/↵" has no second space and leaves the version null; "GET·/·↵" has one, so the
    // version is present but empty.
    const struct {
        const char* text;
        Text method, path, version;
    } cases[] = {
        {"GET↵Host:·h↵↵", "GET", std::nullopt, std::nullopt},
        {"GET·/↵Host:·h↵↵", "GET", "/", std::nullopt},
        {"GET·/·↵Host:·h↵↵", "GET", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string raw = expand(c.text);
        const Request request = parse(raw);
        EXPECT_STREQ(request.refusal, "400 Bad Request");
        EXPECT_EQ(text_of(request.method), c.method);
        EXPECT_EQ(text_of(request.path), c.path);
        EXPECT_EQ(text_of(request.version), c.version);
    }
}

// Repeated Content-Length lines are compared as numbers, so 007 and 7 agree and give 7. A length
// too large for 64 bits is held at UINT64_MAX and not refused here. Coding names ignore case, and
// an empty element in the list of codings is skipped.
TEST(RequestConstructor, ReadsTheBodysFraming) {
    const struct {
        const char* text;
        Framing framing;
        // Stays 0 unless the framing is length, so framing has to be read first: a 0 alone does
        // not tell an empty body from a chunked one.
        std::uint64_t length;
    } cases[] = {
        {"GET·/·HTTP/1.1↵Host:·h↵↵", Framing::none, 0},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·0↵↵", Framing::length, 0},
        {"POST·/·HTTP/1.1↵Host:·h↵content-length:·007↵Content-Length:·7↵↵", Framing::length, 7},
        {"POST·/·HTTP/1.1↵Host:·h↵Content-Length:·99999999999999999999999↵↵", Framing::length,
         UINT64_MAX},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·Chunked↵↵", Framing::chunked, 0},
        {"POST·/·HTTP/1.1↵Host:·h↵Transfer-Encoding:·,·chunked·↵↵", Framing::chunked, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string raw = expand(c.text);
        const Request request = parse(raw);
        EXPECT_EQ(request.refusal, nullptr);
        EXPECT_EQ(request.framing, c.framing);
        EXPECT_EQ(request.content_length, c.length);
    }
}

// The accepted counterparts of the refused targets above: a path or a full URL for GET and
// OPTIONS, host and port for CONNECT, and the asterisk for OPTIONS. The second row also shows that
// a Host differing from the URL's is no reason to refuse.
TEST(RequestConstructor, TakesEachTargetFormForItsMethods) {
    // clang-format off
    const char* const cases[] = {
        "GET·/a?b·HTTP/1.1↵Host:·h↵↵",
        "GET·http://h:80/a?b·HTTP/1.1↵Host:·other↵↵",
        "CONNECT·h:443·HTTP/1.1↵Host:·h:443↵↵",
        "CONNECT·[::1]:443·HTTP/1.1↵Host:·[::1]:443↵↵",
        "OPTIONS·*·HTTP/1.1↵Host:·h↵↵",
        "OPTIONS·/·HTTP/1.1↵Host:·h↵↵",
        "OPTIONS·http://h·HTTP/1.1↵Host:·h↵↵",
    };
    // clang-format on
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::string raw = expand(text);
        EXPECT_EQ(parse(raw).refusal, nullptr);
    }
}

TEST(RequestConstructor, FieldsPointIntoTheTextAndTheBodyKeepsItsNuls) {
    // The body is added with an explicit length, since a plain literal would stop at its NUL.
    std::string raw = expand("POST·/·HTTP/1.1↵Host:·h↵↵") + std::string("a\0b", 3);
    const Request request = parse(raw);
    EXPECT_EQ(request.method, raw.data());
    // Offsets in the expanded text: "POST " takes 5 bytes, so the path is at 5 and the version at
    // 7. The version's 8 bytes and CR LF put "Host" at 17, and its value follows the colon and
    // space at 23.
    EXPECT_EQ(request.path, raw.data() + 5);
    EXPECT_EQ(request.version, raw.data() + 7);
    EXPECT_EQ(request.body, raw.data() + raw.size() - 3);
    EXPECT_EQ(std::string(request.body, request.body_size), std::string("a\0b", 3));
    // Asserted, because the lines below index the first header.
    ASSERT_EQ(request.header_count(), 1);
    EXPECT_EQ(request.headers[0].key.data(), raw.data() + 17);
    EXPECT_EQ(request.headers[0].value.data(), raw.data() + 23);
    // Byte 24 held the CR after the value "h". Overwriting it lets the value be used as a C string
    // too.
    EXPECT_EQ(raw[24], '\0');  // each view is followed by a NUL
}

// The parse keeps no position of its own, nor the tokenizer's: a cut under
// way goes on across it.
TEST(RequestConstructor, LeavesTheProcessWideTokenizerAlone) {
    // strstrtok remembers its place between calls, and a null first argument goes on from there.
    // Had the parse used it, the last call would continue in raw and not give "b".
    std::string words = "a b c";
    EXPECT_STREQ(strstrtok(words.data(), " "), "a");
    std::string raw = expand("GET·/·HTTP/1.1↵Host:·h↵↵");
    EXPECT_EQ(parse(raw).refusal, nullptr);
    EXPECT_STREQ(strstrtok(nullptr, " "), "b");
}
TEST(RequestConstructor, Accepts128HeaderLines) {
    std::string raw = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Starts at 1 because Host is the first line: 127 more make 128, and K127 lands at index 127.
    for (int i = 1; i < 128; ++i)
        raw += "K" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    raw += "\r\n";
    const Request request = parse(raw);
    EXPECT_EQ(request.refusal, nullptr);
    ASSERT_EQ(request.header_count(), 128);
    EXPECT_EQ(request.headers[127].key, "K127");
    EXPECT_EQ(request.headers[127].value, "v127");
}

// The name asked for differs in case from both lines, so the match on the first one, with value 1,
// shows order and case at once.
TEST(FindHeader, FindsTheFirstOfANameWithoutRegardToCase) {
    std::string raw = expand("GET·/·HTTP/1.1↵Host:·h↵X-A:·1↵x-a:·2↵↵");
    const Request request = parse(raw);
    // Asserted, since the next line dereferences the result.
    ASSERT_NE(find_header(request, "x-A"), nullptr);
    EXPECT_EQ(find_header(request, "x-A")->value, "1");
    EXPECT_EQ(find_header(request, "X-B"), nullptr);
}

TEST(RequestPathAndQuery, SplitTheTargetAtItsFirstQuestionMark) {
    const struct {
        const char* target;
        const char* path;
        // Null means no question mark, and an empty view means nothing follows it, as "/" and "/?"
        // show.
        std::optional<std::string_view> query;
    } cases[] = {
        {"/", "/", std::nullopt},
        {"/?", "/", ""},
        {"/?utm_source=x", "/", "utm_source=x"},
        {"/a?b?c", "/a", "b?c"},
        {"http://127.0.0.1:3000/", "/", std::nullopt},
        {"http://127.0.0.1:3000", "/", std::nullopt},
        {"https://h/p/q?x=1", "/p/q", "x=1"},
        {"http://h?x", "/", "x"},
        {"*", "*", std::nullopt},
        {"h:443", "h:443", std::nullopt},
        {"/a://b", "/a://b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Set up by hand and not parsed: the two helpers need just the path, and this way targets
        // can be tried without a method that suits them.
        Request request{};
        request.path = c.target;
        EXPECT_EQ(request_path(request), c.path);
        EXPECT_EQ(request_query(request), c.query);
    }
    // A default Request has a null path, which must read as an empty one.
    EXPECT_EQ(request_path(Request{}), "");
}

}  // namespace
