// The script checker: reads a script file and everything it includes, parses every function and
// reports, without running anything, what would go wrong or is most likely a mistake.
#pragma once

#include <string>
#include <vector>

namespace script {

// A command of the host that scripts may call, with its parameter counts (max -1: no bound).
struct HostCommandCount {
    std::string name;  // upper case
    int min_params = 0;
    int max_params = -1;
};

struct CheckFinding {
    bool error = true;  // false: a warning
    // The message followed by its place, e.g. "unknown command PRNT (game.VintorSkript line
    // 4, function MAIN: PRNT("x"))".
    std::string text;
};

// Reads `path` (with its extension) as the loader does and reports: syntax errors and reading
// errors (missing or cycling includes, a file without its section line); definitions that
// replace earlier ones; calls of commands that are neither a script function, a built-in, a
// control structure, TIMER nor one of `host`; calls with a parameter count that the built-in,
// control structure, host command or script function does not take; GOTO to a goto point
// written in the call that no block of the function defines; functions that nothing calls and
// the host does not call either (main, newuser, removeuser, action). Code given to EXEC or
// TIMER as quoted texts alone is checked as well; code with computed parts only counts for the
// functions it calls.
std::vector<CheckFinding> check_script_file(const std::string& path, const std::string& extension,
                                            const std::vector<HostCommandCount>& host);

}  // namespace script
