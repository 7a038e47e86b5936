/*
 * Tests the script program object from the outside: scripts go in as files, and what comes out is
 * checked as text, function positions and timer counts. One group of tests runs the script files
 * of the fixture folder and compares them with expectations written in the scripts themselves; the
 * other writes small scripts into a temporary folder and examines one behaviour each. In both, a
 * recording host turns prints, error texts and unknown commands into one ordered list of lines, so
 * a test checks order as well as content. The host has to be attached before a script is loaded,
 * because loading can already report errors.
 */
#include "script/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/number.h"
#include "script/program_fixture.h"
#include "script/recording_host.h"

namespace {

namespace fs = std::filesystem;
using script::Skript_MainInterface;
using script::Skript_Parameter;
using script_test::RecordingHost;
namespace Modul = script::Skript_Modul;

// ---- script files with their expected output written inline ----------------------------------

// "// expect: X" is a PRINT line, "// expect error: X" an Error text, "// expect failure: X" a
// run-time failure; "{dir}" stands for the fixture folder.
std::vector<std::string> expectations(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const std::string dir = script_test::fixture_folder().string();
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Files with CRLF line ends leave a carriage return here; left in place, it would become
        // part of the expected text and no comparison would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find("// expect");
        if (at == std::string::npos) continue;
        // The marker "// expect" is 9 characters long, so rest begins directly behind it. For "//
        // expect error: X" it is " error: X"; cutting 7 more characters leaves " X".
        std::string rest = line.substr(at + 9);
        std::string prefix;
        if (rest.starts_with(" error:")) {
            // The prefixes must be spelled exactly as RecordingHost writes them, since the lines
            // are compared as whole strings.
            prefix = "Skript-Error: ";
            rest = rest.substr(7);
        } else if (rest.starts_with(" failure:")) {
            prefix = "Skript-Failure: ";
            rest = rest.substr(9);
        } else if (rest.starts_with(":")) {
            rest = rest.substr(1);
        } else {
            // Text that merely begins like a marker, such as "// expected later", is an ordinary
            // script comment and adds no line.
            continue;
        }
        // Just one space is dropped, so further leading spaces count as part of the expected
        // output. A bare "// expect:" stands for an empty printed line.
        if (rest.starts_with(" ")) rest = rest.substr(1);
        for (size_t p; (p = rest.find("{dir}")) != std::string::npos;) rest.replace(p, 5, dir);
        out.push_back(prefix + rest);
    }
    return out;
}

// Collects the fixtures by their names without extension, which serve both as load names and as
// test names. GoogleTest accepts only letters, digits and underscores in the latter, so fixture
// files must be named accordingly.
std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(script_test::fixture_folder()))
        if (entry.path().extension() == ".VintorSkript")
            names.push_back(entry.path().stem().string());
    // A directory iterator gives entries in no specified order; sorting keeps the order of the
    // tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// The parameter is the name of a fixture file without its folder and extension.
class ScriptFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptFixture, PrintsWhatItExpects) {
    // The expectations are read from the full file name, while the program below is given the name
    // without extension and appends the standard one itself.
    const fs::path file = script_test::fixture_folder() / (GetParam() + ".VintorSkript");
    net::EventLoop loop;
    Skript_MainInterface program(loop);
    // Attached before the load so that errors reported while loading are recorded too, ahead of
    // anything main prints.
    RecordingHost host(program);
    program.Set_StandardFileExtension("VintorSkript");
    program.Load_ByFile((script_test::fixture_folder() / GetParam()).string());
    host.run_main();
    // Returns when no timer is pending or after the default limit of 5000 ms. The check that
    // follows tells the two apart: a script whose timers never run out fails there.
    host.run_timers(loop);
    EXPECT_EQ(program.pending_timer_count(), 0u);
    // Compares the complete lists, so an unexpected line fails as much as a missing one. Host
    // commands other than PRINT are recorded as "host: name(values)" and need an expectation of
    // their own.
    EXPECT_EQ(host.lines, expectations(file));
    program.Cancel();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScriptFixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

// ---- the program object -----------------------------------------------------------------------

class Program : public script_test::ProgramFixture {
  protected:
    Program() : ProgramFixture("vintor_program_") {}

