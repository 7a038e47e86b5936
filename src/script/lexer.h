// The script language's tokens: program text cut into names, quoted texts and the characters
// that give it its structure, each with the line it begins on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace script {

enum class TokenKind : uint8_t {
    Word,        // a run of characters that are neither white space, quotes nor structure
    Text,        // a quoted text
    Open,        // "("
    Close,       // ")"
    BlockOpen,   // "{"
    BlockClose,  // "}"
    Comma,       // ","
    Semicolon,   // ";"
};

struct Token {
    TokenKind kind = TokenKind::Word;
    // Text: the quote character, and whether the same character ended it (an unclosed quote
    // runs to the end of the program text).
    char quote = 0;
    bool closed = false;
    // Line of the program text (from 1) on which the token begins.
    int32_t line = 1;
    // Position of the token's first character in the program text.
    size_t offset = 0;
    // Word: its characters; Text: the characters between the quotes; otherwise the character.
    std::string_view text;
};

// The tokens of a program text, in order. White space (space, tab, CR, LF) outside quotes
// separates nothing and gives no token; it only counts lines: CR LF, a lone CR and a lone LF
// each end one. The tokens refer to `text`, which must outlive them.
std::vector<Token> tokenize(std::string_view text);

}  // namespace script
