// Inputs found by fuzzing the number reader through the HTTP answer parser's Content-Length.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/number.h"

namespace {

// An exponent too large for a whole number is saturated when read; deciding between overflow and
// underflow must not add to the saturated value.
TEST(NumberRegression, ExponentBeyondEveryWholeNumber) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"999999991e+3099999999999999999999", std::numeric_limits<double>::infinity()},
        {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
        {"-1e99999999999999999999", -std::numeric_limits<double>::infinity()},
        {"12.5e99999999999999999999", std::numeric_limits<double>::infinity()},
        {"1e-99999999999999999999", 0},
        {"99999999999999999999e-99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::read_number(c.text), c.expected) << c.text;
        EXPECT_EQ(base::read_script_number(c.text), c.expected) << c.text;
        EXPECT_EQ(base::read_number_strict(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(base::read_whole_number("999999991e+3099999999999999999999"),
              std::numeric_limits<long long>::max());
    EXPECT_EQ(base::read_whole_number("-1e99999999999999999999"),
              std::numeric_limits<long long>::min());
}

}  // namespace