    // Calls a command by name the way a host would, through Execute_Command, so the built-in timer
    // and the fallback to the host take part. A run-time failure leaves it as an exception.
    std::string call(const std::string& name, std::vector<std::string> values = {}) {
        Skript_Parameter params;
        // Every value is passed under the same name "p"; a script function reads it by its
        // position, under the name its own definition gives.
        for (auto& v : values) params.Add_Parameter(Modul::New_Variable("p", v));
        return program_.Execute_Command(name, params);
    }
};

// Surrounding spaces are dropped first and a dot is added only if the rest has none in front. Text
// that is empty after trimming stays empty instead of becoming a lone dot.
TEST_F(Program, StandardFileExtensionGetsItsDot) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"VintorSkript", ".VintorSkript"},
        {".VintorSkript", ".VintorSkript"},
        {"  VintorSkript ", ".VintorSkript"},
        {" .VintorSkript", ".VintorSkript"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        program_.Set_StandardFileExtension(c.given);
        EXPECT_EQ(program_.Get_StandardFileExtension(), c.stored) << c.given;
    }
}

TEST_F(Program, EmptyExtensionAppendsNothing) {
    // Replaces the extension that SetUp has set. The file is written by hand because load() would
    // put the extension into its name.
    program_.Set_StandardFileExtension("");
    std::ofstream(dir_ / "plain", std::ios::binary) << "#mainfile\r\nmain() { print(\"plain\"); };";
    program_.Load_ByFile((dir_ / "plain").string());
    host_.run_main();
    EXPECT_EQ(host_.lines, std::vector<std::string>{"plain"});
}

TEST_F(Program, AFileWithLinuxLineEndsLoadsAndRuns) {
    std::ofstream(dir_ / "lf.VintorSkript", std::ios::binary)
        << "notes\n#mainfile\nmain()\n{\n  print(\"lf\");\n  print(missing);\n};\n";
    program_.Load_ByFile((dir_ / "lf").string());
    host_.run_main();
    const std::string file = (dir_ / "lf.VintorSkript").string();
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{"lf", "Skript-Error: variable missing not found (" + file +
                                                  " line 6, function MAIN: print(missing))",
                                        ""}));
}

// A function whose body takes in an include: each statement names the file it was written in.
TEST_F(Program, StatementsOfAnIncludeInsideAFunctionNameTheirOwnFile) {
    std::ofstream(dir_ / "part.VintorSkript", std::ios::binary)
        << "#includefile\r\n  print(inpart);\r\n";
    load("main() {\r\n#include part\r\n  print(ingame);\r\n};\r\n");
    host_.run_main();
    const std::string game = (dir_ / "game.VintorSkript").string();
    const std::string part = (dir_ / "part.VintorSkript").string();
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{
                  "Skript-Error: variable inpart not found (" + part +
                      " line 2, function MAIN: print(inpart))",
                  "",
                  "Skript-Error: variable ingame not found (" + game +
                      " line 4, function MAIN: print(ingame))",
                  ""}));
}

// Load-time syntax errors change nothing of what is loaded; each function they empty or drop
// is reported once, with its place.
TEST_F(Program, SyntaxErrorsAreReportedAtLoadWithTheirPlaces) {
    std::ofstream(dir_ / "lib.VintorSkript", std::ios::binary)
        << "#includefile\r\nhelper()\r\n{\r\n  print(\"unclosed\";\r\n};\r\n";
    load(
        "main() { print(\"main\"); helper(); };\r\n"
        "#include lib\r\n"
        "broken() {\r\n"
        "  print(\"a\";\r\n"
        "  print(\"b\")\r\n"
        "};\r\n"
        "tail(x) { print(x) ;\r\n");
    const std::string game = (dir_ / "game.VintorSkript").string();
    const std::string lib = (dir_ / "lib.VintorSkript").string();
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{
                  "Skript-Error: error in code-syntax (" + lib +
                      " line 5, function HELPER: \"}\" inside the \"(\" of line 4)",
                  "Skript-Error: error in code-syntax (" + game +
                      " line 7, function BROKEN: \"}\" inside the \"(\" of line 5)",
                  "Skript-Error: error in code-syntax (" + game +
                      " line 8, function TAIL: \"{\" of line 8 is not closed; everything from "
                      "line 8 to the end is left out)"}));
    // What is loaded is what the language makes of the text: the broken bodies are empty and
    // the unclosed last definition is not there.
    EXPECT_EQ(program_.function_count(), 3u);
    EXPECT_EQ(program_.Get_FunctionIndex("tail", 1), 0);
    // Drops the load errors so that the next check sees the run alone. The call helper() leaves no
    // line: the function exists with an empty body, whereas an unknown one would be recorded as
    // "host: helper()".
    host_.lines.clear();
    host_.run_main();
    EXPECT_EQ(host_.lines, std::vector<std::string>{"main"});
}

