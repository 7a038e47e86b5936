// What the script engine needs of the program that runs it: the way out for every command the
// evaluator does not implement, and the log for the engine's errors and warnings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "script/variables.h"

namespace script {

class Skript_AFunction;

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

    // The script functions a call may reach without going through Execute_Command: a mark of
    // the host's function list that no other state of any host's list has had (0: the host
    // offers none this way), and the function a call of that name and parameter count reaches.
    // A call remembers where its name led under the mark and asks again once it has changed.
    uint64_t function_mark() const { return function_mark_; }
    // upper_name is upper-cased and trimmed and is none of the host's own commands (TIMER).
    // The handle stays valid until the mark changes; nullptr when no function has that name.
    virtual const std::shared_ptr<Skript_AFunction>* find_function(const std::string& upper_name,
                                                                   int32_t count) const {
        (void)upper_name;
        (void)count;
        return nullptr;
    }

  protected:
    uint64_t function_mark_ = 0;
};

}  // namespace script
