// A parsed HTTP request, cut in place out of the received text.
#include "request.hpp"

#include <algorithm>
#include <cstring>

#include "utils.hpp"

namespace {

// Reads "key: value" lines from the header block. A key is cut at the next
// ": " wherever it is, so a line without one is not skipped: it and its line
// break become the front of the next line's key ("A" then "B: 1" gives the key
// "A\r\nB"). Only a key with no ": " anywhere after it runs to the end of the
// block; it leaves no value, is not a header, and ends the loop.
std::vector<Header> parse_headers(char* block) {
    std::vector<Header> headers;
    if (block == nullptr) return headers;
    // No more headers than lines: room for them all in one allocation.
    std::size_t lines = 1;
    for (const char* at = std::strstr(block, "\r\n"); at != nullptr;
         at = std::strstr(at + 2, "\r\n"))
        ++lines;
    headers.reserve(std::min(lines, max_request_headers));
    for (char* key = strstrtok(block, ": "); key != nullptr; key = strstrtok(nullptr, ": ")) {
        const char* value = strstrtok(nullptr, "\r\n");
        if (value == nullptr) break;
        if (headers.size() < max_request_headers) headers.push_back(header_constructor(key, value));
    }
    return headers;
}

}  // namespace

Request request_constructor(char* text) {
    // Measured before cutting: the end tells whether the blank-line search
    // below found its delimiter, since only a found one leaves a NUL short of it.
    const char* end = text + std::strlen(text);

    Request request{};
    request.method = strstrtok(text, " ");
    request.path = strstrtok(nullptr, " ");
    request.version = strstrtok(nullptr, "\r\n");
    char* block = strstrtok(nullptr, "\r\n\r\n");
    if (block != nullptr) {
        const char* block_end = block + std::strlen(block);
        if (block_end != end) request.body = block_end + std::strlen("\r\n\r\n");
    }
    request.headers = parse_headers(block);
    return request;
}
