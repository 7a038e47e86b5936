// Debug_Modul: the log file, the debug window's two lists, the trace stack and the info files.
#include "base/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <unordered_map>

#include "base/clock.h"
#include "base/descriptor.h"
#include "base/escape.h"
#include "base/number.h"
#include "base/text.h"

namespace diag {

// Change these through the setters below, which also refresh g_hooks_active; a direct write would
// leave that flag stale.
Switches g_switches;
bool g_hooks_active = false;

namespace {

// A log or info write that fails is tried again this many times in all; logging never stops
// the program, so after that the line is dropped.
constexpr int kWriteAttempts = 3;

// Lookups by the caller's name without building a std::string for each hook call.
struct NameHash {
    using is_transparent = void;
    // Strings and views of the same characters must hash alike, or lookups by view would miss
    // stored names.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

// Rows stand in order of first appearance and the two indexes map a name to its position. Rows are
// never removed singly, so positions hold until ResetDiagnostics clears rows and indexes together.
struct State {
    std::string folder;
    bool started = false;
    bool unloading = false;
    // Begins and ends with a bar: with A and then B open it reads "|A|B|" and trace_depth is 2.
    std::string trace_stack = "|";
    size_t trace_depth = 0;
    std::vector<ClassRow> classes;
    NameIndex class_index;
    std::vector<ProcedureRow> procedures;
    NameIndex procedure_index;
    // Not owned; null means nobody is told of changes. The view must be unset before it is
    // destroyed.
    DebugWindowView* view = nullptr;
    ClockFn clock = nullptr;
    LogLinePrefix log_prefix = nullptr;
};

// Built on first use, so it is ready even for calls made while other static objects are being
// constructed.
State& state() {
    static State s;
    return s;
}

// Levels 2 and 3 are the same ones write_log accepts for the file; the two tests must stay in
// step.
void update_active() {
    const Switches& s = g_switches;
    g_hooks_active =
        s.log_level == 2 || s.log_level == 3 || s.debug_window || s.trace_file || s.process_info;
}

int64_t now_ms() {
    ClockFn clock = state().clock;
    return clock ? clock() : base::monotonic_ms();
}


// One open-write-close of a whole file (truncate) or of an appended piece, so the file is
// complete on disk after every call; retried as a whole on failure.
void put_file(const std::string& path, std::string_view a, std::string_view b, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) continue;
        bool ok = base::write_all(fd, a) && base::write_all(fd, b);
        // close stands first so that the descriptor is released even after a failed write; an
        // error from close also counts as a failed attempt.
        ok = (::close(fd) == 0) && ok;
        if (ok) return;
    }
}

void append_line(const std::string& path, std::string_view text) {
    put_file(path, text, base::kNewLine, true);
}

std::string info_file(size_t depth) {
    return state().folder + "debugfile.prozessinfo." + std::to_string(depth);
}

std::string trace_file() {
    return state().folder + "debugfile.prozesse";
}

void write_trace_stack() {
    State& s = state();
    put_file(trace_file(), s.trace_stack, base::kNewLine, false);
}

// Guards the class and procedure lists only; the trace file is written without asking this.
bool lists_active() {
    const State& s = state();
    return s.started && g_switches.debug_window && !s.unloading;
}

// Durchschnitt = total / count to two decimals, halves to the even neighbour, in whole numbers.
int64_t average_x100(int64_t total, int64_t count) {
    if (count <= 0) return 0;
    const int64_t scaled = total * 100;
    int64_t q = scaled / count;
    const int64_t r = scaled % count;
    // Total 1 over 8 calls: 100 / 8 gives 12 remainder 4, a tie, and 12 is even, so it stays 0.12.
    // Total 3 gives 37 remainder 4, and the odd 37 goes up to 0.38.
    if (2 * r > count || (2 * r == count && (q % 2) != 0)) ++q;
    return q;
}

// Sets index only when the name is found. The pointer leads into the vector and is void once a row
// is added.
ProcedureRow* find_procedure(std::string_view name, size_t* index) {
    State& s = state();
    auto it = s.procedure_index.find(name);
    if (it == s.procedure_index.end()) return nullptr;
    *index = it->second;
    return &s.procedures[it->second];
}

}  // namespace

std::string ProcedureRow::average_text() const {
    return base::write_number(static_cast<double>(average_x100) / 100.0);
}

// File names are appended directly, so the folder must end with its separator.
void SetProgramFolder(std::string folder) {
    state().folder = std::move(folder);
}
const std::string& ProgramFolder() {
    return state().folder;
}
void SetStarted(bool started) {
    state().started = started;
}
bool IsStarted() {
    return state().started;
}
void SetUnloading(bool unloading) {
    state().unloading = unloading;
}
bool IsUnloading() {
    return state().unloading;
}

void SetLogLevel(int16_t level) {
    g_switches.log_level = level;
    update_active();
}
void SetDebugWindow(bool on) {
    g_switches.debug_window = on;
    update_active();
}
void SetTraceFile(bool on) {
    g_switches.trace_file = on;
    update_active();
}
void SetProcessInfo(bool on) {
    g_switches.process_info = on;
    update_active();
}

// Folder, started and unloading flags, view and clock survive a reset; the view is not told that
// the rows are gone.
void ResetDiagnostics() {
    State& s = state();
    s.classes.clear();
    s.class_index.clear();
    s.procedures.clear();
    s.procedure_index.clear();
    s.trace_stack.assign(1, '|');
    s.trace_depth = 0;
    s.log_prefix = nullptr;
    g_switches = Switches{};
    update_active();
}

