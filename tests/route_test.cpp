/*
 * Checks how a route is made, judged and found. route_constructor must copy its texts,
 * route_mistake returns a description of what makes a route unusable or an empty string, and
 * find_route picks the route of a table that answers a method and a path. The three are tested
 * apart: the constructor's rows are not passed through the check for mistakes.
 */
#include <forkserve/route.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// Serves as a callback to store; the tests look at its address and not at its answer.
std::optional<std::string> answer_a(Request /*request*/) { return "a"; }

TEST(RouteConstructor, CopiesPathAndMethodAndKeepsCallback) {
    std::string path = "/x", method = "GET";
    const Route route = route_constructor(path, method, answer_a);
    // Overwriting the sources after the call would show through if the route kept a view of them
    // and not a copy.
    path.assign("/changed");
    method.assign("PUT");
    EXPECT_EQ(route.path, "/x");
    EXPECT_EQ(route.method, "GET");
    EXPECT_EQ(route.callback, &answer_a);
    // The type a route gets when none is declared.
    EXPECT_EQ(route.content_type, "text/plain; charset=utf-8");
}

TEST(RouteConstructor, CopiesADeclaredType) {
    std::string type = "text/html; charset=utf-8";
    const Route route = route_constructor("/", "GET", answer_a, type);
    type.assign("changed");
    EXPECT_EQ(route.content_type, "text/html; charset=utf-8");
}

// An empty mistake means the route is usable. A lower-case method, a path ending in an asterisk
// and an empty type all pass, while an asterisk without the leading slash does not.
TEST(RouteMistake, NamesWhatMakesARouteUnusable) {
    const struct {
        const char* method;
        // A std::string with an explicit length can carry a NUL, as the 3 bytes of "/a" and NUL
        // do; the type below needs the same.
        std::string path;
        std::string type;
        const char* mistake;
    } cases[] = {
        {"GET", "/", "text/plain", ""},
        {"get", "/pastes/*", "text/html; charset=utf-8", ""},
        {"M-SEARCH", "/a/b.c~d", "", ""},
        {"", "/", "text/plain", "the method is not a token"},
        {"GET /", "/", "text/plain", "the method is not a token"},
        {"G\r\nT", "/", "text/plain", "the method is not a token"},
        {"GET", "", "text/plain", "the path does not begin with '/'"},
        {"GET", "pastes", "text/plain", "the path does not begin with '/'"},
        {"GET", "*", "text/plain", "the path does not begin with '/'"},
        {"GET", "/q?x=1", "text/plain", "the path holds '?'"},
        {"GET", "/a#b", "text/plain", "the path holds '#'"},
        {"GET", "/a b", "text/plain", "the path holds a space or a control byte"},
        {"GET", "/a\tb", "text/plain", "the path holds a space or a control byte"},
        {"GET", std::string("/a\0", 3), "text/plain", "the path holds a space or a control byte"},
        {"GET", "/a\x7F", "text/plain", "the path holds a space or a control byte"},
        {"GET", "/", "text/plain\r\nSet-Cookie: a=b", "the Content-Type holds CR, LF or NUL"},
        {"GET", "/", std::string("text/plain\0", 11), "the Content-Type holds CR, LF or NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(route_mistake(c.method, c.path, c.type), c.mistake);
    }
}

// Which route of a table answers a method on a path: the exact path first,
// then the longest prefix; at each, the method's own route before the GET
// that answers a HEAD; among equals, the first added.
TEST(FindRoute, PrefersTheExactPathThenTheLongestPrefix) {
    // The expected values below are positions in this table, so a new route belongs at the end, or
    // the numbers have to be changed with it.
    const std::vector<Route> routes = {
        route_constructor("/pastes/*", "GET", answer_a),      // 0
        route_constructor("/pastes/new", "GET", answer_a),    // 1
        route_constructor("/pastes/raw/*", "GET", answer_a),  // 2
        route_constructor("/*", "GET", answer_a),             // 3
        route_constructor("/pastes/*", "DELETE", answer_a),   // 4
        route_constructor("/pastes/*", "HEAD", answer_a),     // 5
        route_constructor("/pastes/*", "GET", answer_a),      // 6: never reached
        route_constructor("/a", "GET", answer_a),             // 7
    };
    const struct {
        const char* method;
        const char* path;
        int expected;  // an index into routes, or -1 for none
    } cases[] = {
        {"GET", "/pastes/abc", 0},
        {"GET", "/pastes/", 0},
        {"GET", "/pastes/new", 1},
        {"GET", "/pastes/new/x", 0},
        {"GET", "/pastes/raw/abc", 2},
        {"GET", "/pastes/raw", 0},
        {"GET", "/pastes", 3},
        {"GET", "/pastesx", 3},
        {"GET", "/", 3},
        {"DELETE", "/pastes/abc", 4},
        {"DELETE", "/pastes", -1},
        {"DELETE", "/pastes/new", 4},
        {"HEAD", "/pastes/abc", 5},
        {"HEAD", "/pastes/new", 1},  // the exact path's GET before the prefix's HEAD
        {"HEAD", "/a", 7},
        {"POST", "/a", -1},
        {"GET", "/a/", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Route* found = find_route(routes, c.method, c.path);
        // The result points into routes, so subtracting the start of the table gives its index;
        // null is mapped to -1 first.
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - routes.data()), c.expected);
    }
}

}  // namespace
