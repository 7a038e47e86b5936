/*
 * Calls the script language's built-in operations straight from their table, without loading a
 * script. Each operation is looked up by name, takes its parameters as texts and either writes a
 * text result or throws script::RuntimeFailure. Most tests are lists of cases that one helper runs
 * and compares, while others check the table's own entries, the random draws and the inputs that
 * must fail. Because numbers go in and come out as text, the expected values fix the spelling of a
 * result as well as its value.
 */
#include "script/builtins.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using script::Builtin;
using script::find_builtin;

// Calls the operation without asking accepts_count first, so a case must itself give a number of
// parameters the operation takes. A misspelt name throws std::logic_error, which neither
// expect_cases nor EXPECT_THROW below takes for a script failure.
std::string run(const char* name, const std::vector<std::string>& params) {
    const Builtin* b = find_builtin(name);
    if (b == nullptr) throw std::logic_error(std::string("no built-in ") + name);
    std::string result;
    b->fn(params, result);
    return result;
}

// As a C string, expected ends at its first zero byte, so a result that contains one cannot be
// checked through this type.
struct Case {
    const char* name;
    std::vector<std::string> params;
    const char* expected;
};

// Labels each case with its call, such as "MID [abcdef] [3]".
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string shown = c.name;
        for (const auto& p : c.params) shown += " [" + p + "]";
        try {
            EXPECT_EQ(run(c.name, c.params), c.expected) << shown;
        } catch (const script::RuntimeFailure& f) {
            // A failure thrown by one case is recorded here, so the cases after it still run.
            ADD_FAILURE() << shown << " failed: " << f.what();
        }
    }
}

// A maximum of -1 means there is no upper limit on the parameters.
TEST(Builtins, TableHoldsTheThirtySevenOperationsWithTheirCountsAndClasses) {
    struct Row {
        const char* name;
        int min, max;
        const char* result_class;
    } rows[] = {
        {"NOT", 1, 1, "logic_op"},       {"AND", 1, -1, "logic_op"},
        {"OR", 1, -1, "logic_op"},       {"XOR", 2, 2, "xor_op"},
        {"MINUS", 1, 1, "newvalue"},     {"ADD", 1, -1, "math_op"},
        {"SUB", 1, -1, "math_op"},       {"MUL", 1, -1, "math_op"},
        {"DIV", 1, -1, "math_op"},       {"MOD", 2, 2, "math_op"},
        {"ROUND", 1, 2, "newvalue"},     {"INT", 1, 1, "math_op"},
        {"RANDOM", 2, 2, "math_op"},     {"HEX", 1, 1, "text_op"},
        {"VAL", 1, 1, "text_op"},        {"CHR", 1, 1, "text_op"},
        {"ASC", 1, 1, "text_op"},        {"RGB", 3, 3, "rgb"},
        {"TEXTADD", 1, -1, "text_op"},   {"LEN", 1, 1, "text_op"},
        {"LTRIM", 1, 1, "text_op"},      {"RTRIM", 1, 1, "text_op"},
        {"TRIM", 1, 1, "text_op"},       {"LEFT", 2, 2, "text_op"},
        {"RIGHT", 2, 2, "text_op"},      {"MID", 2, 3, "text_op"},
        {"INSTR", 2, 3, "text_op"},      {"INSTRREV", 2, 3, "text_op"},
        {"REPLACE", 3, 3, "text_op"},    {"UCASE", 1, 1, "text_op"},
        {"LCASE", 1, 1, "text_op"},      {"EQUAL", 2, -1, "logic_op"},
        {"NOTEQUAL", 2, -1, "logic_op"}, {"GREATER", 2, 2, "logic_op"},
        {"LESS", 2, 2, "logic_op"},      {"GREATEREQUAL", 2, 2, "logic_op"},
        {"LESSEQUAL", 2, 2, "logic_op"},
    };
    ASSERT_EQ(std::size(rows), 37u);
    // The rows have distinct names and each must be found, so equal sizes leave no room for an
    // operation that is not listed here.
    EXPECT_EQ(script::all_builtins().size(), 37u);
    for (const auto& r : rows) {
        const Builtin* b = find_builtin(r.name);
        // ASSERT stops the test here, because the lines below dereference the pointer.
        ASSERT_NE(b, nullptr) << r.name;
        EXPECT_STREQ(b->name, r.name);
        EXPECT_EQ(b->min_params, r.min) << r.name;
        EXPECT_EQ(b->max_params, r.max) << r.name;
        EXPECT_STREQ(b->result_class, r.result_class) << r.name;
    }
    // Lookup is exact: lower case, a longer name and a mere first letter all find nothing.
    // Commands such as IF and PRINT are not in this table either.
    for (const char* absent : {"TIMER", "IF", "SET", "PRINT", "add", "", "ADDX", "ZZZ", "A"})
        EXPECT_EQ(find_builtin(absent), nullptr) << absent;
}

