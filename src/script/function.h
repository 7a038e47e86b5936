// Script functions and the function executer: a function runs its body afresh for every call,
// with its parameters passed by reference; the executer runs one top packet and carries its
// events to the program object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/code_packet.h"
#include "script/host.h"
#include "script/variables.h"

namespace script {

// Deepest nesting of script invocations: function calls inside function calls, EXEC inside EXEC.
// Deeper nesting ends the whole invocation with a RuntimeFailure instead of exhausting the stack.
inline constexpr int32_t kMaxCallDepth = 3000;

namespace detail {
class Machine;
struct TopState;
struct TopStateRelease {
    void operator()(TopState* s) const;
};
}  // namespace detail

// Runs one top packet (a function body, a timer's code) with fresh state, and passes the
// packet's outward calls and errors to the program object.
class Skript_FunctionExecuter {
  public:
    Skript_FunctionExecuter();
    ~Skript_FunctionExecuter();
    Skript_FunctionExecuter(const Skript_FunctionExecuter&) = delete;
    Skript_FunctionExecuter& operator=(const Skript_FunctionExecuter&) = delete;

    void Set_MainInterface(ScriptHost* theMainInterface) { myMainInterface = theMainInterface; }
    void Set_CodePacket(std::shared_ptr<const Skript_ACodePacket> theCodePacket);
    void Set_CodePacket(std::unique_ptr<Skript_ACodePacket> theCodePacket) {
        Set_CodePacket(std::shared_ptr<const Skript_ACodePacket>(std::move(theCodePacket)));
    }
    const Skript_ACodePacket* Get_CodePacket() const { return myCodePacket.get(); }

    // Runs the packet from its first command. Its variables stay for a later run by this
    // executer. Throws RuntimeFailure when a built-in fails or nesting gets too deep.
    void Execute_CodePacket();

    // Drops the program object, the packet and every variable.
    void Cancel();

    // Adds a variable to the top packet's own list, replacing one of the same name with the
    // warning "warning: old variable NAME has been removed".
    void add_variable(VariablePtr theVariable);
    // The variable the top packet holds under that name, or none.
    VariablePtr get_variable(std::string_view theName) const;

  private:
    friend class detail::Machine;
    friend class Skript_AFunction;
    detail::TopState& state();

    ScriptHost* myMainInterface = nullptr;
    std::shared_ptr<const Skript_ACodePacket> myCodePacket;
    std::unique_ptr<detail::TopState, detail::TopStateRelease> state_;
    // Set for the executer of a function call, which lives on that call's stack only: no other
    // code can cancel it during its run.
    bool private_ = false;
};

// A script function: a name, the names of its formal parameters and a body that is never run
// itself; every call runs with fresh variables, so recursion works and nothing survives a call.
class Skript_AFunction {
  public:
    Skript_AFunction();
    ~Skript_AFunction();
    Skript_AFunction(const Skript_AFunction&) = delete;
    Skript_AFunction& operator=(const Skript_AFunction&) = delete;

    void Set_CodePacket(std::shared_ptr<const Skript_ACodePacket> theCodePacket);
    void Set_CodePacket(std::unique_ptr<Skript_ACodePacket> theCodePacket) {
        Set_CodePacket(std::shared_ptr<const Skript_ACodePacket>(std::move(theCodePacket)));
    }
    // Stores the name upper-cased and trimmed.
    void Set_Name(std::string_view theName);
    const std::string& Get_Name() const { return myFunctionName; }
    // True when the names match (upper-cased, trimmed) and the parameter counts are equal.
    bool IsFunction(std::string_view theName, int32_t theParameterCount) const;
    void Set_MainInterface(ScriptHost* theMainInterface) { myMainInterface = theMainInterface; }
    ScriptHost* Get_MainInterface() const { return myMainInterface; }

    // Runs the body with formal parameter i referring to entry i of theParameter and returns
    // the value of the variable named like the function. A list of the wrong length reports
    // "function NAME cannot be executed, because the count of parameters is invalid" and
    // returns empty text. Throws RuntimeFailure as Skript_FunctionExecuter does.
    std::string Execute_Function(const Skript_Parameter& theParameter);

    // The formal parameter names, in order.
    void Set_Parameter(std::vector<std::string> theNames);
    int32_t Get_ParameterCount() const { return static_cast<int32_t>(myParameterNames.size()); }

    // Drops the program object, the parameter names and the body. A call that is running keeps
    // the body it started with.
    void Cancel();

  private:
    friend class detail::Machine;

    ScriptHost* myMainInterface = nullptr;
    std::string myFunctionName;
    std::shared_ptr<const Skript_ACodePacket> myFunctionCode;
    std::vector<std::string> myParameterNames;
    std::vector<std::string> upper_names_;          // the names as variables store them
    std::vector<const std::string*> shared_names_;  // the same, shared by every call's variables
    const std::string* shared_function_name_ = detail::shared_name("");
    // No two of the formal parameters and the function share a name: preparing a call reports
    // nothing, so nothing outside can run before the body does.
    bool names_distinct_ = true;
    void check_names();
    // Where the formal parameters and the result go in the body's compiled form (-1: a name
    // the body never uses), for the compiled form with that serial number (0: none yet).
    mutable uint64_t bound_serial_ = 0;
    mutable std::vector<int32_t> formal_slots_;
    mutable int32_t result_slot_ = -1;
};

}  // namespace script
