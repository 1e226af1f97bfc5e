/*
 * Checks a tokenizer that works inside the caller's text: it ends each token with a NUL in place
 * of the separator and puts the separator back when the next token is asked for. The text must
 * therefore be writable, and it is whole again only after a walk to the end.
 */
#include "types/VantleTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

// Every token of the text, and the text as the tokenizer leaves it.
Tokens tokensOf(std::string& text, char separator) {
    VantleTokenizer tokenizer(text.data(), separator);
    Tokens tokens;
    // An empty token is a pointer to "", not null, so it does not end the loop.
    while (const char* token = tokenizer.getNext())
        tokens.push_back(token);
    EXPECT_EQ(tokenizer.getNext(), nullptr);
    return tokens;
}

TEST(VantleTokenizer, CutsTheTextAtEverySeparatorAndRestoresIt) {
    struct Case {
        std::string text;
        Tokens expected;
    };
    // A text with n separators gives n + 1 tokens, so ",," gives three; the empty text gives none.
    const Case cases[] = {
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {",,", {"", "", ""}},
        {"", {}},
        {"only", {"only"}},
        {"fr_1,fr_22,fr_333", {"fr_1", "fr_22", "fr_333"}},
        {"a b,c d", {"a b", "c d"}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(tokensOf(text, ','), c.expected) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST(VantleTokenizer, AnySeparatorWorks) {
    std::string text = "/m/1.dpx;/m/2.dpx";
    EXPECT_EQ(tokensOf(text, ';'), (Tokens{"/m/1.dpx", "/m/2.dpx"}));
    std::string commas = "a,b";
    EXPECT_EQ(tokensOf(commas, ';'), (Tokens{"a,b"}));
}

TEST(VantleTokenizer, StoppingEarlyLeavesANulAfterTheLastTokenTaken) {
    std::string text = "a,b,c";
    VantleTokenizer tokenizer(text.data(), ',');
    EXPECT_STREQ(tokenizer.getNext(), "a");
    EXPECT_STREQ(tokenizer.getNext(), "b");
    // The first comma is back, while the second is still the NUL that ends "b".
    EXPECT_EQ(text, std::string("a,b\0c", 5));
}

TEST(VantleTokenizerDeathTest, ANullTextFailsTheAssertion) {
    EXPECT_DEATH(VantleTokenizer(nullptr, ','), "input_");
}

}  // namespace
