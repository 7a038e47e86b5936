// Functions, executers and the limits of the evaluator: run-time failures, nesting depth,
// jumps in constant stack, and objects let go of while they run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/failure.h"
#include "script_harness.h"

namespace {

using namespace script;
using script_test::TestHost;
using testing::HasSubstr;

// Gives the text of the failure that ended the call, or "" when the call came back normally.
// Exceptions of other types pass through to the test.
std::string failure_of(TestHost& host, std::string_view function,
                       const std::vector<std::string>& args = {}) {
    try {
        host.call(function, args);
    } catch (const RuntimeFailure& f) {
        return f.what();
    }
    return "";
}

// A wrong count is an error event and an empty result, not a RuntimeFailure, so the code that made
// the call goes on.
TEST(Functions, WrongParameterCountIsReportedAndReturnsEmpty) {
    TestHost host;
    host.load("two(a, b) { SET(two, \"ran\") };");
    Skript_Parameter one = Skript_Modul::New_ParameterList({Skript_Modul::New_Variable("x", "1")});
    EXPECT_EQ(host.functions[0]->Execute_Function(one), "");
    EXPECT_EQ(host.events, std::vector<std::string>{"error: function TWO cannot be executed, "
                                                    "because the count of parameters is invalid"});
    // A function is matched by name and count together; blanks around the name and its case don't
    // matter, but two("x") is no match for two parameters.
    EXPECT_TRUE(host.functions[0]->IsFunction(" Two ", 2));
    EXPECT_FALSE(host.functions[0]->IsFunction("two", 1));
}

TEST(Functions, HostReceivesTheCallersVariables) {
    TestHost host;
    // Parameters count from 1. Set_Value writes into the variable that the script passed, while
    // result becomes the value of the Fill call itself.
    host.custom = [](std::string_view command, Skript_Parameter& params, std::string& result) {
        if (command != "Fill") return false;
        params.Get_Parameter(1).Set_Value("filled by the host");
        result = "done";
        return true;
    };
    // The first PRINT shows Fill's result, the second what Fill wrote into v. The last Fill is a
    // statement of its own, so its "done" is printed nowhere.
    host.load("main() { SET(§v, \"empty\"); PRINT(Fill(v)); PRINT(v); Fill(GET(v)); PRINT(v) };");
    host.call("main");
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"done", "filled by the host", "filled by the host"}));
}

TEST(Functions, VariablesTheHostKeepsOutliveTheirCall) {
    // A call's parameter and result handed to the host and kept there stay as they were while
    // later calls at the same depth run, whichever way the functions are called.
    for (const bool direct : {false, true}) {
        TestHost host;
        if (direct) host.offer_functions();
        std::vector<VariablePtr> kept;
        host.custom = [&kept](std::string_view command, Skript_Parameter& params,
                              std::string& result) {
            if (command == "Hold") {
                // Keeps the pointer and not the value: if a later call reused the same variable
                // object, Kept would read the later call's value here.
                kept.push_back(params.Get_ParameterPtr(1));
                return true;
            }
            if (command != "Kept") return false;
            for (const VariablePtr& v : kept) result += v->Get_Value() + ";";
            return true;
        };
        // Each call of keep holds two variables, its parameter n and its result, which carries the
        // function's name. The last call gets ADD(t, 1) with t at 3 and so adds "4;4!;".
        host.load(
            "main() { keep(1); keep(\"two\"); SET(§t, 3); keep(t); keep(ADD(t, 1)); "
            "PRINT(Kept()) };"
            "keep(n) { SET(keep, TEXTADD(n, \"!\")); Hold(n); Hold(keep) };");
        host.call("main");
        EXPECT_EQ(host.events, std::vector<std::string>{"1;1!;two;two!;3;3!;4;4!;"}) << direct;
    }
}

TEST(Functions, RuntimeFailureEndsTheWholeInvocation) {
    TestHost host;
    // The division by zero in inner ends main as well, so "after" is missing from the events just
    // like "not reached". The call of ok afterwards shows that the same host still runs functions.
    host.load(
        "main() { PRINT(\"before\"); inner(); PRINT(\"after\") };"
        "inner() { PRINT(\"inner\"); SET(§x, DIV(1, 0)); PRINT(\"not reached\") };"
        "ok() { SET(ok, \"fresh\") };");
    EXPECT_NE(failure_of(host, "main"), "");
    EXPECT_EQ(host.events, (std::vector<std::string>{"before", "inner"}));
    EXPECT_EQ(host.call("ok"), "fresh");
}

