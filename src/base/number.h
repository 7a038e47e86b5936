// Reading and writing numbers as text: the one place that holds these rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The number a text begins with (leading spaces and tabs skipped; sign, digits, "." and digits,
// exponent); a text that does not begin with a number reads as 0. Too large gives +-infinity.
double read_number(std::string_view text);

// True when the whole text is a plain whole number: an optional sign and 1 to 15 digits, nothing
// else. value is then exactly what read_script_number gives (as a whole number; "-0" is 0).
// Inline: the evaluator's whole-number steps call it for every parameter.
inline bool read_plain_whole(std::string_view text, long long& value) {
    const size_t n = text.size();
    if (n == 0 || n > 16) return false;
    const bool negative = text[0] == '-';
    size_t i = negative || text[0] == '+' ? 1 : 0;
    if (i == n || n - i > 15) return false;
    long long whole = 0;
    for (; i < n; ++i) {
        const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
        if (d > 9) return false;
        whole = whole * 10 + d;
    }
    value = negative ? -whole : whole;
    return true;
}

// The script's reader: spaces, tabs and line feeds anywhere in the text are ignored, then as
// read_number. "," ends the number.
double read_script_number(std::string_view text);

// The whole text (spaces around it allowed) must be a number; nullopt otherwise, empty included.
std::optional<double> read_number_strict(std::string_view text);

// Nearest whole number, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
double round_half_even(double value);

// The number a text begins with, taken to the nearest whole number (ties to even) and clamped to
// the 64-bit range; used for settings and header numbers.
long long read_whole_number(std::string_view text);

// round_half_even, then checked against the 32-bit or 16-bit range.
std::optional<int32_t> to_int32(double value);
std::optional<int16_t> to_int16(double value);

// Shortest decimal form with at most 15 significant digits, no trailing zeros or point; values
// outside that form in scientific form ("1E+15", "1E-05"). Non-finite values are written as "0".
std::string write_number(double value);

// Plain decimal text of a whole number.
std::string write_int(long long value);
// The same text, written into out (its buffer is reused).
void write_int(long long value, std::string& out);

}  // namespace base