TEST_F(Program, DefinitionsAreIdentifiedByNameAndParameterCount) {
    // Names are compared without regard to case, so F(x) replaces f(a) and takes over its position
    // 1, while f(a, b) stays a separate function at position 2. Position 0 means not found.
    load(
        "f(a) { set(f, 'one'); };\r\nf(a, b) { set(f, 'two'); };\r\nF(x) { set(f, 'again'); "
        "};\r\n");
    EXPECT_EQ(program_.function_count(), 2u);
    EXPECT_EQ(host_.lines,
              std::vector<std::string>{"Skript-Error: warning: old function F has been removed"});
    EXPECT_EQ(program_.Get_FunctionIndex("f", 1), 1);
    EXPECT_EQ(program_.Get_FunctionIndex("  F ", 2), 2);
    EXPECT_EQ(program_.Get_FunctionIndex("f", 3), 0);
    EXPECT_EQ(program_.Get_FunctionIndex("g", 0), 0);
    EXPECT_EQ(call("f", {"1"}), "again");
    EXPECT_EQ(call("f", {"1", "2"}), "two");
}

TEST_F(Program, LoadingAgainReplacesInPlaceAndAppendsNewOnes) {
    load("a() { set(a, 'a1'); };\r\nb() { set(b, 'b1'); };\r\n");
    // A second file name is used, and the first load is not undone. The new b takes the old
    // position 2, c is appended as 3, and a remains at 1.
    load("b() { set(b, 'b2'); };\r\nc() { set(c, 'c2'); };\r\n", "more");
    EXPECT_EQ(program_.Get_FunctionIndex("b", 0), 2);
    EXPECT_EQ(program_.Get_FunctionIndex("c", 0), 3);
    EXPECT_EQ(call("b"), "b2");
    EXPECT_EQ(host_.lines,
              std::vector<std::string>{"Skript-Error: warning: old function B has been removed"});
}

TEST_F(Program, EveryTopLevelCallDefinesAFunctionAndNothingElseDoes) {
    load(
        "plainname;\r\n'text';\r\n12;\r\n:point;\r\nset(x, 1);\r\nf(a, 'lit', b) { set(f, "
        "textadd(a, b)); };\r\n");
    // Must stop the test on failure, because function_at gives a null pointer for positions
    // outside the list and the next lines dereference its result.
    ASSERT_EQ(program_.function_count(), 2u);
    EXPECT_EQ(program_.function_at(1)->Get_Name(), "SET");
    // Literals in a definition's brackets are not parameters: set(x, 1) has one and f(a, 'lit', b)
    // has two. The call below therefore passes "x" to a and "y" to b.
    EXPECT_EQ(program_.function_at(1)->Get_ParameterCount(), 1);
    EXPECT_EQ(program_.function_at(2)->Get_ParameterCount(), 2);
    EXPECT_EQ(call("f", {"x", "y"}), "xy");
    EXPECT_EQ(program_.function_at(3), nullptr);
    EXPECT_EQ(program_.function_at(0), nullptr);
}

TEST_F(Program, MainMissingIsReported) {
    // The name has to match as a whole; mainx does not stand in for main. The lack of main is
    // reported as an error text, not thrown.
    load("mainx() {};\r\n");
    host_.run_main();
    EXPECT_EQ(host_.lines, std::vector<std::string>{"Skript-Error: main-function not found"});
}

TEST_F(Program, ExecuteCommandTriesTimerThenFunctionsThenTheHost) {
    load(
        "timer() { set(timer, 'script'); };\r\nnewuser(i, n) { print(textadd('welcome ', n)); "
        "};\r\n");
    // Reading the clock before and after the call brackets the value that the built-in timer may
    // return. Had the script's own timer() answered, the text would be "script" and fail the
    // number check.
    const int32_t before = base::tick_count_ms();
    std::string counter = call("Timer");
    const int32_t after = base::tick_count_ms();
    ASSERT_TRUE(base::read_number_strict(counter)) << counter;
    EXPECT_GE(base::read_number(counter), static_cast<double>(before) - 1);
    EXPECT_LE(base::read_number(counter), static_cast<double>(after) + 1);

    // The result is empty because newuser never sets a variable of its own name, which is how a
    // script function returns a value.
    EXPECT_EQ(call("newuser", {"3", "anna"}), "");
    EXPECT_EQ(call(" NewUser ", {"4", "bert"}), "");
    EXPECT_EQ(call("newuser", {"3"}), "");  // no one-parameter function: the host gets it
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{"welcome anna", "welcome bert", "host: newuser(3)"}));
}

