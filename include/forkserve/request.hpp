// A parsed HTTP request: where its head ends in the bytes received so far, and
// the head cut in place into its fields, checked as HTTP/1.1 requires.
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
    const char* method;   // these four point into the cut request text;
    const char* path;     // a null pointer is an absent text. `path` is the
    const char* version;  // target as sent, query included
    // Followed by a NUL; `body_size` bytes long, and those may hold NULs too,
    // so a host that reads it as a C string sees the text up to the first one.
    const char* body;
    std::vector<Header> headers;  // in the order sent
    std::size_t body_size = 0;
    // The status a server answers in place of the route when the head is not
    // a request it can serve ("400 Bad Request", "501 Not Implemented", "505
    // HTTP Version Not Supported"), or null. Its fields are then as far as
    // the cutting got.
    const char* refusal = nullptr;
    Framing framing = Framing::none;
    std::uint64_t content_length = 0;  // the declared length, with Framing::length

    std::int32_t header_count() const { return static_cast<std::int32_t>(headers.size()); }
};

// What the bytes received so far hold of a request's head.
struct Head_scan {
    enum class State { incomplete, complete, refused };
    State state = State::incomplete;
    std::size_t size = 0;           // complete: the head's bytes, its blank line included
    const char* refusal = nullptr;  // refused: the status ("400 Bad Request", "414 URI
                                    // Too Long", "431 Request Header Fields Too Large")
};

// Looks for the end of the head in `received`, the first bytes of a
// connection, and says whether it has come, must still come, or is refused:
// a NUL, a CR without its LF or an LF without its CR anywhere in the head
// (400), or more than `max_head_size` bytes of head (414 when the request line
// alone is longer, else 431). Empty lines before the request line count
// towards the head and are skipped. Keeps no state: call it again on the
// longer text.
Head_scan scan_head(std::string_view received, std::size_t max_head_size);

// Cuts the `size` bytes at `text` (a head as scan_head found it, then its
// body, then a NUL at text[size]) in place by writing NUL bytes into the
// head. `method`, `path`, `version` and `body` point into `text` and live as
// long as it does; the headers are copies. Never fails: a head that is not a
// well-formed HTTP/1.x request is given its refusal. Restarts the
// process-wide tokenizer, so no other cut may be under way across the call.
Request request_constructor(char* text, std::size_t size);

// The same on a NUL-terminated text, which then ends at its first NUL.
Request request_constructor(char* text);

// The first header named `name`, compared without regard to case, or null.
// The pointer is into the request and lives as long as it does.
const Header* find_header(const Request& request, std::string_view name);

// The target's path, which routes match: the target up to its first "?", and
// for an absolute-form target ("http://host/p") its path ("/p", or "/" when it
// has none). Empty when the target is absent. Points into the request text.
std::string_view request_path(const Request& request);

// The target's query, after its first "?" (empty after a bare "?"), or
// nullopt when it has none. Not decoded. Points into the request text.
std::optional<std::string_view> request_query(const Request& request);

}  // namespace forkserve
