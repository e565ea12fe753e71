// One HTTP header: a name and a value, both owned.
#pragma once

#include <string>
#include <string_view>

struct Header {
    std::string key;
    std::string value;
};

// Returns a header holding copies of `key` and `value`; the caller keeps its texts.
Header header_constructor(std::string_view key, std::string_view value);
