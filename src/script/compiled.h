// The compiled form of a parsed tree, made once per tree and run by the evaluator: every name
// resolved to the variable slots it may reach, every call to its operation, built-in or cached
// script function, and the goto points of the tree to the blocks that lead to them. Each node
// keeps the command it was made from, so that a step can always name its statement.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/command.h"
#include "script/whole_steps.h"

namespace script {
class Skript_ACodePacket;
class Skript_AFunction;
}  // namespace script

namespace script::detail {

struct Block;

// One command of the tree, compiled.
struct Node {
    const Skript_ACommand* src = nullptr;  // the command it was made from
    const Node* params = nullptr;
    uint32_t nparams = 0;
    CommandType type = CommandType::NumberCommand;
    Op op = Op::Outward;
    WholeOp whole = WholeOp::None;
    // Every parameter is a name or a literal: evaluating them runs nothing and changes nothing.
    bool simple_args = false;
    // A built-in with a whole-number form whose parameters are names and literals and whose
    // count it accepts: it may be computed on whole numbers without any text.
    bool quick_whole = false;
    // A literal that is a plain whole number (lit_whole).
    bool lit_whole_ok = false;
    // TIMER: the host's own command comes before any script function of that name.
    bool host_first = false;
    // SET(name, TEXTADD(name, names and literals...)): the texts are appended to the variable.
    bool append = false;
    // SET(name, a built-in of names and literals with a whole-number form).
    bool set_whole_step = false;
    // A name that code made at run time may also reach outside its own tree (the code of an
    // EXEC): after the slots, the variables around the EXEC are looked through by name.
    bool outer = false;
    long long lit_whole = 0;
    // A name: the first slot it may reach (its innermost scope), then the others in order.
    // A declaration: the slot of its own scope.
    int32_t slot = -1;
    uint32_t nmore = 0;
    const int32_t* more = nullptr;
    const std::string* text = nullptr;   // the name as written, or the literal's text
    const std::string* upper = nullptr;  // upper-cased and trimmed
    // A name shared for the life of the process that new variables of this name are named
    // with (function bodies); none: they copy upper.
    const std::string* shared_upper = nullptr;
    const Builtin* builtin = nullptr;
    const std::string* result_name = nullptr;
    const Block* block = nullptr;  // the command's block; none when it has no commands
    // GOTO of a fixed goto point: the target, upper-cased, and where it leads (none: the
    // tree has no such goto point and the jump is reported when it is taken).
    bool fixed_jump = false;
    const std::string* jump_name = nullptr;
    const std::vector<struct GotoStep>* jump_path = nullptr;
    // For a call that leaves the evaluator: the script function it reached under the host's
    // function mark call_mark (0: not looked up yet).
    mutable uint64_t call_mark = 0;
    mutable const std::shared_ptr<Skript_AFunction>* call_target = nullptr;
};

// One packet of the tree.
struct Block {
    const Skript_ACodePacket* src = nullptr;
    const Node* cmds = nullptr;
    uint32_t n = 0;
    const Block* parent = nullptr;  // the enclosing block within the tree
    int32_t scope = -1;             // its variable list; -1: it declares nothing
    // One command that declares nothing and runs no control structure at any depth of its
    // parameters: it runs in the packet run that runs the block, its step counted as before.
    bool in_place = false;
};

// Where one goto point is: the blocks from the top packet down to it, each with the 0-based
// position of the command that leads on (the last: the goto point itself).
struct GotoStep {
    const Block* block;
    size_t index;
};

// The variable list of one block: the names it may hold, at slots base .. base + size - 1.
struct ScopeInfo {
    int32_t base = 0;
    std::vector<const std::string*> names;  // upper-cased; point into the tree
};

struct Compiled {
    const Block* root = nullptr;
    int32_t slot_count = 0;
    std::vector<ScopeInfo> scopes;  // scope 0 is the root's: every name of the tree
    std::unordered_map<std::string, std::vector<GotoStep>> gotos;
    // Slot in the root's list of that upper-cased name, -1 when the tree has no such name.
    int32_t root_slot(const std::string& upper) const;
    // Different for every compiled form made in this process.
    uint64_t serial = 0;

    std::vector<std::unique_ptr<Node[]>> node_store;
    std::vector<std::unique_ptr<Block>> block_store;
    std::vector<std::unique_ptr<int32_t[]>> slot_store;
    std::unordered_map<std::string, int32_t> root_index;
    std::deque<std::string> jump_texts;  // the targets of fixed jumps
};

}  // namespace script::detail
