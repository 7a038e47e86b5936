// Cost of one tick when many periodic timers run at once, as the relay's periodic user streams
// do: N timers of 100 ms run for a while, and the CPU time is divided by the ticks delivered.
#include <benchmark/benchmark.h>

#include "net/timer.h"

#include <ctime>
#include <memory>
#include <vector>

namespace {

void BM_TicksOfManyTimers(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    double cpu_s = 0;
    int64_t ticks = 0;
    for (auto _ : state) {
        net::EventLoop loop;
        std::vector<std::unique_ptr<net::ATimer>> timers;
        for (int i = 0; i < count; ++i) {
            auto t = std::make_unique<net::ATimer>(loop);
            t->Delay = 100;
            t->OnTimer = [&ticks] { ++ticks; };
            t->StartTimer();
            timers.push_back(std::move(t));
        }
        const std::clock_t start = std::clock();
        loop.run_for(1000);
        cpu_s += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        for (auto& t : timers) t->StoppTimer();
    }
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["cpu_ns_per_tick"] = ticks ? cpu_s * 1e9 / static_cast<double>(ticks) : 0;
}
BENCHMARK(BM_TicksOfManyTimers)->Arg(100)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
