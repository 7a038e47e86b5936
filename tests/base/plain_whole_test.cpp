/*
 * Tests the strict whole-number reader, which fills a variable and reports success, and the
 * integer writer that reuses a caller's string.
 */
#include <gtest/gtest.h>

#include "base/number.h"

namespace {

// The plain whole-number reader must agree with the script's reader wherever it accepts a text,
// and refuse everything that reader would read some other way.
TEST(PlainWhole, AcceptsSignAndUpToFifteenDigits) {
    struct Case {
        const char* text;
        long long expected;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"007", 7},
        {"-123", -123},
        {"999999999999999", 999999999999999},
        {"-999999999999999", -999999999999999},
        {"+999999999999999", 999999999999999},
    };
    for (const auto& c : cases) {
        long long v = 42;
        ASSERT_TRUE(base::read_plain_whole(c.text, v)) << c.text;
        EXPECT_EQ(v, c.expected) << c.text;
        // Fifteen digits stay below 2^53, so the cast to double is exact and the comparison can be
        // too.
        EXPECT_EQ(static_cast<double>(v), base::read_script_number(c.text)) << c.text;
    }
}

TEST(PlainWhole, RefusesEverythingElse) {
    for (const char* text :
         {"", "-", "+", "1000000000000000", "-1000000000000000", "1.5", "1.", ".5", "1e3", " 1",
          "1 ", "1,5", "--1", "+-1", "1a", "\t2", "12\n", "0x10", "1E+15"}) {
        long long v = 42;
        EXPECT_FALSE(base::read_plain_whole(text, v)) << text;
        // A refused text must leave the caller's variable untouched; 42 is a value none of these
        // texts could yield.
        EXPECT_EQ(v, 42) << text;
    }
}

TEST(PlainWhole, WritesIntoAReusedText) {
    std::string out = "a long text that was there before and keeps its buffer";
    // This is -(2^53 + 1), which a double cannot hold, so a detour through double would change the
    // last digit.
    base::write_int(-9007199254740993LL, out);
    EXPECT_EQ(out, "-9007199254740993");
    base::write_int(0, out);
    EXPECT_EQ(out, "0");
    EXPECT_EQ(out, base::write_int(0));
}

}  // namespace
