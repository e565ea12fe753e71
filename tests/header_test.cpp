/*
 * Checks that header_constructor keeps its own copies of key and value, so that changing the
 * source strings afterwards leaves the Header as it was.
 */
#include <forkserve/header.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

TEST(HeaderConstructor, CopiesBothTexts) {
    std::string key = "Host";
    std::string value = "example";
    const Header header = header_constructor(key, value);
    key.assign("XXXX");
    value.assign("YYYYYYY");
    EXPECT_EQ(header.key, "Host");
    EXPECT_EQ(header.value, "example");
}
