/*
 * Checks decode_chunked by feeding it coded bodies whole and cut into pieces, since a socket may
 * split them anywhere. The decode helper carries one Chunked_decoder through the pieces and
 * gathers the last result, the body and the bytes consumed. The tests then cover accepted forms,
 * malformed ones, the body limit and overlong extensions.
 */
#include <forkserve/chunked.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

using Result = Chunked_step::Result;

struct Decoded {
    Result result;
    std::string body;
    std::size_t consumed;
};

// Decodes `coded` given in pieces of `piece_size` bytes.
Decoded decode(const std::string& coded, std::size_t piece_size, std::size_t max = 1 << 20) {
    // One decoder serves every piece, as it holds what a piece cut short in mid-size or mid-data
    // leaves behind.
    Chunked_decoder decoder;
    Decoded out{Result::need_more, {}, 0};
    // Stops at the first result other than need_more, so a text that runs out early returns
    // need_more. `piece_size` must not be zero, or `at` would never advance.
    for (std::size_t at = 0; at < coded.size() && out.result == Result::need_more;
         at += piece_size) {
        const std::string piece = coded.substr(at, piece_size);
        const Chunked_step step = decode_chunked(decoder, piece, out.body, max);
        out.result = step.result;
        // The next piece starts at `at + piece_size` whatever was consumed, so a need_more step
        // has to have taken its whole piece for the total to be right.
        out.consumed += step.consumed;
    }
    return out;
}

TEST(DecodeChunked, GivesTheSameBodyInPiecesOfAnySize) {
    const struct {
        std::string coded;
        std::string body;
    } cases[] = {
        {"0\r\n\r\n", ""},
        {"3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"a;name=value\r\n0123456789\r\n0;last\r\n\r\n", "0123456789"},
        {"3 ;x\r\nabc\r\n0\r\n\r\n", "abc"},
        // Extensions: ";" name [ "=" value ], blanks around ";" and "=".
        {"3\t;\ta\t=\tb\t;\tc\r\nabc\r\n0\r\n\r\n", "abc"},
        {"3;a=\"q \\\"x\\\\ ;\" ;b\r\nabc\r\n0\r\n\r\n", "abc"},
        {"3;a=\"\";b=c;d\r\nabc\r\n0\r\n\r\n", "abc"},
        // Zeros before a size are no digits of it.
        {"00000000000000000003\r\nabc\r\n0000000000000000000000\r\n\r\n", "abc"},
        {"003\r\nabc\r\n0\r\nTrailer: 1\r\nOther: 2\r\n\r\n", "abc"},
        {std::string("3\r\na\0c\r\n0\r\n\r\n", 13), std::string("a\0c", 3)},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.coded.size()}) {
            SCOPED_TRACE(c.coded + " in pieces of " + std::to_string(piece));
            // With pieces of 7, "0\r\n\r\n" arrives as "0\r\n\r\nNE": 5 bytes are consumed and
            // "NE" is left alone.
            const Decoded decoded = decode(c.coded + "NEXT", piece);
            EXPECT_EQ(decoded.result, Result::complete);
            EXPECT_EQ(decoded.body, c.body);
            EXPECT_EQ(decoded.consumed, c.coded.size());  // what follows is no part of it
        }
    }
}

TEST(DecodeChunked, RefusesWhatIsNoChunkedBody) {
    const std::string cases[] = {
        "\r\n",
        "x\r\n",
        "3\nabc\r\n0\r\n\r\n",
        "3\r\nabcd\r\n0\r\n\r\n",
        "3\r\nabc\n0\r\n\r\n",
        "-1\r\n",
        "3;\x01\r\nabc\r\n",
        "0\r\nT: 1\n\r\n",
        "0\r\n\n",
        // A size with a blank after it and no extension; a trailer that is
        // no field.
        "3 \r\nabc\r\n0\r\n\r\n",
        "0\r\nTrailer\r\n\r\n",
        "0\r\n: 1\r\n\r\n",
        "0\r\nT x: 1\r\n\r\n",
        // Extensions that are none: no name, a name and no value, blanks
        // inside a name, a blank before the CR, a quote left open.
        "5;\r\nabcde\r\n0\r\n\r\n",
        "5;=b\r\nabcde\r\n0\r\n\r\n",
        "5;a=\r\nabcde\r\n0\r\n\r\n",
        "5;a b\r\nabcde\r\n0\r\n\r\n",
        "5;a \r\nabcde\r\n0\r\n\r\n",
        "5;a=b c\r\nabcde\r\n0\r\n\r\n",
        "5;a=\"b\r\nabcde\r\n0\r\n\r\n",
        "5;a=\"b\"c\r\nabcde\r\n0\r\n\r\n",
        "5;a(b)\r\nabcde\r\n0\r\n\r\n",
        "5;a=b(\r\nabcde\r\n0\r\n\r\n",
        "5;a=\"\x01\"\r\nabcde\r\n0\r\n\r\n",
    };
    for (const std::string& coded : cases) {
        SCOPED_TRACE(coded);
        // Byte by byte, the refusal must come before the text ends; running out of input would
        // give need_more and fail here.
        EXPECT_EQ(decode(coded, 1).result, Result::invalid);
    }
}

TEST(DecodeChunked, RefusesABodyPastItsLimitBeforeItsData) {
    EXPECT_EQ(decode("5\r\nabcde\r\n0\r\n\r\n", 1, 5).result, Result::complete);
    // All the data is in this one piece, yet none of it may reach the body: the declared 6 alone
    // exceeds 5.
    const Decoded over = decode("6\r\nabcdef\r\n0\r\n\r\n", 100, 5);
    EXPECT_EQ(over.result, Result::too_large);
    EXPECT_EQ(over.body, "");
    // The limit holds for the sum of the chunks: 3 + 3 is past 5.
    EXPECT_EQ(decode("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 100, 5).result, Result::too_large);
    EXPECT_EQ(decode("40000000\r\n", 100).result, Result::too_large);
    // Hexadecimal 2^64, one more than 64 bits hold; wrapped to 0 it would pass for the last chunk.
    EXPECT_EQ(decode("10000000000000000\r\n", 100).result, Result::too_large);
    EXPECT_EQ(decode("000010000000000000000\r\n", 100).result, Result::too_large);
}

TEST(DecodeChunked, RefusesEndlessExtensions) {
    // No line end ever comes, so without a bound on extensions the result would stay need_more.
    EXPECT_EQ(decode("1;" + std::string(70000, 'x'), 4096).result, Result::invalid);
}

}  // namespace
