// The connection's child as a host's callbacks meet it: the host's own child
// processes are its to wait for, the sockets are not inherited by a program a
// callback starts, and neither the host's exit handler nor its buffered output
// is run or written again by every child.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "client.hpp"
#include "site.hpp"

namespace {

// A callback's text as the server answers it, but for the Date (same_answer).
std::string plain_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// The body of a GET of `path`, with a check of its head.
std::string get_body(const std::string& path) {
    const Reply reply = exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(reply.ending, Ending::clean_close);
    const std::size_t end = reply.bytes.find("\r\n\r\n");
    if (end == std::string::npos) return "(no head): " + reply.bytes;
    std::string body = reply.bytes.substr(end + 4);
    EXPECT_TRUE(same_answer(reply.bytes, plain_ok(body)));
    return body;
}

TEST(Host, PcloseGetsTheStatusOfTheCallbacksProgram) {
    Site site;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get_body("/popen"), "from the program\nstatus 7");
    }
}

TEST(Host, AProgramACallbackStartsInheritsNoSocket) {
    Site site;
    const std::string listing = get_body("/descriptors");
    EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;  // the listing is real
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST(Host, ExitHandlerNeverRunsInAChildAndEarlierOutputAppearsOnce) {
    Site site;
    expect_exchange(site, "GET /print HTTP/1.1\r\nHost: localhost\r\n\r\n", plain_ok("printed"),
                    "host: before launch\nprinted by a callback\nGET /print -> 200 OK\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_exchange(site, "GET /print HTTP/1.1\r\nHost: localhost\r\n\r\n", plain_ok("printed"),
                        "printed by a callback\nGET /print -> 200 OK\n");
    }
    expect_exchange(site, "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", not_found_response,
                    "GET /missing -> 404 Not Found\n");
    EXPECT_EQ(site.next_errors(), "");
}

// A throwing handler is answered 500 with its line; a crashing child is
// reported by the parent, which goes on serving.
TEST(Host, AThrowingHandlerIsA500AndACrashedChildIsReported) {
    Site site;
    expect_exchange(site, "GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n", server_error_response,
                    "host: before launch\nGET /throw -> 500 Internal Server Error\n");
    EXPECT_EQ(site.next_errors(), "server: GET /throw: threw: db down\n");

    const Reply crashed = exchange("GET /crash HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(crashed.bytes, "");
    EXPECT_TRUE(site.settle());
    // The child has ended; the parent's line follows once it has reaped it.
    std::string errors = site.next_errors();
    for (int tries = 0; errors.find('\n') == std::string::npos && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        errors += site.next_errors();
    }
    EXPECT_TRUE(std::regex_match(errors, std::regex("server: child [0-9]+ was killed by signal " +
                                                    std::to_string(SIGABRT) + " \\(SIGABRT\\)\n")))
        << errors;
    EXPECT_EQ(site.next_log(), "");
    const Reply peer = exchange("GET /peer HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(peer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << peer.bytes;
    EXPECT_TRUE(peer.bytes.ends_with("\r\n\r\n127.0.0.1")) << peer.bytes;
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_errors(), "");
}

}  // namespace
