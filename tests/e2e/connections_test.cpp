// Connections: one child per connection, so a silent client blocks no one,
// a burst is answered whole and reaped, and a client's reset ends only its child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client.hpp"
#include "site.hpp"

namespace {

TEST(Connections, SilentClientGetsNothingAndBlocksNoOne) {
    Site site;
    Connection silent;
    const Reply other =
        exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // while the silent one is open
    EXPECT_TRUE(same_bytes(without_date(other.bytes), ok_response(site.page("index.html"))));
    EXPECT_EQ(other.ending, Ending::clean_close);
    silent.end_sending();
    const Reply nothing = silent.read_to_end();
    EXPECT_EQ(nothing.bytes, "");
    EXPECT_EQ(nothing.ending, Ending::clean_close);
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_log(), "GET / -> 200 OK\n");  // and none for the silent one
}

TEST(Connections, BurstIsAnsweredWholeAndLeavesNoZombies) {
    constexpr int total = 300, at_once = 32;
    Site site;
    const std::string want = ok_response(site.page("index.html"));
    for (int started = 0; started < total; started += at_once) {
        std::vector<Connection> batch(static_cast<std::size_t>(std::min(at_once, total - started)));
        for (Connection& connection : batch) connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        for (Connection& connection : batch) {
            const Reply reply = connection.read_to_end();
            ASSERT_TRUE(same_bytes(without_date(reply.bytes), want))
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
            impatient.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
            if (c.half_closed) impatient.end_sending();
            ASSERT_NE(impatient.read_some(), "");
            impatient.reset();
        }
        EXPECT_TRUE(site.settle());
        EXPECT_EQ(site.next_log(), "GET / -> 200 OK\n");
        const std::string errors = site.next_errors();
        const std::string reset = std::string("send content: ") + std::strerror(ECONNRESET) + "\n";
        const std::string broken = std::string("send content: ") + std::strerror(EPIPE) + "\n";
        EXPECT_TRUE(errors == reset || errors == broken) << errors;
        expect_exchange(site, "POST /clicked HTTP/1.1\r\nHost: h\r\n\r\n",
                        ok_response(site.page("clicked.html")), "POST /clicked -> 200 OK\n");
    }
}

}  // namespace
