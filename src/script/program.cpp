/*
 * Loads script functions from a file, runs them by name and parameter count, and keeps the timers
 * that scripts start. A command goes first to the built-in TIMER, then to a loaded function, and
 * last to the host's handler. The function list and its index change together: the index maps a
 * name and count to a position counted from 1, with 0 meaning not found, and each change of the
 * list takes a new mark. Functions and timers are held by shared handles, so one that is running
 * can outlive its removal from the lists.
 */
#include "script/program.h"

#include <atomic>
#include <utility>

#include "base/clock.h"
#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "script/code_packet.h"
#include "script/command.h"
#include "script/failure.h"
#include "script/loader.h"

namespace script {

namespace {
// Marks of function lists, unique in the process: a call's remembered function is never taken
// for another program's or another state's.
std::atomic<uint64_t> g_next_function_mark{1};
}  // namespace

Skript_MainInterface::Skript_MainInterface(net::EventLoop& loop) : loop_(loop) {
    functions_changed();
}

void Skript_MainInterface::functions_changed() {
    // The counter is shared by every interface in the process, hence atomic. Relaxed order is
    // enough because only the uniqueness of the number matters, not its order against other
    // memory.
    function_mark_ = g_next_function_mark.fetch_add(1, std::memory_order_relaxed);
}

// The name must already be upper-cased and trimmed, as nothing is converted here;
// Get_FunctionIndex does that for raw names. The pointer leads into myFunctions and holds only
// until the list changes, since adding a function may move the elements.
const std::shared_ptr<Skript_AFunction>* Skript_MainInterface::find_function(
    const std::string& upper_name, int32_t count) const {
    if (function_index_.empty()) return nullptr;
    auto it = function_index_.find(FunctionKey{upper_name, count});
    return it == function_index_.end() ? nullptr
                                       : &myFunctions[static_cast<size_t>(it->second) - 1];
}

Skript_MainInterface::~Skript_MainInterface() {
    Cancel();
}

void Skript_MainInterface::Set_StandardFileExtension(std::string_view theFileExtension) {
    std::string ext = base::trim(theFileExtension);
    // "txt" becomes ".txt", while an empty extension stays empty and adds nothing to file names.
    if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
    myFileExtension = std::move(ext);
}

std::string Skript_MainInterface::Execute_Command(std::string_view theCommand,
                                                  Skript_Parameter& theParameter) {
    // Tested before the function list, so a loaded function called TIMER is not reached through
    // here, whatever its parameter count.
    if (base::equals_ignore_case(base::trim_view(theCommand), "TIMER"))
        return timer_command(theParameter);
    // The parameter count is part of the lookup: a call with two values does not find a function
    // of the same name that takes one, and goes on to the host.
    int32_t index = Get_FunctionIndex(theCommand, theParameter.Get_ParameterCount());
    if (index != 0) return Execute_Function(index, theParameter);
    std::string ReturnData;
    if (OnExecuteCommand) {
        // The host's part of the running invocation, not an event of its own: a run-time failure
        // in it ends the invocation, and is logged by the dispatch that started it. Through a
        // copy all the same, as the host may replace its handler.
        diag::ProcedureScope scope("Event Skript_MainInterface_ExecuteCommand");
        const auto handler = OnExecuteCommand;
        handler(theCommand, theParameter, ReturnData);
    }
    return ReturnData;
}

void Skript_MainInterface::Cancel() {
    Stop_AllTimers();
    Unload_AllFunctions();
}

void Skript_MainInterface::Unload_AllFunctions() {
    // Moved out first: a function that is running holds its own handle and ends normally.
    auto functions = std::move(myFunctions);
    myFunctions.clear();
    function_index_.clear();
    // The list, the index and the mark are all renewed before the first Cancel, so code reached
    // from a Cancel finds no functions rather than half of them.
    functions_changed();
    for (auto& f : functions) f->Cancel();
}

void Skript_MainInterface::Stop_AllTimers() {
    // The loop runs over a local list, so a change of myTimers during a Cancel cannot disturb it.
    auto timers = std::move(myTimers);
    myTimers.clear();
    for (auto& t : timers) t->Cancel();
}

void Skript_MainInterface::RaiseEvent_Error(std::string_view Description) {
    if (!OnError) return;
    base::raise_profiled_event("Event Skript_MainInterface_Error", OnError, Description);
}

void Skript_MainInterface::report_runtime_failure(std::string_view Description) {
    base::raise_event("Event Skript_MainInterface_RuntimeFailure", OnRuntimeFailure, Description);
}

void Skript_MainInterface::Execute_Main() {
    diag::ProcedureScope scope("Skript_MainInterface_Execute_Main");
    Skript_Parameter none;
    // Only a main without parameters is found; one that takes any counts as missing.
    int32_t index = Get_FunctionIndex("main", 0);
    if (index == 0) {
        RaiseEvent_Error("main-function not found");
        return;
    }
    Execute_Function(index, none);
}

int32_t Skript_MainInterface::Get_FunctionIndex(std::string_view theName,
                                                int32_t theParameterCount) const {
    if (function_index_.empty()) return 0;
    auto it = function_index_.find(FunctionKey{base::upper_trim(theName), theParameterCount});
    return it == function_index_.end() ? 0 : it->second;
}

// The pointer is borrowed from the list: a caller that keeps it while functions may be unloaded or
// replaced needs a handle of its own, as Execute_Function takes.
const Skript_AFunction* Skript_MainInterface::function_at(int32_t index) const {
    if (index < 1 || static_cast<size_t>(index) > myFunctions.size()) return nullptr;
    return myFunctions[static_cast<size_t>(index) - 1].get();
}

std::string Skript_MainInterface::Execute_Function(int32_t index,
                                                   const Skript_Parameter& theParameter) {
    if (index < 1 || static_cast<size_t>(index) > myFunctions.size()) return {};
    // Its own handle: the code may unload every function while this one runs.
    std::shared_ptr<Skript_AFunction> function = myFunctions[static_cast<size_t>(index) - 1];
    return function->Execute_Function(theParameter);
}

void Skript_MainInterface::Add_Function(std::unique_ptr<Skript_AFunction> theFunction) {
    if (!theFunction) return;
    theFunction->Set_MainInterface(this);
    // The key is built before theFunction is moved away, as both branches below need it or its
    // result.
    FunctionKey key{theFunction->Get_Name(), theFunction->Get_ParameterCount()};
    auto it = function_index_.find(key);
    if (it != function_index_.end()) {
        RaiseEvent_Error("warning: old function " + theFunction->Get_Name() + " has been removed");
        // The replaced function is not cancelled: a call of it that is running goes on.
        myFunctions[static_cast<size_t>(it->second) - 1] = std::move(theFunction);
        // The new function keeps the old one's position, so the index stays right, but a call that
        // remembers the old function must look it up again.
        functions_changed();
        return;
    }
    myFunctions.push_back(std::move(theFunction));
    // The size after the append is the new position: the third function gets 3 and is read back as
    // myFunctions[2].
    function_index_.emplace(std::move(key), static_cast<int32_t>(myFunctions.size()));
    functions_changed();
}

// Reads and parses the whole file, reports its syntax errors, then makes a function of each
// top-level call statement. Functions already loaded stay unless one with the same name and
// parameter count replaces them.
void Skript_MainInterface::Load_ByFile(std::string_view theFile) {
    diag::ProcedureScope scope("Skript_MainInterface_Load_ByFile");
    SourceLines where;
    std::string text = Read_SkriptFile(std::string(theFile) + myFileExtension, "mainfile", &where);
    // One file list is shared by the origins of all functions from this load, so it lives as long
    // as any of them needs it for a message. Parsing still has where.lines, which holds only
    // indexes into that list.
    auto files = std::make_shared<const std::vector<std::string>>(std::move(where.files));
    where.files.clear();
    // The packet has no reporter while it is filled: syntax errors change nothing of what is
    // loaded. They are reported afterwards, each with its place, so that a function left empty
    // or dropped by a mistake does not go unnoticed.
    Skript_ACodePacket packet;
    std::vector<SyntaxProblem> problems;
    packet.Load_ByString(text, nullptr, &where, &problems);
    CodeOrigin files_only;
    files_only.files = files;
    for (const std::string& message : load_syntax_errors(problems, files_only))
        RaiseEvent_Error(message);
    for (int32_t i = 1; i <= packet.Get_CommandsCount(); ++i) {
        Skript_ACommand& command = packet.Get_Command(i);
        // Detached, so a function's code never sees anything outside itself.
        std::unique_ptr<Skript_ACodePacket> body = command.Release_CodePacket();
        if (command.Get_CommandType() != CommandType::CallCommand) continue;
        std::vector<std::string> names;
        for (int32_t k = 1; k <= command.Get_ParameterCount(); ++k) {
            const Skript_ACommand& parameter = command.Get_Parameter(k);
            // Other kinds of parameter are passed over: a header f(a, 5) yields the single name a.
            if (parameter.Get_CommandType() == CommandType::VariableCommand)
                names.push_back(parameter.Get_Command());
        }
        auto function = std::make_unique<Skript_AFunction>();
        function->Set_Name(command.Get_Command());
        // The parser makes no packet for an empty block, so f(){} arrives here without a body; an
        // empty one is needed to carry the origin.
        if (!body) body = std::make_unique<Skript_ACodePacket>();
        auto origin = std::make_shared<CodeOrigin>();
        origin->files = files;
        origin->function = function->Get_Name();
        body->set_origin(std::move(origin));
        function->Set_CodePacket(std::move(body));
        function->Set_Parameter(std::move(names));
        Add_Function(std::move(function));
    }
}

std::string Skript_MainInterface::Read_SkriptFile(const std::string& path, std::string_view section,
                                                  SourceLines* where) {
    ScriptFileReader reader(myFileExtension,
                            [this](const std::string& message) { RaiseEvent_Error(message); });
    return reader.Read(path, section, where);
}

// Without parameters it returns the clock in milliseconds. With two or more, the last is the
// interval and those before it are joined without separators into the code: "A(1", ",2)" and 500
// give A(1,2) with an interval of 500.
std::string Skript_MainInterface::timer_command(Skript_Parameter& theParameter) {
    const int32_t count = theParameter.Get_ParameterCount();
    if (count == 0) return base::write_int(clock ? clock() : base::tick_count_ms());
    if (count == 1) {
        RaiseEvent_Error("invalid count of parameters on timer");
        return {};
    }
    std::string code;
    for (int32_t i = 1; i < count; ++i) {
        const std::string& part = theParameter.Get_Parameter(i).Get_Value();
        // The sum is checked before the append, so the length is judged before the longer text is
        // built.
        if (code.size() + part.size() > kMaxTextLength) text_too_long("timer");
        code += part;
    }
    double interval = base::read_script_number(theParameter.Get_Parameter(count).Get_Value());
    std::optional<int32_t> ms = base::to_int32(interval);
    // An interval outside the 32-bit range is a run-time failure, whereas zero or a negative one
    // is only reported by Add_Timer and the script goes on.
    if (!ms) throw RuntimeFailure("overflow on timer");
    Add_Timer(std::move(code), *ms);
    return {};
}

void Skript_MainInterface::Add_Timer(std::string theCode, int32_t Interval) {
    // The statement that gives the TIMER command is where the code was built.
    const std::string built_at = t_running_statement != nullptr
                                     ? "code of TIMER at " + place_of(*t_running_statement)
                                     : std::string("code of a timer");
    if (Interval <= 0) {
        RaiseEvent_Error("timer-interval is invalid");
        return;
    }
    auto timer = std::make_shared<Skript_ATimer>(loop_);
    bool placed = false;
    for (auto& slot : myTimers) {
        // A timer that can be unloaded gives up its slot, which keeps the list from growing with
        // each timer a script starts.
        if (slot->CanUnload()) {
            slot->Cancel();
            slot = timer;
            placed = true;
            break;
        }
    }
    if (!placed) myTimers.push_back(timer);
    timer->Set_MainInterface(this);
    timer->Set_Code(std::move(theCode));
    timer->set_built_at(built_at);
    // Comes last, once the timer has its interface, code and origin.
    timer->Init_Timer(Interval);
}

// Counts by state because finished timers can stay in the list until their slot is reused.
size_t Skript_MainInterface::pending_timer_count() const {
    size_t n = 0;
    for (const auto& t : myTimers)
        if (t->pending()) ++n;
    return n;
}

}  // namespace script
