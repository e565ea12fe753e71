// An HTTP response under construction and its text form on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "header.hpp"

struct Response {
    std::string version, status, body;
    std::vector<Header> headers;  // in the order added; never removed or merged

    std::int32_t header_count() const { return static_cast<std::int32_t>(headers.size()); }
};

// Returns a response with copies of the three texts and no headers.
Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body);

// Appends a header made of copies of `key` and `value`, after all present ones.
void add_header(Response& response, std::string_view key, std::string_view value);

// Returns the whole response text: status line, header lines, an empty line and
// every byte of the body. The response is not changed.
std::string response_to_string(const Response& response);