// Both ends of the range are included: MID takes 2 or 3 parameters, and ADD takes 1 or more.
TEST(Builtins, CountRangeCheck) {
    const Builtin& add = *find_builtin("ADD");
    const Builtin& mid = *find_builtin("MID");
    EXPECT_FALSE(script::accepts_count(add, 0));
    EXPECT_TRUE(script::accepts_count(add, 1));
    EXPECT_TRUE(script::accepts_count(add, 1000));
    EXPECT_FALSE(script::accepts_count(mid, 1));
    EXPECT_TRUE(script::accepts_count(mid, 3));
    EXPECT_FALSE(script::accepts_count(mid, 4));
}

// NOT, AND and OR read the number a text starts with and count a text without one as 0, so "1abc"
// is true and "abc" is false. They test for non-zero instead of combining bits: AND of 1, -2 and 3
// gives 1, though 1 and -2 share no bit.
TEST(Builtins, LogicOperations) {
    // XOR does work on bits, 5 and 3 giving 6 (101 and 011 make 110). It first rounds to a whole
    // number, a half going to the even one, so 2.5 counts as 2 and 3.5 as 4.
    expect_cases({
        {"NOT", {"abc"}, "1"},
        {"NOT", {"1abc"}, "0"},
        {"NOT", {""}, "1"},
        {"NOT", {"0.0001"}, "0"},
        {"AND", {"1", "2", "0"}, "0"},
        {"AND", {"1", "-2", " 3"}, "1"},
        {"AND", {"x"}, "0"},
        {"OR", {"0", "", "x"}, "0"},
        {"OR", {"0", "", "7"}, "1"},
        {"XOR", {"5", "3"}, "6"},
        {"XOR", {" 12 ", "10"}, "6"},
        {"XOR", {"2.5", "0"}, "2"},
        {"XOR", {"3.5", "0"}, "4"},
        {"XOR", {"-1", "0"}, "-1"},
        {"XOR", {"-2147483648", "2147483647"}, "-1"},
        {"XOR", {"1e1", "0"}, "10"},
    });
}

