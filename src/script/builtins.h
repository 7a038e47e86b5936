// The 37 built-in operations of the script language, in one registration table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/failure.h"

namespace script {

// One built-in: its upper-case name, its parameter count range (max_params -1: no upper bound),
// the name of its result variable ("logic_op", "math_op", ...) and the function. The function
// receives the evaluated parameter texts and writes the result text; it throws RuntimeFailure
// for the failures of its operation. The argument count is checked by the caller.
struct Builtin {
    const char* name;
    int min_params;
    int max_params;
    const char* result_class;
    void (*fn)(const std::vector<std::string>& params, std::string& result);
};

// The built-in of that name (already upper-cased and trimmed), nullptr when there is none.
// TIMER is not in this table: it goes to the program object.
const Builtin* find_builtin(std::string_view upper_name);

// Every built-in, sorted by name.
std::span<const Builtin> all_builtins();

// True when count fits the built-in's range.
inline bool accepts_count(const Builtin& b, int count) {
    return count >= b.min_params && (b.max_params < 0 || count <= b.max_params);
}

}  // namespace script
