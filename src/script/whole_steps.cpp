#include "script/whole_steps.h"

#include "base/number.h"
#include "script/builtins.h"

namespace script::detail {
namespace {

// Beyond this the built-ins write numbers in scientific form, which rounds.
constexpr long long kLimit = 1'000'000'000'000'000LL;

bool in_range(long long v) {
    return v > -kLimit && v < kLimit;
}

}  // namespace

WholeOp whole_op_of(const Builtin* b) {
    if (b == nullptr) return WholeOp::None;
    static const Builtin* const add = find_builtin("ADD");
    static const Builtin* const sub = find_builtin("SUB");
    static const Builtin* const mul = find_builtin("MUL");
    static const Builtin* const less = find_builtin("LESS");
    static const Builtin* const greater = find_builtin("GREATER");
    static const Builtin* const less_equal = find_builtin("LESSEQUAL");
    static const Builtin* const greater_equal = find_builtin("GREATEREQUAL");
    if (b == add) return WholeOp::Add;
    if (b == sub) return WholeOp::Sub;
    if (b == mul) return WholeOp::Mul;
    if (b == less) return WholeOp::Less;
    if (b == greater) return WholeOp::Greater;
    if (b == less_equal) return WholeOp::LessEqual;
    if (b == greater_equal) return WholeOp::GreaterEqual;
    return WholeOp::None;
}

bool whole_step(WholeOp op, const std::string_view* params, size_t n, std::string& out) {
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
                if (!in_range(acc)) return false;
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
                if (!in_range(acc)) return false;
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