// Each intermediate result is cut to fifteen digits before the next step. Thus 1 / 3 / 3 goes
// through 0.333333333333333 to 0.111111111111111, and 0.1 + 0.2 - 0.3 gives exactly 0 instead of a
// tiny binary remainder.
TEST(Builtins, ArithmeticKeepsFifteenDigitsAtEveryStep) {
    // With a single parameter, SUB and MUL return the text with its outer spaces removed but
    // otherwise untouched ("2.50" stays), while ADD turns "007" into 7. Reading a number skips
    // spaces, so "1 000" is 1000, and stops at a comma, so "2,5" is 2. MOD rounds both sides
    // first: 7.5 becomes 8, and 8 mod 2 is 0. Its result takes the sign of the left side. INT goes
    // down, not towards zero, so -1.5 becomes -2.
    expect_cases({
        {"ADD", {"1.5", "2"}, "3.5"},
        {"ADD", {"abc"}, "0"},
        {"ADD", {"007"}, "7"},
        {"ADD", {"1", "2", "3"}, "6"},
        {"ADD", {"0.1", "0.2"}, "0.3"},
        {"ADD", {"1 000", "1"}, "1001"},
        {"ADD", {"2,5", "1"}, "3"},
        {"ADD", {"999999999999999", "1"}, "1E+15"},
        {"ADD", {"1E+15", "1"}, "1E+15"},
        {"ADD", {"-0"}, "0"},
        {"SUB", {"abc"}, "abc"},
        {"SUB", {"  abc  "}, "abc"},
        {"SUB", {"\t007 "}, "\t007"},
        {"SUB", {"abc", "1"}, "-1"},
        {"SUB", {"10", "2", "3"}, "5"},
        {"MUL", {"2.5", "4"}, "10"},
        {"MUL", {" 2.50 "}, "2.50"},
        {"MUL", {"1e200", "1e-200"}, "1"},
        {"DIV", {"1", "3"}, "0.333333333333333"},
        {"DIV", {"2", "3"}, "0.666666666666667"},
        {"DIV", {"1", "3", "3"}, "0.111111111111111"},
        {"ADD", {"0.1", "0.2", "-0.3"}, "0"},  // 0.3 written as text before the next step
        {"SUB", {"0.3", "0.1", "0.2"}, "0"},
        {"DIV", {"7", "2"}, "3.5"},
        {"DIV", {"1", "100000"}, "1E-05"},
        {"MINUS", {"2.5"}, "-2.5"},
        {"MINUS", {"-3"}, "3"},
        {"MINUS", {"0"}, "0"},
        {"MINUS", {"word"}, "0"},
        {"MOD", {"7", "-3"}, "1"},
        {"MOD", {"-7", "3"}, "-1"},
        {"MOD", {"7.5", "2"}, "0"},
        {"MOD", {"-2147483648", "-1"}, "0"},
        {"MOD", {"10", "0.6"}, "0"},
        {"INT", {"-1.5"}, "-2"},
        {"INT", {"1.9"}, "1"},
        {"INT", {"1e20"}, "1E+20"},
        {"VAL", {" 1 2 abc"}, "12"},
        {"VAL", {"1.50"}, "1.5"},
        {"VAL", {"-.5e1"}, "-5"},
        {"VAL", {"abc"}, "0"},
        {"VAL", {"1234567890123456789"}, "1.23456789012346E+18"},
        {"VAL", {"0.0001"}, "0.0001"},
        {"VAL", {"0.00001234"}, "1.234E-05"},
        {"VAL", {"123456789012345"}, "123456789012345"},
        {"VAL", {"1e-400"}, "0"},
    });
}

// A half is judged on the decimal digits, not on the binary value: 2.675 is stored slightly below
// the half, yet it must give 2.68, the even neighbour, while 1.005 gives 1.00, written "1".
TEST(Builtins, RoundingGoesToTheEvenNeighbour) {
    // The digit count is itself rounded, so 1.5 means 2 places. A count beyond the digits present
    // changes nothing, and a small negative value that rounds away gives "0" without a minus sign.
    expect_cases({
        {"ROUND", {"2.5"}, "2"},
        {"ROUND", {"3.5"}, "4"},
        {"ROUND", {"-2.5"}, "-2"},
        {"ROUND", {"0.5"}, "0"},
        {"ROUND", {"1.5"}, "2"},
        {"ROUND", {"0.6"}, "1"},
        {"ROUND", {"1.2345", "2"}, "1.23"},
        {"ROUND", {"0.125", "2"}, "0.12"},
        {"ROUND", {"0.135", "2"}, "0.14"},
        {"ROUND", {"2.675", "2"}, "2.68"},
        {"ROUND", {"1.005", "2"}, "1"},
        {"ROUND", {"0.0251", "2"}, "0.03"},
        {"ROUND", {"0.004", "2"}, "0"},
        {"ROUND", {"-0.004", "2"}, "0"},
        {"ROUND", {"9.995", "2"}, "10"},
        {"ROUND", {"99.5"}, "100"},
        {"ROUND", {"1.23", "10"}, "1.23"},
        {"ROUND", {"1.23", "2000000000"}, "1.23"},
        {"ROUND", {"123456.789", "1.5"}, "123456.79"},
        {"ROUND", {"1e300", "2"}, "1E+300"},
        {"ROUND", {"abc"}, "0"},
    });
}

