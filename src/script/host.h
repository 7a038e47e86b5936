// What the script engine needs of the program that runs it: the way out for every command the
// evaluator does not implement, and the log for the engine's errors and warnings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "script/variables.h"

namespace script {

// Implemented by the program object (Skript_MainInterface); the functions, function executers
// and every packet they run reach the outside world only through it.
class ScriptHost {
  public:
    virtual ~ScriptHost() = default;

    // A command that is neither a built-in nor a control structure: TIMER, a script function or a
    // host command, in that order. theCommand is the name as written (white space removed, letter
    // case kept); theParameter holds the evaluated parameters, the caller's variables themselves,
    // so a callee may change them. Returns the command's result text.
    virtual std::string Execute_Command(std::string_view theCommand,
                                        Skript_Parameter& theParameter) = 0;

    // A message for the log: every error and warning of a running packet ends up here.
    virtual void RaiseEvent_Error(std::string_view Description) = 0;

    // Steps (commands run, repetitions included) one invocation started from outside may take
    // before it ends with a RuntimeFailure; 0 means no limit, as the language promises. Read
    // when the invocation starts.
    virtual int64_t step_budget() const { return 0; }
};

}  // namespace script
