// One HTTP header: a name and a value, owned (what an answer holds) or
// viewed in the bytes a request came in (what a parsed request holds).
#pragma once

#include <string>
#include <string_view>

namespace forkserve {

struct Header {
    std::string key;
    std::string value;
};

// A request's header: views of its name and its value in the request's own
// bytes, each followed there by a NUL. Views, not copies, because a request
// holds its head's bytes for as long as it lives; a header to keep beyond
// that is copied into a Header.
struct Header_view {
    std::string_view key;
    std::string_view value;
};

// Returns a header holding copies of `key` and `value`; the caller keeps its texts.
Header header_constructor(std::string_view key, std::string_view value);

// Whether `a` and `b` are the same text but for the case of ASCII letters, as
// header names compare; without the locale's help.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Whether `c` may stand in a token (RFC 9110 section 5.6.2): a letter, a
// digit or one of !#$%&'*+-.^_`|~.
bool is_token_char(char c);

// Whether `text` is a token, as a header name or a method must be: one or
// more token characters.
bool is_token(std::string_view text);

}  // namespace forkserve
