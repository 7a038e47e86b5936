/*
 * Implements the script language's built-in functions as a table of plain functions found by name.
 * Each takes its parameters as texts, converts them as it needs, and writes its answer as text
 * into r; truth is "1" or "0". Conversions and results pass through a few shared helpers, which
 * throw RuntimeFailure when a value is out of range, so an operation ends early instead of giving
 * a wrong number. The operations index their parameters without checking how many there are, so
 * the caller must first hold the count to the limits in the table.
 */
#include "script/builtins.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/number.h"
#include "base/random.h"
#include "base/restrict_warning.h"
#include "base/text.h"

namespace script {
namespace {

using Params = std::vector<std::string>;

// Builds messages such as "overflow on add". It never returns, which is why callers may use a
// value right after testing it.
[[noreturn]] void fail(const char* what, const char* op) {
    throw RuntimeFailure(std::string(what) + " on " + op);
}

// A parameter read as a number; a number beyond the double range ends the invocation.
double number(std::string_view text, const char* op) {
    double v = base::read_script_number(text);
    if (!std::isfinite(v)) fail("overflow", op);
    return v;
}

bool truth(std::string_view text, const char* op) {
    return number(text, op) != 0;
}

int32_t int32_of(double v, const char* op) {
    std::optional<int32_t> i = base::to_int32(v);
    if (!i) fail("overflow", op);
    return *i;
}

int32_t int32_param(std::string_view text, const char* op) {
    return int32_of(number(text, op), op);
}

// A computed result as text; a result beyond the double range ends the invocation.
std::string number_text(double v, const char* op) {
    // Also catches NaN, which isfinite rejects together with the infinities.
    if (!std::isfinite(v)) fail("overflow", op);
    return base::write_number(v);
}

const char* logic(bool b) {
    return b ? "1" : "0";
}

// --- logic -------------------------------------------------------------------------------------

void op_not(const Params& p, std::string& r) {
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = logic(!truth(p[0], "not"));
    VINTOR_BOGUS_RESTRICT_END
}

void op_and(const Params& p, std::string& r) {
    bool all = true;
    for (const auto& s : p)
        if (!truth(s, "and")) all = false;  // every parameter is still read, as the others are
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = logic(all);
    VINTOR_BOGUS_RESTRICT_END
}

void op_or(const Params& p, std::string& r) {
    // No early exit here either: a parameter after the first true one is still converted and can
    // still end the invocation.
    bool any = false;
    for (const auto& s : p)
        if (truth(s, "or")) any = true;
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = logic(any);
    VINTOR_BOGUS_RESTRICT_END
}

// Works on the bits of two 32-bit integers, not on truth values: 6 xor 3 gives 5. Its parameters
// go through the strict reader, and one that reader refuses is a type mismatch.
void op_xor(const Params& p, std::string& r) {
    int32_t v[2];
    for (int i = 0; i < 2; ++i) {
        std::optional<double> d = base::read_number_strict(p[i]);
        if (!d) fail("type mismatch", "xor");
        v[i] = int32_of(*d, "xor");
    }
    r = base::write_int(v[0] ^ v[1]);
}

// --- arithmetic --------------------------------------------------------------------------------

void op_minus(const Params& p, std::string& r) {
    r = number_text(-number(p[0], "minus"), "minus");
}

void op_add(const Params& p, std::string& r) {
    // Every step goes through text, so each intermediate keeps 15 significant digits.
    std::string acc = "0";
    // Starting from "0" means that a single parameter is converted as well.
    for (const auto& s : p) acc = number_text(number(acc, "add") + number(s, "add"), "add");
    r = base::trim(acc);
}

enum class Step { Sub, Mul, Div };

// Folds from the left: div of 20, 5 and 2 goes 20 / 5 = 4, then 4 / 2 = 2. As in op_add, the
// running value passes through text after each step. With one parameter the loop does not run, and
// the text comes back trimmed without being read as a number.
template <Step step>
void op_fold(const Params& p, std::string& r) {
    constexpr const char* op = step == Step::Sub ? "sub" : step == Step::Mul ? "mul" : "div";
    std::string acc = p[0];
    for (size_t k = 1; k < p.size(); ++k) {
        double a = number(acc, op), b = number(p[k], op);
        double v;
        if constexpr (step == Step::Sub) {
            v = a - b;
        } else if constexpr (step == Step::Mul) {
            v = a * b;
        } else {
            // Tested before dividing, since the infinity or NaN of the quotient would otherwise be
            // reported as an overflow. Negative zero compares equal to 0 and is caught too.
            if (b == 0) fail("division by zero", op);
            v = a / b;
        }
        acc = number_text(v, op);
    }
    r = base::trim(acc);
}

void op_mod(const Params& p, std::string& r) {
    // The remainder takes the sign of the first operand, as in C++: -7 mod 3 gives -1.
    int64_t a = int32_param(p[0], "mod");
    int64_t b = int32_param(p[1], "mod");
    if (b == 0) fail("division by zero", "mod");
    // 64-bit so that -2147483648 mod -1 gives 0 instead of trapping.
    r = base::write_int(a % b);
}

// Rounds v to `places` decimals, ties to even, on the shortest decimal form of v (the form the
// script wrote), so that 2.675 rounds as the text reads and not as its binary neighbour does.
double round_decimal(double v, int32_t places) {
    // Handles negative zero too, which compares equal to 0 and comes back as plain 0.
    if (v == 0) return 0;
    bool negative = v < 0;
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double:
    // 2.675 becomes "2.675e+00". The sign is left out here and put back at the end.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so the comparison adds 1 to step over a plus.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                    exponent);
    // Digit i has the place value 10^(exponent - i); keep those down to 10^-places.
    long long keep = static_cast<long long>(exponent) + places + 1;
    // For 2.675 at 2 places the exponent is 0, so keep is 0 + 2 + 1 = 3 of the digits "2675". When
    // there is nothing to drop, v is returned untouched. The sum is done in long long because
    // places may be as large as INT32_MAX.
    if (keep >= static_cast<long long>(digits.size())) return v;
    // The first digit lies at least two places below the last one kept, so the value is under a
    // tenth of a unit: 0.004 at 1 place has keep -1. A keep of 0 must go on, as 0.06 at 1 place
    // still rounds up to 0.1.
    if (keep < 0) return negative ? -0.0 : 0.0;
    std::string kept = digits.substr(0, static_cast<size_t>(keep));
    std::string_view dropped = std::string_view(digits).substr(static_cast<size_t>(keep));
    bool up;
    // The first dropped digit decides unless it is a 5; then any nonzero digit after it makes the
    // rest more than half.
    if (dropped[0] != '5') {
        up = dropped[0] > '5';
    } else if (dropped.find_first_not_of('0', 1) != std::string_view::npos) {
        up = true;
    } else {
        // An exact tie goes to the even neighbour: 2.675 keeps "267", the 7 is odd, so it becomes
        // "268". With no digit kept the neighbour is 0, which is even, so 0.05 at 1 place gives 0.
        int last = kept.empty() ? 0 : kept.back() - '0';
        up = last % 2 == 1;
    }
    if (up) {
        // The carry runs leftwards through nines: 9.96 at 1 place keeps "99", which turns into
        // "00" and then "100", read as 100e-1 = 10. With no digit kept, i starts at -1 and the
        // carry alone becomes "1".
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i >= 0)
            ++kept[i];
        else
            kept.insert(kept.begin(), '1');
    }
    // Empty when all digits were dropped and nothing was rounded up; the exponent needs a digit
    // before it to form a number.
    VINTOR_BOGUS_RESTRICT_BEGIN
    if (kept.empty()) kept = "0";
    VINTOR_BOGUS_RESTRICT_END
    std::string text = kept + "e" + std::to_string(-static_cast<long long>(places));
    double out = 0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return negative ? -out : out;
}

void op_round(const Params& p, std::string& r) {
    double v = number(p[0], "round");
    // Without a second parameter it rounds to a whole number, with the same rule for ties: 2.5
    // gives 2 and 3.5 gives 4.
    int32_t places = p.size() > 1 ? int32_param(p[1], "round") : 0;
    if (places < 0) fail("invalid argument", "round");
    r = number_text(round_decimal(v, places), "round");
}

void op_int(const Params& p, std::string& r) {
    // Goes down, not towards zero: -2.5 gives -3.
    r = number_text(std::floor(number(p[0], "int")), "int");
}

void op_random(const Params& p, std::string& r) {
    // The bounds may come in either order. They are widened to 64 bits because the distance
    // between two 32-bit numbers can exceed 32 bits. From 0 to 2147483646 is the widest range
    // accepted from 0, having 2147483647 values.
    int64_t a = int32_param(p[0], "random");
    int64_t b = int32_param(p[1], "random");
    int64_t lo = std::min(a, b), hi = std::max(a, b);
    // The range's size must itself be a 32-bit number.
    if (hi - lo + 1 > INT32_MAX) fail("overflow", "random");
    r = base::write_int(base::random_number(lo, hi));
}

void op_hex(const Params& p, std::string& r) {
    // The cast shows a negative number in two's complement: -1 gives FFFFFFFF.
    auto v = static_cast<uint32_t>(int32_param(p[0], "hex"));
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%X", v);
    r.assign(buf, static_cast<size_t>(n));
}

void op_val(const Params& p, std::string& r) {
    r = number_text(number(p[0], "val"), "val");
}

// --- characters and colours --------------------------------------------------------------------

void op_chr(const Params& p, std::string& r) {
    int32_t code = int32_param(p[0], "chr");
    if (code < 0 || code > 255) fail("invalid argument", "chr");
    // The result is one byte, not an encoded character; code 0 gives a text of length 1 holding a
    // zero byte.
    r.assign(1, static_cast<char>(static_cast<unsigned char>(code)));
}

void op_asc(const Params& p, std::string& r) {
    if (p[0].empty()) fail("invalid argument", "asc");
    // The cast to unsigned keeps bytes above 127 positive, so asc undoes chr over the whole range
    // 0 to 255. Only the first byte counts.
    r = base::write_int(static_cast<unsigned char>(p[0][0]));
}

void op_rgb(const Params& p, std::string& r) {
    long long c[3];
    // Two limits apply in turn: a component must first convert to 16 bits, or the invocation ends,
    // and is then clamped, so 300 counts as 255.
    for (int i = 0; i < 3; ++i) {
        std::optional<int16_t> v = base::to_int16(number(p[i], "rgb"));
        if (!v) fail("overflow", "rgb");
        // Components are clamped to the byte range on both sides.
        c[i] = std::clamp<long long>(*v, 0, 255);
    }
    // The first component is the lowest byte: 255, 128, 0 gives 255 + 256 * 128 = 33023.
    r = base::write_int(c[0] + 256 * c[1] + 65536 * c[2]);
}

// --- texts -------------------------------------------------------------------------------------

void op_textadd(const Params& p, std::string& r) {
    // The length is summed first, so a result over the limit is refused before memory is taken for
    // it.
    size_t n = 0;
    for (const auto& s : p) n += s.size();
    if (n > kMaxTextLength) text_too_long("textadd");
    // Clearing r before the parameters are read means r must not be one of them; op_replace has
    // the same need.
    r.clear();
    r.reserve(n);
    for (const auto& s : p) r += s;
}

void op_len(const Params& p, std::string& r) {
    // Counts bytes, as do the positions and lengths of the other text functions, so a character of
    // several bytes counts more than once.
    r = base::write_int(static_cast<long long>(p[0].size()));
}
void op_ltrim(const Params& p, std::string& r) {
    r = base::ltrim(p[0]);
}
void op_rtrim(const Params& p, std::string& r) {
    r = base::rtrim(p[0]);
}
void op_trim(const Params& p, std::string& r) {
    r = base::trim(p[0]);
}
void op_ucase(const Params& p, std::string& r) {
    r = base::to_upper(p[0]);
}
void op_lcase(const Params& p, std::string& r) {
    r = base::to_lower(p[0]);
}

void op_left(const Params& p, std::string& r) {
    int32_t n = int32_param(p[1], "left");
    if (n < 0) fail("invalid argument", "left");
    // substr stops at the end of the text, so a larger n gives the whole text.
    r = p[0].substr(0, static_cast<size_t>(n));
}

void op_right(const Params& p, std::string& r) {
    int32_t n = int32_param(p[1], "right");
    if (n < 0) fail("invalid argument", "right");
    // Capping take at the length keeps the subtraction below from wrapping around.
    size_t len = p[0].size(), take = std::min(len, static_cast<size_t>(n));
    r = p[0].substr(len - take);
}

// Positions count from 1: mid of "abcdef", 2, 3 starts at offset 1 and gives "bcd". Without a
// third parameter npos takes the rest.
void op_mid(const Params& p, std::string& r) {
    int32_t start = int32_param(p[1], "mid");
    if (start < 1) fail("invalid argument", "mid");
    size_t count = std::string::npos;
    if (p.size() > 2) {
        int32_t n = int32_param(p[2], "mid");
        if (n < 0) fail("invalid argument", "mid");
        count = static_cast<size_t>(n);
    }
    size_t from = static_cast<size_t>(start) - 1;
    // substr throws when its start lies beyond the end, hence the test; such a start gives an
    // empty text.
    r = from >= p[0].size() ? std::string() : p[0].substr(from, count);
}

void op_instr(const Params& p, std::string& r) {
    int32_t start = 1;
    size_t t = 0;
    // The optional start comes first, not last, so with three parameters the two texts move up by
    // one index.
    if (p.size() == 3) {
        start = int32_param(p[0], "instr");
        if (start < 1) fail("invalid argument", "instr");
        t = 1;
    }
    const std::string& text = p[t];
    const std::string& sought = p[t + 1];
    size_t from = static_cast<size_t>(start) - 1;
    long long pos = 0;
    if (sought.empty()) {
        // An empty sought text is found at the start, while the start lies inside the text.
        pos = from < text.size() ? start : 0;
    } else if (from < text.size()) {
        size_t f = text.find(sought, from);
        // The position counts from the beginning of the text, not from the start: looking for "b"
        // in "abcabc" from 3 gives 5. Not found gives 0.
        pos = f == std::string::npos ? 0 : static_cast<long long>(f) + 1;
    }
    r = base::write_int(pos);
}

void op_instrrev(const Params& p, std::string& r) {
    int32_t start = -1;
    size_t t = 0;
    if (p.size() == 3) {
        start = int32_param(p[0], "instrrev");
        // -1 is the same as leaving the start out: the search covers the whole text.
        if (start == 0 || start < -1) fail("invalid argument", "instrrev");
        t = 1;
    }
    const std::string& text = p[t];
    const std::string& sought = p[t + 1];
    // The occurrence must end at or before `limit`; a start beyond the end takes the whole text.
    size_t limit = start == -1 ? text.size() : std::min(text.size(), static_cast<size_t>(start));
    long long pos = 0;
    if (sought.empty()) {
        pos = static_cast<long long>(limit);
    } else if (sought.size() <= limit) {
        // rfind bounds where a match begins, so the sought length is taken off the limit. For "bc"
        // in "abcabc" with start 5 the match may begin at offset 3 at the latest, so the one at
        // offset 1 is found and the answer is 2. The test above keeps the subtraction from
        // wrapping.
        size_t f = text.rfind(sought, limit - sought.size());
        pos = f == std::string::npos ? 0 : static_cast<long long>(f) + 1;
    }
    r = base::write_int(pos);
}

void op_replace(const Params& p, std::string& r) {
    const std::string& text = p[0];
    const std::string& from = p[1];
    const std::string& to = p[2];
    // An empty sought text would match at every step without moving forward, so the loop would not
    // end; the text is returned unchanged instead.
    if (from.empty()) {
        r = text;
        return;
    }
    r.clear();
    size_t at = 0;
    // The search goes on in the source after each match, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    for (size_t f; (f = text.find(from, at)) != std::string::npos; at = f + from.size()) {
        r.append(text, at, f - at);
        r += to;
        if (r.size() > kMaxTextLength) text_too_long("replace");
    }
    r.append(text, at, std::string::npos);
}