// A live reference: the hooks may grow the vector, so pointers to single rows must not be kept.
const std::vector<ClassRow>& ClassCounts() {
    return state().classes;
}
const std::vector<ProcedureRow>& ProcedureRows() {
    return state().procedures;
}
const std::string& TraceStack() {
    return state().trace_stack;
}
size_t TraceDepth() {
    return state().trace_depth;
}
void SetDebugWindowView(DebugWindowView* view) {
    state().view = view;
}
void SetClock(ClockFn clock) {
    state().clock = clock;
}
void SetLogFilePrefix(LogLinePrefix prefix) {
    state().log_prefix = prefix;
}

// Returns the position counted from 1 and adds a row for an unknown name, so the first name ever
// gets 1. A blank name is logged but still gets its row.
size_t GetIndexOfProzess(std::string_view name) {
    if (base::trim_view(name).empty())
        detail::write_log("ERROR in GetIndexOfProzess: TheName = \"\"");
    State& s = state();
    size_t index = 0;
    if (find_procedure(name, &index)) return index + 1;
    ProcedureRow row;
    row.name = std::string(name);
    s.procedures.push_back(std::move(row));
    index = s.procedures.size() - 1;
    s.procedure_index.emplace(std::string(name), index);
    if (s.view) s.view->procedure_row_changed(index);
    return index + 1;
}

namespace detail {

// File and window are switched separately. Only the file gets the prefix and the escaping; the
// window receives the text as it came.
void write_log(std::string_view text) {
    State& s = state();
    if (!s.started) return;
    if (g_switches.log_level == 2 || g_switches.log_level == 3) {
        // Texts from outside (game and user names) may hold control characters.
        if (s.log_prefix) {
            std::string line;
            // The prefix goes in first and is not escaped; only the text after it is.
            s.log_prefix(line);
            base::append_escaped_for_log(line, text);
            append_line(s.folder + "log.txt", line);
        } else if (base::needs_log_escape(text))
            append_line(s.folder + "log.txt", base::escaped_for_log(text));
        else
            append_line(s.folder + "log.txt", text);
    }
    if (g_switches.debug_window && !s.unloading && s.view) s.view->AddText(text);
}

void class_created(const char* name) {
    if (!lists_active()) return;
    State& s = state();
    size_t row;
    if (auto it = s.class_index.find(std::string_view(name)); it != s.class_index.end()) {
        row = it->second;
        ++s.classes[row].count;
    } else {
        row = s.classes.size();
        s.class_index.emplace(name, row);
        s.classes.push_back(ClassRow{name, 1});
    }
    if (s.view) s.view->class_row_changed(row);
}

void class_destroyed(const char* name) {
    if (!lists_active()) return;
    State& s = state();
    auto it = s.class_index.find(std::string_view(name));
    // An object created while the lists were off may have no row; its end is ignored.
    if (it == s.class_index.end()) return;
    --s.classes[it->second].count;
    if (s.view) s.view->class_row_changed(it->second);
}

void procedure_start(const char* name) {
    State& s = state();
    if (g_switches.trace_file) {
        s.trace_stack.append(name).push_back('|');
        // Raised before the info file is named, so the outermost procedure writes to file 1.
        ++s.trace_depth;
        write_trace_stack();
        if (g_switches.process_info) {
            const std::string path = info_file(s.trace_depth);
            // Empties what an earlier procedure at the same depth may have left.
            put_file(path, {}, {}, false);
            append_line(path, std::string(">> ") + name + " <<");
            append_line(path, "Start...");
        }
    }
    if (!lists_active()) return;
    const size_t row = GetIndexOfProzess(name) - 1;
    // Start times form a stack per name, so a recursive call is timed on its own and the outer
    // start waits below it.
    s.procedures[row].start_times.push_back(now_ms());
}

void procedure_end(const char* name) {
    State& s = state();
    // Tracing may have been switched on after the start. A depth above 0 also means the stack
    // holds a name, which the search from size - 2 relies on.
    if (g_switches.trace_file && s.trace_depth > 0) {
        // Must come before the depth is lowered, or the caller's file would be deleted.
        if (g_switches.process_info) ::unlink(info_file(s.trace_depth).c_str());
        // The last name goes, whatever it is: the stack mirrors the nesting, not the names.
        const size_t last = s.trace_stack.rfind('|', s.trace_stack.size() - 2);
        // For "|A|B|" the search starts at position 3, finds the bar at 2 and leaves "|A|".
        s.trace_stack.resize(last + 1);
        --s.trace_depth;
        write_trace_stack();
    }
    if (!lists_active()) return;
    size_t row = 0;
    ProcedureRow* p = find_procedure(name, &row);
    // An end without a start in progress has nothing to time; it leaves the row as it is.
    if (!p || p->start_times.empty()) return;
    // Includes the time spent in procedures called from this one.
    const int64_t elapsed = now_ms() - p->start_times.back();
    p->start_times.pop_back();
    ++p->count;
    p->total_ms += elapsed;
    // Taken anew from the exact total, so rounding does not add up.
    p->average_x100 = average_x100(p->total_ms, p->count);
    if (elapsed > p->longest_ms) p->longest_ms = elapsed;
    if (s.view) s.view->procedure_row_changed(row);
}

void write_process_info(std::string_view text) {
    State& s = state();
    if (!g_switches.process_info || !s.started) return;
    // The depth moves only while the trace file is on; outside any traced procedure the text goes
    // to file 0.
    append_line(info_file(s.trace_depth), text);
}

}  // namespace detail
}  // namespace diag
