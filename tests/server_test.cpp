/*
 * Checks how the server's route table is filled and searched, and how whole files are read into
 * strings. The lookup tests share one small table and expect pointers to its elements, so
 * registration order matters to them. Lookup is tried at two levels: match_route gets a bare
 * method and path, while route_for gets a parsed request and works on its target's path.
 * Registrations that end the program run as death tests, so that the exit happens in a child
 * process. The file tests work in a fresh scratch directory and check standard error as well as
 * the returned text.
 */
#include <forkserve/server.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// The tests tell these callbacks apart by address and do not call them, so the returned texts
// matter to no expectation.
std::optional<std::string> home(Request /*request*/) { return "home"; }
std::optional<std::string> clicked(Request /*request*/) { return "clicked"; }
std::optional<std::string> shadowed(Request /*request*/) { return "shadowed"; }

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
        // Address of an element in this server's own table, or null for no match; an equal copy of
        // the route would not pass.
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
        // A std::string must not be built from a null pointer, so an absent method or path is
        // traced by a placeholder.
        SCOPED_TRACE(std::string(c.method ? c.method : "(absent)") + " " +
                     (c.path ? c.path : "(absent)"));
        EXPECT_EQ(match_route(server, c.method, c.path), c.expected);
    }
}

// Routes match the target's path: the query takes no part, an absolute-form
// target is matched by its path, and the match stays exact.
TEST(RouteFor, MatchesThePathOfTheTarget) {
    const Server server = site_table();
    struct Case {
        const char* request;
        const Route* expected;
    };
    const Case cases[] = {
        {"GET /?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"GET /? HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"GET http://127.0.0.1:3000/ HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"GET http://127.0.0.1:3000 HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"POST /clicked?from=home HTTP/1.1\r\nHost: h\r\n\r\n", &server.routes[1]},
        {"HEAD /?x HTTP/1.1\r\nHost: h\r\n\r\n", server.routes.data()},
        {"GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"GET /x/../ HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"GET //127.0.0.1/ HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        // A refused request reaches no route.
        {"GET / HTTP/1.1\r\n\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // request_constructor is handed writable characters, which a literal is not. The copy also
        // outlives the comparison, in case the request points into it.
        std::string text = c.request;
        EXPECT_EQ(route_for(server, request_constructor(text.data())), c.expected);
    }
}

TEST(MatchRoute, EmptyTableMatchesNothing) {
    const Server server = server_constructor("3000");
    EXPECT_EQ(server.route_count(), 0);
    EXPECT_EQ(match_route(server, "GET", "/"), nullptr);
}

TEST(MatchRoute, FirstRegistrationWinsAndMethodsShareAPath) {
    Server server = site_table();
    // A duplicate method and path neither ends the program nor replaces the earlier route: the
    // lookup below still gives home.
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
    // Changing the strings after the call would show in routes[0] if add_route had kept references
    // to them. The changed type is not passed again, so the second route must get the default
    // Content-Type.
    method.assign("PUT");
    path.assign("/b");
    type.assign("changed");
    add_route(server, method, path, clicked);
    add_route(server, "POST", "/c", shadowed);
    // Fatal on a wrong count, because the lines below index elements 0 to 2.
    ASSERT_EQ(server.route_count(), 3);
    EXPECT_EQ(server.routes[0].method, "GET");
    EXPECT_EQ(server.routes[0].path, "/a");
    EXPECT_EQ(server.routes[0].content_type, "text/html");
    EXPECT_EQ(server.routes[1].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(server.routes[1].method, "PUT");
    EXPECT_EQ(server.routes[1].path, "/b");
    EXPECT_EQ(server.routes[2].path, "/c");
}

// A route that could never be answered right ends the program when it is
// added, with one line naming it.
TEST(AddRoute, EndsTheProgramOnARouteThatCannotBeAnswered) {
    // A usable handler, so that in the bad-method case an empty handler cannot be the reason for
    // the exit.
    const Handler answer = [](const Request&) { return reply(200); };
    // The pattern is matched against the child's standard error and is anchored at both ends, so
    // output beyond the one line fails too. The question mark is escaped because it is a regex
    // operator.
    EXPECT_EXIT(
        {
            Server server = server_constructor("3000");
            add_route(server, "GET", "/q?x=1", home);
        },
        testing::ExitedWithCode(1), "^add_route: GET /q\\?x=1: the path holds '\\?'\n$");
    // A CR LF inside the value would end the Content-Type line and make the rest a header of its
    // own.
    EXPECT_EXIT(
        {
            Server server = server_constructor("3000");
            add_route(server, "GET", "/", home, "text/plain\r\nSet-Cookie: a=b");
        },
        testing::ExitedWithCode(1), "^add_route: GET /: the Content-Type holds CR, LF or NUL\n$");
    // The newline in the path is printed as an escape, which keeps the message on one line. Four
    // backslashes in the literal are two in the regex, and those match one in the output.
    EXPECT_EXIT(
        {
            Server server = server_constructor("3000");
            add_handler(server, "GET /", "/a\n", answer);
        },
        testing::ExitedWithCode(1), "^add_handler: GET / /a\\\\x0A: the method is not a token\n$");
    // The empty handler is refused at registration, not when a request first needs it.
    EXPECT_EXIT(
        {
            Server server = server_constructor("3000");
            add_handler(server, "GET", "/", Handler());
        },
        testing::ExitedWithCode(1), "^add_handler: GET /: the handler is empty\n$");
}

TEST(AddHandler, AddsARouteAnsweredByItsHandler) {
    Server server = server_constructor("3000");
    add_route(server, "GET", "/", home);
    add_handler(server, "GET", "/pastes/*", [](const Request&) { return reply(204); });
    ASSERT_EQ(server.route_count(), 2);
    EXPECT_EQ(server.routes[1].callback, nullptr);
    // Fatal if empty, because the next line calls the handler.
    ASSERT_TRUE(server.routes[1].handler);
    EXPECT_EQ(server.routes[1].handler(Request{}).status, "204 No Content");
    std::string text = "GET /pastes/abc?x HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(route_for(server, request_constructor(text.data())), &server.routes[1]);
}

// Before launch there is no listening socket; 0 would name standard input,
// which a child closing "the listening socket" would then close instead.
TEST(ListeningSocket, NamesNoDescriptorBeforeLaunch) { EXPECT_EQ(listening_socket(), -1); }

TEST(ServerConstructor, RefersToThePortText) {
    static const char port[] = "8080";
    const Server server = server_constructor(port);
    EXPECT_EQ(server.port, port);
}

// A scratch directory, removed with everything in it when the test ends.
class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string must be writable and
        // afterwards holds the real directory name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "read_file.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Runs even when SetUp failed; dir_ is then still empty, and remove_all finds nothing to
    // remove.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is returned. Opening truncates, so a second write to the same name
        // replaces the content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ReadFile, ReturnsEveryByteUnchanged) {
    // An empty file must give an empty string, not nullopt. The length 13 is 6 + 1 + 5 + 1, given
    // explicitly because the text would otherwise stop at its first NUL.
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
        // Ends the capture before the ASSERT that may leave the test, since gtest allows only one
        // capture of standard error at a time.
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
    // The new text is longer than the old, so a remembered copy or length would show.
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
    // All three must be reported as read errors, not as failures to open. Reading /dev/null gives
    // end of file at once, so a loader that went by read results alone would return an empty
    // string for it.
    for (const std::string& path : {dir_.string(), fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_file(path.c_str()), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_file: error reading file.\n");
    }
    // Cancels the pending alarm, which would otherwise end the program during a later test.
    alarm(0);
}

}  // namespace
