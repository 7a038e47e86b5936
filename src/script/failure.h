// The engine's run-time failure: ends the whole script invocation at once; caught and logged by
// the event dispatch that started the invocation (timer tick, HTTP client event, host call).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "script/place.h"

namespace script {

// Longest text a script can make (one value, one operation's result, the code of an EXEC or a
// timer). A game server runs unattended: a runaway text must end its invocation, not exhaust
// the program's memory.
inline constexpr size_t kMaxTextLength = 64 * 1024 * 1024;

// The message names the failure, then the place of the statement that was running (file, line,
// function and its first characters) when there was one.
class RuntimeFailure : public std::runtime_error {
  public:
    explicit RuntimeFailure(const std::string& what) : std::runtime_error(with_place(what)) {}
    explicit RuntimeFailure(const char* what) : RuntimeFailure(std::string(what)) {}
};

// Ends the invocation: the operation `op` would make a text longer than kMaxTextLength.
[[noreturn]] inline void text_too_long(const char* op) {
    throw RuntimeFailure(std::string("text too long on ") + op);
}

}  // namespace script
