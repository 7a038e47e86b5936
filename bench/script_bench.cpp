// The script engine against fixed workloads: a counting loop with DOWHILE, a recursive function
// and a text built piece by piece. bench/script_vs_lua.sh runs the same programs in Lua.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/code_packet.h"
#include "script/function.h"
#include "script/host.h"
#include "script/program.h"

namespace {

using namespace script;

// The program object with the functions of the program text, as the loader would add them.
class Program {
  public:
    // Parses the text into a temporary packet, then turns each call command at the top level into
    // a function of main_. The command's name becomes the function's name and its parameters
    // become the parameter names, so "fib(n) { ... };" gives a function fib with the one parameter
    // n.
    explicit Program(std::string_view text) : main_(loop_) {
        // Raises an error the engine reports as an exception, so it is not silently dropped.
        main_.OnError = [](std::string_view e) {
            throw std::runtime_error("script error: " + std::string(e));
        };
        Skript_ACodePacket top;
        top.Load_ByString(text);
        // Commands and parameters are counted from 1, hence the inclusive upper bounds here and
        // below.
        for (int32_t i = 1; i <= top.Get_CommandsCount(); ++i) {
            Skript_ACommand& c = top.Get_Command(i);
            if (c.Get_CommandType() != CommandType::CallCommand) continue;
            std::vector<std::string> names;
            for (int32_t j = 1; j <= c.Get_ParameterCount(); ++j)
                names.push_back(c.Get_Parameter(j).Get_Command());
            auto f = std::make_unique<Skript_AFunction>();
            f->Set_Name(c.Get_Command());
            f->Set_Parameter(std::move(names));
            // The body is moved out of the command because top is destroyed when the constructor
            // ends, while the function needs its code for every later run.
            f->Set_CodePacket(c.Release_CodePacket());
            main_.Add_Function(std::move(f));
        }
    }
    std::string run() {
        Skript_Parameter none;
        return main_.Execute_Command("main", none);
    }

  private:
    // Must stay declared before main_, which is constructed with it; members are destroyed in
    // reverse order, so the loop also outlives main_.
    net::EventLoop loop_;
    Skript_MainInterface main_;
};

constexpr const char* kCount = R"(
main() {
    SET(§i, 0);
    DOWHILE(LESS(i, 1000000)) { SET(i, ADD(i, 1)) };
    SET(main, i);
};)";

// A function returns what is set under its own name. Each call with n of 2 or more makes two
// further calls, so fib(22) takes 57313 calls to reach 17711.
constexpr const char* kFib = R"(
fib(n) {
    IF(LESS(n, 2)) { SET(fib, n) };
    ELSE { SET(fib, ADD(fib(SUB(n, 1)), fib(SUB(n, 2)))) };
};
main() { SET(main, fib(22)) };)";

constexpr const char* kText = R"(
main() {
    SET(§s, "");
    SET(§k, 0);
    DOWHILE(LESS(k, 10000)) { SET(s, TEXTADD(s, "x")); SET(k, ADD(k, 1)) };
    SET(main, LEN(s));
};)";

void run(benchmark::State& state, const char* program, const char* expected) {
    // Parsing happens once, outside the timed loop, so the iterations measure execution alone.
    Program program_object(program);
    for (auto _ : state) {
        std::string result = program_object.run();
        if (result != expected) state.SkipWithError(("wrong result " + result).c_str());
        benchmark::DoNotOptimize(result);
    }
}

void BM_CountingLoop(benchmark::State& state) {
    run(state, kCount, "1000000");
}
void BM_RecursiveFib22(benchmark::State& state) {
    run(state, kFib, "17711");
}
void BM_TextBuilding(benchmark::State& state) {
    run(state, kText, "10000");
}

BENCHMARK(BM_CountingLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecursiveFib22)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBuilding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
