// The chunked transfer coding (RFC 9112 section 7.1), decoded as its bytes
// arrive, in pieces of any size.
#include <forkserve/header.hpp>

#include "chunked.hpp"

#include <algorithm>
#include <limits>

namespace forkserve {

namespace {

using State = Chunked_decoder::State;
using Result = Chunked_step::Result;

// What a body may spend on anything but data; past it a client that sends
// endless extensions, trailers or zeros before a size is refused instead of
// read for ever.
constexpr std::size_t max_framing_bytes = std::size_t{64} * 1024;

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// qdtext: a quoted string's bytes but its quote and its backslash.
bool is_quoted_text(char c) { return is_line_char(c) && c != '"' && c != '\\'; }

// A byte of a chunk's size line: a hex digit of the size, or what ends the
// digits (its CR, or an extension after optional blanks). Zeros before the
// first other digit add nothing, so a size may have any number of them.
Result take_size_byte(Chunked_decoder& d, char c, std::size_t room) {
    if (const int digit = hex_value(c); digit >= 0 && d.state == State::size) {
        // Past 64 bits: larger than any limit admits.
        if (d.left > (std::numeric_limits<std::uint64_t>::max() >> 4)) return Result::too_large;
        ++d.size_digits;
        d.left = d.left * 16 + static_cast<std::uint64_t>(digit);
        return Result::need_more;
    }
    if (d.size_digits == 0) return Result::invalid;
    if (d.left > room) return Result::too_large;
    if (c == '\r' && d.state == State::size) {
        d.state = State::size_lf;
    } else if (c == ';') {
        d.state = State::extension_name_start;
    } else if (is_blank(c)) {
        d.state = State::size_blank;  // whitespace before a ";" only
    } else {
        return Result::invalid;
    }
    return Result::need_more;
}

// Moves to `next` and takes more.
Result go(Chunked_decoder& d, State next) {
    d.state = next;
    return Result::need_more;
}

// A chunk extension (RFC 9112 section 7.1.1) is
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// with name a token; its CR ends the size line after a name or a value.

// A byte of an extension's name, or of the blanks around it.
Result take_extension_name_byte(Chunked_decoder& d, char c) {
    if (d.state == State::extension_name_start) {
        if (is_blank(c)) return Result::need_more;
        return is_token_char(c) ? go(d, State::extension_name) : Result::invalid;
    }
    const bool in_name = d.state == State::extension_name;
    if (in_name && is_token_char(c)) return Result::need_more;
    if (is_blank(c)) return go(d, State::extension_name_end);
    if (c == '=') return go(d, State::extension_value_start);
    if (c == ';') return go(d, State::extension_name_start);
    return c == '\r' && in_name ? go(d, State::size_lf) : Result::invalid;
}

// A byte of an extension's value: a token, or a quoted string whose CR is
// no line end but a refusal.
Result take_extension_value_byte(Chunked_decoder& d, char c) {
    switch (d.state) {
        case State::extension_value_start:
            if (is_blank(c)) return Result::need_more;
            if (c == '"') return go(d, State::extension_quoted);
            return is_token_char(c) ? go(d, State::extension_token) : Result::invalid;
        case State::extension_quoted:
            if (c == '"') return go(d, State::extension_value_end);
            if (c == '\\') return go(d, State::extension_quoted_pair);
            return is_quoted_text(c) ? Result::need_more : Result::invalid;
        case State::extension_quoted_pair:
            return is_line_char(c) ? go(d, State::extension_quoted) : Result::invalid;
        default:  // in a token, or after the closing quote
            if (d.state == State::extension_token && is_token_char(c)) return Result::need_more;
            if (is_blank(c)) return go(d, State::size_blank);
            if (c == ';') return go(d, State::extension_name_start);
            return c == '\r' ? go(d, State::size_lf) : Result::invalid;
    }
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
        return is_token_char(c) ? Result::need_more : Result::invalid;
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
        case State::extension_name_start:
        case State::extension_name:
        case State::extension_name_end:
            return take_extension_name_byte(d, c);
        case State::extension_value_start:
        case State::extension_token:
        case State::extension_quoted:
        case State::extension_quoted_pair:
        case State::extension_value_end:
            return take_extension_value_byte(d, c);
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
