/*
 * Cuts program text into tokens in one pass from left to right. tokenize skips blanks, then lets
 * the character at i choose between quoted text, structure character and word. Lines are counted
 * only in pass, so a path that can cross a line end must step with it.
 */
#include "script/lexer.h"

namespace script {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

bool is_special(char c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case '{':
        case '}':
        case ',':
        case ';':
            return true;
        default:
            return is_blank(c);
    }
}

TokenKind structure_kind(char c) {
    switch (c) {
        case '(':
            return TokenKind::Open;
        case ')':
            return TokenKind::Close;
        case '{':
            return TokenKind::BlockOpen;
        case '}':
            return TokenKind::BlockClose;
        case ',':
            return TokenKind::Comma;
        // Only ';' gets here, since tokenize deals with blanks and quotes first.
        default:
            return TokenKind::Semicolon;
    }
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    int32_t line = 1;
    size_t i = 0;
    const size_t n = text.size();
    // Counts the line end at position k (if it is one) and tells the position after it.
    auto pass = [&](size_t k) {
        if (text[k] == '\n' || (text[k] == '\r' && !(k + 1 < n && text[k + 1] == '\n'))) ++line;
        return k + 1;
    };
    while (i < n) {
        const char c = text[i];
        if (is_blank(c)) {
            i = pass(i);
            continue;
        }
        Token t;
        t.line = line;
        t.offset = i;
        if (c == '"' || c == '\'') {
            t.kind = TokenKind::Text;
            t.quote = c;
            size_t k = i + 1;
            while (k < n && text[k] != c) k = pass(k);
            // For "ab" at i = 0, k stops at 3, giving the 2 characters from position 1.
            t.text = text.substr(i + 1, k - i - 1);
            t.closed = k < n;
            i = t.closed ? k + 1 : n;
        } else if (is_special(c)) {
            t.kind = structure_kind(c);
            t.text = text.substr(i, 1);
            ++i;
        } else {
            // Blanks and quotes are special too, so a word holds no line end and needs no pass.
            size_t k = i + 1;
            while (k < n && !is_special(text[k])) ++k;
            t.kind = TokenKind::Word;
            t.text = text.substr(i, k - i);
            i = k;
        }
        tokens.push_back(t);
    }
    return tokens;
}

}  // namespace script