// --- comparisons -------------------------------------------------------------------------------

void op_equal(const Params& p, std::string& r) {
    // Compares the texts, not the numbers they stand for: "1" and "1.0" are not equal.
    bool same =
        std::all_of(p.begin() + 1, p.end(), [&](const std::string& s) { return s == p[0]; });
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = logic(same);
    VINTOR_BOGUS_RESTRICT_END
}

void op_notequal(const Params& p, std::string& r) {
    // Every pair is compared, not just neighbours, so "1", "2", "1" gives "0".
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t j = i + 1; j < p.size(); ++j)
            if (p[i] == p[j]) {
                VINTOR_BOGUS_RESTRICT_BEGIN
                r = "0";
                VINTOR_BOGUS_RESTRICT_END
                return;
            }
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = "1";
    VINTOR_BOGUS_RESTRICT_END
}

// Both parameters are read as numbers, so "10" is greater than "9", which an order by text would
// reverse.
template <class Cmp>
void compare(const Params& p, std::string& r, const char* op, Cmp cmp) {
    double a = number(p[0], op), b = number(p[1], op);
    VINTOR_BOGUS_RESTRICT_BEGIN
    r = logic(cmp(a, b));
    VINTOR_BOGUS_RESTRICT_END
}

void op_greater(const Params& p, std::string& r) {
    compare(p, r, "greater", [](double a, double b) { return a > b; });
}
void op_less(const Params& p, std::string& r) {
    compare(p, r, "less", [](double a, double b) { return a < b; });
}
void op_greaterequal(const Params& p, std::string& r) {
    compare(p, r, "greaterequal", [](double a, double b) { return a >= b; });
}
void op_lessequal(const Params& p, std::string& r) {
    compare(p, r, "lessequal", [](double a, double b) { return a <= b; });
}

