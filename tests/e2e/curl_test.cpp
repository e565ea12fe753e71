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
        std::string response;
        std::string log;
    };
    Site site;
    const Case cases[] = {
        {{"http://127.0.0.1:3000/"}, ok_response(site.page("index.html")), "GET / -> 200 OK\n"},
        {{"-X", "POST", "-d", "x=1", "http://127.0.0.1:3000/clicked"},
         ok_response(site.page("clicked.html")),
         "POST /clicked -> 200 OK\n"},
        {{"http://127.0.0.1:3000/missing"}, not_found_response, "GET /missing -> 404 Not Found\n"},
        // -I sends HEAD and prints the head as its output; the headers dumped a
        // second time go to /dev/null.
        {{"-I", "-D", "/dev/null", "http://127.0.0.1:3000/"},
         ok_head(site.page("index.html")),
         "HEAD / -> 200 OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // -D - puts the status line and headers before the body on standard output.
        std::vector<std::string> argv{"curl", "-s", "--max-time", "5", "--noproxy", "*", "-D", "-"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Finished curl = site.run(argv, "curl");
        EXPECT_EQ(curl.exit_code, 0) << curl.err;
        EXPECT_TRUE(same_answer(curl.out, c.response));
        EXPECT_TRUE(site.settle());
        EXPECT_EQ(site.next_log(), c.log);
    }
}

}  // namespace