TEST_F(Program, TheHostWorksOnTheCallersVariables) {
    host_.on_command = [](std::string_view name, Skript_Parameter& params, std::string& result) {
        if (name == "fill") {
            // Changes the caller's v itself, not a copy. The recorded call still shows "empty"
            // because the host notes the command before this handler runs, while the later
            // argument v of the same print already reads "filled".
            params.Get_Parameter(1).Set_Value("filled");
            result = "done";
        }
    };
    load("main() { set(§v, 'empty'); print(fill(v), ' ', v); };\r\n");
    host_.run_main();
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"host: fill(empty)", "done filled"}));
}

TEST_F(Program, TheHostGetsEveryParameterWithItsName) {
    std::vector<std::string> names;
    host_.on_command = [&](std::string_view name, Skript_Parameter& params, std::string&) {
        // Commands other than the tested one must not add to the list.
        if (name != "names") return;
        for (int32_t i = 1; i <= params.Get_ParameterCount(); ++i)
            names.push_back(params.Get_Parameter(i).Get_Name() + "=" +
                            params.Get_Parameter(i).Get_Value());
    };
    load(
        "main() { set(§v, 7); names(add(v, 1), less(1, 2), v, 'x', textadd('a', 'b'), f()) };"
        "\r\nf() { set(f, sub(4, 5)) };\r\n");
    host_.run_main();
    // A variable arrives under its own name in capitals; computed values, literals and function
    // results arrive under fixed names that tell their kind. The values trace as 7 + 1 = 8,
    // less(1, 2) = 1 and 4 - 5 = -1.
    EXPECT_EQ(names, (std::vector<std::string>{"MATH_OP=8", "LOGIC_OP=1", "V=7", "TEMP_STRING=x",
                                               "TEXT_OP=ab", "RETURNDATA=-1"}));
}

TEST_F(Program, ExecuteFunctionOutsideTheListGivesEmptyText) {
    load("f() { set(f, 'x'); };\r\n");
    Skript_Parameter none;
    // Positions count from 1, so with a single function loaded both 0 and 2 lie outside the list
    // and are answered with empty text rather than a failure.
    EXPECT_EQ(program_.Execute_Function(1, none), "x");
    EXPECT_EQ(program_.Execute_Function(0, none), "");
    EXPECT_EQ(program_.Execute_Function(2, none), "");
}

TEST_F(Program, ARunTimeFailureTravelsOutAndTheProgramStaysUsable) {
    load(
        "bad() { print('a'); set(bad, div(1, 0)); print('b'); };\r\ngood() { set(good, 'ok'); "
        "};\r\n");
    // The division fails before print('b'), so each run of bad leaves just "a". The failure
    // reaches the caller as an exception and adds no line, and running bad again shows that the
    // first failure left nothing behind that hinders later calls.
    EXPECT_THROW(call("bad"), script::RuntimeFailure);
    EXPECT_EQ(call("good"), "ok");
    EXPECT_THROW(call("bad"), script::RuntimeFailure);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"a", "a"}));
}

TEST_F(Program, CodeMayUnloadTheFunctionThatRunsIt) {
    host_.on_command = [this](std::string_view name, Skript_Parameter&, std::string&) {
        if (name == "unload") program_.Cancel();
    };
    load("main() { unload(); print('still running'); set(main, 'end'); };\r\nother() {};\r\n");
    Skript_Parameter none;
    // The function list is emptied in the middle of this call, yet the body runs to its end and
    // returns its value. The running code must therefore stay alive independently of the list.
    EXPECT_EQ(program_.Execute_Function(1, none), "end");
    EXPECT_EQ(program_.function_count(), 0u);
    EXPECT_EQ(program_.Get_FunctionIndex("main", 0), 0);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"host: unload()", "still running"}));
}

