/*
 * Converts between text and numbers. Apart from fast paths for short whole numbers, each reader
 * has number_length measure the numeric start of the text and passes just that span to convert, so
 * the syntax is decided in one place. The readers differ in which blanks they drop and in what
 * they make of leftover text. Whole-number results pass through round_half_even before any range
 * check. convert and read_whole_number call each other: an out-of-range value has its exponent
 * read that way.
 */
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the number at the start of s (sign, digits, fraction, exponent), 0 when none.
size_t number_length(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "-" and "."
    // give 0.
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
        // j looks ahead, and i moves only once a digit is found after the E: "1.5E+x" has length 3
        // and reads as 1.5.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

// Converts the span found by number_length; overflow gives +-infinity, underflow 0.
double convert(std::string_view s) {
    bool negative = false;
    // std::from_chars refuses a leading "+", so the sign is taken off here and applied to the
    // result.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Whole numbers of up to 15 digits are exact in a double: the common case, read directly.
    if (!s.empty() && s.size() <= 15) {
        uint64_t whole = 0;
        size_t i = 0;
        while (i < s.size() && is_digit(s[i]))
            whole = whole * 10 + static_cast<uint64_t>(s[i++] - '0');
        // A point or an exponent stops the loop early, and the text then goes to from_chars.
        if (i == s.size()) {
            const double v = static_cast<double>(whole);
            return negative ? -v : v;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the exponent's size.
        size_t e = s.find_first_of("eE");
        long long exponent = 0;
        // The exponent text holds no exponent of its own, so this recursion ends after one step;
        // one too long for a double comes back clamped to the 64-bit limits.
        if (e != std::string_view::npos) exponent = read_whole_number(s.substr(e + 1));
        size_t int_digits = s.find('.');
        // "1E400" has one integer digit and 400 > -1, giving infinity; "1E-400" has -400 > -1
        // false, giving 0.
        if (int_digits == std::string_view::npos) int_digits = e == std::string_view::npos ? s.size() : e;
        // Compared without adding: an exponent too large to read is saturated and the sum
        // would overflow.
        value = (exponent > -static_cast<long long>(int_digits))
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
    } else if (ec != std::errc()) {
        value = 0;
    }
    return negative ? -value : value;
}

}  // namespace

double read_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    text.remove_prefix(i);
    size_t n = number_length(text);
    return n == 0 ? 0.0 : convert(text.substr(0, n));
}

double read_script_number(std::string_view text) {
    // A plain whole number (sign, up to 15 digits) is what scripts hand in most: one pass.
    if (!text.empty() && text.size() <= 16) {
        size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
        const size_t first = i;
        uint64_t whole = 0;
        while (i < text.size() && is_digit(text[i]))
            whole = whole * 10 + static_cast<uint64_t>(text[i++] - '0');
        // Turns away a lone sign and 16 digits without a sign, which the size test above lets
        // through.
        if (i == text.size() && i > first && i - first <= 15) {
            const double v = static_cast<double>(whole);
            return text[0] == '-' ? -v : v;
        }
    }
    // Only text with a blank in it pays for a copy: "1 0 0" is cleaned to "100" and reads as 100.
    bool has_blank = false;
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\n') {
            has_blank = true;
            break;
        }
    if (!has_blank) {
        size_t n = number_length(text);
        return n == 0 ? 0.0 : convert(text.substr(0, n));
    }
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n') cleaned.push_back(c);
    size_t n = number_length(cleaned);
    return n == 0 ? 0.0 : convert(std::string_view(cleaned).substr(0, n));
}

std::optional<double> read_number_strict(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    std::string_view core = text.substr(b, e - b);
    size_t n = number_length(core);
    // The n == 0 test is needed for empty text, where n equals the size. "12x" fails because 2 is
    // not 3, and "1 2" because inner blanks are not skipped.
    if (n == 0 || n != core.size()) return std::nullopt;
    return convert(core);
}

double round_half_even(double value) { return std::nearbyint(value); }

long long read_whole_number(std::string_view text) {
    double v = round_half_even(read_number(text));
    if (std::isnan(v)) return 0;
    // The bound lies a little under 2^63, since casting a double outside the range is undefined;
    // 9.21e18 therefore already gives the maximum.
    if (v >= 9.2e18) return std::numeric_limits<long long>::max();
    if (v <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(v);
}

std::optional<int32_t> to_int32(double value) {
    double v = round_half_even(value);
    // Written as a negation so that NaN, for which both comparisons are false, gives nullopt.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<int16_t> to_int16(double value) {
    double v = round_half_even(value);
    // The check sees the rounded value: 32767.5 becomes 32768 and is refused, while -32768.5
    // becomes -32768 and passes.
    if (!(v >= -32768.0 && v <= 32767.0)) return std::nullopt;
    return static_cast<int16_t>(v);
}

std::string write_number(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == 0) return "0";  // also turns -0 into 0
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return write_int(static_cast<long long>(value));
    // Same text as printf's %.15G (two-digit exponents, no trailing zeros), about 3x faster.
    char buf[40];
    // Fifteen digits hide binary rounding noise: 0.1 + 0.2 is written as "0.3". The longest
    // result, with sign, point and a three-digit exponent, is 22 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    for (char* p = buf; p != end; ++p)
        if (*p == 'e') *p = 'E';
    std::string out(buf, end);
    return out;
}

std::string write_int(long long value) {
    // The longest value, the 64-bit minimum, takes 20 characters. to_chars writes no terminating
    // zero, so the string is built from the two pointers.
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, ptr);
}

void write_int(long long value, std::string& out) {
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.assign(buf, ptr);
}

}  // namespace base
