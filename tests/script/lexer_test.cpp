// The tokens of program text: kinds, texts and the lines they begin on.
#include "script/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using script::TokenKind;

// Each token as kind letter, its text in brackets and "@" its line; an unclosed quote ends "~".
std::string dump(std::string_view text) {
    // Tokens are parted by one blank, and the brackets keep blanks and line ends inside a text
    // apart from those between tokens.
    std::string out;
    for (const script::Token& t : script::tokenize(text)) {
        if (!out.empty()) out += ' ';
        switch (t.kind) {
            case TokenKind::Word:
                out += 'W';
                break;
            case TokenKind::Text:
                // The quote character itself serves as the kind letter, so the cases can tell "x"
                // from 'x'.
                out += t.quote;
                break;
            default:
                out += 'S';
                break;
        }
        out += '[' + std::string(t.text) + ']';
        if (t.kind == TokenKind::Text && !t.closed) out += '~';
        out += '@' + std::to_string(t.line);
    }
    return out;
}

TEST(Lexer, TokensAndTheirLines) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"", ""},
        {"a b\tc", "W[a]@1 W[b]@1 W[c]@1"},
        {"f(x,1);{}", "W[f]@1 S[(]@1 W[x]@1 S[,]@1 W[1]@1 S[)]@1 S[;]@1 S[{]@1 S[}]@1"},
        {"a\r\nb\rc\nd\n\re", "W[a]@1 W[b]@2 W[c]@3 W[d]@4 W[e]@6"},
        {"\"x;(y)\"'z\"'", "\"[x;(y)]@1 '[z\"]@1"},
        {"'one\r\ntwo' after", "'[one\r\ntwo]@1 W[after]@2"},
        {"a \"open\nstill", "W[a]@1 \"[open\nstill]~@1"},
        {"\xA7name :point -1.5", "W[\xA7name]@1 W[:point]@1 W[-1.5]@1"},
        {"ab\"cd\"ef", "W[ab]@1 \"[cd]@1 W[ef]@1"},
        {"x\v\fy", "W[x\v\fy]@1"},
    };
    for (const Case& c : cases) EXPECT_EQ(dump(c.text), c.expected) << c.text;
}

TEST(Lexer, OffsetsPointAtTheTokens) {
    const std::string text = "  SET ( \"a\" ) ;";
    for (const script::Token& t : script::tokenize(text)) {
        // The offset of a text is that of its opening quote, which its text leaves out. Here the
        // quote is at 8 and the a at 9.
        const size_t quotes = t.kind == TokenKind::Text ? 1 : 0;
        EXPECT_EQ(text.substr(t.offset + quotes, t.text.size()), t.text);
    }
}

}  // namespace
