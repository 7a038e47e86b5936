// Whole-number forms of the arithmetic and comparison built-ins. Each step of those built-ins
// writes its result as text and reads it back; for whole numbers below 10^15 that round trip
// changes nothing, so they can be computed on 64-bit integers with the very same result text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace script {
struct Builtin;
}

namespace script::detail {

enum class WholeOp : uint8_t { None, Add, Sub, Mul, Less, Greater, LessEqual, GreaterEqual };

// The whole-number form of a built-in, None when it has none.
WholeOp whole_op_of(const Builtin* b);

// Runs op on the n parameter texts when every one of them and every intermediate result is a
// plain whole number below 10^15 in size, and writes the result text into out; false (out
// untouched) when the built-in itself must compute it.
bool whole_step(WholeOp op, const std::string_view* params, size_t n, std::string& out);

}  // namespace script::detail
