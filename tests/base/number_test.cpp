/*
 * Pins down how numbers are read from text, rounded to whole numbers and written back. The readers
 * differ in strictness: one takes a leading number, one skips blanks anywhere, and one refuses
 * text with anything left over.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Reading stops at the first character that cannot continue the number, and 0 stands for no number
// at all. An exponent mark without digits is dropped, so "1e" gives 1, and a comma ends the
// number, so "2,5" gives 2.
TEST(ReadNumber, TakesTheNumberTheTextBeginsWith) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"10101", 10101}, {"  42abc", 42}, {"-7.25x", -7.25}, {"+3", 3},   {"abc", 0},
        {"", 0},          {".5", 0.5},     {"1e3", 1000},     {"1e", 1},   {"2,5", 2},
        {"-", 0},         {"1.", 1},       {"\t8", 8},        {"1E+2", 100},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(base::read_number(c.text), c.expected) << c.text;
}

TEST(ReadNumber, ScriptReaderIgnoresBlanksAnywhere) {
    EXPECT_DOUBLE_EQ(base::read_script_number("1 2\t3\n4"), 1234);
    // Without its blanks the text is -1.5e1, hence -15.
    EXPECT_DOUBLE_EQ(base::read_script_number(" - 1 . 5 e 1"), -15);
    EXPECT_DOUBLE_EQ(base::read_script_number("1,5"), 1);
    EXPECT_DOUBLE_EQ(base::read_script_number("x1"), 0);
    EXPECT_TRUE(std::isinf(base::read_script_number("1e400")));
    EXPECT_EQ(base::read_script_number("1e-400"), 0);
}

TEST(ReadNumber, StrictNeedsTheWholeText) {
    EXPECT_EQ(base::read_number_strict(" 12 "), 12);
    EXPECT_FALSE(base::read_number_strict("12a"));
    EXPECT_FALSE(base::read_number_strict(""));
    EXPECT_FALSE(base::read_number_strict("  "));
}

TEST(WholeNumbers, TiesGoToEven) {
    EXPECT_EQ(base::read_whole_number("2.5"), 2);
    EXPECT_EQ(base::read_whole_number("3.5"), 4);
    EXPECT_EQ(base::read_whole_number("-2.5"), -2);
    EXPECT_EQ(base::read_whole_number("2.6"), 3);
    EXPECT_EQ(base::read_whole_number("none"), 0);
    // The range is checked after rounding: 2147483647.4 rounds down to the largest int32 and
    // passes, while 2147483648.0 is one too many.
    EXPECT_EQ(base::to_int32(2147483647.4), 2147483647);
    EXPECT_FALSE(base::to_int32(2147483648.0));
    EXPECT_EQ(base::to_int32(-2147483648.0), -2147483648);
    EXPECT_FALSE(base::to_int16(32768));
    EXPECT_EQ(base::to_int16(-32768), -32768);
}

// Rounding to fifteen significant digits turns 0.1 + 0.2, stored as 0.30000000000000004, into
// "0.3". The exponent form starts at 1e15 and is used at 1e-5, but not at 0.0001.
TEST(WriteNumber, ShortestFormWithFifteenDigits) {
    struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {2.5, "2.5"},       {3.0, "3"},         {-0.0, "0"},          {0.25, "0.25"},
        {-0.5, "-0.5"},     {1e15, "1E+15"},    {1.0 / 3, "0.333333333333333"},
        {0.1 + 0.2, "0.3"}, {123456789012345, "123456789012345"}, {1e-5, "1E-05"},
        {0.0001, "0.0001"}, {-1234.5, "-1234.5"}, {2.0 / 3, "0.666666666666667"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::write_number(c.value), c.expected) << c.value;
}

}  // namespace
