// vintor_script_run: loads a script file, runs "main" (and any further commands named on the
// command line), prints what PRINT receives and every message of the engine, and runs the event
// loop while script timers are pending. A test and debugging aid for game authors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "game_test.h"
#include "gameserver/game_commands.h"
#include "net/event_loop.h"
#include "script/checker.h"
#include "script/failure.h"
#include "script/program.h"
#include "script/variables.h"
#include "shell/settings.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error. The default step budget is
// written out in the text and has to agree with kDefaultStepBudget.
constexpr std::string_view kUsage =
    "usage: vintor_script_run [options] SCRIPT\n"
    "       vintor_script_run --check SCRIPT\n"
    "       vintor_script_run --test TESTFILE\n"
    "\n"
    "Loads SCRIPT (with or without its extension) and every file it includes, runs its\n"
    "function main, then each command given with --call, then runs the script's timers until\n"
    "none is pending.\n"
    "\n"
    "options:\n"
    "  -e, --extension EXT   standard file extension (default VintorSkript; \"\" for none)\n"
    "  -c, --call NAME       after main, run the command NAME as the game server would\n"
    "                        (TIMER, a script function, or the host)\n"
    "  -a, --arg VALUE       one parameter for the --call before it (repeat for more)\n"
    "  -n, --no-main         do not run main\n"
    "  -t, --time-limit MS   stop waiting for timers after MS milliseconds\n"
    "  -b, --step-budget N   steps one invocation may take before it fails (default\n"
    "                        10000000, as the game server's; 0: no limit)\n"
    "  -q, --quiet           do not list host commands other than PRINT\n"
    "  --check               run nothing: report syntax errors, unknown commands, wrong\n"
    "                        parameter counts, GOTO to missing goto points and functions\n"
    "                        nothing calls (exit status 1 on an error)\n"
    "  --test                run the game test TESTFILE: players join, act and leave,\n"
    "                        time passes (simulated), and the area is compared with what\n"
    "                        the test expects; the first difference is reported\n"
    "  -h, --help            show this text\n"
    "\n"
    "Output, one line each, in the order it happens:\n"
    "  TEXT                  the parameters of a PRINT command, joined\n"
    "  host: NAME(P1, P2)    any other host command (game commands); it returns empty text\n"
    "  Skript-Error: TEXT    an error or warning of the engine\n"
    "  Skript-Failure: TEXT  a run-time failure that ended an invocation\n"
    "\n"
    "Exit status: 0 when nothing was reported, 1 after an error or failure, 2 on bad usage.\n";

// The game server's default (its setting data.skriptstepbudget), so a script behaves here as
// it will there.
constexpr int64_t kDefaultStepBudget = shell::kDefaultSkriptStepBudget;

// One --call with its --arg values in command-line order, which is the order the command receives
// them.
struct Call {
    std::string name;
    std::vector<std::string> args;
};

// If both --check and --test are given, the later one wins. In Test mode script holds the test
// file's path and the other settings go unused; Check reads only script and extension.
struct Options {
    enum class Mode { Run, Check, Test };
    Mode mode = Mode::Run;
    std::string script;
    std::string extension = "VintorSkript";
    std::vector<Call> calls;
    bool run_main = true;
    // Unset means waiting until no timer is pending. Zero is different: the timer loop ends before
    // it runs anything.
    std::optional<int64_t> time_limit_ms;
    int64_t step_budget = kDefaultStepBudget;
    bool quiet = false;
};

// Writes by length, so the view needs no terminator and zero bytes in script text come through.
// Flushing each line shows it at once while the program waits for timers.
void write_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Never returns, which lets parse use the values it has checked without a further branch.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "vintor_script_run: %s\n\n%.*s", message.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    bool have_script = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Moves i past the value, so the loop does not read it as an option. A value may itself
        // start with "-": "-a -5" passes "-5".
        auto value = [&](std::string_view option) -> std::string {
            if (i + 1 >= argc) usage_error(std::string(option) + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            std::exit(0);
        } else if (a == "-e" || a == "--extension") {
            o.extension = value(a);
        } else if (a == "-c" || a == "--call") {
            o.calls.push_back({value(a), {}});
        } else if (a == "-a" || a == "--arg") {
            // A parameter belongs to the latest call, so "-c buy -a 3 -a door -c sell" gives buy
            // two parameters and sell none.
            if (o.calls.empty()) usage_error("--arg must follow a --call");
            o.calls.back().args.push_back(value(a));
        } else if (a == "-n" || a == "--no-main") {
            o.run_main = false;
        } else if (a == "-t" || a == "--time-limit") {
            std::string v = value(a);
            std::optional<double> ms = base::read_number_strict(v);
            // Fractions are allowed here and cut off, so 1.9 becomes 1 millisecond. The bound is
            // tested before the cast.
            if (!ms || *ms < 0 || *ms > 1e12) usage_error("--time-limit needs milliseconds");
            o.time_limit_ms = static_cast<int64_t>(*ms);
        } else if (a == "-b" || a == "--step-budget") {
            std::string v = value(a);
            std::optional<double> n = base::read_number_strict(v);
            // 9e15 lies below 2 to the power of 53, so every whole number in the range is held
            // exactly by a double and the comparison after the cast is reliable.
            if (!n || *n < 0 || *n > 9e15 || *n != static_cast<double>(static_cast<int64_t>(*n)))
                usage_error("--step-budget needs a whole number of steps");
            o.step_budget = static_cast<int64_t>(*n);
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--check") {
            o.mode = Options::Mode::Check;
        } else if (a == "--test") {
            o.mode = Options::Mode::Test;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not count as an option and is taken as the file name.
            usage_error("unknown option " + std::string(a));
        } else if (have_script) {
            usage_error("only one script file may be given");
        } else {
            o.script = std::string(a);
            have_script = true;
        }
    }
    // Applies in every mode; only --help gets by without a file, because it exits inside the loop.
    if (!have_script) usage_error("no script file given");
    return o;
}

