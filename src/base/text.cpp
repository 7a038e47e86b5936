/*
 * Changes case, trims and compares Windows-1252 text one byte at a time. Case work goes through
 * two 256-entry tables built on first use, so no locale is involved and lengths never change. The
 * trimming functions return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <array>

namespace base {
namespace {

struct CaseTables {
    std::array<char, 256> upper{};
    std::array<char, 256> lower{};
    CaseTables() {
        // Each byte first maps to itself, so digits, signs and letters without a partner pass
        // through unchanged.
        for (int i = 0; i < 256; ++i) upper[i] = lower[i] = static_cast<char>(i);
        auto pair = [this](int up, int low) {
            upper[low] = static_cast<char>(up);
            lower[up] = static_cast<char>(low);
        };
        for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
        pair(0x8A, 0x9A);  // S caron
        pair(0x8C, 0x9C);  // OE ligature
        pair(0x8E, 0x9E);  // Z caron
        pair(0x9F, 0xFF);  // Y diaeresis
        // Stops before 0xDF, the sharp s, which has no capital in this code page and keeps its own
        // value.
        for (int c = 0xC0; c <= 0xDE; ++c)
            if (c != 0xD7) pair(c, c + 32);  // 0xD7 and 0xF7 are the multiplication and division signs
    }
};

const CaseTables& tables() {
    static const CaseTables t;
    return t;
}

}  // namespace

// The cast matters where char is signed: 0xE4 would otherwise be a negative index.
char upper_char(char c) { return tables().upper[static_cast<unsigned char>(c)]; }
char lower_char(char c) { return tables().lower[static_cast<unsigned char>(c)]; }

std::string to_upper(std::string_view text) {
    std::string out(text);
    to_upper_in_place(out);
    return out;
}

void to_upper_in_place(std::string& text) {
    const auto& t = tables().upper;
    for (char& c : text) c = t[static_cast<unsigned char>(c)];
}

std::string to_lower(std::string_view text) {
    const auto& t = tables().lower;
    std::string out(text);
    for (char& c : out) c = t[static_cast<unsigned char>(c)];
    return out;
}

std::string_view ltrim_view(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    return text.substr(i);
}

std::string_view rtrim_view(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    return text.substr(0, n);
}

std::string_view trim_view(std::string_view text) { return rtrim_view(ltrim_view(text)); }

std::string upper_trim(std::string_view text) { return to_upper(trim_view(text)); }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    // Case mapping is byte for byte, so texts of different length can't match.
    if (a.size() != b.size()) return false;
    const auto& t = tables().upper;
    for (size_t i = 0; i < a.size(); ++i)
        if (t[static_cast<unsigned char>(a[i])] != t[static_cast<unsigned char>(b[i])]) return false;
    return true;
}

size_t find_ignore_case(std::string_view text, std::string_view needle, size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    // An empty needle matches at from itself, as long as from is not past the end of text.
    for (size_t i = from; i + needle.size() <= text.size(); ++i)
        if (equals_ignore_case(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

}  // namespace base
