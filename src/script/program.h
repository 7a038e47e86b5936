// The script program as a whole: the functions loaded from a script file and its includes, the
// script timers, and the one place where script code meets its host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"
#include "net/event_loop.h"
#include "script/function.h"
#include "script/host.h"
#include "script/loader.h"
#include "script/script_timer.h"
#include "script/variables.h"

namespace script {

class Skript_MainInterface : public ScriptHost {
  public:
    // Timers run on `loop`, which must outlive the program.
    explicit Skript_MainInterface(net::EventLoop& loop);
    ~Skript_MainInterface() override;
    Skript_MainInterface(const Skript_MainInterface&) = delete;
    Skript_MainInterface& operator=(const Skript_MainInterface&) = delete;

    // Every error and warning of the engine, for the host's log.
    std::function<void(std::string_view Description)> OnError;
    // A command that neither the evaluator nor the program implements; the listener writes the
    // command's result into ReturnData (empty on entry) and may read or change the parameters.
    std::function<void(std::string_view theCommand, Skript_Parameter& theParameter,
                       std::string& ReturnData)>
        OnExecuteCommand;
    // A run-time failure that ended a timer's code, for a host that wants to show it; the
    // failure goes on to the timer dispatch all the same.
    std::function<void(std::string_view Description)> OnRuntimeFailure;

    // The steps one invocation (a call from the host, a timer's code) may take; 0 (the
    // default) means no limit.
    int64_t max_steps = 0;
    int64_t step_budget() const override { return max_steps; }

    // Trims the text; a text that is not empty gets a leading "." when it has none.
    void Set_StandardFileExtension(std::string_view theFileExtension);
    const std::string& Get_StandardFileExtension() const { return myFileExtension; }

    // The entry for every command from outside the evaluator: TIMER first, then a script
    // function of that name and parameter count, then the host (OnExecuteCommand). Throws
    // RuntimeFailure when the invocation it starts fails.
    std::string Execute_Command(std::string_view theCommand,
                                Skript_Parameter& theParameter) override;
    // Stop_AllTimers, then Unload_AllFunctions: the program holds nothing afterwards.
    void Cancel();
    // Cancels every function and empties the list.
    void Unload_AllFunctions();
    // Cancels every timer (pending ones never fire) and empties the slot list.
    void Stop_AllTimers();
    // Raises OnError.
    void RaiseEvent_Error(std::string_view Description) override;
    // Runs the function "main" without parameters; reports "main-function not found" when the
    // script has none. Throws RuntimeFailure when it fails.
    void Execute_Main();
    // Position (from 1) of the function with that name (upper-cased, trimmed) and parameter
    // count; 0 when there is none.
    int32_t Get_FunctionIndex(std::string_view theName, int32_t theParameterCount) const;
    // Runs the function at that position and returns its result; empty text for a position
    // that holds no function.
    std::string Execute_Function(int32_t index, const Skript_Parameter& theParameter);
    // Adds the function, replacing one with the same name and parameter count in its position
    // (reported as "warning: old function NAME has been removed").
    void Add_Function(std::unique_ptr<Skript_AFunction> theFunction);
    // Loads the script file `theFile` + the standard extension and everything it includes;
    // every definition becomes a function. May be called again to add or replace functions.
    void Load_ByFile(std::string_view theFile);

    // Number of functions loaded.
    size_t function_count() const { return myFunctions.size(); }
    // The function at that position (from 1), nullptr when there is none.
    const Skript_AFunction* function_at(int32_t index) const;
    // Number of timer slots, fired ones included.
    size_t timer_slot_count() const { return myTimers.size(); }
    // Number of timers still waiting to fire.
    size_t pending_timer_count() const;
    // The timer slots, fired ones included (a host that simulates time fires them itself).
    const std::vector<std::shared_ptr<Skript_ATimer>>& timer_slots() const { return myTimers; }
    // The millisecond counter TIMER without parameters reads; the system's when not set.
    std::function<int32_t()> clock;
    // Passes a run-time failure of a timer's code to OnRuntimeFailure.
    void report_runtime_failure(std::string_view Description);

    const std::shared_ptr<Skript_AFunction>* find_function(const std::string& upper_name,
                                                           int32_t count) const override;

  private:
    void Add_Timer(std::string theCode, int32_t Interval);
    std::string Read_SkriptFile(const std::string& path, std::string_view section,
                                SourceLines* where = nullptr);
    std::string timer_command(Skript_Parameter& theParameter);
    // The function list has changed: calls look their functions up again.
    void functions_changed();

    struct FunctionKey {
        std::string name;
        int32_t count;
        bool operator==(const FunctionKey&) const = default;
    };
    struct FunctionKeyHash {
        size_t operator()(const FunctionKey& k) const {
            return std::hash<std::string>()(k.name) * 31 + static_cast<size_t>(k.count);
        }
    };

    net::EventLoop& loop_;
    // Shared so that a function or timer stays alive while it runs, even when the code it runs
    // unloads the program's functions or clears its timers.
    std::vector<std::shared_ptr<Skript_AFunction>> myFunctions;
    std::vector<std::shared_ptr<Skript_ATimer>> myTimers;
    std::string myFileExtension;
    // Position of each function by upper-cased name and parameter count.
    std::unordered_map<FunctionKey, int32_t, FunctionKeyHash> function_index_;
    diag::InstanceCount count_{"Skript_MainInterface"};
};

}  // namespace script
