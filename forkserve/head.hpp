// A request's head read in one pass as its bytes arrive: where it ends, why
// it is refused, and its fields as offsets into the bytes received, made into
// a Request once it is whole.
#pragma once

#include <forkserve/request.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace forkserve {

// What the bytes received so far hold of a request's head.
struct Head_scan {
    enum class State { incomplete, complete, refused };
    State state = State::incomplete;
    std::size_t size = 0;           // complete: the head's bytes, its blank line included
    const char* refusal = nullptr;  // refused: the status ("400 Bad Request", "414 URI
                                    // Too Long", "431 Request Header Fields Too Large")
};

// Where the pass over one connection's head stands between two receives; a
// new one starts a head. Everything in it is an offset into the bytes
// received, so the buffer that holds them may grow and move between calls.
struct Head_parser {
    enum class State {
        empty_line,     // before the request line: an empty line's CR, or the method
        empty_line_lf,  // the LF of an empty line before the request line
        method,
        target,
        version,
        request_line_lf,
        line_start,  // a field line's name, or the CR of the blank line
        name,
        value,
        field_lf,
        blank_line_lf,
        complete,
        refused
    };
    // One field line: its name up to the colon, its value without the
    // whitespace around it.
    struct Field {
        std::size_t name = 0, colon = 0, value = 0, value_end = 0;
    };
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    State state = State::empty_line;
    std::size_t scanned = 0;   // the bytes taken, on every call: the next call goes on from here
    std::size_t examined = 0;  // the bytes read, over every call: what the pass has cost
    const char* refusal = nullptr;  // refused: the status
    // The request line's parts: where each starts (none for a part the line
    // lacks) and the space or CR that ends it (none while it is being read).
    std::size_t line = 0;  // the method's start, after the empty lines
    std::size_t method_end = none;
    std::size_t target = none, target_end = none;
    std::size_t version = none, version_end = none;
    std::size_t version_bytes = 0;  // of the version read so far
    bool version_ok = true;         // the version read so far is a prefix of HTTP/d.d
    // A byte or a line that makes this no HTTP/1.x request, found on the way:
    // the head is refused with 400 once it is whole, so that a bad request is
    // still refused for its size first, as it would be had it come at once.
    bool malformed = false;
    std::size_t field_lines = 0;  // including any past max_request_headers
    Field field;                  // the field line being read
    std::vector<Field> fields;    // at most max_request_headers
};

// Reads the bytes of `received` (a connection's first bytes, of which the
// earlier calls saw a prefix) past `parser.scanned`, each once, and says
// whether the head has come, must still come, or is refused: a NUL, a CR
// without its LF or an LF without its CR anywhere in the head (400), or more
// than `max_head_size` bytes of head (414 while the request line has not
// ended, else 431). Empty lines before the request line count towards the
// head and are skipped. Once complete or refused it takes nothing more.
Head_scan scan_head(Head_parser& parser, std::string_view received, std::size_t max_head_size);

// The request whose head `parser` has read from `text` (the same bytes, here
// writable, `size` of them, the head's then its body's, then a NUL at
// text[size]): the request line is cut in place, the NUL ending each part,
// and so is each field (a NUL after its name and after its value). The
// fields point into `text` and live as long as it does. A head the parser
// has not seen whole is refused with 400; its fields are as far as it got.
Request request_from_head(const Head_parser& parser, char* text, std::size_t size);

}  // namespace forkserve
