// The evaluator's own state: what one run of a parsed tree changes (variables per packet, the
// control-structure flags of each packet run, the pending jump), kept apart from the tree so
// that one parsed function serves every call, recursive ones included.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/code_packet.h"
#include "script/command.h"
#include "script/function.h"
#include "script/host.h"
#include "script/variables.h"

namespace script::detail {

// Where every goto point of a top packet's tree is: the chain of (packet, command position)
// from the top packet down to the goto point, for the first goto point of each name in
// depth-first order (a command before its block, blocks in the order of their commands).
struct GotoIndex {
    struct Step {
        const Skript_ACodePacket* packet;
        size_t index;  // 0-based position of the command in packet
    };
    std::unordered_map<std::string, std::vector<Step>> paths;
};

// The variables one packet has declared during one invocation. They stay for every later run
// of that packet within the invocation.
struct Scope {
    Scope* parent = nullptr;  // the next enclosing packet that holds variables
    std::vector<VariablePtr> vars;
};

// One invocation: a function call or one run of a top packet by an executer.
struct Invocation {
    ScriptHost* host = nullptr;
    // The pending jump's goto point, upper-cased; empty when no jump is pending.
    std::string pending;
    // Packet runs at this nesting depth or shallower were running when the jump was requested
    // and must stop; deeper runs started since then are not affected.
    int32_t marked_depth = -1;
    // Set when a jump has been found: the continuation the top packet's driver carries out.
    const std::vector<GotoIndex::Step>* jump_path = nullptr;
};

// The variable lists of one parsed tree within an invocation: the function body or top packet,
// or the code of one EXEC.
struct Activation {
    const Skript_ACodePacket* root = nullptr;
    Invocation* inv = nullptr;
    std::vector<Scope> scopes;  // by the packets' slots; slot 0 is the root's
};

// One packet of the continuation the top packet's driver works through.
struct Frame {
    const Skript_ACodePacket* packet;
    size_t start;  // 0-based position of the first command to run
    Scope* scope;
};

// What a Skript_FunctionExecuter keeps: its invocation and the variables of its packet.
struct TopState {
    Invocation inv;
    Activation act;
    std::vector<Frame> frames;
};

// Ends the invocation with a RuntimeFailure when the stack is nearly used up. Costs a compare.
void check_stack_room();

class Machine {
  public:
    class Impl;
    class Analysis;

    // Makes sure the tree below root is analysed (variable slots, goto index). A function
    // body's variable names are kept as shared names.
    static void analyse(const Skript_ACodePacket& root, bool function_body = false);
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
    // The value of the executer's top variable of that (upper-cased) name; empty when none.
    static std::string top_value(const Skript_FunctionExecuter& e, const std::string& upper_name);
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
