// The chunked transfer coding (RFC 9112 section 7.1), decoded as its bytes
// arrive, in pieces of any size.
#include <forkserve/header.hpp>

#include "chunked.hpp"

#include <algorithm>

namespace forkserve {

namespace {

using State = Chunked_decoder::State;
using Result = Chunked_step::Result;

// What a body may spend on anything but data; past it a client that sends
// endless extensions or trailers is refused instead of read for ever.
constexpr std::size_t max_framing_bytes = std::size_t{64} * 1024;
// Sixteen hex digits hold every 64-bit size; a longer one cannot be a size
// any limit admits.
constexpr std::size_t max_size_digits = 16;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte a chunk extension or a trailer line may hold: no control character
// but horizontal tab, so that no bare CR or LF hides inside one.
bool is_line_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// A byte of a chunk's size line: a hex digit of the size, or what ends the
// digits (its CR, or an extension after optional blanks).
Result take_size_byte(Chunked_decoder& d, char c, std::size_t room) {
    if (const int digit = hex_value(c); digit >= 0 && d.state == State::size) {
        if (++d.size_digits > max_size_digits) return Result::too_large;
        d.left = d.left * 16 + static_cast<std::uint64_t>(digit);
        return Result::need_more;
    }
    if (d.size_digits == 0) return Result::invalid;
    if (d.left > room) return Result::too_large;
    if (c == '\r' && d.state == State::size) {
        d.state = State::size_lf;
    } else if (c == ';') {
        d.state = State::extension;
    } else if (c == ' ' || c == '\t') {
        d.state = State::size_blank;  // whitespace before a ";" only
    } else {
        return Result::invalid;
    }
    return Result::need_more;
}

// A byte of a chunk extension, skipped up to its CR.
Result take_extension_byte(Chunked_decoder& d, char c) {
    if (c == '\r') d.state = State::size_lf;
    return is_line_char(c) || c == '\r' ? Result::need_more : Result::invalid;
}

// A byte of a trailer field, which is discarded: a name of token characters
// up to its colon, then a value up to its CR. The CR of an empty line ends
// the body.
Result take_trailer_byte(Chunked_decoder& d, char c) {
    if (d.state == State::trailer_name) {
        if (c == '\r' && d.trailer_name_size == 0) {
            d.state = State::trailer_lf;
            return Result::need_more;
        }
        if (c == ':' && d.trailer_name_size > 0) {
            d.state = State::trailer_value;
            return Result::need_more;
        }
        ++d.trailer_name_size;
        return is_token(std::string_view(&c, 1)) ? Result::need_more : Result::invalid;
    }
    if (c == '\r') d.state = State::trailer_lf;
    return is_line_char(c) || c == '\r' ? Result::need_more : Result::invalid;
}

// The byte that must come next, `expected`, moving to `next`.
Result take_exact(Chunked_decoder& d, char c, char expected, State next) {
    if (c != expected) return Result::invalid;
    d.state = next;
    return Result::need_more;
}

// The LF that ends a size line: the chunk's data follow, or, after the last
// chunk, the trailer section.
Result end_size_line(Chunked_decoder& d, char c) {
    if (c != '\n') return Result::invalid;
    d.size_digits = 0;
    d.state = d.left == 0 ? State::trailer_name : State::data;
    d.trailer_name_size = 0;
    return Result::need_more;
}

// The LF that ends a trailer line: the empty one ends the body.
Result end_trailer_line(Chunked_decoder& d, char c) {
    if (c != '\n') return Result::invalid;
    if (d.trailer_name_size == 0) {
        d.state = State::done;
        return Result::complete;
    }
    d.state = State::trailer_name;
    d.trailer_name_size = 0;
    return Result::need_more;
}

// Takes one byte of framing (not data); the result when it ends the body or
// is refused, need_more otherwise. `room` is what the body may still take.
Result take_framing_byte(Chunked_decoder& d, char c, std::size_t room) {
    if (++d.framing_bytes > max_framing_bytes) return Result::invalid;
    switch (d.state) {
        case State::size:
        case State::size_blank:
            return take_size_byte(d, c, room);
        case State::extension:
            return take_extension_byte(d, c);
        case State::size_lf:
            return end_size_line(d, c);
        case State::data_cr:
            return take_exact(d, c, '\r', State::data_lf);
        case State::data_lf:
            return take_exact(d, c, '\n', State::size);
        case State::trailer_name:
        case State::trailer_value:
            return take_trailer_byte(d, c);
        case State::trailer_lf:
            return end_trailer_line(d, c);
        case State::data:
        case State::done:
            break;
    }
    return Result::invalid;
}

}  // namespace

Chunked_step decode_chunked(Chunked_decoder& decoder, std::string_view piece, std::string& body,
                            std::size_t max_body_size) {
    if (decoder.state == State::done) return {Result::invalid, 0};
    std::size_t at = 0;
    while (at < piece.size()) {
        if (decoder.state == State::data) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(decoder.left, piece.size() - at));
            body.append(piece.substr(at, take));
            at += take;
            decoder.left -= take;
            if (decoder.left == 0) decoder.state = State::data_cr;
            continue;
        }
        const Result result = take_framing_byte(decoder, piece[at++], max_body_size - body.size());
        if (result != Result::need_more) {
            if (result != Result::complete) decoder.state = State::done;
            return {result, at};
        }
    }
    return {Result::need_more, at};
}

}  // namespace forkserve
