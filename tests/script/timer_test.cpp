/*
 * Drives the script command TIMER through a real event loop and checks what comes out of it:
 * printed lines, reported errors, and the program's counts of pending timers and slots. A test
 * queues code with timer(), runs the loop until the intervals have passed, and compares the host's
 * recorded lines as one list, so wrong order and unwanted extra lines both fail. Code from a
 * script file goes in through load() first. Loop, program and host live in the fixture, and each
 * test gets a new set of them, so slots do not carry over between tests.
 */
#include "script/script_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/failure_lines.h"
#include "base/number.h"
#include "script/program.h"
#include "script/recording_host.h"

namespace {

namespace fs = std::filesystem;
using script::Skript_MainInterface;
using script::Skript_Parameter;
using script_test::RecordingHost;
namespace Modul = script::Skript_Modul;

// The order of the members matters: program_ is built on loop_ and host_ on program_, and they are
// destroyed in reverse, so the loop outlives the program whose timers it runs.
class ScriptTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name make the path unique, so tests running in parallel processes do
        // not overwrite each other's script.
        file_ = fs::temp_directory_path() /
                ("vintor_timer_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // Cancelling comes first so that no timer of the program is left over. Removing a file
        // that does not exist is no error for fs::remove, which matters because a test that does
        // not call load() has no file.
        program_.Cancel();
        fs::remove(file_);
    }

    void load(const std::string& code) {
        std::ofstream(file_, std::ios::binary) << "#mainfile\r\n" << code;
        program_.Load_ByFile(file_.string());
    }

    // The TIMER command as a script gives it.
    std::string timer(std::vector<std::string> values) {
        Skript_Parameter params;
        // The parameters share one name because only their order counts: the last one is the
        // interval, and those before it are pieces of the code.
        for (auto& v : values) params.Add_Parameter(Modul::New_Variable("p", v));
        return program_.Execute_Command("TIMER", params);
    }

    fs::path file_;
    net::EventLoop loop_;
    Skript_MainInterface program_{loop_};
    RecordingHost host_{program_};
};

TEST_F(ScriptTimers, WithoutParametersTimerIsTheMillisecondCounter) {
    std::string first = timer({});
    loop_.run_for(120);
    std::string second = timer({});
    auto a = base::read_number_strict(first), b = base::read_number_strict(second);
    // Stops the test here if either text is no number, since both optionals are dereferenced
    // below.
    ASSERT_TRUE(a && b) << first << " " << second;
    EXPECT_EQ(base::write_number(*a), first);  // a plain signed whole number
    // The counter wraps as a signed 32-bit number; the difference is taken the same way.
    auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(*b) - static_cast<uint32_t>(*a));
    // The bound sits 10 ms under the 120 ms run to allow for clock granularity; the upper one is
    // wide so that a loaded machine still passes.
    EXPECT_GE(elapsed, 110);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(ScriptTimers, CodeRunsOnceAfterItsInterval) {
    const int64_t start = loop_.now_ms();
    int64_t fired_at = 0;
    // The hook only notes the time. The host records the call as "host: mark()" all the same,
    // which the check of the lines relies on.
    host_.on_command = [&](std::string_view name, Skript_Parameter&, std::string&) {
        if (name == "mark") fired_at = loop_.now_ms();
    };
    // The pieces are joined without a separator: "mark(" and ");" give "mark();", to run after 60
    // ms.
    EXPECT_EQ(timer({"mark(", ");", "60"}), "");
    EXPECT_EQ(program_.pending_timer_count(), 1u);
    loop_.poll();
    EXPECT_TRUE(host_.lines.empty());  // never before the interval, never inside the caller
    host_.run_timers(loop_);
    loop_.run_for(150);  // and never again
    EXPECT_EQ(host_.lines, std::vector<std::string>{"host: mark()"});
    EXPECT_GE(fired_at - start, 60);
    EXPECT_EQ(program_.pending_timer_count(), 0u);
    // Firing does not remove the slot: nothing is pending any more, yet the one slot stays in the
    // list for reuse.
    EXPECT_EQ(program_.timer_slot_count(), 1u);
}