// HEX shows a negative number as 32-bit two's complement, so -1 is FFFFFFFF. CHR and ASC work on
// single bytes, 228 being \xE4.
TEST(Builtins, NumbersAndCharacters) {
    // RGB puts red in the lowest byte: 1, 2, 3 gives 1 + 2*256 + 3*65536 = 197121. Parts are
    // limited to 0 to 255, so 300 counts as 255 and -5 as 0. Halves go to the even number first,
    // so 0.5 and 1.5 become 0 and 2, which gives 512.
    expect_cases({
        {"HEX", {"-1"}, "FFFFFFFF"},
        {"HEX", {"255"}, "FF"},
        {"HEX", {"0"}, "0"},
        {"HEX", {"254.5"}, "FE"},
        {"HEX", {"-2147483648"}, "80000000"},
        {"CHR", {"65"}, "A"},
        {"CHR", {"228"}, "\xE4"},
        {"ASC", {"A"}, "65"},
        {"ASC", {"\xE4x"}, "228"},
        {"RGB", {"255", "0", "300"}, "16711935"},
        {"RGB", {"1", "2", "3"}, "197121"},
        {"RGB", {"0", "0", "32767"}, "16711680"},
        {"RGB", {"-5", "0", "0"}, "0"},
        {"RGB", {"0.5", "1.5", "0"}, "512"},
    });
    // Compared as a std::string of length 1, since a C string could not tell this result from an
    // empty one.
    EXPECT_EQ(run("CHR", {"0"}), std::string(1, '\0'));
}

// The trimming operations remove spaces only; a tab stays and also shields the spaces behind it.
// Lengths past the end of the text are cut to what is there, and a MID that starts just after the
// last character gives an empty text.
TEST(Builtins, TextOperations) {
    // Case changes follow Windows-1252 byte pairs such as \xFF and \x9F, and leave \xDF and \xF7
    // alone. REPLACE goes from left to right without overlap: in "aaa" the first two letters
    // become "b" and the last stays, giving "ba". An empty search text changes nothing.
    expect_cases({
        {"TEXTADD", {" a ", "b ", " c"}, " a b  c"},
        {"TEXTADD", {""}, ""},
        {"LEN", {"abc"}, "3"},
        {"LEN", {""}, "0"},
        {"LTRIM", {"  \ta "}, "\ta "},
        {"RTRIM", {" a\t  "}, " a\t"},
        {"TRIM", {"  a b  "}, "a b"},
        {"TRIM", {"\ta\t"}, "\ta\t"},
        {"LEFT", {"abcdef", "2"}, "ab"},
        {"LEFT", {"abc", "10"}, "abc"},
        {"LEFT", {"abc", "0"}, ""},
        {"RIGHT", {"abcdef", "2"}, "ef"},
        {"RIGHT", {"abc", "10"}, "abc"},
        {"MID", {"abcdef", "3"}, "cdef"},
        {"MID", {"abcdef", "3", "2"}, "cd"},
        {"MID", {"abcdef", "7"}, ""},
        {"MID", {"abcdef", "6", "100"}, "f"},
        {"MID", {"abcdef", "2", "0"}, ""},
        {"UCASE", {"abc \xE4\xF6\xFC\xFF\x9A"}, "ABC \xC4\xD6\xDC\x9F\x8A"},
        {"LCASE", {"ABC \xC4\xD6\xDC\x9F\x8A"}, "abc \xE4\xF6\xFC\xFF\x9A"},
        {"UCASE", {"\xDF\xF7"}, "\xDF\xF7"},
        {"REPLACE", {"aaa", "aa", "b"}, "ba"},
        {"REPLACE", {"a.b.c", ".", "--"}, "a--b--c"},
        {"REPLACE", {"abc", "", "x"}, "abc"},
        {"REPLACE", {"Abc", "a", "x"}, "Abc"},
        {"REPLACE", {"abab", "ab", ""}, ""},
    });
}

