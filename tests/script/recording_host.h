// A host for script program tests: records what PRINT receives, every other host command with
// its parameters, every Error text and every run-time failure, as lines in order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "net/event_loop.h"
#include "script/failure.h"
#include "script/program.h"

namespace script_test {

struct RecordingHost {
    explicit RecordingHost(script::Skript_MainInterface& program) : program(program) {
        program.OnError = [this](std::string_view text) {
            lines.push_back("Skript-Error: " + std::string(text));
        };
        program.OnRuntimeFailure = [this](std::string_view text) {
            lines.push_back("Skript-Failure: " + std::string(text));
        };
        program.OnExecuteCommand = [this](std::string_view name, script::Skript_Parameter& params,
                                          std::string& result) {
            const int32_t n = params.Get_ParameterCount();
            if (base::upper_trim(name) == "PRINT" && n > 0) {
                std::string text;
                for (int32_t i = 1; i <= n; ++i) text += params.Get_Parameter(i).Get_Value();
                lines.push_back(text);
                return;
            }
            std::string call = "host: " + std::string(name) + "(";
            for (int32_t i = 1; i <= n; ++i) {
                if (i > 1) call += ", ";
                call += params.Get_Parameter(i).Get_Value();
            }
            lines.push_back(call + ")");
            if (on_command) on_command(name, params, result);
        };
    }

    // Runs main, recording a run-time failure like the program's own dispatch would.
    void run_main() {
        try {
            program.Execute_Main();
        } catch (const script::RuntimeFailure& f) {
            lines.push_back("Skript-Failure: " + std::string(f.what()));
        }
    }

    // Runs the loop while timers are pending, at most `limit_ms` milliseconds.
    void run_timers(net::EventLoop& loop, int64_t limit_ms = 5000) {
        const int64_t end = loop.now_ms() + limit_ms;
        while (program.pending_timer_count() > 0 && loop.now_ms() < end) loop.run_for(5);
    }

    script::Skript_MainInterface& program;
    std::vector<std::string> lines;
    // Extra handling of non-PRINT host commands (after they are recorded).
    std::function<void(std::string_view, script::Skript_Parameter&, std::string&)> on_command;
};

// The folder of the script fixtures.
inline std::filesystem::path fixture_folder() {
    return std::filesystem::path(__FILE__).parent_path() / "fixtures";
}

}  // namespace script_test
