/*
 * Compares parsed script trees, writes out their structure and rewrites them so that a run stays
 * bounded. Each job is a pair of functions that call each other: the packet half visits the
 * statements, the command half visits the parameters and then the block, which leads back to the
 * packet half. Commands and parameters are numbered from 1. The rewrite builds a new tree and
 * leaves its source as it was.
 */
#include "script_tree.h"

#include <string_view>

#include "base/text.h"
#include "script/builtins.h"
#include "script/place.h"

namespace fuzz {

using script::CommandType;
using script::Skript_ACodePacket;
using script::Skript_ACommand;

namespace {

bool empty_block(const Skript_ACodePacket* p) {
    return p == nullptr || p->Get_CommandsCount() == 0;
}

bool same_command(const Skript_ACommand& a, const Skript_ACommand& b, bool lenient) {
    // The counts must be equal before the loop below may use a's count to index b's parameters.
    if (a.Get_CommandType() != b.Get_CommandType() || a.Get_Command() != b.Get_Command() ||
        a.Get_ParameterCount() != b.Get_ParameterCount())
        return false;
    for (int32_t i = 1; i <= a.Get_ParameterCount(); ++i)
        if (!same_command(a.Get_Parameter(i), b.Get_Parameter(i), lenient)) return false;
    const Skript_ACodePacket* pa = a.code_packet();
    const Skript_ACodePacket* pb = b.code_packet();
    // Leniently, no block and a block without commands match; strictly, that pair fails on the
    // next line.
    if (lenient && empty_block(pa) && empty_block(pb)) return true;
    if ((pa == nullptr) != (pb == nullptr)) return false;
    return pa == nullptr || same_tree(*pa, *pb, lenient);
}

void outline_packet(const Skript_ACodePacket& p, std::string& out);

void outline_command(const Skript_ACommand& c, std::string& out) {
    out += std::to_string(static_cast<int>(c.Get_CommandType()));
    out += '[';
    out += c.Get_Command();
    out += ']';
    if (c.Get_ParameterCount() > 0) {
        out += '(';
        for (int32_t i = 1; i <= c.Get_ParameterCount(); ++i) {
            if (i > 1) out += ',';
            outline_command(c.Get_Parameter(i), out);
        }
        out += ')';
    }
    if (c.code_packet() != nullptr) {
        out += '{';
        outline_packet(*c.code_packet(), out);
        out += '}';
    }
}

void outline_packet(const Skript_ACodePacket& p, std::string& out) {
    for (int32_t i = 1; i <= p.Get_CommandsCount(); ++i) {
        // The blank comes before every statement but the first, so two statements read "x; y;".
        if (i > 1) out += ' ';
        outline_command(p.Get_Command(i), out);
        out += ';';
    }
}

std::unique_ptr<Skript_ACommand> plain_command(std::string_view name, CommandType type) {
    auto c = std::make_unique<Skript_ACommand>();
    c->Set_Command(name);
    c->Set_CommandType(type);
    return c;
}

std::unique_ptr<Skript_ACommand> outward(const char* name) {
    return plain_command(name, CommandType::CallCommand);
}

// name(inner): the outward command takes the command's place and gets it as its parameter.
std::unique_ptr<Skript_ACommand> wrapped(const char* name, std::unique_ptr<Skript_ACommand> inner) {
    auto c = outward(name);
    c->Add_Parameter(std::move(inner));
    return c;
}

std::unique_ptr<Skript_ACodePacket> bounded_packet(const Skript_ACodePacket& p, bool top);

// Copies a command from the inside out: parameters and block are rewritten first, and the finished
// call is wrapped last.
std::unique_ptr<Skript_ACommand> bounded_command(const Skript_ACommand& c) {
    auto copy = plain_command(c.Get_Command(), c.Get_CommandType());
    const bool call = c.Get_CommandType() == CommandType::CallCommand;
    const std::string upper = base::upper_trim(c.Get_Command());
    // EXEC(a, b) becomes EXEC(FUZZCODE(a, b)): all parameters move into the one outward call,
    // whose result is then the only thing EXEC receives. Without parameters there is nothing to
    // bound and the plain copy below applies.
    if (call && upper == "EXEC" && c.Get_ParameterCount() > 0) {
        auto code = outward(kCodeCommand);
        for (int32_t i = 1; i <= c.Get_ParameterCount(); ++i)
            code->Add_Parameter(bounded_command(c.Get_Parameter(i)));
        copy->Add_Parameter(std::move(code));
    } else {
        // DOWHILE(x) becomes DOWHILE(FUZZCAP(x)), so the host is called each time the condition is
        // evaluated. A condition that is itself a built-in call ends up wrapped twice, once by its
        // own copy and once here. With any other number of parameters they are copied without this
        // wrapper.
        const bool loop = call && upper == "DOWHILE" && c.Get_ParameterCount() == 1;
        for (int32_t i = 1; i <= c.Get_ParameterCount(); ++i) {
            auto p = bounded_command(c.Get_Parameter(i));
            copy->Add_Parameter(loop ? wrapped(kCapCommand, std::move(p)) : std::move(p));
        }
    }
    // A nested block gets no leading step, but goto points inside it still get theirs.
    if (c.code_packet() != nullptr) copy->Set_CodePacket(bounded_packet(*c.code_packet(), false));
    // Only calls are wrapped: a text or variable that happens to carry a built-in's name must stay
    // what it is.
    if (call && script::find_builtin(upper) != nullptr)
        return wrapped(kCapCommand, std::move(copy));
    return copy;
}

std::unique_ptr<Skript_ACodePacket> bounded_packet(const Skript_ACodePacket& p, bool top) {
    auto copy = std::make_unique<Skript_ACodePacket>();
    // Outward calls leave the control structures' flags alone, so the steps change no result.
    if (top) copy->Add_Command(outward(kStepCommand));
    for (int32_t i = 1; i <= p.Get_CommandsCount(); ++i) {
        const Skript_ACommand& c = p.Get_Command(i);
        copy->Add_Command(bounded_command(c));
        // The step stands behind the point, so a jump back to it passes the step again and a loop
        // made of gotos is counted on every round.
        if (c.Get_CommandType() == CommandType::GotoPointCommand)
            copy->Add_Command(outward(kStepCommand));
    }
    return copy;
}

}  // namespace

bool same_tree(const Skript_ACodePacket& a, const Skript_ACodePacket& b, bool empty_block_is_none) {
    if (a.Get_CommandsCount() != b.Get_CommandsCount()) return false;
    for (int32_t i = 1; i <= a.Get_CommandsCount(); ++i)
        if (!same_command(a.Get_Command(i), b.Get_Command(i), empty_block_is_none)) return false;
    return true;
}

std::string tree_outline(const Skript_ACodePacket& packet) {
    std::string out;
    outline_packet(packet, out);
    return out;
}

std::string program_text(const Skript_ACodePacket& packet) {
    return script::program_text(packet);
}

std::unique_ptr<Skript_ACodePacket> bounded_copy(const Skript_ACodePacket& packet) {
    return bounded_packet(packet, true);
}

}  // namespace fuzz
