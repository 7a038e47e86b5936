/*
 * Writes the control bytes of a text as visible \xNN, reads that form back, and separately
 * replaces HTML's special characters with entities. The checker and the writer apply the same test
 * to the byte after a backslash, and the reader relies on the doubling that test causes, so the
 * three must change together. The HTML function stands apart: it doubles no backslashes, so its
 * hex form is for display and not for reading back.
 */
#include "base/escape.h"

namespace base {
namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A byte the rule changes or whose neighbour decides (a backslash).
bool needs_look(unsigned char c) {
    return is_control(c) || c == '\\';
}

// Gives -1 for anything but a hex digit; upper case is accepted too, although the writer emits
// only lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool needs_log_escape(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c)) return true;
        if (c == '\\' && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next == 'x' || next == '\\' || is_control(next)) return true;
        }
    }
    return false;
}

void append_escaped_for_log(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_look(c)) continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (c == '\\') {
            out.push_back('\\');
            // Example: a backslash followed by ESC is written \\\x1b, which reads back as a
            // backslash, then ESC. Undoubled it would be \\x1b, read as a backslash and the plain
            // text x1b.
            if (i + 1 < text.size()) {
                const auto next = static_cast<unsigned char>(text[i + 1]);
                // What is written next begins with "x" or a backslash: double this one.
                if (next == 'x' || next == '\\' || is_control(next)) out.push_back('\\');
            }
            continue;
        }
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
    }
    // When the last byte was escaped, plain equals the size and substr gives an empty view.
    out.append(text.substr(plain));
}

std::string escaped_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_escaped_for_log(out, text);
    return out;
}

std::string unescaped_from_log(std::string_view written) {
    std::string out;
    out.reserve(written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        if (c != '\\' || i + 1 >= written.size()) {
            out.push_back(c);
            continue;
        }
        if (written[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
            continue;
        }
        // A digit beyond the end counts as -1, so a cut-off \x1 stays literal text.
        const int high = i + 2 < written.size() ? hex_value(written[i + 2]) : -1;
        const int low = i + 3 < written.size() ? hex_value(written[i + 3]) : -1;
        if (written[i + 1] == 'x' && high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            // Lands on the second digit; the loop's own step then moves past it.
            i += 3;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string html_escape(std::string_view text, bool controls_as_hex) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for <
        // 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (controls_as_hex && ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f)) {
                    out += "\\x";
                    out += kHex[u >> 4];
                    out += kHex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace base