TEST(Limits, EndlessRecursionFailsWithTheDepthAndLeavesTheEngineUsable) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "the evaluator calls the functions" : "calls through the host");
        TestHost host;
        if (direct) host.offer_functions();
        host.load(
            "forever(n) { forever(ADD(n, 1)) };"
            "down(n) { IF(GREATER(n, 0)) { SET(down, down(SUB(n, 1))) }; "
            "ELSE { SET(down, \"ok\") } };");
        // forever has no end condition, so only the depth guard can stop it, and it must do so as
        // a RuntimeFailure that can be caught, not as a crash.
        EXPECT_THAT(failure_of(host, "forever", {"0"}), HasSubstr("nesting depth exceeded"));
        // Recursion just inside the limit works, in every build (the invocation from the host is
        // the first level).
        EXPECT_EQ(host.call("down", {std::to_string(kMaxCallDepth - 1)}), "ok");
        EXPECT_THAT(failure_of(host, "down", {std::to_string(kMaxCallDepth)}),
                    HasSubstr("nesting depth exceeded"));
        // The failure above has to give back the levels it had taken; if the count stayed at the
        // limit, even these four levels would fail.
        EXPECT_EQ(host.call("down", {"3"}), "ok");
    }
}

// GOTO is evaluated as the first parameter, so its jump is already requested when DIV fails in the
// second and the statement never finishes. ok has a point of the same name, where a request left
// over could land without any error. Seeing "first" shows that ok starts at its beginning.
TEST(Functions, AFailureWithAJumpPendingLeavesTheNextCallClean) {
    TestHost host;
    host.load(
        "jumper() { PRINT(GOTO(:out), DIV(1, 0)); :out; PRINT(\"jumped\") };"
        "ok() { PRINT(\"first\"); :out; SET(ok, \"fresh\") };");
    EXPECT_NE(failure_of(host, "jumper"), "");
    host.events.clear();
    EXPECT_EQ(host.call("ok"), "fresh");
    EXPECT_EQ(host.events, std::vector<std::string>{"first"});
}

TEST(Limits, EndlessExecNestingFails) {
    TestHost host;
    // c holds the text that executes c, so every EXEC starts another one. The code run by EXEC
    // sees the variables of main, and its nesting falls under the same depth limit as function
    // calls.
    host.load("main() { SET(§c, \"EXEC(c)\"); EXEC(c) };");
    EXPECT_THAT(failure_of(host, "main"), HasSubstr("nesting depth exceeded"));
}

TEST(Limits, DeepExpressionsInsideDeepRecursionNeverExhaustTheStack) {
    // Each call nests an expression close to the syntax limit, so the stack runs out before
    // the call count does; the guard ends the invocation cleanly.
    std::string expr = "n";
    // Wraps n in ADD( ) ten times less than the syntax limit allows, which leaves room for the SET
    // and deep calls around it. A deeper expression would be refused while loading and the
    // recursion would never run.
    for (int i = 0; i < kMaxSyntaxNesting - 10; ++i) expr = "ADD(" + expr + ")";
    TestHost host;
    host.load("deep(n) { SET(deep, deep(" + expr + ")) };");
    EXPECT_THAT(failure_of(host, "deep", {"0"}), HasSubstr("nesting depth exceeded"));
}

