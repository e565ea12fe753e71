// One HTTP header: a name and a value, both owned.
#pragma once

#include <string>
#include <string_view>

namespace forkserve {

struct Header {
    std::string key;
    std::string value;
};

// Returns a header holding copies of `key` and `value`; the caller keeps its texts.
Header header_constructor(std::string_view key, std::string_view value);

// Whether `a` and `b` are the same text but for the case of ASCII letters, as
// header names compare; without the locale's help.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Whether `text` is a token (RFC 9110 section 5.6.2), as a header name or a
// method must be: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);

}  // namespace forkserve
