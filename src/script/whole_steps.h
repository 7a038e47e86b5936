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

// Runs op on the n parameter texts when every one of them and every intermediate result is a
// plain whole number below 10^15 in size, and writes the result text into out; false (out
// untouched) when the built-in itself must compute it. Inline: it runs for every such call.
inline bool whole_step(WholeOp op, const std::string_view* params, size_t n, std::string& out) {
    long long acc = 0;
    switch (op) {
        case WholeOp::None:
            return false;
        case WholeOp::Add:
            // Starts from 0, so a single parameter is written anew ("+5" gives "5").
            for (size_t i = 0; i < n; ++i) {
                long long v;
                if (!base::read_plain_whole(params[i], v)) return false;
                acc += v;  // both below 10^15 in size: no overflow
                if (!whole::in_range(acc)) return false;
            }
            break;
        case WholeOp::Sub:
        case WholeOp::Mul:
            // With one parameter these give the text itself, trimmed: left to the built-in.
            if (n < 2 || !base::read_plain_whole(params[0], acc)) return false;
            for (size_t i = 1; i < n; ++i) {
                long long v;
                if (!base::read_plain_whole(params[i], v)) return false;
                if (op == WholeOp::Sub) {
                    acc -= v;
                } else if (__builtin_mul_overflow(acc, v, &acc)) {
                    return false;
                }
                if (!whole::in_range(acc)) return false;
            }
            break;
        default: {
            long long a, b;
            if (n != 2 || !base::read_plain_whole(params[0], a) ||
                !base::read_plain_whole(params[1], b))
                return false;
            bool yes = op == WholeOp::Less        ? a < b
                       : op == WholeOp::Greater   ? a > b
                       : op == WholeOp::LessEqual ? a <= b
                                                  : a >= b;
            out.assign(yes ? "1" : "0", 1);
            return true;
        }
    }
    base::write_int(acc, out);
    return true;
}

}  // namespace script::detail