TEST_F(ScriptTimers, IntervalsAreWholeMillisecondsAboveZero) {
    struct Case {
        const char* interval;
        bool creates;
    } cases[] = {
        {"0", false},   {"-5", false}, {"word", false}, {"", false},   {"0.4", false},
        {"0.5", false}, {"1.5", true}, {"1", true},     {"2 0", true},
    };
    for (const auto& c : cases) {
        host_.lines.clear();
        // Empties the slot list, so that the count of 1 or 0 below belongs to this case alone.
        program_.Stop_AllTimers();
        timer({"x", c.interval});
        EXPECT_EQ(program_.timer_slot_count(), c.creates ? 1u : 0u) << c.interval;
        // The two outcomes exclude each other: an accepted interval makes a slot and reports
        // nothing, a refused one makes no slot and reports one error.
        EXPECT_EQ(host_.lines.empty(), c.creates) << c.interval;
        if (!c.creates) {
            EXPECT_EQ(host_.lines,
                      std::vector<std::string>{"Skript-Error: timer-interval is invalid"});
        }
    }
    program_.Stop_AllTimers();
    // 2147483648 is 2^31, one more than a signed 32-bit number holds. Such an interval throws to
    // the caller instead of being reported as invalid, and it must not leave a half-made slot
    // behind.
    EXPECT_THROW(timer({"x", "2147483648"}), script::RuntimeFailure);
    EXPECT_THROW(timer({"x", "1e400"}), script::RuntimeFailure);
    EXPECT_EQ(program_.timer_slot_count(), 0u);
}

TEST_F(ScriptTimers, OneParameterIsACountError) {
    // A single parameter is neither the counter query (none) nor code with an interval (two or
    // more), so the code is not run and the result is empty.
    EXPECT_EQ(timer({"print(1);"}), "");
    EXPECT_EQ(host_.lines,
              std::vector<std::string>{"Skript-Error: invalid count of parameters on timer"});
    EXPECT_EQ(program_.timer_slot_count(), 0u);
}

TEST_F(ScriptTimers, FiredSlotsAreReusedFromTheFirst) {
    timer({"print('a');", "10"});
    timer({"print('b');", "400"});
    timer({"print('c');", "400"});
    EXPECT_EQ(program_.timer_slot_count(), 3u);
    while (host_.lines.empty()) loop_.run_for(5);
    // The loop was stepped only until the first line appeared, so "b" and "c", due at 400 ms,
    // still hold their slots while slot 1 is free.
    EXPECT_EQ(host_.lines, std::vector<std::string>{"a"});
    EXPECT_EQ(program_.pending_timer_count(), 2u);
    timer({"print('d');", "20"});  // takes slot 1
    EXPECT_EQ(program_.timer_slot_count(), 3u);
    timer({"print('e');", "30"});  // every slot pending: a fourth one
    EXPECT_EQ(program_.timer_slot_count(), 4u);
    host_.run_timers(loop_);
    // Timers fire by due time, not by slot: "e" sits in the fourth slot but runs before "b" and
    // "c". Those two have equal intervals and keep the order in which they were made.
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"a", "d", "e", "b", "c"}));
}

TEST_F(ScriptTimers, AChainReusesItsOwnSlot) {
    // Each run prints n and, while n is above 1, queues the next as text: for n = 5 the pieces
    // join to "step(4);". At n = 1 the condition fails and the chain ends.
    load("step(n) { print(n); if(greater(n, 1)) { timer('step(', sub(n, 1), ');', 5); }; };\r\n");
    timer({"step(5);", "5"});
    host_.run_timers(loop_);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    // One slot is enough for five runs only because a slot counts as free by the time its own code
    // executes; otherwise the nested TIMER call would add a second one.
    EXPECT_EQ(program_.timer_slot_count(), 1u);
}

TEST_F(ScriptTimers, StoppedTimersNeverRun) {
    timer({"print('late');", "30"});
    timer({"print('later');", "60"});
    program_.Stop_AllTimers();
    EXPECT_EQ(program_.timer_slot_count(), 0u);
    // Runs past both intervals, 30 and 60 ms, so a timer that survived the stop would have
    // printed.
    loop_.run_for(120);
    EXPECT_TRUE(host_.lines.empty());
}

TEST_F(ScriptTimers, TimerCodeMayStopEveryTimerItsOwnIncluded) {
    host_.on_command = [this](std::string_view name, Skript_Parameter&, std::string&) {
        if (name == "stopall") program_.Stop_AllTimers();
        if (name == "cancelall") program_.Cancel();
    };
    // The stop comes from inside the running code, which must still finish: the print after it
    // appears, and the timer it then creates is a new one that fires. The waiting 80 ms timer is
    // dropped.
    timer({"stopall(); print('after stop'); timer('print(1);', 5);", "5"});
    timer({"print('never');", "80"});
    host_.run_timers(loop_);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"host: stopall()", "after stop", "1"}));

    host_.lines.clear();
    // Cancelling the whole program from timer code likewise lets the current run reach its end.
    timer({"cancelall(); print('after cancel');", "5"});
    host_.run_timers(loop_);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"host: cancelall()", "after cancel"}));
    EXPECT_EQ(program_.timer_slot_count(), 0u);
}

