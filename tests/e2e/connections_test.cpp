// Connections: one child per connection, so a silent client blocks no one,
// a request is read whole however it is cut, a burst is answered whole and
// reaped, and a client's reset ends only its child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "client.hpp"
#include "site.hpp"

namespace {

TEST(Connections, SilentClientGetsNothingAndBlocksNoOne) {
    // Each would hold its child until the head's time limit; both end their
    // sending instead, so that the test need not wait that long. A client
    // that stops within its head gets a 400 then, a silent one nothing.
    Site site;
    Connection silent, halfway;
    halfway.send("GET / HTTP/1.1\r\nHo");
    const Reply other = exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");  // meanwhile
    EXPECT_TRUE(same_answer(other.bytes, ok_response(site.page("index.html"))));
    EXPECT_EQ(other.ending, Ending::clean_close);

    silent.end_sending();
    const Reply nothing = silent.read_to_end();
    EXPECT_EQ(nothing.bytes, "");
    EXPECT_EQ(nothing.ending, Ending::clean_close);
    halfway.end_sending();
    const Reply refused = halfway.read_to_end();
    EXPECT_TRUE(same_answer(refused.bytes, refusal_response("400 Bad Request")));
    EXPECT_EQ(refused.ending, Ending::clean_close);
    EXPECT_TRUE(site.settle());
    // In either order: the other's child may write its line after its close.
    const std::string log = site.next_log();
    EXPECT_TRUE(log == "GET / -> 200 OK\n- - -> 400 Bad Request\n" ||
                log == "- - -> 400 Bad Request\nGET / -> 200 OK\n")
        << log;  // and none for the silent one
}

TEST(Connections, RequestInPiecesIsAnsweredOnceItIsWhole) {
    // TCP keeps no message boundaries: a head cut inside its path and a body
    // that follows in two more writes are one request, answered only once the
    // last of its declared bytes has come.
    using namespace std::chrono_literals;
    Site site;
    const std::vector<std::string> pieces = {
        "POST /cli", "cked HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n\r\n",
        "x=", "1&y=2"};
    {
        Connection client;
        client.send(pieces[0]);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_EQ(client.read_some(100ms), "") << "an answer before " << pieces[i];
            client.send(pieces[i]);
        }
        const Reply reply = client.read_to_end();
        EXPECT_TRUE(same_answer(reply.bytes, ok_response(site.page("clicked.html"))));
        EXPECT_EQ(reply.ending, Ending::clean_close);
    }  // closed, so that the child's lingering close ends at once
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_log(), "POST /clicked -> 200 OK\n");
}

TEST(Connections, BurstIsAnsweredWholeAndLeavesNoZombies) {
    constexpr int total = 300, at_once = 32;
    Site site;
    const std::string want = ok_response(site.page("index.html"));
    for (int started = 0; started < total; started += at_once) {
        std::vector<Connection> batch(static_cast<std::size_t>(std::min(at_once, total - started)));
        for (Connection& connection : batch)
            connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        for (Connection& connection : batch) {
            const Reply reply = connection.read_to_end();
            ASSERT_TRUE(same_answer(reply.bytes, want))
                << "in the batch from connection " << started;
            ASSERT_EQ(reply.ending, Ending::clean_close)
                << "in the batch from connection " << started;
        }
    }
    std::string log;
    for (int i = 0; i < total; ++i) log += "GET / -> 200 OK\n";
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_log(), log);
    EXPECT_EQ(site.lasting_zombies(), std::vector<std::string>{});
}

TEST(Connections, ResetDuringALargePageEndsOnlyThatChild) {
    // A reset of an open connection makes the server's send fail with
    // ECONNRESET; of a half-closed one with EPIPE, which comes with a SIGPIPE
    // that would kill the child instead of its report and exit status 1.
    struct Case {
        const char* name;
        bool half_closed;
    };
    const Case cases[] = {{"open", false}, {"half-closed", true}};
    Site site;
    site.write_page("index.html", std::string(8 << 20, 'p'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Connection impatient(/*receive_buffer=*/4096);  // the page cannot all go out at once
            impatient.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
            if (c.half_closed) impatient.end_sending();
            ASSERT_NE(impatient.read_some(), "");
            impatient.reset();
        }
        EXPECT_TRUE(site.settle());
        // The log line says how far the answer came: a count that depends
        // on the kernel's buffers.
        const std::string log = site.next_log();
        EXPECT_TRUE(std::regex_match(
            log, std::regex("GET / -> 200 OK, cut after [0-9]+ of 8388748 bytes: send failed\n")))
            << log;
        const std::string errors = site.next_errors();
        const std::string reset = std::string("send content: ") + std::strerror(ECONNRESET) + "\n";
        const std::string broken = std::string("send content: ") + std::strerror(EPIPE) + "\n";
        EXPECT_TRUE(errors == reset || errors == broken) << errors;
        expect_exchange(site, "POST /clicked HTTP/1.1\r\nHost: localhost\r\n\r\n",
                        ok_response(site.page("clicked.html")), "POST /clicked -> 200 OK\n");
    }
}

}  // namespace
