// Cost of the diagnostics hooks: with every switch off each hook is one flag test; with the
// debug window's lists on it is a hash lookup and a clock read.
#include <benchmark/benchmark.h>

#include "base/diagnostics.h"

namespace {

void reset_off() {
    diag::SetStarted(true);
    diag::SetUnloading(false);
    diag::ResetDiagnostics();
}

void BM_WriteLogOff(benchmark::State& state) {
    reset_off();
    for (auto _ : state) diag::WriteLog("a log line that nobody writes");
}
BENCHMARK(BM_WriteLogOff);

void BM_ClassCreatedDestroyedOff(benchmark::State& state) {
    reset_off();
    for (auto _ : state) {
        diag::ClassCreated("ATimer");
        diag::ClassDestroyed("ATimer");
    }
}
BENCHMARK(BM_ClassCreatedDestroyedOff);

void BM_ProcedureScopeOff(benchmark::State& state) {
    reset_off();
    for (auto _ : state) {
        diag::ProcedureScope scope("Event ATimer_Timer");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProcedureScopeOff);

void BM_WriteProcessInfoOff(benchmark::State& state) {
    reset_off();
    for (auto _ : state) diag::WriteProcessInfo("info");
}
BENCHMARK(BM_WriteProcessInfoOff);

// For comparison: the same pair with the DEBUG lists on (no window attached).
void BM_ProcedureScopeDebugLists(benchmark::State& state) {
    reset_off();
    diag::SetDebugWindow(true);
    for (auto _ : state) {
        diag::ProcedureScope scope("Event ATimer_Timer");
        benchmark::ClobberMemory();
    }
    diag::ResetDiagnostics();
}
BENCHMARK(BM_ProcedureScopeDebugLists);

void BM_ClassCreatedDestroyedDebugLists(benchmark::State& state) {
    reset_off();
    diag::SetDebugWindow(true);
    for (auto _ : state) {
        diag::ClassCreated("ATimer");
        diag::ClassDestroyed("ATimer");
    }
    diag::ResetDiagnostics();
}
BENCHMARK(BM_ClassCreatedDestroyedDebugLists);

}  // namespace

BENCHMARK_MAIN();
