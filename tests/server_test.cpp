#include <forkserve/server.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::optional<std::string> home(Request /*request*/) { return "home"; }
std::optional<std::string> clicked(Request /*request*/) { return "clicked"; }
std::optional<std::string> shadowed(Request /*request*/) { return "shadowed"; }
std::optional<std::string> no_text(Request /*request*/) { return std::nullopt; }
std::optional<std::string> nul_text(Request /*request*/) { return std::string("a\0b", 3); }
std::optional<std::string> echo_body(Request request) {
    return std::string(request.body != nullptr ? request.body : "(none)");
}

// The site's table: GET / first, then POST /clicked.
Server site_table() {
    Server server = server_constructor("3000");
    add_route(server, "GET", "/", home);
    add_route(server, "POST", "/clicked", clicked);
    return server;
}

TEST(MatchRoute, FindsOnlyExactMethodAndPath) {
    const Server server = site_table();
    struct Case {
        const char* method;
        const char* path;
        const Route* expected;
    };
    const Case cases[] = {
        {"GET", "/", server.routes.data()},
        {"POST", "/clicked", &server.routes[1]},
        {"GET", "/index.html", nullptr},
        {"POST", "/", nullptr},
        {"GET", "/clicked", nullptr},
        {"get", "/", nullptr},
        {"POST", "/Clicked", nullptr},
        {"POST", "/clicked/", nullptr},
        {"GET", "", nullptr},
        {"GET", "/?page=1", nullptr},
        {"HEAD", "/", nullptr},
        {"GET", nullptr, nullptr},
        {nullptr, "/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method ? c.method : "(absent)") + " " +
                     (c.path ? c.path : "(absent)"));
        EXPECT_EQ(match_route(server, c.method, c.path), c.expected);
    }
}

TEST(MatchRoute, EmptyTableMatchesNothing) {
    const Server server = server_constructor("3000");
    EXPECT_EQ(server.route_count(), 0);
    EXPECT_EQ(match_route(server, "GET", "/"), nullptr);
}

TEST(MatchRoute, FirstRegistrationWinsAndMethodsShareAPath) {
    Server server = site_table();
    add_route(server, "GET", "/", shadowed);
    add_route(server, "PUT", "/clicked", shadowed);
    EXPECT_EQ(match_route(server, "GET", "/")->callback, &home);
    EXPECT_EQ(match_route(server, "POST", "/clicked")->callback, &clicked);
    EXPECT_EQ(match_route(server, "PUT", "/clicked")->callback, &shadowed);
}

TEST(AddRoute, KeepsRegistrationOrderAndOwnCopies) {
    Server server = server_constructor("3000");
    std::string method = "GET", path = "/a", type = "text/html";
    add_route(server, method, path, home, type);
    method.assign("PUT");
    path.assign("/b");
    type.assign("changed");
    add_route(server, method, path, clicked);
    add_route(server, "POST", "/c", shadowed);
    ASSERT_EQ(server.route_count(), 3);
    EXPECT_EQ(server.routes[0].method, "GET");
    EXPECT_EQ(server.routes[0].path, "/a");
    EXPECT_EQ(server.routes[0].content_type, "text/html");
    EXPECT_EQ(server.routes[1].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(server.routes[1].method, "PUT");
    EXPECT_EQ(server.routes[1].path, "/b");
    EXPECT_EQ(server.routes[2].path, "/c");
}

// The three headers every answer carries, for a body of `length` bytes.
std::string head(const std::string& status, std::size_t length,
                 const std::string& type = "text/plain; charset=utf-8") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
}

