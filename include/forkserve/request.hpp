// A parsed HTTP request: its head cut in place into its fields, checked as
// HTTP/1.1 requires, and what routes read of its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "header.hpp"

namespace forkserve {

// The most header lines a request may have; one more is refused.
inline constexpr std::size_t max_request_headers = 128;

// How the head says its body is delimited (RFC 9112 section 6).
enum class Framing { none, length, chunked };

struct Request {
    const char* method = nullptr;   // these four point into the cut request text;
    const char* path = nullptr;     // a null pointer is an absent text. `path` is the
    const char* version = nullptr;  // target as sent, query included
    // Followed by a NUL; `body_size` bytes long, and those may hold NULs too,
    // so a host that reads it as a C string sees the text up to the first one.
    const char* body = nullptr;
    std::vector<Header_view> headers;  // in the order sent
    std::size_t body_size = 0;
    // The status a server answers in place of the route when the head is not
    // a request it can serve ("400 Bad Request", "501 Not Implemented", "505
    // HTTP Version Not Supported"), or null. Its fields are then as far as
    // the cutting got.
    const char* refusal = nullptr;
    Framing framing = Framing::none;
    std::uint64_t content_length = 0;  // the declared length, with Framing::length
    // The connection's socket, which peer_address asks for the client's
    // address; -1 for none (a request made from text).
    int client_fd = -1;

    std::int32_t header_count() const { return static_cast<std::int32_t>(headers.size()); }
};

// Cuts the `size` bytes at `text` (a head, then its body, then a NUL at
// text[size]) in place by writing NUL bytes into the head, in one pass over
// it. `method`, `path`, `version`, `body` and the headers point into `text`
// and live as long as it does. Never fails: a head that is not a well-formed
// HTTP/1.x request is given its refusal, its fields as far as the pass got.
// Keeps no state: texts may be cut side by side.
Request request_constructor(char* text, std::size_t size);

// The same on a NUL-terminated text, which then ends at its first NUL.
Request request_constructor(char* text);

// The first header named `name`, compared without regard to case, or null.
// The pointer is into the request and lives as long as it does.
const Header_view* find_header(const Request& request, std::string_view name);

// The target's path, which routes match: the target up to its first "?", and
// for an absolute-form target ("http://host/p") its path ("/p", or "/" when it
// has none). Empty when the target is absent. Points into the request text.
std::string_view request_path(const Request& request);

// The target's query, after its first "?" (empty after a bare "?"), or
// nullopt when it has none. Not decoded. Points into the request text.
std::optional<std::string_view> request_query(const Request& request);

}  // namespace forkserve
