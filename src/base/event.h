// Raising an event: calling the handler its owner set, in the one way every component does it.
// The handler runs through a copy, so that it may replace or drop itself (or the object that
// holds it) while it runs; an exception out of it is logged with the event's name and goes no
// further: the component that raised the event carries on as if the handler had returned.
#pragma once

#include "base/diagnostics.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Where the line about a failed handler goes besides the log (diag::WriteLog): standard error
// unless set otherwise; nullptr puts that back. Setting it begins a new FailureLineBudget.
using HandlerFailureSink = void (*)(std::string_view line);
void SetHandlerFailureSink(HandlerFailureSink sink);

// Bounds the failure lines that reach the sink, so that a handler failing on every tick neither
// floods standard error nor, through a pipe nobody reads, blocks the program.
class FailureLineBudget {
  public:
    // Lines passed on per window; the rest are counted, and the count is told with the first
    // line of the next window.
    static constexpr int kLinesPerWindow = 10;
    static constexpr int64_t kWindowMs = 10000;

    // The lines to write for a failure line at now_ms (none while the window's budget is spent).
    std::vector<std::string> take(int64_t now_ms, std::string line);

  private:
    bool started_ = false;
    int64_t window_start_ = 0;
    int shown_ = 0;
    int64_t held_back_ = 0;
};

// Logs that the handler of event `name` ended with `failure`, as "<name> failed: <what>", and
// writes the info line "Fehler <number>: <what>" (the number of a system error, otherwise 0).
void handler_failed(const char* name, std::exception_ptr failure) noexcept;

// Runs `call`, the handler of event `name`; an exception out of it is logged and goes no
// further.
template <class Call>
void run_handler(const char* name, Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (...) {
        handler_failed(name, std::current_exception());
    }
}

// Raises event `name` (e.g. "Event CSocket_Error"): calls `handler`, when set, with `args`
// through a copy of it.
template <class Handler, class... Args>
void raise_event(const char* name, const Handler& handler, Args&&... args) noexcept {
    if (!handler) return;
    try {
        Handler call = handler;
        call(std::forward<Args>(args)...);
    } catch (...) {
        handler_failed(name, std::current_exception());
    }
}

// The same inside the profiling pair of the event's name (taken also when no handler is set),
// for the events that are timed.
template <class Handler, class... Args>
void raise_profiled_event(const char* name, const Handler& handler, Args&&... args) noexcept {
    diag::ProcedureStart(name);
    raise_event(name, handler, std::forward<Args>(args)...);
    diag::ProcedureEnd(name);
}

}  // namespace base
