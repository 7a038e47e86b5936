// The script evaluator on any program: either a script file's text (its definitions become
// functions; "main" runs, then every function is called as the game server calls its script) or
// plain statements run by an executer, as a timer runs its code. The first byte chooses.
// The program runs as a bounded copy (bounded_run.h); what it did is recorded and dropped:
// the target looks for crashes, leaks and undefined behaviour.
#include <cstdint>
#include <string_view>

#include "bounded_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::EventLoop loop;
    if (size == 0) return 0;
    const bool statements = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::run_once(loop, statements, text, true);
    return 0;
}
