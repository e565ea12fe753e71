#include <forkserve/route.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

std::optional<std::string> answer_a(Request /*request*/) { return "a"; }

TEST(RouteConstructor, CopiesPathAndMethodAndKeepsCallback) {
    std::string path = "/x", method = "GET";
    const Route route = route_constructor(path, method, answer_a);
    path.assign("/changed");
    method.assign("PUT");
    EXPECT_EQ(route.path, "/x");
    EXPECT_EQ(route.method, "GET");
    EXPECT_EQ(route.callback, &answer_a);
}

}  // namespace
