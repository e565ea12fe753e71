/*
 * Checks that a route keeps its own copies of the path, method and content type, so reassigning
 * the caller's strings leaves it unchanged, and that a route given no type falls back to UTF-8
 * plain text.
 */
#include <forkserve/route.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

std::optional<std::string> answer_a(Request /*request*/) { return "a"; }

TEST(RouteConstructor, CopiesPathAndMethodAndKeepsCallback) {
    std::string path = "/x", method = "GET";
    const Route route = route_constructor(path, method, answer_a);
    path.assign("/changed");
    method.assign("PUT");
    EXPECT_EQ(route.path, "/x");
    EXPECT_EQ(route.method, "GET");
    // Compares function addresses; the callback is not run.
    EXPECT_EQ(route.callback, &answer_a);
    EXPECT_EQ(route.content_type, "text/plain; charset=utf-8");
}

TEST(RouteConstructor, CopiesADeclaredType) {
    std::string type = "text/html; charset=utf-8";
    const Route route = route_constructor("/", "GET", answer_a, type);
    type.assign("changed");
    EXPECT_EQ(route.content_type, "text/html; charset=utf-8");
}

}  // namespace
