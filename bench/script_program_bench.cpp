// Cost of the script's built-in operations and of the program object's command dispatch: the
// path every game command and every script function call takes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/restrict_warning.h"
#include "net/event_loop.h"
#include "script/builtins.h"
#include "script/program.h"

namespace {

void BM_FindBuiltin(benchmark::State& state) {
    // Eight names are looked up in turn, so the result is an average over different names and not
    // the cost of one.
    const std::vector<std::string_view> names = {"ADD", "TEXTADD",  "EQUAL",    "LESSEQUAL",
                                                 "MID", "SETVALUE", "GETVALUE", "XOR"};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(script::find_builtin(names[i++ % names.size()]));
    }
}
BENCHMARK(BM_FindBuiltin);

// Looks the built-in up once and then times only the call through its function pointer. The name
// must be one find_builtin knows, because the pointer is used directly. The same params and result
// objects serve every pass, so building the parameters is not measured.
void run_builtin(benchmark::State& state, const char* name, std::vector<std::string> params) {
    const script::Builtin* b = script::find_builtin(name);
    std::string result;
    for (auto _ : state) {
        b->fn(params, result);
        benchmark::DoNotOptimize(result);
    }
}

void BM_Add(benchmark::State& s) {
    run_builtin(s, "ADD", {"12", "30.5"});
}
void BM_Div(benchmark::State& s) {
    // One third has no finite decimal form, so this case includes writing out a long fraction or
    // cutting it off.
    run_builtin(s, "DIV", {"1", "3"});
}
void BM_TextAdd(benchmark::State& s) {
    run_builtin(s, "TEXTADD", {"User", "12", ".Camera_X"});
}
void BM_Equal(benchmark::State& s) {
    run_builtin(s, "EQUAL", {"PLAYING", "PLAYING"});
}
void BM_Mid(benchmark::State& s) {
    run_builtin(s, "MID", {"---X-O---", "4", "1"});
}
void BM_Round(benchmark::State& s) {
    // 2.675 has no exact binary form; the nearest double lies just below the half, which makes it
    // an awkward value for rounding to two places.
    run_builtin(s, "ROUND", {"2.675", "2"});
}
void BM_Random(benchmark::State& s) {
    run_builtin(s, "RANDOM", {"1", "6"});
}
BENCHMARK(BM_Add);
BENCHMARK(BM_Div);
BENCHMARK(BM_TextAdd);
BENCHMARK(BM_Equal);
BENCHMARK(BM_Mid);
BENCHMARK(BM_Round);
BENCHMARK(BM_Random);

// A program with `functions` definitions loaded from a temporary file.
struct LoadedProgram {
    // Writes the script file, loads it and installs a host handler. The stream has to be closed
    // before Load_ByFile so that the buffered text is in the file, and the extension is set first
    // because the path handed over does not carry it.
    explicit LoadedProgram(int functions) : program(loop) {
        path = std::filesystem::temp_directory_path() / "vintor_program_bench";
        std::ofstream out(path.string() + ".VintorSkript", std::ios::binary);
        // add2 comes before the numbered functions, so the program holds one function more than
        // asked for: 1001 for an argument of 1000.
        out << "#mainfile\r\nadd2(a, b) { set(add2, add(a, b)); };\r\n";
        // For i = 3 this writes "f3(x) { set(f3, x); };", a function that returns its parameter.
        for (int i = 0; i < functions; ++i) out << "f" << i << "(x) { set(f" << i << ", x); };\r\n";
        out.close();
        program.Set_StandardFileExtension("VintorSkript");
        program.Load_ByFile(path.string());
        // The host answers with a constant, so hardly any of the measured time is the host's own
        // work.
        program.OnExecuteCommand = [](std::string_view, script::Skript_Parameter&, std::string& r) {
            VINTOR_BOGUS_RESTRICT_BEGIN
            r = "1";
            VINTOR_BOGUS_RESTRICT_END
        };
    }
    // The program is cancelled while its loop still exists. The extension is appended again
    // because path holds only the base name.
    ~LoadedProgram() {
        program.Cancel();
        std::filesystem::remove(path.string() + ".VintorSkript");
    }
    net::EventLoop loop;
    script::Skript_MainInterface program;
    std::filesystem::path path;
};

// A game command: no script function matches, so the host receives it.
void BM_DispatchToHost(benchmark::State& state) {
    LoadedProgram p(static_cast<int>(state.range(0)));
    // Built once before the loop, so the timing leaves out the making of the parameter list.
    auto params = script::Skript_Modul::New_ParameterList(
        {script::Skript_Modul::New_Variable("p", "Board.Cells")});
    for (auto _ : state) benchmark::DoNotOptimize(p.program.Execute_Command("getvalue", params));
}
// Running with 10 and with 1000 loaded functions shows how far the cost of a command depends on
// the size of the program.
BENCHMARK(BM_DispatchToHost)->Arg(10)->Arg(1000);

// A call of a two-parameter script function with one built-in in its body.
void BM_CallScriptFunction(benchmark::State& state) {
    LoadedProgram p(static_cast<int>(state.range(0)));
    // The values are given in the order of add2(a, b), so the body adds 20 and 22.
    auto params =
        script::Skript_Modul::New_ParameterList({script::Skript_Modul::New_Variable("a", "20"),
                                                 script::Skript_Modul::New_Variable("b", "22")});
    for (auto _ : state) benchmark::DoNotOptimize(p.program.Execute_Command("add2", params));
}
BENCHMARK(BM_CallScriptFunction)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
