/*
 * Keeps a packet's ordered commands and the link to its enclosing packet. Loading parses text into
 * commands and hands on the problems found. Adding or clearing commands, or moving the packet,
 * drops the compiled form here and in every enclosing packet, so no later run uses an outdated
 * one.
 */
#include "script/code_packet.h"

#include <string>

#include "base/diagnostics.h"
#include "script/host.h"
#include "script/machine.h"

namespace script {

Skript_ACodePacket::Skript_ACodePacket() {
    diag::ClassCreated("Skript_ACodePacket");
}

Skript_ACodePacket::~Skript_ACodePacket() {
    diag::ClassDestroyed("Skript_ACodePacket");
}

void Skript_ACodePacket::Load_ByString(std::string_view text, ScriptHost* reporter,
                                       const SourceLines* where,
                                       std::vector<SyntaxProblem>* problems) {
    // An origin set beforehand is kept, as is the state of a packet that already holds commands.
    if (t_running_statement != nullptr && !origin_ && myCommands.empty()) {
        auto o = std::make_shared<CodeOrigin>();
        o->built_at = "code of EXEC at " + place_of(*t_running_statement);
        origin_ = std::move(o);
    }
    std::vector<SyntaxProblem> found;
    const bool collect = reporter != nullptr || problems != nullptr;
    parse_program(*this, text, where, collect ? &found : nullptr);
    if (reporter != nullptr) {
        for (const SyntaxProblem& p : found)
            if (p.top_level) reporter->RaiseEvent_Error(syntax_error_text(p, origin_.get()));
    }
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
}

void Skript_ACodePacket::Add_Command(std::unique_ptr<Skript_ACommand> theCommand) {
    theCommand->Set_ParentCodePacket(this);
    myCommands.push_back(std::move(theCommand));
    structure_changed();
}

void Skript_ACodePacket::Set_ParentCodePacket(Skript_ACodePacket* theCodePacket) {
    // Called on both sides of the change: first for the old enclosing packets, then for the new
    // ones.
    structure_changed();
    myParentCodePacket = theCodePacket;
    structure_changed();
}

std::unique_ptr<Skript_ACodePacket> Skript_ACodePacket::Get_CopyOf() const {
    auto copy = std::make_unique<Skript_ACodePacket>();
    copy->origin_ = origin_;
    for (const auto& c : myCommands) {
        auto command = std::make_unique<Skript_ACommand>();
        command->Set_CopyOf_1(*c);
        Skript_ACommand& added = *command;
        copy->Add_Command(std::move(command));
        // Copied after the command was added, so the new parameters receive the packet link from
        // it.
        added.Set_CopyOf_2(*c);
    }
    return copy;
}

void Skript_ACodePacket::Clear_Commands() {
    myCommands.clear();
    structure_changed();
}

void Skript_ACodePacket::Cancel() {
    // Must come before the link is cut; afterwards the enclosing packets can no longer be reached.
    structure_changed();
    myParentCodePacket = nullptr;
    Clear_Commands();
}

void Skript_ACodePacket::structure_changed() {
    for (const Skript_ACodePacket* p = this; p != nullptr; p = p->myParentCodePacket) {
        p->compiled_.reset();
    }
}

}  // namespace script