TEST_F(Program, CodeMayUnloadTheFunctionsOfTheCallsThatRunIt) {
    host_.on_command = [this](std::string_view name, Skript_Parameter&, std::string&) {
        if (name == "unload") program_.Cancel();
    };
    // The unload happens three calls deep. All three bodies finish, so inner's 1 + 10 = 11 travels
    // up through outer to main. The later outer(2) is a new call, finds no function and goes to
    // the host, whose empty answer is printed as the last line.
    load(
        "main() { set(main, outer(1)); print('main goes on'); print(outer(2)); };\r\n"
        "outer(n) { set(outer, inner(n)); print(textadd('outer ', n)) };\r\n"
        "inner(n) { unload(); set(inner, add(n, 10)) };\r\n");
    Skript_Parameter none;
    EXPECT_EQ(program_.Execute_Function(1, none), "11");
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"host: unload()", "outer 1", "main goes on",
                                                     "host: outer(2)", ""}));
}

TEST_F(Program, ACallReachesTheFunctionsAsTheyStandWhenItIsMade) {
    int pass = 0;
    // Changes the function list between the passes of a running loop: first f() is replaced, then
    // f(a) is added, then everything is unloaded. The fourth call changes nothing.
    host_.on_command = [&](std::string_view name, Skript_Parameter&, std::string&) {
        if (name != "change") return;
        ++pass;
        if (pass == 1) load("f() { set(f, 'replaced'); };\r\n", "more");
        if (pass == 2) load("f(a) { set(f, a); };\r\n", "other");
        if (pass == 3) program_.Unload_AllFunctions();
    };
    // The first print yields "[]" because the built-in timer takes the call before the script's
    // timer(a, b) and returns empty text. Its delay of 100000 ms keeps it from firing within the
    // test.
    load(
        "main() { print(textadd('[', timer('print(1);', 100000), ']')); set(§i, 0); "
        "dowhile(less(i, 4)) { print(f(), '|', f(i)); change(); set(i, add(i, 1)) } };\r\n"
        "f() { set(f, 'first'); };\r\ntimer(a, b) { set(timer, 'script'); };\r\n");
    host_.run_main();
    // Arguments are evaluated before PRINT is called, so "host: f(0)" comes ahead of "first|".
    // With i = 2 both functions exist and give "replaced|2"; with i = 3 neither does, and both
    // calls reach the host.
    EXPECT_EQ(host_.lines, (std::vector<std::string>{
                               "[]",
                               "host: f(0)",
                               "first|",
                               "host: change()",
                               "Skript-Error: warning: old function F has been removed",
                               "host: f(1)",
                               "replaced|",
                               "host: change()",
                               "replaced|2",
                               "host: change()",
                               "host: f()",
                               "host: f(3)",
                               "|",
                               "host: change()",
                           }));
}

TEST_F(Program, AfterCancelNothingIsLeft) {
    load("main() { timer('print(1);', 20); };\r\nf(a) {};\r\n");
    host_.run_main();
    // Makes sure a timer was really waiting; otherwise the checks after Cancel would prove
    // nothing.
    EXPECT_EQ(program_.pending_timer_count(), 1u);
    program_.Cancel();
    EXPECT_EQ(program_.Get_FunctionIndex("main", 0), 0);
    EXPECT_EQ(program_.Get_FunctionIndex("f", 1), 0);
    EXPECT_EQ(program_.timer_slot_count(), 0u);
    // Runs well past the 20 ms of the timer, so a timer that survived Cancel would print here.
    loop_.run_for(60);
    EXPECT_TRUE(host_.lines.empty());
    host_.run_main();
    EXPECT_EQ(host_.lines, std::vector<std::string>{"Skript-Error: main-function not found"});
}

TEST_F(Program, ExamplesLoadWithoutComplaint) {
    const fs::path examples =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
    for (const char* name : {"chatroom", "tictactoe", "cards"}) {
        // An example that is not there is skipped, not counted as a failure.
        if (!fs::exists(examples / (std::string(name) + ".VintorSkript"))) continue;
        // Each example gets a program of its own; in a shared one, functions left from the
        // previous example could satisfy the checks or cause replacement warnings.
        Skript_MainInterface program(loop_);
        RecordingHost host(program);
        program.Set_StandardFileExtension("VintorSkript");
        program.Load_ByFile((examples / name).string());
        EXPECT_GT(program.Get_FunctionIndex("main", 0), 0) << name;
        EXPECT_GT(program.Get_FunctionIndex("newuser", 2), 0) << name;
        EXPECT_GT(program.Get_FunctionIndex("action", 2), 0) << name;
        EXPECT_TRUE(host.lines.empty())
            << name << ": " << (host.lines.empty() ? "" : host.lines[0]);
        program.Cancel();
    }
}

}  // namespace
