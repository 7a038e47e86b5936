// A small program object for the engine's tests: it turns program text into functions, runs
// them, and records what the scripts print and every error they report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/code_packet.h"
#include "script/function.h"
#include "script/host.h"
#include "script/loader.h"
#include "script/place.h"
#include "script/variables.h"

namespace script_test {

using namespace script;

class TestHost : public ScriptHost {
  public:
    // Every top-level definition of the program text becomes a function (a later one with the
    // same name and parameter count replaces the earlier).
    // With a file name the program's line k is line first_line + k - 1 of that file, as
    // messages name it.
    void load(std::string_view program, const std::string& file = std::string(),
              int32_t first_line = 1) {
        Skript_ACodePacket top;
        SourceLines where;
        auto files = std::make_shared<std::vector<std::string>>();
        if (!file.empty()) {
            files->push_back(file);
            int32_t lines = 1;
            for (char ch : program) lines += ch == '\n' ? 1 : 0;
            for (int32_t k = 0; k < lines; ++k) where.lines.push_back({0, first_line + k});
        }
        top.Load_ByString(program, nullptr, file.empty() ? nullptr : &where);
        for (int32_t i = 1; i <= top.Get_CommandsCount(); ++i) {
            Skript_ACommand& c = top.Get_Command(i);
            if (c.Get_CommandType() != CommandType::CallCommand) continue;
            std::vector<std::string> names;
            for (int32_t j = 1; j <= c.Get_ParameterCount(); ++j)
                if (c.Get_Parameter(j).Get_CommandType() == CommandType::VariableCommand)
                    names.push_back(c.Get_Parameter(j).Get_Command());
            auto f = std::make_unique<Skript_AFunction>();
            f->Set_Name(c.Get_Command());
            f->Set_Parameter(std::move(names));
            std::unique_ptr<Skript_ACodePacket> body = c.Release_CodePacket();
            auto origin = std::make_shared<CodeOrigin>();
            origin->files = files;
            origin->function = f->Get_Name();
            body->set_origin(std::move(origin));
            f->Set_CodePacket(std::move(body));
            f->Set_MainInterface(this);
            bool replaced = false;
            for (auto& old : functions)
                if (old->IsFunction(f->Get_Name(), f->Get_ParameterCount())) {
                    old = std::move(f);
                    replaced = true;
                    break;
                }
            if (!replaced) functions.push_back(std::move(f));
        }
        if (direct_calls) function_mark_ = next_mark();
    }

    // Lets the evaluator call the script functions itself, as the program object does,
    // instead of through Execute_Command.
    void offer_functions() {
        direct_calls = true;
        function_mark_ = next_mark();
    }
    const std::shared_ptr<Skript_AFunction>* find_function(const std::string& upper_name,
                                                           int32_t count) const override {
        if (!direct_calls) return nullptr;
        for (const auto& f : functions)
            if (f->IsFunction(upper_name, count)) return &f;
        return nullptr;
    }

    Skript_AFunction* find(std::string_view name, int32_t count) {
        for (auto& f : functions)
            if (f->IsFunction(name, count)) return f.get();
        return nullptr;
    }

    // Runs the function of that name with parameters made from the texts.
    std::string call(std::string_view name, const std::vector<std::string>& args = {}) {
        Skript_Parameter p;
        for (const auto& a : args) p.Add_Parameter(Skript_Modul::New_Variable("arg", a));
        return Execute_Command(name, p);
    }

    // Script functions first, then the host commands PRINT (a line of output joined from its
    // parameters) and ECHO (returns its parameters joined); any other command is recorded.
    std::string Execute_Command(std::string_view command, Skript_Parameter& params) override {
        if (Skript_AFunction* f = find(command, params.Get_ParameterCount()))
            return f->Execute_Function(params);
        return host_command(command, params);
    }

    std::string host_command(std::string_view command, Skript_Parameter& params) {
        std::string result;
        if (custom && custom(command, params, result)) return result;
        std::string joined;
        for (int32_t i = 1; i <= params.Get_ParameterCount(); ++i)
            joined += params.Get_Parameter(i).Get_Value();
        std::string upper;
        for (char c : command) upper.push_back(static_cast<char>(std::toupper(c)));
        if (upper == "PRINT") {
            events.push_back(joined);
            return std::string();
        }
        if (upper == "ECHO") return joined;
        events.push_back("host: " + std::string(command) + "(" + joined + ")");
        return "host:" + std::string(command);
    }

    void RaiseEvent_Error(std::string_view text) override {
        events.push_back("error: " + std::string(text));
    }

    // Handles a host command first when set: returns true and writes the result when it does.
    std::function<bool(std::string_view, Skript_Parameter&, std::string&)> custom;
    std::vector<std::shared_ptr<Skript_AFunction>> functions;
    // Printed lines and "error: " + each reported error, in order.
    std::vector<std::string> events;

  private:
    // Marks of the function list no program object uses (theirs count up from 1).
    static uint64_t next_mark() {
        static uint64_t mark = uint64_t{1} << 62;
        return ++mark;
    }
    bool direct_calls = false;
};

}  // namespace script_test
