/*
 * Classifies a built-in by comparing its address with the looked-up entries of the seven that have
 * a whole-number form; the rest, and a null pointer, map to None, which whole_compute and
 * whole_step answer with false.
 */
#include "script/whole_steps.h"

#include "script/builtins.h"

namespace script::detail {

WholeOp whole_op_of(const Builtin* b) {
    if (b == nullptr) return WholeOp::None;
    // Looked up by name on the first call with a non-null b, then kept. A failed lookup would
    // leave a null here, which cannot match.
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

}  // namespace script::detail
