/*
 * Checks, from tables of inputs and expected results, which Host values are accepted and which
 * form a request target has. The two tables differ on ports: a host is valid without one, while a
 * target such as "h" is no authority until a port follows.
 */
#include <forkserve/uri.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

TEST(IsValidHost, TakesUriHostAndAnOptionalPort) {
    // Colons inside brackets belong to the address, and one after the closing bracket starts the
    // port. Brackets take an IPv6 address or a form starting with v, so a bracketed IPv4 address
    // is refused. Bytes outside ASCII are refused unless percent-encoded.
    const std::pair<std::string_view, bool> cases[] = {
        {"example.com", true},
        {"example.com:8080", true},
        {"127.0.0.1:3000", true},
        {"[::1]", true},
        {"[::1]:3000", true},
        {"[2001:db8::ffff:1.2.3.4]", true},
        {"[v1.fe80::a+en1]", true},
        {"", true},      // a target without an authority is sent an empty Host
        {"h:", true},    // port = *DIGIT
        {"a,b", true},   // sub-delims are reg-name's
        {"%41b", true},  // pct-encoded
        {"a_b~c-d", true},
        {"exa mple.com", false},
        {"a, b", false},
        {"example.com/path", false},
        {"user@h", false},
        {"h\xC3\xA9", false},
        {"h:8x", false},
        {"h:80:80", false},
        {"%4", false},
        {"%zz", false},
        {"[::1", false},
        {"::1]", false},
        {"[::1]x", false},
        {"[zz]", false},
        {"[]", false},
        {"[v1.]", false},
        {"[1.2.3.4]", false},
    };
    for (const auto& [value, valid] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(is_valid_host(value), valid);
    }
}

TEST(TargetForm, TellsTheFourFormsApart) {
    using enum Target_form;
    // The scheme may be in either case but must start with a letter, so 1http fails. "h:443" is an
    // authority and not a URI with scheme h, and an absolute http target needs two slashes, a host
    // and no user part.
    const std::pair<std::string_view, Target_form> cases[] = {
        {"/", origin},
        {"//a/../b?c=/d?", origin},
        {"/a|b{c}", origin},  // bytes clients send unencoded
        {"http://h", absolute},
        {"HTTP://h:80/p?q", absolute},
        {"https://[::1]:3000?x", absolute},
        {"coap+tcp://h/", absolute},
        {"h:443", authority},
        {"[::1]:443", authority},
        {"127.0.0.1:0", authority},
        {"*", asterisk},
        {"", none},
        {"foo", none},
        {"../x", none},
        {"?x=1", none},
        {"*x", none},
        {"**", none},
        {"h", none},  // authority-form needs its port
        {"h:", none},
        {":443", none},
        {"http://", none},  // an http URI has a host
        {"http:///p", none},
        {"http:/p", none},
        {"http://user@h/", none},
        {"1http://h/", none},
        {"http://exa mple/", none},
    };
    for (const auto& [target, form] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(target_form(target), form);
    }
}

}  // namespace
