// Parsed script trees for the script fuzz targets: comparing two trees, writing a tree back as
// program text, and the bounded copy of a tree the evaluator target runs.
#pragma once

#include <memory>
#include <string>

#include "script/code_packet.h"
#include "script/command.h"

namespace fuzz {

// True when both trees hold the same commands (kind, name, parameters, blocks). With
// empty_block_is_none an empty block counts as no block, as it runs the same.
bool same_tree(const script::Skript_ACodePacket& a, const script::Skript_ACodePacket& b,
               bool empty_block_is_none);

// The structure of a tree, for messages: kind number, name in brackets, parameters in
// parentheses, block in braces.
std::string tree_outline(const script::Skript_ACodePacket& packet);

// The program text of a tree: every statement followed by ";". Not every tree has one (a text
// holding both quote marks, names that read back as another kind); check with same_tree.
std::string program_text(const script::Skript_ACodePacket& packet);

// Outward commands the bounded copy calls; the evaluator target's host implements them.
inline constexpr const char* kStepCommand = "FUZZSTEP";  // counts one step
inline constexpr const char* kCapCommand = "FUZZCAP";    // counts, bounds and passes a text on
inline constexpr const char* kCodeCommand = "FUZZCODE";  // bounds the code EXEC is given

// A copy of the tree that can only run for a bounded time: a step before the first command of
// the top packet and after every goto point, the condition of every DOWHILE and the result of
// every built-in passed through FUZZCAP, and the code of every EXEC through FUZZCODE.
std::unique_ptr<script::Skript_ACodePacket> bounded_copy(const script::Skript_ACodePacket& packet);

}  // namespace fuzz