// The start position is an optional first parameter, and 0 means not found. For INSTRREV the whole
// match must end at or before the start: from 5, "bc" at 5 to 6 in "abcabc" does not fit, so the
// answer is 2. A start of -1 or one past the end searches the whole text.
TEST(Builtins, SearchPositionsCountFromOne) {
    // An empty search text is found at the start position itself, provided that lies inside the
    // text; in an empty text it is never found.
    expect_cases({
        {"INSTR", {"abcabc", "c"}, "3"},
        {"INSTRREV", {"abcabc", "c"}, "6"},
        {"INSTR", {"4", "abcabc", "c"}, "6"},
        {"INSTRREV", {"5", "abcabc", "c"}, "3"},
        {"INSTRREV", {"6", "abcabc", "bc"}, "5"},
        {"INSTRREV", {"5", "abcabc", "bc"}, "2"},
        {"INSTRREV", {"-1", "abcabc", "a"}, "4"},
        {"INSTRREV", {"100", "abcabc", "a"}, "4"},
        {"INSTRREV", {"1", "abcabc", "bc"}, "0"},
        {"INSTR", {"abc", "x"}, "0"},
        {"INSTR", {"abc", "C"}, "0"},
        {"INSTR", {"7", "abcabc", "c"}, "0"},
        {"INSTR", {"abc", ""}, "1"},
        {"INSTR", {"3", "abc", ""}, "3"},
        {"INSTR", {"4", "abc", ""}, "0"},
        {"INSTR", {"", ""}, "0"},
        {"INSTRREV", {"abc", ""}, "3"},
        {"INSTRREV", {"2", "abc", ""}, "2"},
        {"INSTRREV", {"", ""}, "0"},
        {"INSTRREV", {"ab", "abc"}, "0"},
    });
}

// EQUAL and NOTEQUAL compare texts exactly, so "1" and "1.0" differ, while the four order
// comparisons read numbers and treat 2 and 2.0 as the same. NOTEQUAL wants every pair to differ,
// not just neighbours: 1, 2, 1 gives 0.
TEST(Builtins, ComparisonsOfTextsAndNumbers) {
    expect_cases({
        {"EQUAL", {"a", "a", "A"}, "0"},
        {"EQUAL", {"a", "a", "a"}, "1"},
        {"EQUAL", {"1", "1.0"}, "0"},
        {"EQUAL", {"", ""}, "1"},
        {"NOTEQUAL", {"1", "2", "1"}, "0"},
        {"NOTEQUAL", {"1", "2", "3"}, "1"},
        {"NOTEQUAL", {"a", "A"}, "1"},
        {"GREATER", {"10", "9"}, "1"},
        {"GREATER", {"9", "10"}, "0"},
        {"GREATER", {"2", "2"}, "0"},
        {"LESS", {"abc", "1"}, "1"},
        {"LESS", {"1", "1"}, "0"},
        {"GREATEREQUAL", {"2", "2.0"}, "1"},
        {"GREATEREQUAL", {"1", "2"}, "0"},
        {"LESSEQUAL", {"-1", "x"}, "1"},
        {"LESSEQUAL", {"1", "0"}, "0"},
    });
}