TEST(Jumps, ABlockStartedAfterTheRequestInTheSameStatementRunsFully) {
    // PRINT(GOTO(:end), IF(1) { PRINT("block"); PRINT("rest") }); PRINT("skipped"); :end;
    // PRINT("end") -- a parameter with a block cannot be written as text, so it is built here.
    TestHost host;
    auto body = std::make_unique<Skript_ACodePacket>();
    body->Load_ByString("PRINT(\"skipped\"); :end; PRINT(\"end\")");
    Skript_ACodePacket statement_text;
    // Only the PRINT with its two parameters is parsed from text; the block of IF is attached
    // further down.
    statement_text.Load_ByString("PRINT(GOTO(:end), IF(1))");
    auto statement = std::make_unique<Skript_ACommand>();
    Skript_ACommand& source = statement_text.Get_Command(1);
    statement->Set_CopyOf_1(source);
    statement->Set_CopyOf_2(source);
    auto block = std::make_unique<Skript_ACodePacket>();
    block->Load_ByString("PRINT(\"block\"); PRINT(\"rest\")");
    // Parameter 2 is IF(1). The statement takes ownership of the block here.
    statement->Get_Parameter(2).Set_CodePacket(std::move(block));
    auto top = std::make_unique<Skript_ACodePacket>();
    top->Add_Command(std::move(statement));
    // Commands count from 1 up to and including the count. They are copied because body still owns
    // its own, while Add_Command takes a command over.
    for (int32_t i = 1; i <= body->Get_CommandsCount(); ++i) {
        auto copy = std::make_unique<Skript_ACommand>();
        copy->Set_CopyOf_1(body->Get_Command(i));
        copy->Set_CopyOf_2(body->Get_Command(i));
        top->Add_Command(std::move(copy));
    }
    Skript_FunctionExecuter executer;
    executer.Set_MainInterface(&host);
    executer.Set_CodePacket(std::move(top));
    executer.Execute_CodePacket();
    // The jump waits until its statement is done: the block of IF runs to its end, then PRINT
    // writes its two empty results as "". Only then does control go to :end, past "skipped".
    EXPECT_EQ(host.events, (std::vector<std::string>{"block", "rest", "", "end"}));
}

TEST(Limits, JumpsRunInConstantStack) {
    // Were every jump to nest the invocation, the stack guard would end this run.
    TestHost host;
    // The GOTO stands two blocks deep and jumps to a point at the top level of the function. i is
    // raised before the comparison, so the jump is taken for i from 1 to 29999 and the loop ends
    // at 30000.
    host.load(
        "main() { SET(§i, 0); :top; IF(1) { SET(i, ADD(i, 1)); IF(LESS(i, 30000)) { GOTO(:top) } };"
        " SET(main, i) };");
    EXPECT_EQ(host.call("main"), "30000");
    EXPECT_TRUE(host.events.empty());
}

TEST(Executer, KeepsItsVariablesForALaterRunAndDropsThemOnCancel) {
    TestHost host;
    auto code = std::make_unique<Skript_ACodePacket>();
    code->Load_ByString("PRINT(\"[\", v, \"]\"); SET(§v, \"set\")");
    Skript_FunctionExecuter executer;
    executer.Set_MainInterface(&host);
    executer.Set_CodePacket(std::move(code));
    // Both runs use the same executer. The first finds no v and creates it at its end; the second
    // can read that v before its own SET replaces it.
    executer.Execute_CodePacket();
    executer.Execute_CodePacket();
    // Parameters are evaluated before PRINT runs, so the error about v comes ahead of "[]". In the
    // second run the declaring SET finds the v of the first and reports its removal.
    EXPECT_EQ(
        host.events,
        (std::vector<std::string>{
            "error: variable v not found (line 1: PRINT(\"[\", v, \"]\"))", "[]", "[set]",
            "error: warning: old variable V has been removed (line 1: SET(\xA7v, \"set\"))"}));
    EXPECT_EQ(executer.get_variable("v")->Get_Value(), "set");
    // Cancel drops the code as well as the variables, so another run needs a new packet.
    executer.Cancel();
    EXPECT_FALSE(executer.get_variable("v"));
    executer.Execute_CodePacket();  // nothing left to run
    EXPECT_EQ(host.events.size(), 4u);
}

