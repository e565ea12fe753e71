#include <forkserve/head.hpp>

#include <gtest/gtest.h>

#include <string>

#include "notation.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

using State = Head_scan::State;

Head_scan scan_head(std::string_view received, std::size_t max_head_size) {
    Head_parser parser;
    return forkserve::scan_head(parser, received, max_head_size);
}

// The same bytes given one at a time, as a client that dribbles its head
// sends them: each call sees what came before and one byte more.
Head_scan scan_dribbled(Head_parser& parser, std::string_view received, std::size_t max) {
    Head_scan scan;
    for (std::size_t size = 1; size <= received.size(); ++size) {
        scan = forkserve::scan_head(parser, received.substr(0, size), max);
        if (scan.state != State::incomplete) break;
    }
    return scan;
}

TEST(ScanHead, FindsTheEndOfTheHeadOrWhyItIsRefused) {
    // clang-format off
    const struct {
        std::string received;
        State state;
        std::size_t size;
        const char* refusal;
    } cases[] = {
        {"", State::incomplete, 0, nullptr},
        {"GET·/·HTTP/1.1↵Host:·h↵↵", State::complete, 27, nullptr},
        {"GET·/·HTTP/1.1↵Host:·h↵↵body", State::complete, 27, nullptr},
        {"GET·/·HTTP/1.1↵↵", State::complete, 18, nullptr},
        {"↵↵GET·/·HTTP/1.1↵↵", State::complete, 22, nullptr},
        {"GET·/·HTTP/1.1↵Host:·h↵", State::incomplete, 0, nullptr},
        {"GET·/·HTTP/1.1↵Host:·h↵\r", State::incomplete, 0, nullptr},
        // Line ends are CR LF and nothing else; a head holds no NUL.
        {"GET·/·HTTP/1.1\nHost:·h\n\n", State::refused, 0, "400 Bad Request"},
        {"\nGET·/·HTTP/1.1↵↵", State::refused, 0, "400 Bad Request"},
        {"GET·/·HTTP/1.1\rHost:·h↵↵", State::refused, 0, "400 Bad Request"},
        {std::string("GET·/\0·HTTP/1.1↵↵", 19), State::refused, 0, "400 Bad Request"},
        // A NUL in the body is no part of the head.
        {std::string("GET·/·HTTP/1.1↵↵\0", 23), State::complete, 18, nullptr},
        // A malformed line is the request's refusal, not the scan's.
        {"GET··/·HTTP/9↵Bad↵↵", State::complete, 22, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        const std::string received = expand(c.received);
        SCOPED_TRACE(received);
        Head_parser dribbled;
        for (const Head_scan scan :
             {scan_head(received, 8192), scan_dribbled(dribbled, received, 8192)}) {
            EXPECT_EQ(scan.state, c.state);
            EXPECT_EQ(scan.size, c.size);
            EXPECT_STREQ(scan.refusal, c.refusal);
        }
    }
}

// Whatever the segments a head arrives in, it is complete only once its
// blank line is in.
TEST(ScanHead, EveryCutOfAHeadIsIncomplete) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(scan_head(head.substr(0, cut), 8192).state, State::incomplete);
    }
    const Head_scan whole = scan_head(head + "ab", 8192);
    EXPECT_EQ(whole.state, State::complete);
    EXPECT_EQ(whole.size, head.size());
}

TEST(ScanHead, RefusesAHeadPastItsLimitAtTheLimit) {
    constexpr std::size_t limit = 64;
    const auto head_of = [](std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
        return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
    };
    EXPECT_EQ(scan_head(head_of(limit - 1), limit).state, State::complete);
    EXPECT_EQ(scan_head(head_of(limit), limit).state, State::complete);
    EXPECT_STREQ(scan_head(head_of(limit + 1), limit).refusal,
                 "431 Request Header Fields Too Large");
    // Refused as soon as the bytes show it, before the head has ended.
    EXPECT_STREQ(scan_head(head_of(limit + 20).substr(0, limit + 1), limit).refusal,
                 "431 Request Header Fields Too Large");
    const std::string long_line = "GET /" + std::string(limit, 'a');
    EXPECT_STREQ(scan_head(long_line, limit).refusal, "414 URI Too Long");
    EXPECT_EQ(scan_head(long_line.substr(0, limit), limit).state, State::incomplete);
    // Empty lines alone up to the limit leave no room for a request line.
    std::string empty_lines;
    for (std::size_t i = 0; i < limit / 2; ++i) empty_lines += "\r\n";
    EXPECT_STREQ(scan_head(empty_lines, limit).refusal, "431 Request Header Fields Too Large");
}

// A head that comes a byte at a time is read once, not again after every
// byte: the bytes read in all are the head's size, as they are for the head
// given at once, and the request made of it is the same.
TEST(ScanHead, ReadsADribbledHeadOnce) {
    std::string head = "POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 100; ++i) head += "X-Field-" + std::to_string(i) + ": value\r\n";
    head += "\r\n";
    Head_parser dribbled;
    const Head_scan scan = scan_dribbled(dribbled, head + "ab", 8192);
    ASSERT_EQ(scan.state, State::complete);
    EXPECT_EQ(scan.size, head.size());
    EXPECT_EQ(dribbled.examined, head.size());

    std::string text = head + "ab";
    const Request request = request_from_head(dribbled, text.data(), text.size());
    EXPECT_EQ(request.refusal, nullptr);
    EXPECT_STREQ(request.path, "/clicked");
    EXPECT_EQ(request.header_count(), 102);
    EXPECT_EQ(request.headers[101].key, "X-Field-99");
    EXPECT_EQ(std::string(request.body, request.body_size), "ab");
    EXPECT_EQ(request.content_length, 2U);
}

// Once the head is whole, or refused, further bytes are not read.
TEST(ScanHead, ReadsNothingPastItsOutcome) {
    Head_parser parser;
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(forkserve::scan_head(parser, head, 8192).state, State::complete);
    const Head_scan again = forkserve::scan_head(parser, head + std::string(100, 'x'), 8192);
    EXPECT_EQ(again.state, State::complete);
    EXPECT_EQ(again.size, head.size());
    EXPECT_EQ(parser.examined, head.size());
}

}  // namespace
