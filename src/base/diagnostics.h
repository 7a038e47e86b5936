// The diagnostics hooks every component calls: the log, instance counts, procedure profiling and
// the crash-trace files. Each hook costs one flag test while its switch is off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

// Program-wide switches, set only by the command line; all off after the start-up reset.
struct Switches {
    int16_t log_level = 0;      // log.txt is written at 2 and 3
    bool debug_window = false;  // DEBUG: lists kept in memory, log lines shown
    bool trace_file = false;    // DEBUGFILE: debugfile.prozesse kept
    bool process_info = false;  // PROZESSINFO: debugfile.prozessinfo.<depth> kept
};
extern Switches g_switches;
// True when any switch that makes the hooks do work is on (kept by the switch setters).
extern bool g_hooks_active;

namespace detail {
void write_log(std::string_view text);
void class_created(const char* name);
void class_destroyed(const char* name);
void procedure_start(const char* name);
void procedure_end(const char* name);
void write_process_info(std::string_view text);
}  // namespace detail

// The log function of the whole system: log.txt at levels 2 and 3, the debug window with DEBUG.
inline void WriteLog(std::string_view text) {
    if (g_hooks_active) detail::write_log(text);
}
inline void ClassCreated(const char* name) {
    if (g_hooks_active) detail::class_created(name);
}
inline void ClassDestroyed(const char* name) {
    if (g_hooks_active) detail::class_destroyed(name);
}
inline void ProcedureStart(const char* name) {
    if (g_hooks_active) detail::procedure_start(name);
}
inline void ProcedureEnd(const char* name) {
    if (g_hooks_active) detail::procedure_end(name);
}
inline void WriteProcessInfo(std::string_view text) {
    if (g_hooks_active) detail::write_process_info(text);
}

// Start/end pair around a scope: ProcedureScope p("CSocket_Connect");
class ProcedureScope {
  public:
    explicit ProcedureScope(const char* name) : name_(name) { ProcedureStart(name_); }
    ~ProcedureScope() { ProcedureEnd(name_); }
    ProcedureScope(const ProcedureScope&) = delete;
    ProcedureScope& operator=(const ProcedureScope&) = delete;

  private:
    const char* name_;
};

// A member that reports its owner's creation and destruction under the class name:
//   diag::InstanceCount count_{"ATimer"};
class InstanceCount {
  public:
    explicit InstanceCount(const char* name) : name_(name) { ClassCreated(name_); }
    InstanceCount(const InstanceCount& other) : name_(other.name_) { ClassCreated(name_); }
    InstanceCount& operator=(const InstanceCount&) { return *this; }
    ~InstanceCount() { ClassDestroyed(name_); }

  private:
    const char* name_;
};

// ---- Program state the hooks read (kept by the application shell) ----

// The program folder, ending in "/"; every diagnostic file lives there.
void SetProgramFolder(std::string folder);
const std::string& ProgramFolder();
// IsStarted: logging and profiling do nothing while it is false.
void SetStarted(bool started);
bool IsStarted();
// IsUnloading: the debug window's lists and text stop changing once the shutdown has begun.
void SetUnloading(bool unloading);
bool IsUnloading();

// ---- Switch setters (called by the command-line parser) and the start-up reset ----

void SetLogLevel(int16_t level);
// Turns the debug window's lists on; the caller opens the window itself (the UI layer).
void SetDebugWindow(bool on);
void SetTraceFile(bool on);
void SetProcessInfo(bool on);

// The in-memory part of the start-up reset: every switch off, log level 0, the class and
// procedure lists empty, the trace stack "|", no log.txt line prefix. Deleting last run's trace
// files is the shell's part.
void ResetDiagnostics();

// ---- The debug window's lists, kept here and shown by whatever front-end is open ----

// One row of the class list ("Klasse", "Anzahl").
struct ClassRow {
    std::string name;
    int32_t count = 0;
};

// One row of the procedure list ("Prozess", "Durchschnitt", "Längste", "Anzahl", "Gesammt").
struct ProcedureRow {
    std::string name;
    int64_t count = 0;                 // Anzahl: completed runs
    int64_t total_ms = 0;              // Gesammt
    int64_t longest_ms = 0;            // Längste
    int64_t average_x100 = 0;          // Durchschnitt times 100 (two decimals, ties to even)
    std::vector<int64_t> start_times;  // one entry per run in progress, most recent last

    // "Durchschnitt" as shown: plain decimal text with a point, e.g. "12.5", "0.33", "3".
    std::string average_text() const;
};

const std::vector<ClassRow>& ClassCounts();
const std::vector<ProcedureRow>& ProcedureRows();

// 1-based row number of the name in the procedure list, adding a row with zeros when missing.
// An empty (after trimming) name is logged as an error first and then handled like any other.
size_t GetIndexOfProzess(std::string_view name);

// The current trace stack: "|" when nothing runs, otherwise "|A|B|" oldest first.
const std::string& TraceStack();
// Number of names on the trace stack.
size_t TraceDepth();

// What a front-end's debug window implements; the lists above are its model.
class DebugWindowView {
  public:
    virtual ~DebugWindowView() = default;
    // DebugForm.AddText: one log line while DEBUG is on and the shutdown has not begun.
    virtual void AddText(std::string_view text) = 0;
    // A row of ClassCounts() (0-based) was added or changed.
    virtual void class_row_changed(size_t /*row*/) {}
    // A row of ProcedureRows() (0-based) was added or changed.
    virtual void procedure_row_changed(size_t /*row*/) {}
};
// The open debug window, or nullptr; not owned.
void SetDebugWindowView(DebugWindowView* view);

// What goes in front of every log.txt line, appended to the line being built (the time, when the
// setting asks for it); nullptr (the default, and after ResetDiagnostics) puts nothing there.
using LogLinePrefix = void (*)(std::string& line);
void SetLogFilePrefix(LogLinePrefix prefix);

// Injectable millisecond clock for the procedure timings (tests step it); nullptr = monotonic.
using ClockFn = int64_t (*)();
void SetClock(ClockFn clock);

}  // namespace diag
