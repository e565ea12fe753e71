// The server process: one instance per port, and no command-line options.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client.hpp"
#include "site.hpp"

namespace {

TEST(Process, SecondInstanceOnTheTakenPortExitsWithStatus1) {
    Site site;
    const Finished second = site.run({SERVER_BINARY}, "second");
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    // strerror supplies the system's own wording for the error, so the test does not fix that text
    // itself.
    EXPECT_EQ(second.err, std::string("server: bind: ") + std::strerror(EADDRINUSE) +
                              "\n"
                              "server: failed to bind to any available socket\n");
    // The failed start must leave the first server listening and answering.
    expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    ok_response(site.page("index.html")), "GET / -> 200 OK\n");
}

TEST(Process, CommandLineArgumentsAreIgnored) {
    // Were these options parsed, the server would move to another port or stop at -h, and the
    // exchange below would not find it at its usual place.
    Site site({.with_public = true, .arguments = {"--port", "8080", "-h", "extra"}});
    expect_exchange(site, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    ok_response(site.page("index.html")), "GET / -> 200 OK\n");
}

}  // namespace
