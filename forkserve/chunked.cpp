// The chunked transfer coding (RFC 9112 section 7.1), decoded as its bytes
// arrive, in pieces of any size.
#include "chunked.hpp"

#include <algorithm>

namespace {

using State = Chunked_decoder::State;
using Result = Chunked_step::Result;

// What a body may spend on anything but data; past it a client that sends
// endless extensions or trailers is refused instead of read for ever.
constexpr std::size_t max_framing_bytes = 64 * 1024;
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

// Takes one byte of framing (not data); the result when it ends the body or
// is refused, need_more otherwise.
Result take_framing_byte(Chunked_decoder& d, char c, std::size_t body_size, std::size_t max_body_size) {
    if (++d.framing_bytes > max_framing_bytes) return Result::invalid;
    switch (d.state) {
        case State::size:
            if (const int digit = hex_value(c); digit >= 0) {
                if (++d.size_digits > max_size_digits) return Result::too_large;
                d.left = d.left * 16 + static_cast<std::uint64_t>(digit);
                return Result::need_more;
            }
            if (d.size_digits == 0) return Result::invalid;
            if (d.left > max_body_size - body_size) return Result::too_large;
            if (c == '\r') d.state = State::size_lf;
            else if (c == ';' || c == ' ' || c == '\t') d.state = State::extension;
            else return Result::invalid;
            return Result::need_more;
        case State::extension:
            if (c == '\r') d.state = State::size_lf;
            else if (!is_line_char(c)) return Result::invalid;
            return Result::need_more;
        case State::size_lf:
            if (c != '\n') return Result::invalid;
            d.size_digits = 0;
            d.state = d.left == 0 ? State::trailer : State::data;
            d.trailer_line_empty = true;
            return Result::need_more;
        case State::data_cr:
            if (c != '\r') return Result::invalid;
            d.state = State::data_lf;
            return Result::need_more;
        case State::data_lf:
            if (c != '\n') return Result::invalid;
            d.state = State::size;
            return Result::need_more;
        case State::trailer:
            if (c == '\r') d.state = State::trailer_lf;
            else if (!is_line_char(c)) return Result::invalid;
            else d.trailer_line_empty = false;
            return Result::need_more;
        case State::trailer_lf:
            if (c != '\n') return Result::invalid;
            if (d.trailer_line_empty) {
                d.state = State::done;
                return Result::complete;
            }
            d.state = State::trailer;
            d.trailer_line_empty = true;
            return Result::need_more;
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
        const Result result = take_framing_byte(decoder, piece[at++], body.size(), max_body_size);
        if (result != Result::need_more) {
            if (result != Result::complete) decoder.state = State::done;
            return {result, at};
        }
    }
    return {Result::need_more, at};
}