TEST_F(ScriptTimers, TimerCodeIsATopPacketOfItsOwn) {
    load(
        "main() { set(§secret, 'x'); timer('print(secret);', 5); timer('set(§mine, 7); "
        "print(mine);', 10); };\r\n");
    host_.run_main();
    host_.run_timers(loop_);
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{"Skript-Error: variable secret not found (code of TIMER at " +
                                            file_.string() +
                                            " line 2, function MAIN, line 1: print(secret))",
                                        "", "7"}));
}

TEST_F(ScriptTimers, SyntaxErrorsOfTimerCodeAreNotReported) {
    timer({"print('a'); print((('b');", "5"});
    host_.run_timers(loop_);
    // The complete first statement runs; the malformed rest is dropped without an error line.
    EXPECT_EQ(host_.lines, std::vector<std::string>{"a"});
}

TEST_F(ScriptTimers, AFailingTimerEndsItsRunAndCountsAsFired) {
    timer({"print('a'); print(chr(300)); print('never');", "5"});
    timer({"print('b');", "40"});
    host_.run_timers(loop_);
    // The failure on chr(300) skips the rest of that code, so "never" is missing, but the other
    // timer still prints "b".
    EXPECT_EQ(host_.lines,
              (std::vector<std::string>{
                  "a", "Skript-Failure: invalid argument on chr (code of a timer, line 1: "
                       "print(chr(300)))",
                  "b"}));
    timer({"print('c');", "5"});
    // Still two slots: the failed timer's slot was given back like that of one that ended
    // normally.
    EXPECT_EQ(program_.timer_slot_count(), 2u);
    host_.run_timers(loop_);
    EXPECT_EQ(host_.lines.back(), "c");
}

TEST_F(ScriptTimers, ACancelledTimerNeverFires) {
    // Builds a timer directly, outside the program's slot list. The local name hides the fixture's
    // timer() helper in this test.
    auto timer = std::make_shared<script::Skript_ATimer>(loop_);
    timer->Set_MainInterface(&program_);
    timer->Set_Code("print('x');");
    EXPECT_FALSE(timer->CanUnload());
    timer->Init_Timer(5);
    EXPECT_TRUE(timer->pending());
    timer->Cancel();
    EXPECT_FALSE(timer->pending());
    loop_.run_for(40);
    EXPECT_TRUE(host_.lines.empty());
    // Cancelling does not make a timer unloadable: the answer is the same as before it was
    // started.
    EXPECT_FALSE(timer->CanUnload());
}

// A failure in a timer's code ends that run only: the timer dispatch logs it under its event's
// name, and the timers after it still fire.
TEST_F(ScriptTimers, FailuresOfTimerCodeAreLoggedAndLaterTimersStillFire) {
    struct Case {
        std::string code;
        std::vector<std::string> lines;
        std::string failure;
    };
    // A failure of the script names the statement that was running.
    const std::string overflow =
        "overflow on timer (code of a timer, line 1: timer(\"print(1);\", 99999999999))";
    // The cases differ in who hears of the failure: an exception from the host command is only
    // logged, while a failure of the script also appears among the host's lines.
    const std::vector<Case> cases = {
        {"fail(); print('not reached');", {"host: fail()", "next"}, "boom"},
        {"timer('print(1);', 99999999999); print('not reached');",
         {"Skript-Failure: " + overflow, "next"},
         overflow},
    };
    host_.on_command = [](std::string_view name, Skript_Parameter&, std::string&) {
        if (name == "fail") throw std::runtime_error("boom");
    };
    base_test::FailureLines caught;
    std::vector<std::string>& failures = base_test::FailureLines::all();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The list is reached by reference and shared by the cases, so without clearing it the
        // second case would also see the first one's failure.
        failures.clear();
        host_.lines.clear();
        timer({c.code, "5"});
        timer({"print('next');", "30"});
        host_.run_timers(loop_);
        EXPECT_EQ(host_.lines, c.lines);
        EXPECT_EQ(failures, std::vector<std::string>{"Event ATimer_Timer failed: " + c.failure});
    }
}

}  // namespace
