// The unit of script code: an ordered list of commands parsed from program text, with the link to
// the packet that encloses it. A parsed tree is never changed by running it; what a run changes
// (variables, the flags of the control structures, pending jumps) lives in the run's own state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "script/command.h"

namespace script {

class ScriptHost;

namespace detail {
struct Compiled;
}

// Deepest nesting of parentheses and braces a program text may use. Deeper parts are dropped as
// a syntax error: parsing and running nest once per level, and script text may be built at run
// time from outside data.
inline constexpr int32_t kMaxSyntaxNesting = 200;

// A packet is run by a Skript_FunctionExecuter (a top packet) or by the command that holds it
// as its block; the commands are Skript_ACommand.
class Skript_ACodePacket {
  public:
    Skript_ACodePacket();
    ~Skript_ACodePacket();
    Skript_ACodePacket(const Skript_ACodePacket&) = delete;
    Skript_ACodePacket& operator=(const Skript_ACodePacket&) = delete;

    // Splits the text into statements and appends one command per statement. Syntax errors
    // ("error in code-syntax") go to reporter's RaiseEvent_Error when one is given, otherwise
    // they are lost; errors inside nested blocks are always lost.
    void Load_ByString(std::string_view text, ScriptHost* reporter = nullptr);

    // Appends the command; this packet becomes its packet and the enclosing packet of its block.
    void Add_Command(std::unique_ptr<Skript_ACommand> theCommand);
    int32_t Get_CommandsCount() const { return static_cast<int32_t>(myCommands.size()); }
    // The command at position index (1-based; must be valid).
    Skript_ACommand& Get_Command(int32_t index) const { return *myCommands[index - 1]; }

    void Set_ParentCodePacket(Skript_ACodePacket* theCodePacket);
    Skript_ACodePacket* Get_ParentCodePacket() const { return myParentCodePacket; }

    // A deep copy of every command, in order, with no parent.
    std::unique_ptr<Skript_ACodePacket> Get_CopyOf() const;

    // Drops every command.
    void Clear_Commands();
    // Drops the parent link and every command.
    void Cancel();

  private:
    friend class Skript_ACommand;
    friend class detail::Machine;

    void structure_changed();

    std::vector<std::unique_ptr<Skript_ACommand>> myCommands;
    Skript_ACodePacket* myParentCodePacket = nullptr;

    // The compiled form of the tree below this packet when it is a top packet; made before its
    // first run and dropped with any change of the tree below it.
    mutable std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace script
