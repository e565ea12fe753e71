// An HTTP response under construction and its text form on the wire.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "header.hpp"

namespace forkserve {

struct Response {
    std::string version, status, body;
    std::vector<Header> headers;  // in the order added; never removed or merged

    std::int32_t header_count() const { return static_cast<std::int32_t>(headers.size()); }
};

// The type of an answer that declares none: plain text, so that an answer
// that hands back what a client sent is never taken by a browser for a page.
inline constexpr std::string_view default_content_type = "text/plain; charset=utf-8";

// Returns a response with copies of the three texts and no headers.
Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body);

// The reason phrase RFC 9110 gives `status` ("Created" for 201), or empty for
// a code it names none for.
std::string_view reason_phrase(int status);

// An HTTP/1.1 answer with `status` and its reason phrase ("201 Created"),
// a copy of `body`, and one header, Content-Type: `content_type` (none for
// 204 and 304, which carry no body). A status
// outside 200 to 599, or a type that cannot stand as a header, is kept as
// given and makes the server answer 500 in its place.
Response reply(int status, std::string_view body = {},
               std::string_view content_type = default_content_type);

// Whether `key` and `value` may stand as a header: a name of token
// characters, a value without CR, LF or NUL, so that no text a request
// brought can split an answer into two.
bool is_valid_header(std::string_view key, std::string_view value);

// Appends a header made of copies of `key` and `value`, after all present
// ones, and returns true. A header that is not valid is refused: a message
// says so on standard error, the response becomes a 500 with no headers and
// the body "Internal server error", and false is returned.
bool add_header(Response& response, std::string_view key, std::string_view value);

// Returns the whole response text: status line, header lines, an empty line and
// every byte of the body. The response is not changed.
std::string response_to_string(const Response& response);

// Returns `when` as an HTTP date, in the IMF-fixdate form of RFC 9110 section
// 5.6.7 ("Sun, 06 Nov 1994 08:49:37 GMT"), made without the locale or the
// time-zone files.
std::string http_date(std::time_t when);

}  // namespace forkserve
