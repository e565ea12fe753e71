// curl as a real client: what it receives, headers and body, is the exact response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.hpp"
#include "site.hpp"

namespace {

TEST(Curl, GetsEachAnswerExactly) {
    struct Case {
        std::vector<std::string> arguments;
        const char* page;  // the page the answer carries, or null for the 404
        std::string log;
    };
    const Case cases[] = {
        {{"http://127.0.0.1:3000/"}, "index.html", "GET / -> 200 OK\n"},
        {{"-X", "POST", "-d", "x=1", "http://127.0.0.1:3000/clicked"},
         "clicked.html",
         "POST /clicked -> 200 OK\n"},
        {{"http://127.0.0.1:3000/missing"}, nullptr, "GET /missing -> 404 Not Found\n"},
    };
    Site site;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // -D - puts the status line and headers before the body on standard output.
        std::vector<std::string> argv{"curl", "-s", "--max-time", "5", "--noproxy", "*", "-D", "-"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Finished curl = site.run(argv, "curl");
        EXPECT_EQ(curl.exit_code, 0) << curl.err;
        EXPECT_TRUE(
            same_bytes(curl.out, c.page ? ok_response(site.page(c.page)) : not_found_response));
        EXPECT_TRUE(site.settle());
        EXPECT_EQ(site.next_log(), c.log);
    }
}

}  // namespace
