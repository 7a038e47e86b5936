// One node of a parsed script: a statement of a code packet or a parameter of another command,
// with its kind, its name as written, its parameters and its own block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace script {

class Skript_ACodePacket;
class Skript_AFunction;
struct Builtin;

// What a statement is, by its written form.
enum class CommandType : int8_t {
    CallCommand = 0,         // a name with a parameter list or a block or both
    VariableCommand = 1,     // a plain name
    DeclarationCommand = 2,  // the declaration mark followed by a name
    TextCommand = 3,         // a quoted text
    GotoPointCommand = 4,    // ":" followed by a name
    NumberCommand = 5,       // only digits, "-" and "." (also nothing at all)
};

namespace detail {
// The operation a call stands for, chosen once from its name.
enum class Op : uint8_t {
    Paren,
    If,
    ElseIf,
    Else,
    SelectCase,
    Case,
    CaseElse,
    DoWhile,
    Goto,
    Set,
    Get,
    Exec,
    Builtin,
    Outward,
};
class Machine;
}  // namespace detail

class Skript_ACommand {
  public:
    Skript_ACommand();
    ~Skript_ACommand();
    Skript_ACommand(const Skript_ACommand&) = delete;
    Skript_ACommand& operator=(const Skript_ACommand&) = delete;

    // Drops every parameter.
    void Clear_Parameter();
    // Appends a parameter; it belongs to the same packet as this command.
    void Add_Parameter(std::unique_ptr<Skript_ACommand> theParameter);
    int32_t Get_ParameterCount() const { return static_cast<int32_t>(myParameters.size()); }
    // The parameter at position index (1-based; must be valid).
    Skript_ACommand& Get_Parameter(int32_t index) const { return *myParameters[index - 1]; }

    // Makes theCodePacket this command's block; its enclosing packet is this command's packet.
    void Set_CodePacket(std::unique_ptr<Skript_ACodePacket> theCodePacket);
    // The block (an empty one is made when the command has none).
    Skript_ACodePacket& Get_CodePacket();
    // The block, or nullptr when the command has none.
    const Skript_ACodePacket* code_packet() const { return myCodePacket.get(); }
    // Hands the block over to a new owner, detached from every enclosing packet; the command is
    // left with no block. The loader uses it to make a definition's block a function body.
    std::unique_ptr<Skript_ACodePacket> Release_CodePacket();

    // Makes theCodePacket the packet of this command, of its parameters at every depth, and the
    // enclosing packet of its block.
    void Set_ParentCodePacket(Skript_ACodePacket* theCodePacket);
    Skript_ACodePacket* Get_ParentCodePacket() const { return myParentCodePacket; }

    // The name as written (white space removed, letter case kept) or the literal's text.
    void Set_Command(std::string_view text);
    const std::string& Get_Command() const { return myCommand; }
    void Set_CommandType(CommandType theCommandType);
    CommandType Get_CommandType() const { return myCommandType; }

    // Takes over name and kind of theCommand and a copy of its block.
    void Set_CopyOf_1(const Skript_ACommand& theCommand);
    // Appends copies of theCommand's parameters (each a whole copied tree).
    void Set_CopyOf_2(const Skript_ACommand& theCommand);

    // Drops the packet link, the block and the parameters.
    void Cancel();

    // Where the command starts: its line, and its file as an index into the files of the
    // origin of its top packet (-1 when the text came from no file).
    int32_t line() const { return line_; }
    int32_t file() const { return file_; }
    void set_place(int32_t file, int32_t line) {
        file_ = file;
        line_ = line;
    }

  private:
    friend class Skript_ACodePacket;
    friend class detail::Machine;

    void resolve();
    void structure_changed();

    std::string myCommand;
    // myCommand upper-cased and trimmed: the form every lookup compares.
    std::string upper_;
    CommandType myCommandType = CommandType::NumberCommand;
    detail::Op op_ = detail::Op::Outward;
    const Builtin* builtin_ = nullptr;
    // For a built-in: the name of its result variable as variables store names.
    const std::string* result_name_ = nullptr;
    std::vector<std::unique_ptr<Skript_ACommand>> myParameters;
    std::unique_ptr<Skript_ACodePacket> myCodePacket;
    Skript_ACodePacket* myParentCodePacket = nullptr;
    int32_t line_ = 0;
    int32_t file_ = -1;
};

}  // namespace script
