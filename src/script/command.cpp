/*
 * Builds and changes the nodes of the parsed tree. Setting a name or kind chooses the node's
 * operation anew, so later users need not compare names. A node shares its packet link with its
 * parameters and its block, and the setters pass it down; changes are reported up that link so
 * that compiled forms are dropped.
 */
#include "script/command.h"

#include <deque>
#include <mutex>

#include "base/diagnostics.h"
#include "base/text.h"
#include "script/builtins.h"
#include "script/code_packet.h"

namespace script {
namespace {

// The result variables' names ("LOGIC_OP", "MATH_OP", ...), made once for every built-in class.
const std::string& result_name(const char* result_class) {
    static std::mutex guard;  // scripts may be parsed on more than one thread
    std::lock_guard<std::mutex> lock(guard);
    static std::deque<std::pair<std::string, std::string>> names;  // stable addresses
    // Compares the text, not the pointer, so built-ins with an equal class such as "math_op" share
    // one entry, "MATH_OP".
    for (const auto& n : names)
        if (n.first == result_class) return n.second;
    names.emplace_back(result_class, base::upper_trim(result_class));
    return names.back().second;
}

}  // namespace

Skript_ACommand::Skript_ACommand() {
    diag::ClassCreated("Skript_ACommand");
}

Skript_ACommand::~Skript_ACommand() {
    diag::ClassDestroyed("Skript_ACommand");
}

void Skript_ACommand::Clear_Parameter() {
    myParameters.clear();
    structure_changed();
}

void Skript_ACommand::Add_Parameter(std::unique_ptr<Skript_ACommand> theParameter) {
    // May still be null when this command belongs to no packet yet; Set_ParentCodePacket passes
    // the link down later.
    theParameter->Set_ParentCodePacket(myParentCodePacket);
    myParameters.push_back(std::move(theParameter));
    structure_changed();
}

void Skript_ACommand::Set_CodePacket(std::unique_ptr<Skript_ACodePacket> theCodePacket) {
    myCodePacket = std::move(theCodePacket);
    if (myCodePacket) myCodePacket->Set_ParentCodePacket(myParentCodePacket);
    structure_changed();
}

Skript_ACodePacket& Skript_ACommand::Get_CodePacket() {
    // Reading can thus change the tree and drop its compiled form; code_packet() only looks.
    if (!myCodePacket) Set_CodePacket(std::make_unique<Skript_ACodePacket>());
    return *myCodePacket;
}

std::unique_ptr<Skript_ACodePacket> Skript_ACommand::Release_CodePacket() {
    // Reported while the enclosing packets still count this block as theirs.
    structure_changed();
    std::unique_ptr<Skript_ACodePacket> block = std::move(myCodePacket);
    // The caller gets a packet in every case, an empty one when there was no block.
    if (!block) block = std::make_unique<Skript_ACodePacket>();
    block->Set_ParentCodePacket(nullptr);
    return block;
}

void Skript_ACommand::Set_ParentCodePacket(Skript_ACodePacket* theCodePacket) {
    // Reports to the old packet here and to the new one at the end, as both trees change.
    structure_changed();
    myParentCodePacket = theCodePacket;
    if (myCodePacket) myCodePacket->myParentCodePacket = theCodePacket;
    for (auto& p : myParameters) p->Set_ParentCodePacket(theCodePacket);
    structure_changed();
}

void Skript_ACommand::Set_Command(std::string_view text) {
    myCommand.assign(text);
    // Has to precede resolve(), which compares this form: " if" becomes "IF" and is found as a
    // control structure.
    upper_ = base::upper_trim(myCommand);
    resolve();
    structure_changed();
}

void Skript_ACommand::Set_CommandType(CommandType theCommandType) {
    myCommandType = theCommandType;
    // The operation depends on name and kind together, so both setters resolve and may be called
    // in either order.
    resolve();
    structure_changed();
}

void Skript_ACommand::resolve() {
    using detail::Op;
    // Cleared first, so a command that is renamed or changes kind keeps nothing of its former
    // built-in.
    builtin_ = nullptr;
    result_name_ = nullptr;
    op_ = Op::Outward;
    if (myCommandType != CommandType::CallCommand) return;
    struct Control {
        const char* name;
        Op op;
    };
    static const Control kControls[] = {
        {"", Op::Paren},
        {"IF", Op::If},
        {"ELSEIF", Op::ElseIf},
        {"ELSE", Op::Else},
        {"SELECTCASE", Op::SelectCase},
        {"CASE", Op::Case},
        {"CASEELSE", Op::CaseElse},
        {"DOWHILE", Op::DoWhile},
        {"GOTO", Op::Goto},
        {"SET", Op::Set},
        {"GET", Op::Get},
        {"EXEC", Op::Exec},
    };
    // Control structures go before built-ins. A name found in neither table, TIMER among them,
    // stays Outward.
    for (const Control& c : kControls) {
        if (upper_ == c.name) {
            op_ = c.op;
            return;
        }
    }
    if (const Builtin* b = find_builtin(upper_)) {
        builtin_ = b;
        result_name_ = &result_name(b->result_class);
        op_ = Op::Builtin;
    }
}

void Skript_ACommand::structure_changed() {
    if (myParentCodePacket != nullptr) myParentCodePacket->structure_changed();
}

void Skript_ACommand::Set_CopyOf_1(const Skript_ACommand& theCommand) {
    myCommand = theCommand.myCommand;
    upper_ = theCommand.upper_;
    myCommandType = theCommand.myCommandType;
    // The resolved fields are copied without a new lookup; result_name_ points into a static list,
    // so both commands can share it.
    op_ = theCommand.op_;
    builtin_ = theCommand.builtin_;
    result_name_ = theCommand.result_name_;
    line_ = theCommand.line_;
    file_ = theCommand.file_;
    Set_CodePacket(theCommand.myCodePacket ? theCommand.myCodePacket->Get_CopyOf() : nullptr);
}

void Skript_ACommand::Set_CopyOf_2(const Skript_ACommand& theCommand) {
    // Appends to the parameters already present, so the target should start without any if an
    // exact copy is wanted.
    for (const auto& p : theCommand.myParameters) {
        auto copy = std::make_unique<Skript_ACommand>();
        copy->Set_CopyOf_1(*p);
        Skript_ACommand& added = *copy;
        Add_Parameter(std::move(copy));
        added.Set_CopyOf_2(*p);
    }
}

void Skript_ACommand::Cancel() {
    // Comes first because clearing the link leaves no way to reach the enclosing packet.
    structure_changed();
    myParentCodePacket = nullptr;
    myCodePacket.reset();
    myParameters.clear();
}

}  // namespace script
