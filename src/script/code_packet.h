// The unit of script code: an ordered list of commands parsed from program text, with the link to
// the packet that encloses it. A parsed tree is never changed by running it; what a run changes
// (variables, the flags of the control structures, pending jumps) lives in the run's own state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "script/command.h"
#include "script/parser.h"
#include "script/place.h"

namespace script {

class ScriptHost;

namespace detail {
struct Compiled;
}

// A packet is run by a Skript_FunctionExecuter (a top packet) or by the command that holds it
// as its block; the commands are Skript_ACommand.
class Skript_ACodePacket {
  public:
    Skript_ACodePacket();
    ~Skript_ACodePacket();
    Skript_ACodePacket(const Skript_ACodePacket&) = delete;
    Skript_ACodePacket& operator=(const Skript_ACodePacket&) = delete;

    // Splits the text into statements and appends one command per statement. Syntax errors
    // of the text ("error in code-syntax" followed by their place) go to reporter's
    // RaiseEvent_Error when one is given, otherwise they are lost; errors inside nested blocks
    // are not reported this way. Every error, nested ones included, is appended to `problems`
    // when given. With `where` the commands' lines are those of the files the text came from.
    // Text parsed while a statement runs (EXEC) is code of that statement: its origin says so.
    void Load_ByString(std::string_view text, ScriptHost* reporter = nullptr,
                       const SourceLines* where = nullptr,
                       std::vector<SyntaxProblem>* problems = nullptr);

    // Where the code of this top packet comes from; none when unknown.
    const CodeOrigin* origin() const { return origin_.get(); }
    void set_origin(std::shared_ptr<const CodeOrigin> theOrigin) { origin_ = std::move(theOrigin); }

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
    std::shared_ptr<const CodeOrigin> origin_;

    // The compiled form of the tree below this packet when it is a top packet; made before its
    // first run and dropped with any change of the tree below it.
    mutable std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace script
