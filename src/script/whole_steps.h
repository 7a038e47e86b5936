// Whole-number forms of the arithmetic and comparison built-ins. Each step of those built-ins
// writes its result as text and reads it back; for whole numbers below 10^15 that round trip
// changes nothing, so they can be computed on 64-bit integers with the very same result text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/number.h"

namespace script {
struct Builtin;
}

namespace script::detail {

enum class WholeOp : uint8_t { None, Add, Sub, Mul, Less, Greater, LessEqual, GreaterEqual };

// The whole-number form of a built-in, None when it has none.
WholeOp whole_op_of(const Builtin* b);

namespace whole {

// Beyond this the built-ins write numbers in scientific form, which rounds.
inline constexpr long long kLimit = 1'000'000'000'000'000LL;

inline bool in_range(long long v) {
    return v > -kLimit && v < kLimit;
}

}  // namespace whole

// Runs op on n whole values (each below 10^15 in size, as read_plain_whole gives them) and
// writes the result into out; false when the built-in itself must compute it: an intermediate
// result reaching 10^15, or SUB and MUL of one parameter (they give the text itself). A
// comparison gives 1 or 0. Inline: it runs for every such call.
inline bool whole_compute(WholeOp op, const long long* v, size_t n, long long& out) {
    long long acc = 0;
    switch (op) {
        case WholeOp::None:
            return false;
        case WholeOp::Add:
            // Starts from 0, so a single parameter is written anew ("+5" gives "5").
            for (size_t i = 0; i < n; ++i) {
                acc += v[i];  // both below 10^15 in size: no overflow
                if (!whole::in_range(acc)) return false;
            }
            break;
        case WholeOp::Sub:
        case WholeOp::Mul:
            if (n < 2) return false;
            acc = v[0];
            for (size_t i = 1; i < n; ++i) {
                if (op == WholeOp::Sub) {
                    acc -= v[i];
                } else if (__builtin_mul_overflow(acc, v[i], &acc)) {
                    return false;
                }
                if (!whole::in_range(acc)) return false;
            }
            break;
        default: {
            if (n != 2) return false;
            const long long a = v[0], b = v[1];
            acc = op == WholeOp::Less        ? a < b
                  : op == WholeOp::Greater   ? a > b
                  : op == WholeOp::LessEqual ? a <= b
                                             : a >= b;
            break;
        }
    }
    out = acc;
    return true;
}

// whole_compute for two values.
__attribute__((always_inline)) inline bool whole_compute2(WholeOp op, long long a, long long b,
                                                          long long& out) {
    switch (op) {
        case WholeOp::None:
        default:  // no whole-number form: the built-in computes it (out stays untouched)
            return false;
        case WholeOp::Add:
            out = a + b;
            break;
        case WholeOp::Sub:
            out = a - b;
            break;
        case WholeOp::Mul:
            if (__builtin_mul_overflow(a, b, &out)) return false;
            break;
        case WholeOp::Less:
            out = a < b;
            return true;
        case WholeOp::Greater:
            out = a > b;
            return true;
        case WholeOp::LessEqual:
            out = a <= b;
            return true;
        case WholeOp::GreaterEqual:
            out = a >= b;
            return true;
    }
    return whole::in_range(out);
}

// Most parameters of the whole-number forms.
inline constexpr size_t kMaxWholeParams = 8;

// Runs op on the n parameter texts when every one of them and every intermediate result is a
// plain whole number below 10^15 in size, and writes the result text into out; false (out
// untouched) when the built-in itself must compute it.
inline bool whole_step(WholeOp op, const std::string_view* params, size_t n, std::string& out) {
    if (op == WholeOp::None || n > kMaxWholeParams) return false;
    long long v[kMaxWholeParams];
    for (size_t i = 0; i < n; ++i)
        if (!base::read_plain_whole(params[i], v[i])) return false;
    long long result;
    if (!whole_compute(op, v, n, result)) return false;
    base::write_int(result, out);
    return true;
}

}  // namespace script::detail