TEST(AnswerRequest, GivesTheWholeWireTextOfEachKindOfAnswer) {
    Server server = site_table();
    add_route(server, "GET", "/broken", no_text, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/probe", echo_body);
    add_route(server, "head", "/probe", echo_body);
    add_route(server, "GET", "/nul", nul_text, "application/octet-stream");
    add_route(server, "GET", "/page", home, "text/html; charset=utf-8");
    add_route(server, "GET", "/both", home, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/both", clicked, "text/x-head");
    struct Wire_case {
        std::string request;
        std::string wire;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string not_found = head("404 Not Found", 9) + "Not found";
    const Wire_case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", head("200 OK", 4) + "home"},
        {"POST /clicked HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", head("200 OK", 7) + "clicked"},
        {"GET /page HTTP/1.1\r\n\r\n", head("200 OK", 4, html) + "home"},
        {"GET /missing HTTP/1.1\r\n\r\n", not_found},
        // A failed route's 500 is plain text, whatever the route's own type.
        {"GET /broken HTTP/1.1\r\n\r\n",
         head("500 Internal Server Error", 21) + "Internal server error"},
        // HEAD without a HEAD route: its GET's status and headers, no body.
        {"HEAD / HTTP/1.1\r\n\r\n", head("200 OK", 4)},
        {"HEAD /page HTTP/1.1\r\n\r\n", head("200 OK", 4, html)},
        {"HEAD /broken HTTP/1.1\r\n\r\n", head("500 Internal Server Error", 21)},
        {"HEAD /clicked HTTP/1.1\r\n\r\n", head("404 Not Found", 9)},
        {"HEAD", head("404 Not Found", 9)},
        // A HEAD route of its own wins over the GET of its path.
        {"HEAD /both HTTP/1.1\r\n\r\n", head("200 OK", 7, "text/x-head")},
        {"HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 4)},
        // Only the method HEAD itself drops the body or falls back to GET.
        {"head /probe HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 4) + "body"},
        {"head / HTTP/1.1\r\n\r\n", not_found},
        {"HEADS / HTTP/1.1\r\n\r\n", not_found},
        // The length counts every byte of the text, NUL bytes among them.
        {"GET /nul HTTP/1.1\r\n\r\n",
         head("200 OK", 3, "application/octet-stream") + std::string("a\0b", 3)},
    };
    for (const Wire_case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string text = c.request;
        const Request request = request_constructor(text.data());
        EXPECT_EQ(response_to_string(answer_request(server, request)), c.wire);
    }
}

// The exact bytes of the 404, spelled out once rather than built by head().
TEST(AnswerRequest, NotFoundIsExactly114Bytes) {
    const Server server = site_table();
    std::string text = "GET /missing HTTP/1.1\r\n\r\n";
    const std::string wire =
        response_to_string(answer_request(server, request_constructor(text.data())));
    EXPECT_EQ(wire,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nNot found");
    EXPECT_EQ(wire.size(), 114U);
}

// Before launch there is no listening socket; 0 would name standard input,
// which a child closing "the listening socket" would then close instead.
TEST(Sockfd, NamesNoDescriptorBeforeLaunch) { EXPECT_EQ(sockfd, -1); }

TEST(ServerConstructor, RefersToThePortText) {
    static const char port[] = "8080";
    const Server server = server_constructor(port);
    EXPECT_EQ(server.port, port);
}

// A scratch directory, removed with everything in it when the test ends.
class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "read_file.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ReadFile, ReturnsEveryByteUnchanged) {
    const std::string cases[] = {
        "",
        "<p>hello</p>\n",
        std::string("before\0after\0", 13),
        "line one\r\nline two\r\n",
        std::string(100000, 'x'),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        testing::internal::CaptureStderr();
        const std::optional<std::string> text = read_file(write("page", bytes).c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, bytes);
    }
}

// A loader that kept a file position or a buffer between calls would give
// the second call less than the whole file.
TEST_F(ReadFile, ASecondCallReadsTheWholeFileAgain) {
    const std::string path = write("page", "same");
    const std::optional<std::string> first = read_file(path.c_str());
    const std::optional<std::string> second = read_file(path.c_str());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "same");
    EXPECT_EQ(*second, "same");
}

TEST_F(ReadFile, ReadsAnewAfterAnEdit) {
    const std::string path = write("page", "old");
    EXPECT_EQ(read_file(path.c_str()), "old");
    write("page", "new and longer");
    EXPECT_EQ(read_file(path.c_str()), "new and longer");
}

TEST_F(ReadFile, ReportsAFileItCannotOpen) {
    const std::string missing = (dir_ / "missing.html").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_file(missing.c_str()), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_file: error opening file: " + missing + "\n");
}

TEST_F(ReadFile, ReportsAnythingButARegularFileAsAReadErrorWithoutBlocking) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A loader that opens the FIFO blocking waits for a writer for ever: the
    // alarm's default action then ends the test program with a clear cause.
    alarm(10);
    for (const std::string& path : {dir_.string(), fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_file(path.c_str()), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_file: error reading file.\n");
    }
    alarm(0);
}

}  // namespace
