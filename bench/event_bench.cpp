// Cost of raising an event through base::raise_event (a copy of the handler, a guarded call)
// against calling the handler directly, for a handler that captures a pointer and for one that
// also captures a liveness token (the request handler's, too large for std::function's own
// room, so each copy allocates).
#include <benchmark/benchmark.h>

#include "base/event.h"
#include "base/lifetime.h"

#include <cstdint>
#include <functional>

namespace {

struct Owner {
    int64_t seen = 0;
    void on(int32_t n) { seen += n; }
};

void BM_DirectCall(benchmark::State& state) {
    Owner owner;
    std::function<void(int32_t)> handler = [o = &owner](int32_t n) { o->on(n); };
    for (auto _ : state) {
        if (handler) handler(1);
        benchmark::DoNotOptimize(owner.seen);
    }
}
BENCHMARK(BM_DirectCall);

void BM_RaiseEventPointer(benchmark::State& state) {
    Owner owner;
    std::function<void(int32_t)> handler = [o = &owner](int32_t n) { o->on(n); };
    for (auto _ : state) {
        base::raise_event("Event Owner_Number", handler, 1);
        benchmark::DoNotOptimize(owner.seen);
    }
}
BENCHMARK(BM_RaiseEventPointer);

void BM_RaiseEventPointerAndToken(benchmark::State& state) {
    Owner owner;
    base::Lifetime life;
    std::function<void(int32_t)> handler = [o = &owner, t = life.token()](int32_t n) {
        if (t.alive()) o->on(n);
    };
    for (auto _ : state) {
        base::raise_event("Event Owner_Number", handler, 1);
        benchmark::DoNotOptimize(owner.seen);
    }
}
BENCHMARK(BM_RaiseEventPointerAndToken);

}  // namespace

BENCHMARK_MAIN();
