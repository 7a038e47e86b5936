// What keeps a script from hanging or exhausting the game server: the step budget of one
// invocation and the longest text a script can make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "script/failure.h"
#include "script/program.h"
#include "script/program_fixture.h"
#include "script/recording_host.h"

namespace {

namespace fs = std::filesystem;
using script::Skript_MainInterface;
using script_test::RecordingHost;

class Bounds : public script_test::ProgramFixture {
  protected:
    Bounds() : ProgramFixture("vintor_bounds_") {}
    // Runs main once; what it printed, then its failure (if any), without the place the
    // failure names (the steps counted are what these tests look at).
    std::vector<std::string> run_main() {
        host_.lines.clear();
        host_.run_main();
        return without_places(host_.lines);
    }
    static std::vector<std::string> without_places(std::vector<std::string> lines) {
        for (std::string& line : lines) {
            size_t place = line.find(" (");
            if (line.starts_with("Skript-Failure: ") && place != std::string::npos)
                line.erase(place);
        }
        return lines;
    }
};

// Every command run is a step, in blocks and called functions too; the whole invocation shares
// one budget, and every invocation from outside starts with all of it.
TEST_F(Bounds, StepBudgetCountsEveryCommandOfTheInvocation) {
    load(
        "f() { PRINT(\"f\"); };\r\n"
        "main() { PRINT(\"a\"); IF(1) { PRINT(\"b\"); }; f(); PRINT(\"c\"); };\r\n");
    // Steps: PRINT a, IF, PRINT b, f(), PRINT f, PRINT c.
    struct Case {
        int64_t budget;
        std::vector<std::string> lines;
    };
    const std::string failure = "Skript-Failure: step budget exceeded: more than ";
    const Case cases[] = {
        {0, {"a", "b", "f", "c"}},
        {6, {"a", "b", "f", "c"}},
        {5, {"a", "b", "f", failure + "5 steps"}},
        {4, {"a", "b", failure + "4 steps"}},
        {1, {"a", failure + "1 steps"}},
    };
    for (const Case& c : cases) {
        program_.max_steps = c.budget;
        EXPECT_EQ(run_main(), c.lines) << "budget " << c.budget;
        EXPECT_EQ(run_main(), c.lines) << "again, budget " << c.budget;
    }
}

// A DOWHILE is a step for its first pass and one more for every pass after it, the last test
// of the condition included.
TEST_F(Bounds, StepBudgetCountsEveryPassOfALoop) {
    load(
        "main() { SET(§i, 0); DOWHILE(LESS(i, 2)) { PRINT(i); SET(i, ADD(i, 1)); }; "
        "PRINT(\"end\"); };\r\n");
    // Steps: SET, DOWHILE, PRINT 0, SET, DOWHILE, PRINT 1, SET, DOWHILE, PRINT end.
    struct Case {
        int64_t budget;
        std::vector<std::string> lines;
    };
    const std::string failure = "Skript-Failure: step budget exceeded: more than ";
    const Case cases[] = {
        {9, {"0", "1", "end"}},
        {8, {"0", "1", failure + "8 steps"}},
        {7, {"0", "1", failure + "7 steps"}},
        {5, {"0", failure + "5 steps"}},
        {4, {"0", failure + "4 steps"}},
        {2, {failure + "2 steps"}},
    };
    for (const Case& c : cases) {
        program_.max_steps = c.budget;
        EXPECT_EQ(run_main(), c.lines) << "budget " << c.budget;
    }
}

TEST_F(Bounds, StepBudgetEndsEndlessLoopsJumpsAndTimerCode) {
    load(
        "main() { SET(§i, 0); DOWHILE(1) { SET(i, ADD(i, 1)); }; };\r\n"
        "jumps() { :top; GOTO(:top); };\r\n"
        "later() { TIMER(\"DOWHILE(1) { }; \", 10); TIMER(\"PRINT('next timer')\", 30); };\r\n");
    program_.max_steps = 100000;
    EXPECT_EQ(
        run_main(),
        (std::vector<std::string>{"Skript-Failure: step budget exceeded: more than 100000 steps"}));
    host_.lines.clear();
    script::Skript_Parameter none;
    EXPECT_THROW(program_.Execute_Command("jumps", none), script::RuntimeFailure);
    // A timer's code is an invocation of its own: it ends, the next timer still fires.
    program_.Execute_Command("later", none);
    host_.run_timers(loop_);
    EXPECT_EQ(without_places(host_.lines),
              (std::vector<std::string>{
                  "Skript-Failure: step budget exceeded: more than 100000 steps", "next timer"}));
}

// A text longer than the bound is never made: the operation that would make it ends the
// invocation instead.
TEST_F(Bounds, TextsLongerThanTheBoundEndTheInvocation) {
    load(
        "doubling() { SET(§t, \"x\"); DOWHILE(1) { SET(t, TEXTADD(t, t)); }; };\r\n"
        "replacing() { SET(§t, \"x\"); DOWHILE(1) { SET(t, REPLACE(t, \"x\", \"xxxxxxxx\")); }; "
        "};\r\n"
        "code() { SET(§t, \"PRINT('x');\"); DOWHILE(LESS(LEN(t), 30000000)) { "
        "SET(t, TEXTADD(t, t)); }; EXEC(t, t, t); };\r\n"
        "timercode() { SET(§t, \"PRINT('x');\"); DOWHILE(LESS(LEN(t), 30000000)) { "
        "SET(t, TEXTADD(t, t)); }; TIMER(t, t, t, 10); };\r\n"
        "fromhost() { PRINT(LEN(BIG())); };\r\n");
    host_.on_command = [](std::string_view name, script::Skript_Parameter&, std::string& result) {
        if (name == "BIG") result.assign(script::kMaxTextLength + 1, 'b');
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"doubling", "text too long on textadd"}, {"replacing", "text too long on replace"},
        {"code", "text too long on exec"},        {"timercode", "text too long on timer"},
        {"fromhost", "text too long on big"},
    };
    for (const auto& [function, failure] : cases) {
        script::Skript_Parameter none;
        try {
            program_.Execute_Command(function, none);
            ADD_FAILURE() << function << " ended without a failure";
        } catch (const script::RuntimeFailure& f) {
            const std::string what = f.what();
            EXPECT_EQ(what.substr(0, what.find(" (")), failure) << function;
        }
    }
    EXPECT_EQ(program_.pending_timer_count(), 0u);
}

}  // namespace
