// One HTTP header: a name and a value, both owned.
#include "header.hpp"

Header header_constructor(std::string_view key, std::string_view value) {
    return Header{std::string(key), std::string(value)};
}