TEST(Builtins, RandomStaysInsideItsBoundsAndCoversThem) {
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        // The bounds come in reverse order here, which RANDOM accepts, and both ends can be drawn.
        std::string v = run("RANDOM", {"3", "1"});
        ASSERT_TRUE(v == "1" || v == "2" || v == "3") << v;
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 3u);
    // Draws in quick succession differ: one generator, not one seeded per draw.
    std::set<std::string> quick;
    for (int i = 0; i < 50; ++i) quick.insert(run("RANDOM", {"0", "1000000"}));
    // Among about a million values a repeat in 50 draws is rare; asking for more than 40 leaves
    // room for chance.
    EXPECT_GT(quick.size(), 40u);
    EXPECT_EQ(run("RANDOM", {"5", "5"}), "5");
    EXPECT_EQ(run("RANDOM", {"4.5", "4.5"}), "4");
    EXPECT_EQ(run("RANDOM", {"-2147483648", "-2147483648"}), "-2147483648");
    // The span here is 2147483645, close to the limit: a span of 2147483647 is among the failures
    // below. Only completion is checked, as the value is random.
    std::string wide = run("RANDOM", {"-1073741824", "1073741821"});
    EXPECT_FALSE(wide.empty());
}

// Overflow fails instead of giving infinity, whether it comes from reading "1e400" or from a later
// step. A divisor is judged after conversion: "abc" reads as 0, and MOD rounds 0.4 to 0. XOR,
// unlike AND, rejects text that is not wholly a number.
TEST(Builtins, RunTimeFailuresEndTheInvocation) {
    struct Failing {
        const char* name;
        std::vector<std::string> params;
    } cases[] = {
        {"XOR", {"abc", "1"}},
        {"XOR", {"", "1"}},
        {"XOR", {"1a", "1"}},
        {"XOR", {"2147483648", "0"}},
        {"XOR", {"1", "-2147483649"}},
        {"ADD", {"1e308", "1e308"}},
        {"ADD", {"1e400"}},
        {"SUB", {"-1e308", "1e308"}},
        {"MUL", {"1e200", "1e200"}},
        {"DIV", {"1", "0"}},
        {"DIV", {"1", "abc"}},
        {"DIV", {"1e308", "0.1"}},
        {"DIV", {"5", "2", "0"}},
        {"MOD", {"1", "0.4"}},
        {"MOD", {"1", "0"}},
        {"MOD", {"2147483648", "3"}},
        {"ROUND", {"1.5", "-1"}},
        {"ROUND", {"1.5", "3000000000"}},
        {"RANDOM", {"2147483648", "0"}},
        {"RANDOM", {"-2147483648", "2147483647"}},
        {"RANDOM", {"0", "2147483647"}},
        {"HEX", {"4294967295"}},
        {"CHR", {"256"}},
        {"CHR", {"-1"}},
        {"CHR", {"1e10"}},
        {"ASC", {""}},
        {"RGB", {"32768", "0", "0"}},
        {"RGB", {"0", "0", "-32769"}},
        {"LEFT", {"abc", "-1"}},
        {"RIGHT", {"abc", "-1"}},
        {"LEFT", {"abc", "3e9"}},
        {"MID", {"abc", "0"}},
        {"MID", {"abc", "1", "-1"}},
        {"INSTR", {"0", "abc", "a"}},
        {"INSTRREV", {"0", "abc", "a"}},
        {"INSTRREV", {"-2", "abc", "a"}},
        {"NOT", {"1e999"}},
        {"GREATER", {"1e999", "1"}},
        {"VAL", {"-1e999"}},
    };
    // Several entries lie just past an accepted value: CHR takes 255 at most, RGB parts must fit
    // 16 signed bits before they are limited, and INSTRREV takes -1 but neither 0 nor -2.
    for (const auto& c : cases) {
        std::string shown = c.name;
        for (const auto& p : c.params) shown += " [" + p + "]";
        EXPECT_THROW(run(c.name, c.params), script::RuntimeFailure) << shown;
    }
    try {
        run("DIV", {"1", "0"});
    } catch (const script::RuntimeFailure& f) {
        // The message is the reason followed by the operation's name in lower case. Called
        // directly like this, it carries no place in the script.
        EXPECT_STREQ(f.what(), "division by zero on div");
    }
}

}  // namespace