TEST(Executer, FindsVariablesByNameHoweverTheyWereNamed) {
    // v and other are also formal parameters' names; the host's variable and a renamed one
    // carry their own copies of a name.
    TestHost host;
    // Gives the passed variable a new name while the script is running; from then on the lookup
    // must find it as "other" and no longer as "w".
    host.custom = [](std::string_view command, Skript_Parameter& params, std::string&) {
        if (command != "Rename") return false;
        params.Get_Parameter(1).Set_Name("other");
        return true;
    };
    host.load("g(v, other) { SET(g, v) };");
    auto code = std::make_unique<Skript_ACodePacket>();
    code->Load_ByString(
        "PRINT(v, g(2, 3)); SET(§w, \"x\"); Rename(w); PRINT(other); PRINT(\"[\", w, \"]\"); "
        "SET(§other, \"y\"); PRINT(other)");
    Skript_FunctionExecuter executer;
    executer.Set_MainInterface(&host);
    executer.Set_CodePacket(std::move(code));
    // This v belongs to the outer code. g has a parameter of the same name, so PRINT(v, g(2, 3))
    // must give 7 from here and 2 from g, together "72".
    executer.add_variable(Skript_Modul::New_Variable("v", "7"));
    executer.Execute_CodePacket();
    const std::vector<std::string> expected{"72",
                                            "x",
                                            "error: variable w not found (line 1: PRINT(\"[\", "
                                            "w, \"]\"))",
                                            "[]",
                                            "error: warning: old variable OTHER has been removed "
                                            "(line 1: SET(\xA7other, \"y\"))",
                                            "y"};
    EXPECT_EQ(host.events, expected);
    // The same in a function body, whose names are all shared ones.
    host.events.clear();
    // h has no v of its own, so the 7 comes from g(7, 3) this time. The rest is the same sequence
    // as above.
    host.load(
        "h() { PRINT(g(7, 3), g(2, 3)); SET(§w, \"x\"); Rename(w); PRINT(other); "
        "PRINT(\"[\", w, \"]\"); SET(§other, \"y\"); PRINT(other) };");
    host.call("h");
    std::vector<std::string> in_h = expected;
    for (std::string& e : in_h)
        if (size_t at = e.find("(line 1: "); at != std::string::npos)
            e.replace(at, 9, "(line 1, function H: ");
    EXPECT_EQ(host.events, in_h);
}

// With no main interface there is nobody to run Host, to hear about the missing variable or to be
// told of the unknown goto-point. None of these may stop the run, which the last SET proves by
// leaving r at 2.
TEST(Executer, RunsWithoutAProgramObject) {
    auto code = std::make_unique<Skript_ACodePacket>();
    code->Load_ByString("SET(§r, TEXTADD(Host(1), missing, \"x\")); GOTO(\"nowhere\"); SET(r, 2)");
    Skript_FunctionExecuter executer;
    executer.Set_CodePacket(std::move(code));
    executer.Execute_CodePacket();
    EXPECT_EQ(executer.get_variable("r")->Get_Value(), "2");
}

TEST(Executer, CancelFromInsideItsOwnRun) {
    TestHost host;
    auto code = std::make_unique<Skript_ACodePacket>();
    code->Load_ByString("SET(§a, 1); Stop(); PRINT(\"goes on\", a)");
    Skript_FunctionExecuter executer;
    // The lambda holds the executer by reference, so the Cancel comes from a command that this
    // same executer is just running.
    host.custom = [&](std::string_view command, Skript_Parameter&, std::string&) {
        if (command != "Stop") return false;
        executer.Cancel();
        return true;
    };
    executer.Set_MainInterface(&host);
    executer.Set_CodePacket(std::move(code));
    executer.Execute_CodePacket();
    // The code and variables in use have to outlast the Cancel until the run is over: the PRINT
    // after Stop still runs and still finds a at 1. Afterwards the executer holds no packet.
    EXPECT_EQ(host.events, std::vector<std::string>{"goes on1"});
    EXPECT_EQ(executer.Get_CodePacket(), nullptr);
}

TEST(Functions, UnloadedWhileRunning) {
    TestHost host;
    host.custom = [&](std::string_view command, Skript_Parameter&, std::string&) {
        if (command != "Unload") return false;
        // Clears the host's list of functions while main, one of them, is executing. Its body, its
        // variable x and its result must stay alive until the call returns.
        host.functions.clear();
        return true;
    };
    host.load("main() { SET(§x, \"kept\"); Unload(); PRINT(x); SET(main, \"done\") };");
    Skript_Parameter none;
    EXPECT_EQ(host.Execute_Command("main", none), "done");
    EXPECT_EQ(host.events, std::vector<std::string>{"kept"});
}

TEST(Functions, RecursionPassingAVariableOnKeepsReferencesShort) {
    TestHost host;
    // x is passed on through every level of bump, and each ADD has to reach the v of main. With
    // main and bump for n from 2000 down to 0 this takes 2002 levels, which must fit within the
    // depth limit.
    host.load(
        "main() { SET(§v, 0); bump(v, 2000); SET(main, v) };"
        "bump(x, n) { IF(GREATER(n, 0)) { SET(x, ADD(x, 1)); bump(x, SUB(n, 1)) } };");
    EXPECT_EQ(host.call("main"), "2000");
}

}  // namespace