// Marks a function without an upper limit on its parameters.
constexpr int kMany = -1;

// Sorted by name: find_builtin searches it by halves.
constexpr std::array<Builtin, 37> kBuiltins{{
    {"ADD", 1, kMany, "math_op", op_add},
    {"AND", 1, kMany, "logic_op", op_and},
    {"ASC", 1, 1, "text_op", op_asc},
    {"CHR", 1, 1, "text_op", op_chr},
    {"DIV", 1, kMany, "math_op", op_fold<Step::Div>},
    {"EQUAL", 2, kMany, "logic_op", op_equal},
    {"GREATER", 2, 2, "logic_op", op_greater},
    {"GREATEREQUAL", 2, 2, "logic_op", op_greaterequal},
    {"HEX", 1, 1, "text_op", op_hex},
    {"INSTR", 2, 3, "text_op", op_instr},
    {"INSTRREV", 2, 3, "text_op", op_instrrev},
    {"INT", 1, 1, "math_op", op_int},
    {"LCASE", 1, 1, "text_op", op_lcase},
    {"LEFT", 2, 2, "text_op", op_left},
    {"LEN", 1, 1, "text_op", op_len},
    {"LESS", 2, 2, "logic_op", op_less},
    {"LESSEQUAL", 2, 2, "logic_op", op_lessequal},
    {"LTRIM", 1, 1, "text_op", op_ltrim},
    {"MID", 2, 3, "text_op", op_mid},
    {"MINUS", 1, 1, "newvalue", op_minus},
    {"MOD", 2, 2, "math_op", op_mod},
    {"MUL", 1, kMany, "math_op", op_fold<Step::Mul>},
    {"NOT", 1, 1, "logic_op", op_not},
    {"NOTEQUAL", 2, kMany, "logic_op", op_notequal},
    {"OR", 1, kMany, "logic_op", op_or},
    {"RANDOM", 2, 2, "math_op", op_random},
    {"REPLACE", 3, 3, "text_op", op_replace},
    {"RGB", 3, 3, "rgb", op_rgb},
    {"RIGHT", 2, 2, "text_op", op_right},
    {"ROUND", 1, 2, "newvalue", op_round},
    {"RTRIM", 1, 1, "text_op", op_rtrim},
    {"SUB", 1, kMany, "math_op", op_fold<Step::Sub>},
    {"TEXTADD", 1, kMany, "text_op", op_textadd},
    {"TRIM", 1, 1, "text_op", op_trim},
    {"UCASE", 1, 1, "text_op", op_ucase},
    {"VAL", 1, 1, "text_op", op_val},
    {"XOR", 2, 2, "xor_op", op_xor},
}};

// Evaluated at compile time by the assertion below, so a misplaced entry stops the build. The
// strict comparison refuses duplicate names as well.
constexpr bool sorted_by_name() {
    for (size_t i = 1; i < kBuiltins.size(); ++i)
        if (!(std::string_view(kBuiltins[i - 1].name) < std::string_view(kBuiltins[i].name)))
            return false;
    return true;
}
static_assert(sorted_by_name(), "the built-in table must stay sorted by name");

}  // namespace

// The comparison is exact, so the name must already be in upper case.
const Builtin* find_builtin(std::string_view upper_name) {
    auto it = std::lower_bound(
        kBuiltins.begin(), kBuiltins.end(), upper_name,
        [](const Builtin& b, std::string_view name) { return std::string_view(b.name) < name; });
    // lower_bound gives the first entry not below the name, which may be a different one: "SU"
    // lands on "SUB". Only an equal name counts as found.
    if (it == kBuiltins.end() || std::string_view(it->name) != upper_name) return nullptr;
    return &*it;
}

// The span refers to the static table, so it stays valid for the whole run, as do the pointers
// from find_builtin.
std::span<const Builtin> all_builtins() {
    return kBuiltins;
}

}  // namespace script
