// The diagnostics hooks every component calls: the log, instance counts, procedure profiling and
// the crash-trace files. Each hook costs one flag test while its switch is off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace diag
