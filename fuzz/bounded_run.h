// One bounded run of any program, shared by the evaluator's fuzz targets: the first byte of an
// input chooses a script file's text (its definitions become functions; "main" runs, then every
// function is called as the game server calls its script) or plain statements run by an
// executer, as a timer runs its code.
//
// The engine bounds nesting (syntax depth, call depth, stack) but not the number of steps or the
// length of texts, so the program runs as a bounded copy (see script_tree.h): a budget of steps,
// each text a built-in makes at most kMaxText long, and EXEC given only code that is bounded the
// same way. Spending the budget ends the invocation like any run-time failure. What the run did
// (host commands with their parameters, errors, results, failures) is recorded in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/event_loop.h"
#include "script/code_packet.h"
#include "script/failure.h"
#include "script/function.h"
#include "script/machine.h"
#include "script/program.h"
#include "script/variables.h"
#include "script_tree.h"

namespace fuzz {

using namespace script;

// Work one run may do: a step costs one, a text one more per kTextPerUnit bytes.
constexpr int64_t kBudget = 20000;
constexpr size_t kTextPerUnit = 256;
// Longest text a built-in may hand on; REPLACE can square a length, so it stays small.
constexpr size_t kMaxText = 4096;
// Functions called after main, each once.
constexpr int32_t kMaxFunctionsCalled = 8;
// Longest record of one run; what comes after is not compared (both runs got that far alike).
constexpr size_t kMaxRecord = 1 << 20;

inline bool is(std::string_view command, const char* name) {
    return base::equals_ignore_case(base::trim_view(command), name);
}

// What one run did, in order.
class Record {
  public:
    void add(std::string_view kind, std::string_view text) {
        if (text_.size() > kMaxRecord) return;
        text_.append(kind);
        text_ += ' ';
        text_.append(text);
        text_ += '\n';
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class Bounds {
  public:
    explicit Bounds(Record& record) : record_(record) {}

    void spend(size_t text_size) {
        used_ += 1 + static_cast<int64_t>(text_size / kTextPerUnit);
        if (used_ > kBudget) throw RuntimeFailure("fuzz: step budget spent");
    }

    // The host side of the bounded copy's outward commands; any other command is recorded
    // with its parameters and yields nothing.
    std::string command(std::string_view name, Skript_Parameter& p) {
        if (is(name, fuzz::kCapCommand)) {
            if (p.Get_ParameterCount() == 0) {
                spend(0);
                return {};
            }
            const std::string& text = p.Get_Parameter(1).Get_Value();
            spend(text.size());
            if (text.size() > kMaxText) throw RuntimeFailure("fuzz: text too long");
            record_.add("value", text);
            return text;
        }
        if (is(name, fuzz::kCodeCommand)) return bounded_code(p);
        size_t total = 0;
        std::string call(name);
        for (int32_t i = 1; i <= p.Get_ParameterCount(); ++i) {
            const std::string& value = p.Get_Parameter(i).Get_Value();
            total += value.size();
            call += '|';
            call += value;
        }
        spend(total);
        record_.add("command", call);
        return {};
    }

  private:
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

    Record& record_;
    int64_t used_ = 0;
};

inline bool reserved(std::string_view name) {
    return is(name, fuzz::kStepCommand) || is(name, fuzz::kCapCommand) ||
           is(name, fuzz::kCodeCommand);
}

// The functions of a script file's text, bounded, as the program object loads them.
inline void load_functions(Skript_MainInterface& program, std::string_view text) {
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
void invoke(Record& record, Run run) {
    try {
        record.add("result", run());
    } catch (const RuntimeFailure& f) {
        record.add("failure", f.what());
    }
}

// One run of the input with the fast paths on or off.
inline std::string run_once(net::EventLoop& loop, bool statements, std::string_view text, bool fast) {
    detail::set_fast_paths(fast);
    Record record;
    Bounds bounds(record);
    {
        Skript_MainInterface program(loop);
        program.OnError = [&](std::string_view e) { record.add("error", e); };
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
            for (int round = 0; round < 2; ++round)
                invoke(record, [&] {
                    executer.Execute_CodePacket();
                    return std::string();
                });
            executer.Cancel();
        } else {
            load_functions(program, text);
            invoke(record, [&] {
                program.Execute_Main();
                return std::string();
            });
            const int32_t count = static_cast<int32_t>(program.function_count());
            for (int32_t i = 1; i <= count && i <= kMaxFunctionsCalled; ++i) {
                const Skript_AFunction* f = program.function_at(i);
                if (f == nullptr) continue;
                Skript_Parameter parameters;
                for (int32_t k = 1; k <= f->Get_ParameterCount(); ++k)
                    parameters.Add_Parameter(
                        Skript_Modul::New_Variable("P", k == 1 ? "3" : "JUMP;left"));
                invoke(record, [&] { return program.Execute_Function(i, parameters); });
                for (int32_t k = 1; k <= parameters.Get_ParameterCount(); ++k)
                    record.add("parameter", parameters.Get_Parameter(k).Get_Value());
            }
        }
        program.Cancel();
    }
    detail::set_fast_paths(true);
    // Timers the code started were cancelled with the program; their handlers end here.
    loop.poll();
    return record.text();
}

}  // namespace fuzz