// The path the loader expects: the script's path without the standard extension.
std::string path_without_extension(const std::string& script, const std::string& extension) {
    // The extension is compared as given, so it must bring its dot: "town.VintorSkript" with
    // ".VintorSkript" gives "town". A name no longer than the extension is returned whole, so the
    // result is never empty by cutting.
    if (extension.empty() || script.size() <= extension.size()) return script;
    std::string_view tail = std::string_view(script).substr(script.size() - extension.size());
    if (base::equals_ignore_case(tail, extension))
        return script.substr(0, script.size() - extension.size());
    return script;
}

// --check: every finding on a line of its own, then a summary; 1 when there was an error.
int check(const Options& options) {
    // Brings the extension to the dotted form, then cuts it off and adds it again, so that with
    // "txt" both "town" and "town.txt" lead to "town.txt". An empty extension leaves the path as
    // given.
    std::string extension = base::trim(options.extension);
    if (!extension.empty() && extension.front() != '.') extension.insert(extension.begin(), '.');
    const std::string path = path_without_extension(options.script, extension) + extension;
    const std::vector<script::CheckFinding> findings =
        script::check_script_file(path, extension, gameserver::game_command_counts());
    size_t errors = 0;
    for (const script::CheckFinding& f : findings) {
        errors += f.error ? 1 : 0;
        write_line((f.error ? "error: " : "warning: ") + f.text);
    }
    write_line(path + ": " + std::to_string(errors) + " errors, " +
               std::to_string(findings.size() - errors) + " warnings");
    // Warnings are counted in the summary but do not change the exit status.
    return errors > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    if (options.mode == Options::Mode::Check) return check(options);
    if (options.mode == Options::Mode::Test) {
        std::string report;
        const int status = tools::run_game_test(options.script, report);
        std::fwrite(report.data(), 1, report.size(), stdout);
        return status;
    }

    net::EventLoop loop;
    script::Skript_MainInterface program(loop);
    program.max_steps = options.step_budget;
    // Set by any error or failure and never reset. Later commands and timers still run, but the
    // exit status will be 1.
    bool reported = false;

    // The callbacks are installed before Load_ByFile so that errors found while loading are
    // printed and counted too.
    program.OnError = [&](std::string_view text) {
        reported = true;
        write_line("Skript-Error: " + std::string(text));
    };
    program.OnRuntimeFailure = [&](std::string_view text) {
        reported = true;
        write_line("Skript-Failure: " + std::string(text));
    };
    // Stands in for the game: it shows host commands instead of carrying them out and leaves the
    // result string untouched.
    program.OnExecuteCommand = [&](std::string_view name, script::Skript_Parameter& params,
                                   std::string&) {
        const int32_t n = params.Get_ParameterCount();
        // PRINT without parameters falls through and is listed as a host command, unless --quiet
        // is set. Parameters are numbered from 1.
        if (base::upper_trim(name) == "PRINT" && n > 0) {
            std::string text;
            for (int32_t i = 1; i <= n; ++i) text += params.Get_Parameter(i).Get_Value();
            write_line(text);
            return;
        }
        if (options.quiet) return;
        std::string line = "host: " + std::string(name) + "(";
        for (int32_t i = 1; i <= n; ++i) {
            if (i > 1) line += ", ";
            line += params.Get_Parameter(i).Get_Value();
        }
        write_line(line + ")");
    };

    // Set first, then read back in the call below, so that the path is cut with the extension in
    // the form the engine holds.
    program.Set_StandardFileExtension(options.extension);
    program.Load_ByFile(
        path_without_extension(options.script, program.Get_StandardFileExtension()));

    // A failure ends only the command it happened in; the next --call still runs. Exceptions of
    // other types are not caught here.
    auto guarded = [&](auto&& run) {
        try {
            run();
        } catch (const script::RuntimeFailure& failure) {
            reported = true;
            write_line("Skript-Failure: " + std::string(failure.what()));
        }
    };
    if (options.run_main) guarded([&] { program.Execute_Main(); });
    for (const Call& call : options.calls) {
        guarded([&] {
            script::Skript_Parameter params;
            // All parameters carry the same name, so only their order tells them apart.
            for (const std::string& v : call.args)
                params.Add_Parameter(script::Skript_Modul::New_Variable("parameter", v));
            program.Execute_Command(call.name, params);
        });
    }

    // Timers fire on the loop; a failure in a timer's code is shown by OnRuntimeFailure and
    // caught by the timer dispatch.
    const int64_t start = loop.now_ms();
    auto& io = loop.context();
    while (program.pending_timer_count() > 0) {
        // Waits in slices of at most 100 ms so that the timer count and the limit are looked at
        // again. With a limit of 250 and no handler due, the slices are about 100, 100 and 50.
        int64_t wait = 100;
        if (options.time_limit_ms) {
            int64_t left = *options.time_limit_ms - (loop.now_ms() - start);
            if (left <= 0) break;
            wait = std::min(wait, left);
        }
        // An Asio context that ran out of work stays stopped, and run_one_for would then return 0
        // at once even if work had been added since. A result of 0 alone may be a mere timeout, so
        // stopped() is asked as well.
        io.restart();
        // A loop without any work left has nothing that could still fire.
        if (io.run_one_for(std::chrono::milliseconds(wait)) == 0 && io.stopped()) break;
    }

    // After the time limit timers may still be pending. They are cancelled while reported, which
    // the callbacks write to, still exists.
    program.Cancel();
    return reported ? 1 : 0;
}
