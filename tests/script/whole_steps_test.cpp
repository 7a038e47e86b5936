/*
 * Holds the shortcut for whole-number arithmetic and comparison against the built-in functions it
 * stands in for. A built-in is mapped to an operation by whole_op_of, and whole_step then either
 * writes the same text as the built-in or refuses and leaves the output alone, so that the caller
 * can fall back. The limit for values and results is a magnitude below 10^15. The numeric forms,
 * general and for two values, are compared with each other in the same way.
 */
#include "script/whole_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "script/builtins.h"

namespace {

using script::find_builtin;
using script::detail::whole_compute;
using script::detail::whole_compute2;
using script::detail::whole_op_of;
using script::detail::whole_step;
using script::detail::WholeOp;

// Whatever the whole-number form computes must be exactly what the built-in writes.
std::string by_builtin(const char* name, const std::vector<std::string>& params) {
    std::string r;
    // The lookup result is dereferenced at once, so the name must be that of an existing built-in,
    // in the spelling find_builtin expects.
    find_builtin(name)->fn(params, r);
    return r;
}

TEST(WholeSteps, SameTextAsTheBuiltIns) {
    // The cases go right up to the limit: 999999999999998 + 1 is the largest allowed result, and
    // 31622776 squared is 999999961946176, just below 10^15. Signs, leading zeros and "-0" are
    // accepted as input but must come out as the built-in writes them.
    struct Case {
        const char* name;
        std::vector<std::string> params;
    } cases[] = {
        {"ADD", {"1", "2"}},
        {"ADD", {"+5"}},
        {"ADD", {"-0"}},
        {"ADD", {"007", "-7"}},
        {"ADD", {"999999999999998", "1"}},
        {"ADD", {"-999999999999999", "1", "2", "3"}},
        {"SUB", {"10", "3", "20"}},
        {"SUB", {"-0", "0"}},
        {"SUB", {"0", "999999999999999"}},
        {"MUL", {"-3", "0"}},
        {"MUL", {"12345", "-6789", "3"}},
        {"MUL", {"31622776", "31622776"}},
        {"LESS", {"1", "2"}},
        {"LESS", {"-0", "0"}},
        {"LESS", {"2", "-3"}},
        {"GREATER", {"5", "+5"}},
        {"GREATER", {"6", "-5"}},
        {"LESSEQUAL", {"5", "5"}},
        {"LESSEQUAL", {"6", "5"}},
        {"GREATEREQUAL", {"-1", "-2"}},
        {"GREATEREQUAL", {"-3", "-2"}},
    };
    for (const auto& c : cases) {
        // The views point into the strings of the case, which outlive the call.
        std::vector<std::string_view> views(c.params.begin(), c.params.end());
        // Starts with old text so that a step which appended instead of replacing would be
        // noticed.
        std::string out = "previous";
        ASSERT_TRUE(whole_step(whole_op_of(find_builtin(c.name)), views.data(), views.size(), out))
            << c.name << " " << c.params[0];
        EXPECT_EQ(out, by_builtin(c.name, c.params)) << c.name << " " << c.params[0];
    }
}

// Where a step would leave whole numbers below 10^15, or a parameter is no plain whole number,
// the built-in itself must compute the result.
TEST(WholeSteps, LeavesEverythingElseToTheBuiltIns) {
    // 31622777 squared is 1000000025191729, the first square past the limit. A parameter is
    // refused for its form too: spaces, a fraction, an exponent or empty text. A single parameter
    // is refused for SUB and accepted for ADD.
    struct Case {
        const char* name;
        std::vector<std::string> params;
    } cases[] = {
        {"ADD", {"999999999999999", "1"}},
        {"ADD", {"-999999999999999", "-1"}},
        {"ADD", {"1000000000000000"}},
        {"ADD", {"1.5", "1"}},
        {"ADD", {"1", " 2"}},
        {"ADD", {"1", "abc"}},
        {"ADD", {"1", ""}},
        {"ADD", {"1e3", "1"}},
        {"SUB", {"5"}},
        {"SUB", {"-999999999999999", "1"}},
        {"MUL", {" 5 "}},
        {"MUL", {"31622777", "31622777"}},
        {"MUL", {"999999999999999", "999999999999999"}},
        {"LESS", {"1", "x"}},
        {"GREATER", {"2.5", "2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> views(c.params.begin(), c.params.end());
        std::string out = "previous";
        EXPECT_FALSE(whole_step(whole_op_of(find_builtin(c.name)), views.data(), views.size(), out))
            << c.name << " " << c.params[0];
        // A refusal must leave the output untouched, because the caller goes on to the built-in
        // with it.
        EXPECT_EQ(out, "previous");
    }
}

TEST(WholeSteps, OnlyArithmeticAndOrderHaveAWholeForm) {
    EXPECT_EQ(whole_op_of(find_builtin("ADD")), WholeOp::Add);
    EXPECT_EQ(whole_op_of(find_builtin("LESSEQUAL")), WholeOp::LessEqual);
    for (const char* name : {"DIV", "MOD", "EQUAL", "NOTEQUAL", "TEXTADD", "MINUS", "INT"})
        EXPECT_EQ(whole_op_of(find_builtin(name)), WholeOp::None) << name;
    // A null built-in maps to None, so the result of a failed lookup can be passed straight in.
    EXPECT_EQ(whole_op_of(nullptr), WholeOp::None);
}

// The two-value form the evaluator takes for two parameters agrees with the general one,
// refusals included.
TEST(WholeSteps, TwoValuesAsTheGeneralForm) {
    // This is 10^15 - 1, the largest magnitude allowed. Its square, near 10^30, does not even fit
    // 64 bits, so the limit has to be detected without relying on an overflowed product.
    const long long big = 999999999999999;
    const long long pairs[][2] = {{1, 2},
                                  {-7, 7},
                                  {big, 1},
                                  {-big, -1},
                                  {big, -big},
                                  {0, big},
                                  {-big, 1},
                                  {31622776, 31622776},
                                  {31622777, 31622777},
                                  {big, big},
                                  {-3, 0}};
    const WholeOp ops[] = {WholeOp::Add,          WholeOp::Sub,     WholeOp::Mul,
                           WholeOp::Less,         WholeOp::Greater, WholeOp::LessEqual,
                           WholeOp::GreaterEqual, WholeOp::None};
    for (WholeOp op : ops) {
        for (const auto& p : pairs) {
            long long general = -42, two = -42;
            // False is a valid answer here, for a result past the limit or for None. The two forms
            // must then agree on refusing, and the numbers are compared only on success.
            const bool ok = whole_compute(op, p, 2, general);
            EXPECT_EQ(whole_compute2(op, p[0], p[1], two), ok) << p[0] << " " << p[1];
            if (ok) {
                EXPECT_EQ(two, general) << p[0] << " " << p[1];
            }
        }
    }
}

}  // namespace
