// The chunked transfer coding (RFC 9112 section 7.1), decoded as its bytes
// arrive, in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace forkserve {

// Where a decoding stands between two pieces; a new one starts a body.
struct Chunked_decoder {
    enum class State {
        size,
        size_blank,  // blanks after the size or a value: a ";" must follow
        // A chunk extension: ";" name [ "=" value ], blanks around both.
        extension_name_start,
        extension_name,
        extension_name_end,
        extension_value_start,
        extension_token,
        extension_quoted,
        extension_quoted_pair,
        extension_value_end,  // after the closing quote
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_name,
        trailer_value,
        trailer_lf,
        done
    };
    State state = State::size;
    std::uint64_t left = 0;             // the chunk's bytes still to come, or its size so far
    std::size_t size_digits = 0;        // hex digits read of the chunk's size, zeros included
    std::size_t trailer_name_size = 0;  // bytes of the trailer field name being read
    std::size_t framing_bytes = 0;  // bytes read that were not data: sizes, extensions, trailers
};

struct Chunked_step {
    enum class Result { need_more, complete, invalid, too_large };
    Result result = Result::need_more;
    std::size_t consumed =
        0;  // bytes of the piece used; with complete, those after belong to no body
};

// Decodes `piece`, the next bytes of a chunked body, appending its data to
// `body`. too_large once the data would pass `max_body_size` bytes, before
// they are appended; invalid for bytes that are no chunked body (RFC 9112
// section 7.1, extensions included), or for more than 64 KiB of sizes,
// extensions and trailer fields (which are discarded).
// After complete, invalid or too_large the decoder takes nothing more.
Chunked_step decode_chunked(Chunked_decoder& decoder, std::string_view piece, std::string& body,
                            std::size_t max_body_size);

}  // namespace forkserve
