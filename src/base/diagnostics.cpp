// Placeholder until the diagnostics module lands: the switches exist and every hook is a no-op.
#include "base/diagnostics.h"

namespace diag {
Switches g_switches;
bool g_hooks_active = false;
namespace detail {
void write_log(std::string_view) {}
void class_created(const char*) {}
void class_destroyed(const char*) {}
void procedure_start(const char*) {}
void procedure_end(const char*) {}
void write_process_info(std::string_view) {}
}  // namespace detail
}  // namespace diag
