// A parsed HTTP request, cut in place out of the received text.
#pragma once

#include <cstdint>
#include <vector>

#include "header.hpp"

// The most headers a request keeps; later header lines are skipped.
inline constexpr std::size_t max_request_headers = 128;

struct Request {
    const char* method;  // these four point into the cut request text;
    const char* path;    // a null pointer is an absent text
    const char* version;
    const char* body;
    std::vector<Header> headers;  // at most max_request_headers, in the order sent

    std::int32_t header_count() const { return static_cast<std::int32_t>(headers.size()); }
};

// Cuts `text` in place by writing NUL bytes into it and never fails: an
// ill-formed text leaves the fields it lacks absent. `method`, `path`,
// `version` and `body` point into `text` and live as long as it does; the
// headers are copies. Restarts the process-wide tokenizer, so no other cut
// may be under way across the call.
Request request_constructor(char* text);
