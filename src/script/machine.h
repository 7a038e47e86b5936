// The evaluator's own state: what one run of a compiled tree changes (the variables in their
// slots, the control-structure flags of each packet run, the pending jump), kept apart from the
// tree so that one compiled function serves every call, recursive ones included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/code_packet.h"
#include "script/command.h"
#include "script/compiled.h"
#include "script/function.h"
#include "script/host.h"
#include "script/variables.h"

namespace script::detail {

// One invocation: a function call or one run of a top packet by an executer.
struct Invocation {
    ScriptHost* host = nullptr;
    // The pending jump's goto point, upper-cased; empty when no jump is pending.
    std::string pending;
    // Packet runs at this nesting depth or shallower were running when the jump was requested
    // and must stop; deeper runs started since then are not affected.
    int32_t marked_depth = -1;
    // Where the pending jump leads when that was known when it was requested.
    const std::vector<GotoStep>* pending_path = nullptr;
    // Set when a jump has been found: the continuation the top packet's driver carries out.
    const std::vector<GotoStep>* jump_path = nullptr;
};

// The variables of one compiled tree within an invocation: the function body or top packet,
// or the code of one EXEC. Declared variables stay for every later run of their block within
// the invocation.
struct Activation {
    const Compiled* code = nullptr;
    Invocation* inv = nullptr;
    std::vector<VariablePtr> slots;  // by the compiled form's slots
    // Variables without a slot of their own, each with the scope it belongs to: the root's of
    // names its tree never uses, and what was added after a host renamed a variable.
    std::vector<std::pair<int32_t, VariablePtr>> extras;
    // The code of an EXEC also sees the variables around the EXEC.
    Activation* outer = nullptr;
    const Block* outer_block = nullptr;
};

// One packet of the continuation the top packet's driver works through.
struct Frame {
    const Block* block;
    size_t start;  // 0-based position of the first command to run
};

// What a Skript_FunctionExecuter keeps: its invocation and the variables of its packet.
struct TopState {
    Invocation inv;
    Activation act;
    std::vector<Frame> frames;
    const Skript_ACodePacket* root = nullptr;
    // Keeps the compiled form of an executer's packet while the state refers to it.
    std::shared_ptr<const Compiled> hold;
    // A call level's own variables for the formal parameters and the result of its calls, by
    // slot: the values of a call go into them, and the next call at the level reuses each one
    // that nobody else holds when the call ends (one that is still held lives on as any
    // variable, and the level makes another). cells_in_use: bit k for the running call's in
    // slot k.
    std::vector<VariablePtr> cells;
    uint64_t cells_in_use = 0;
    TopState() = default;
    ~TopState();
    TopState(const TopState&) = delete;
    TopState& operator=(const TopState&) = delete;
};

// Ends the invocation with a RuntimeFailure when the stack is nearly used up. Costs a compare.
void check_stack_room();

// Whether this thread's evaluator takes its fast paths (whole numbers computed without text,
// direct calls of script functions, texts appended in place, one-statement blocks run in
// place). On by default; the fuzz target turns them off to compare with the general way.
void set_fast_paths(bool on);
bool fast_paths();

class Machine {
  public:
    class Impl;
    class Compiler;

    // The compiled form of the tree below root; made once and kept with root until the tree
    // changes. function_body: the tree's names become shared names (its text is part of the
    // program, not made at run time). outer: the tree's names may also reach the variables
    // around it (the code of an EXEC).
    static const Compiled& compiled(const Skript_ACodePacket& root, bool function_body = false);
    static std::shared_ptr<const Compiled> compile(const Skript_ACodePacket& root,
                                                   bool function_body, bool outer);
    // A state for running root, from the pool.
    static TopState* new_top_state(const Skript_ACodePacket& root, ScriptHost* host);
    static void release_top_state(TopState* s);
    // Adds a variable to the top packet's own list, with the replacement warning.
    static void add_top_variable(TopState& s, VariablePtr v);
    static VariablePtr find_top_variable(const TopState& s, std::string_view name);
    // Skript_FunctionExecuter::Execute_CodePacket: runs the top packet from its first command
    // as one invocation, counted for the depth limit.
    static void execute(Skript_FunctionExecuter& e);
    // A new empty variable with a shared name, already upper-cased and trimmed.
    static VariablePtr make_variable(const std::string* shared_upper_name);
    // A new variable of that name standing for target.
    static VariablePtr make_reference(const std::string* shared_upper_name,
                                      Skript_AVariable* target);
    // Skript_AFunction::Execute_Function once the parameter count is known to fit: runs the
    // body as one invocation with fresh variables, formal parameter i standing for entry i of
    // list, and writes the value of the variable named like the function into text_out, or
    // when that is not given into a new variable RETURNDATA in var_out.
    static void call_function(const Skript_AFunction& f, const Skript_Parameter& list,
                              std::string* text_out, VariablePtr* var_out);
    // Lets go of a function's body. While script code runs on this thread the body is kept
    // until the outermost invocation has ended, since a call of it may still be running: calls
    // hold their bodies without a handle of their own.
    static void retire(std::shared_ptr<const Skript_ACodePacket>&& body);
};

// Steps all invocations on this thread have taken so far (the metrics page's count).
int64_t steps_taken();

}  // namespace script::detail
