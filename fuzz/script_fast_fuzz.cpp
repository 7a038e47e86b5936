// The evaluator's fast paths against its general way on any program: the program runs twice,
// once as the evaluator usually runs it (whole numbers computed without text, script functions
// called directly, texts appended in place, one-statement blocks run in place) and once with
// every fast path off, and both runs must be alike: the same host commands with the same
// parameter texts, the same errors, the same results and the same run-time failures.
//
// The input is as for the script_eval target: the first byte chooses a script file's text (its
// definitions become functions; "main" runs, then every function is called as the game server
// calls its script) or plain statements run by an executer; the program runs as a bounded copy
// (see script_tree.h). Runs that end for nesting too deeply are not compared: the depth at which
// the stack runs out differs between the ways.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bounded_run.h"
#include "visible.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::EventLoop loop;
    if (size == 0) return 0;
    const bool statements = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string fast = fuzz::run_once(loop, statements, text, true);
    const std::string general = fuzz::run_once(loop, statements, text, false);
    // How deep calls may nest before the stack runs out depends on the frames each way takes,
    // not on what the program does: a run that went that deep is not compared.
    const char* depth = "failure nesting depth exceeded";
    if (fast.find(depth) != std::string::npos || general.find(depth) != std::string::npos) return 0;
    if (fast != general) {
        std::fprintf(stderr, "the fast paths and the general way differ\nfast:\n%s\ngeneral:\n%s\n",
                     fuzz::visible(fast).c_str(), fuzz::visible(general).c_str());
        std::abort();
    }
    return 0;
}
