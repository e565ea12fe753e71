/*
 * Checks a tokenizer that cuts a C string in place at each occurrence of a whole delimiter string.
 * A call with text starts a cut, and calls with null continue it until null comes back. strstrtok
 * keeps one position for the process, so its calls depend on their order; strstrtok_r keeps the
 * position in a pointer that its caller holds.
 */
#include <forkserve/utils.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

using Token = std::optional<std::string>;

// Copying into a string makes the tests compare characters instead of addresses, and nullopt keeps
// the end of the text apart from an empty token.
Token next(char* text, const char* delimiter) {
    const char* token = strstrtok(text, delimiter);
    return token ? Token(token) : std::nullopt;
}

// Cuts the whole text and returns every result up to and including the first null.
std::vector<Token> cut_all(std::string& text, const char* delimiter) {
    // The size limit of 16 stops a tokenizer that never returns null from looping for ever; the
    // longest expected list has 4 entries.
    std::vector<Token> tokens{next(text.data(), delimiter)};
    while (tokens.back() && tokens.size() < 16) tokens.push_back(next(nullptr, delimiter));
    return tokens;
}

struct Case {
    std::string text;
    // Ends with the null result, so a missing or an extra token changes the list.
    std::vector<Token> expected;
};

TEST(Strstrtok, CutsOnWholeDelimiterWithoutSkippingEmptyTokens) {
    const Token none = std::nullopt;
    // The leftmost match wins: in "a:::b" the first two colons are the delimiter and the third
    // stays in ":b". An empty text still gives one empty token before null.
    const Case cases[] = {
        {"a::b::c", {"a", "b", "c", none}},
        {"a::::b", {"a", "", "b", none}},
        {"::a", {"", "a", none}},
        {"a::", {"a", "", none}},
        {"a:::b", {"a", ":b", none}},
        {"ab", {"ab", none}},
        {"", {"", none}},
        {"a:b", {"a:b", none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Cutting writes into the text, so the const case is copied first.
        std::string text = c.text;
        EXPECT_EQ(cut_all(text, "::"), c.expected);
    }
}

TEST(Strstrtok, LeavesTextUnchangedWhenDelimiterIsMissing) {
    std::string text = "ab";
    cut_all(text, "::");
    EXPECT_EQ(text, "ab");
}

TEST(Strstrtok, OverwritesOnlyFirstDelimiterByteAndStopsAfterOccurrence) {
    char text[] = "a::b";
    EXPECT_EQ(next(text, "::"), "a");
    // sizeof counts the terminator, so all 5 bytes are compared. Only index 1 became NUL; the
    // colon at index 2 stays, and the next token starts at index 3.
    EXPECT_EQ(std::string(text, sizeof text), std::string("a\0:b\0", 5));
    EXPECT_EQ(next(nullptr, "::"), "b");
}

TEST(Strstrtok, DelimiterMayChangeBetweenCalls) {
    char text[] = "x;y::z";
    EXPECT_EQ(next(text, ";"), "x");
    EXPECT_EQ(next(nullptr, "::"), "y");
    EXPECT_EQ(next(nullptr, "::"), "z");
    EXPECT_EQ(next(nullptr, "::"), std::nullopt);
}

TEST(Strstrtok, NewTextRestartsAndUsedUpTextStaysNull) {
    char old_text[] = "a::b::c";
    char new_text[] = "x::y";
    EXPECT_EQ(next(old_text, "::"), "a");
    // New text drops what was left of the old one: its "b" and "c" are not returned.
    EXPECT_EQ(next(new_text, "::"), "x");
    EXPECT_EQ(next(nullptr, "::"), "y");
    EXPECT_EQ(next(nullptr, "::"), std::nullopt);
    EXPECT_EQ(next(nullptr, "::"), std::nullopt);
    EXPECT_EQ(next(nullptr, ";"), std::nullopt);
}

// Each cut keeps its position where its caller says: two texts cut in
// turns give each its own tokens, and the process-wide cut is left alone.
TEST(StrstrtokR, CutsTextsInTurnsEachAtItsOwnPosition) {
    char first[] = "a::b::c";
    char second[] = "x::y";
    char words[] = "p q";
    char* first_at = nullptr;
    char* second_at = nullptr;
    // Starts a process-wide cut that stays open during the strstrtok_r calls; getting "q" at the
    // end shows that they did not move its position.
    EXPECT_EQ(next(words, " "), "p");
    EXPECT_STREQ(strstrtok_r(first, "::", &first_at), "a");
    EXPECT_STREQ(strstrtok_r(second, "::", &second_at), "x");
    EXPECT_STREQ(strstrtok_r(nullptr, "::", &first_at), "b");
    EXPECT_STREQ(strstrtok_r(nullptr, "::", &second_at), "y");
    EXPECT_EQ(strstrtok_r(nullptr, "::", &second_at), nullptr);
    EXPECT_STREQ(strstrtok_r(nullptr, "::", &first_at), "c");
    EXPECT_EQ(strstrtok_r(nullptr, "::", &first_at), nullptr);
    EXPECT_EQ(next(nullptr, " "), "q");
}

}  // namespace
