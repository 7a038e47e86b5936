// The script evaluator on any program: either a script file's text (its definitions become
// functions; "main" runs, then every function is called as the game server calls its script) or
// plain statements run by an executer, as a timer runs its code. The first byte chooses.
//
// The engine bounds nesting (syntax depth, call depth, stack) but not the number of steps or the
// length of texts, so the program runs as a bounded copy (see script_tree.h): a budget of steps,
// each text a built-in makes at most kMaxText long, and EXEC given only code that is bounded the
// same way. Spending the budget ends the invocation like any run-time failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/event_loop.h"
#include "script/code_packet.h"
#include "script/failure.h"
#include "script/function.h"
#include "script/program.h"
#include "script/variables.h"
#include "script_tree.h"

namespace {

using namespace script;

// Work one input may do: a step costs one, a text one more per kTextPerUnit bytes.
constexpr int64_t kBudget = 20000;
constexpr size_t kTextPerUnit = 256;
// Longest text a built-in may hand on; REPLACE can square a length, so it stays small.
constexpr size_t kMaxText = 4096;
// Functions called after main, each once.
constexpr int32_t kMaxFunctionsCalled = 8;

bool is(std::string_view command, const char* name) {
    return base::equals_ignore_case(base::trim_view(command), name);
}

class Bounds {
  public:
    void spend(size_t text_size) {
        used_ += 1 + static_cast<int64_t>(text_size / kTextPerUnit);
        if (used_ > kBudget) throw RuntimeFailure("fuzz: step budget spent");
    }

    // The host side of the bounded copy's outward commands; any other command yields nothing.
    std::string command(std::string_view name, Skript_Parameter& p) {
        if (is(name, fuzz::kCapCommand)) {
            if (p.Get_ParameterCount() == 0) {
                spend(0);
                return {};
            }
            const std::string& text = p.Get_Parameter(1).Get_Value();
            spend(text.size());
            if (text.size() > kMaxText) throw RuntimeFailure("fuzz: text too long");
            return text;
        }
        if (is(name, fuzz::kCodeCommand)) return bounded_code(p);
        size_t total = 0;
        for (int32_t i = 1; i <= p.Get_ParameterCount(); ++i)
            total += p.Get_Parameter(i).Get_Value().size();
        spend(total);
        return {};
    }

  private:
    // The code EXEC runs: the bounded copy of what it was given, written back as text; nothing
    // when the copy has no text form that reads back as itself.
    std::string bounded_code(Skript_Parameter& p) {
        std::string code;
        for (int32_t i = 1; i <= p.Get_ParameterCount(); ++i)
            code += p.Get_Parameter(i).Get_Value();
        spend(code.size() * 4);  // it is read three times and written once
        if (code.size() > kMaxText) throw RuntimeFailure("fuzz: code too long");
        Skript_ACodePacket packet;
        packet.Load_ByString(code);
        std::unique_ptr<Skript_ACodePacket> bounded = fuzz::bounded_copy(packet);
        std::string text = fuzz::program_text(*bounded);
        Skript_ACodePacket again;
        again.Load_ByString(text);
        if (!fuzz::same_tree(*bounded, again, true)) return {};
        return text;
    }

    int64_t used_ = 0;
};

bool reserved(std::string_view name) {
    return is(name, fuzz::kStepCommand) || is(name, fuzz::kCapCommand) ||
           is(name, fuzz::kCodeCommand);
}

// The functions of a script file's text, bounded, as the program object loads them.
void load_functions(Skript_MainInterface& program, std::string_view text) {
    Skript_ACodePacket packet;
    packet.Load_ByString(text);
    for (int32_t i = 1; i <= packet.Get_CommandsCount(); ++i) {
        Skript_ACommand& command = packet.Get_Command(i);
        std::unique_ptr<Skript_ACodePacket> body = command.Release_CodePacket();
        if (command.Get_CommandType() != CommandType::CallCommand) continue;
        if (reserved(command.Get_Command())) continue;  // would take the bounds' place
        std::vector<std::string> names;
        for (int32_t k = 1; k <= command.Get_ParameterCount(); ++k) {
            const Skript_ACommand& parameter = command.Get_Parameter(k);
            if (parameter.Get_CommandType() == CommandType::VariableCommand)
                names.push_back(parameter.Get_Command());
        }
        auto function = std::make_unique<Skript_AFunction>();
        function->Set_Name(command.Get_Command());
        function->Set_CodePacket(fuzz::bounded_copy(*body));
        function->Set_Parameter(std::move(names));
        program.Add_Function(std::move(function));
    }
}

template <typename Run>
void invoke(Run run) {
    try {
        run();
    } catch (const RuntimeFailure&) {
        // Ends the invocation, as the event dispatch that started it would log and go on.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::EventLoop loop;
    if (size == 0) return 0;
    const bool statements = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    Bounds bounds;
    {
        Skript_MainInterface program(loop);
        program.OnError = [](std::string_view) {};
        program.OnExecuteCommand = [&](std::string_view name, Skript_Parameter& p,
                                       std::string& ReturnData) {
            ReturnData = bounds.command(name, p);
        };
        if (statements) {
            Skript_ACodePacket packet;
            packet.Load_ByString(text, &program);
            Skript_FunctionExecuter executer;
            executer.Set_MainInterface(&program);
            executer.Set_CodePacket(fuzz::bounded_copy(packet));
            // Twice: the second run finds the variables the first one left.
            invoke([&] { executer.Execute_CodePacket(); });
            invoke([&] { executer.Execute_CodePacket(); });
            executer.Cancel();
        } else {
            load_functions(program, text);
            invoke([&] { program.Execute_Main(); });
            const int32_t count = static_cast<int32_t>(program.function_count());
            for (int32_t i = 1; i <= count && i <= kMaxFunctionsCalled; ++i) {
                const Skript_AFunction* f = program.function_at(i);
                if (f == nullptr) continue;
                Skript_Parameter parameters;
                for (int32_t k = 1; k <= f->Get_ParameterCount(); ++k)
                    parameters.Add_Parameter(
                        Skript_Modul::New_Variable("P", k == 1 ? "3" : "JUMP;left"));
                invoke([&] { program.Execute_Function(i, parameters); });
            }
        }
        program.Cancel();
    }
    // Timers the code started were cancelled with the program; their handlers end here.
    loop.poll();
    return 0;
}
