#include "net/timer.h"

#include "base/failure_lines.h"
#include "base/restrict_warning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using net::ATimer;
namespace tm = net::Timer_Modul;

// Runs the loop until `done` holds or two seconds have passed.
template <typename Pred>
void run_until(net::EventLoop& loop, Pred done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        loop.context().restart();
        loop.context().run_one_for(std::chrono::milliseconds(20));
    }
}

TEST(Timer, TicksUntilStopped) {
    net::EventLoop loop;
    ATimer timer(loop);
    timer.Delay = 5;
    int ticks = 0;
    timer.OnTimer = [&] {
        if (++ticks == 3) timer.StoppTimer();
    };
    EXPECT_FALSE(timer.GetStatus());
    timer.StartTimer();
    EXPECT_TRUE(timer.GetStatus());
    EXPECT_TRUE(timer.IsRunning());
    run_until(loop, [&] { return ticks >= 3; });
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer.IsRunning());
    loop.run_for(30);
    EXPECT_EQ(ticks, 3);
}

TEST(Timer, StartAndStopAreIdempotent) {
    net::EventLoop loop;
    ATimer timer(loop);
    timer.StoppTimer();  // stopped: nothing happens
    EXPECT_EQ(timer.timer_id(), 0);
    timer.Delay = 1000;
    timer.StartTimer();
    int32_t id = timer.timer_id();
    EXPECT_GT(id, 0);
    timer.Delay = 1;
    timer.StartTimer();  // running: keeps its timer and interval
    EXPECT_EQ(timer.timer_id(), id);
    int ticks = 0;
    timer.OnTimer = [&] { ++ticks; };
    loop.run_for(30);
    EXPECT_EQ(ticks, 0);
    timer.StoppTimer();
    EXPECT_EQ(tm::FindTimer(id), nullptr);
}

TEST(Timer, TwoTimersGetDifferentIdentifiers) {
    net::EventLoop loop;
    ATimer a(loop), b(loop);
    a.Delay = b.Delay = 1000;
    size_t before = tm::TimerCount();
    a.StartTimer();
    b.StartTimer();
    EXPECT_NE(a.timer_id(), b.timer_id());
    EXPECT_EQ(tm::FindTimer(a.timer_id()), &a);
    EXPECT_EQ(tm::FindTimer(b.timer_id()), &b);
    EXPECT_EQ(tm::TimerCount(), before + 2);
}

TEST(Timer, DestroyingStopsIt) {
    net::EventLoop loop;
    int32_t id;
    {
        ATimer timer(loop);
        timer.Delay = 1;
        timer.StartTimer();
        id = timer.timer_id();
    }
    EXPECT_EQ(tm::FindTimer(id), nullptr);
    EXPECT_FALSE(tm::IsTicking(id));
    loop.run_for(20);  // the cancelled wait completes harmlessly
}

TEST(Timer, AFailingHandlerIsLoggedAndItsTimerGoesOnTicking) {
    base_test::FailureLines failures;
    const std::vector<std::string>& lines = base_test::FailureLines::all();
    net::EventLoop loop;
    ATimer timer(loop);
    timer.Delay = 2;
    int ticks = 0;
    timer.OnTimer = [&] {
        ++ticks;
        throw std::runtime_error("boom");
    };
    timer.StartTimer();
    int32_t id = timer.timer_id();
    run_until(loop, [&] { return ticks >= 3; });
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(timer.GetStatus());
    EXPECT_TRUE(tm::IsTicking(id));
    EXPECT_EQ(tm::FindTimer(id), &timer);
    EXPECT_EQ(tm::RunningTimers(), "|");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Event ATimer_Timer failed: boom");
}

TEST(Timer, TickForUnknownIdentifierTakesFailurePath) {
    size_t before = tm::TimerCount();
    tm::TimerCallback(987654);
    EXPECT_EQ(tm::RunningTimers(), "|");
    EXPECT_EQ(tm::TimerCount(), before);
}

TEST(Timer, NestedTickOfSameTimerIsDropped) {
    net::EventLoop loop;
    ATimer timer(loop);
    timer.Delay = 2;
    int entered = 0, depth = 0, max_depth = 0;
    std::string running_inside;
    timer.OnTimer = [&] {
        ++entered;
        max_depth = std::max(max_depth, ++depth);
        if (entered == 1) {
            running_inside = tm::RunningTimers();
            // A nested dispatch, as a modal interaction would run: the timer's own ticks come
            // due meanwhile and must not re-enter this handler.
            tm::TimerCallback(timer.timer_id());
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < until) {
                loop.context().run_one_for(std::chrono::milliseconds(5));
            }
        }
        --depth;
    };
    timer.StartTimer();
    run_until(loop, [&] { return entered >= 2; });
    EXPECT_EQ(max_depth, 1);
    VINTOR_BOGUS_RESTRICT_BEGIN
    EXPECT_EQ(running_inside, "|" + std::to_string(timer.timer_id()) + "|");
    VINTOR_BOGUS_RESTRICT_END
    EXPECT_GE(entered, 2);  // the next tick after the handler returned arrived
    EXPECT_EQ(tm::RunningTimers(), "|");
}

TEST(Timer, OtherTimersNestInsideAHandler) {
    net::EventLoop loop;
    ATimer outer(loop), inner(loop);
    outer.Delay = 1000;
    inner.Delay = 1000;
    std::string seen;
    inner.OnTimer = [&] { seen = tm::RunningTimers(); };
    outer.OnTimer = [&] { tm::TimerCallback(inner.timer_id()); };
    outer.StartTimer();
    inner.StartTimer();
    tm::TimerCallback(outer.timer_id());
    VINTOR_BOGUS_RESTRICT_BEGIN
    EXPECT_EQ(seen, "|" + std::to_string(outer.timer_id()) + "|" +
                        std::to_string(inner.timer_id()) + "|");
    VINTOR_BOGUS_RESTRICT_END
}

TEST(Timer, BusyLoopLeavesOnePendingTick) {
    net::EventLoop loop;
    ATimer timer(loop);
    // Intervals long against one poll, so a loaded machine cannot let the re-armed tick come due
    // while the missed ones are being handled.
    timer.Delay = 50;
    int ticks = 0;
    timer.OnTimer = [&] { ++ticks; };
    timer.StartTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a dozen intervals
    loop.poll();
    EXPECT_EQ(ticks, 1);
}

TEST(Timer, HandlerMayDestroyOrRestartItsTimer) {
    net::EventLoop loop;
    auto doomed = std::make_unique<ATimer>(loop);
    doomed->Delay = 1;
    int doomed_ticks = 0;
    doomed->OnTimer = [&] {
        ++doomed_ticks;
        doomed.reset();
    };
    doomed->StartTimer();

    ATimer restarted(loop);
    restarted.Delay = 1;
    int restarts = 0;
    restarted.OnTimer = [&] {
        ++restarts;
        restarted.StoppTimer();
        restarted.StartTimer();
    };
    restarted.StartTimer();

    run_until(loop, [&] { return doomed_ticks >= 1 && restarts >= 3; });
    loop.run_for(10);
    EXPECT_EQ(doomed_ticks, 1);
    EXPECT_GE(restarts, 3);
    EXPECT_TRUE(restarted.IsRunning());
    EXPECT_EQ(tm::RunningTimers(), "|");
}

TEST(Timer, StoppingATimerWhoseTickIsDueInTheSameTurnIsSafe) {
    // Two intervals, so two shared waits, both due by the time the loop looks: their ticks are
    // handed out together. Whichever comes first stops the other, the last timer of its
    // interval; the other's tick, already on its way, must find nothing to run.
    net::EventLoop loop;
    ATimer a(loop), b(loop);
    a.Delay = 20;
    b.Delay = 30;
    int ticks = 0;
    a.OnTimer = [&] {
        ++ticks;
        b.StoppTimer();
    };
    b.OnTimer = [&] {
        ++ticks;
        a.StoppTimer();
    };
    a.StartTimer();
    b.StartTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    loop.poll();
    EXPECT_EQ(ticks, 1);
    EXPECT_NE(a.IsRunning(), b.IsRunning());
    // The stopped one's interval starts afresh.
    ATimer& stopped = a.IsRunning() ? b : a;
    (a.IsRunning() ? a : b).OnTimer = nullptr;
    int again = 0;
    stopped.OnTimer = [&] { ++again; };
    stopped.StartTimer();
    run_until(loop, [&] { return again >= 2; });
    EXPECT_GE(again, 2);
}

TEST(Timer, ZeroDelayStillYieldsToTheLoop) {
    net::EventLoop loop;
    ATimer timer(loop);
    timer.Delay = 0;
    int ticks = 0;
    bool other_ran = false;
    timer.OnTimer = [&] { ++ticks; };
    timer.StartTimer();
    loop.post([&] { other_ran = true; });
    run_until(loop, [&] { return ticks >= 3 && other_ran; });
    EXPECT_TRUE(other_ran);
    EXPECT_GE(ticks, 3);
}

}  // namespace

namespace {

int32_t class_count(const char* name) {
    for (const auto& row : diag::ClassCounts()) {
        if (row.name == name) return row.count;
    }
    return -1;
}

TEST(Timer, ManyTimersOfOneIntervalTickIndependently) {
    // Timers of one interval share their wait: stopping, destroying or restarting some must
    // leave the others' ticks as they were, and a later interval has its own cadence.
    net::EventLoop loop;
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<ATimer>> timers;
    std::vector<int> ticks(kCount, 0);
    for (int i = 0; i < kCount; ++i) {
        timers.push_back(std::make_unique<ATimer>(loop));
        timers[i]->Delay = 5;
        timers[i]->OnTimer = [&, i] {
            ++ticks[i];
            // Every third stops itself at its first tick, every third but one is destroyed by
            // its neighbour's.
            if (i % 3 == 0) timers[i]->StoppTimer();
            if (i % 3 == 1 && i + 1 < kCount && timers[i + 1]) timers[i + 1].reset();
        };
        timers[i]->StartTimer();
    }
    ATimer slow(loop);
    slow.Delay = 40;
    int slow_ticks = 0;
    slow.OnTimer = [&] { ++slow_ticks; };
    slow.StartTimer();
    run_until(loop, [&] { return ticks[1] >= 6; });
    for (int i = 0; i < kCount; ++i) {
        if (i % 3 == 0) {
            EXPECT_EQ(ticks[i], 1) << i;
        }
        if (i % 3 == 1) {
            EXPECT_GE(ticks[i], 5) << i;
        }
        if (i % 3 == 2) {
            EXPECT_LE(ticks[i], 1) << i;
        }
    }
    // A stopped timer started again ticks on a fresh place; so does a new one of the interval.
    const int before = ticks[0];
    timers[0]->StartTimer();
    run_until(loop, [&] { return ticks[0] == before + 1; });
    EXPECT_EQ(ticks[0], before + 1);
    for (auto& t : timers)
        if (t) t->StoppTimer();
    ATimer late(loop);
    late.Delay = 5;
    int late_ticks = 0;
    late.OnTimer = [&] { ++late_ticks; };
    late.StartTimer();
    run_until(loop, [&] { return late_ticks >= 2; });
    EXPECT_GE(late_ticks, 2);
    EXPECT_GE(slow_ticks, 1);
}

TEST(Timer, SharedPhaseTimersStartedWithinOneStepTickTogether) {
    // Started a few milliseconds apart within one step of their grid (a tenth of the interval),
    // timers on the shared grid come due in one wake-up; neither ticks sooner than its Delay
    // after its start. A start that the machine delayed into the next step is tried again.
    constexpr int kDelay = 100;
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    auto step_of = [](steady_clock::time_point t) {
        return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() /
               (kDelay / tm::kSharedPhaseSteps);
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        net::EventLoop loop;
        ATimer a(loop), b(loop);
        a.Delay = b.Delay = kDelay;
        a.SharedPhase = b.SharedPhase = true;
        steady_clock::time_point a_first{}, b_first{};
        bool marker_ran = false, b_before_marker = false;
        a.OnTimer = [&] {
            if (a_first == steady_clock::time_point{}) {
                a_first = steady_clock::now();
                // Runs after the handler that delivers this tick; B's tick of the same wake-up
                // comes before it.
                loop.post([&] { marker_ran = true; });
            }
        };
        b.OnTimer = [&] {
            if (b_first != steady_clock::time_point{}) return;
            b_first = steady_clock::now();
            b_before_marker = !marker_ran;
        };
        // A at the start of a step, B 4 ms later in the same step.
        while (std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
                       .count() %
                   (kDelay / tm::kSharedPhaseSteps) !=
               1) {
        }
        const auto a_start = steady_clock::now();
        a.StartTimer();
        while (steady_clock::now() < a_start + milliseconds(4)) {
        }
        const auto b_start = steady_clock::now();
        b.StartTimer();
        if (step_of(b_start) != step_of(a_start)) continue;
        run_until(loop, [&] { return a_first != steady_clock::time_point{} &&
                                     b_first != steady_clock::time_point{}; });
        EXPECT_GE(a_first - a_start, milliseconds(kDelay));
        EXPECT_GE(b_first - b_start, milliseconds(kDelay));
        EXPECT_TRUE(b_before_marker);
        return;
    }
    GTEST_SKIP() << "no two starts within one step of the grid on this machine";
}

int64_t procedure_runs(const char* name) {
    for (const auto& row : diag::ProcedureRows()) {
        if (row.name == name) return row.count;
    }
    return -1;
}

TEST(Timer, CountsItselfAndProfilesEveryTick) {
    diag::ResetDiagnostics();
    diag::SetStarted(true);
    diag::SetDebugWindow(true);
    {
        net::EventLoop loop;
        net::ATimer timer(loop);
        EXPECT_EQ(class_count("ATimer"), 1);
        timer.Delay = 1;
        int ticks = 0;
        timer.OnTimer = [&] {
            if (++ticks == 2) timer.StoppTimer();
        };
        timer.StartTimer();
        run_until(loop, [&] { return ticks == 2; });
        EXPECT_EQ(procedure_runs("Event ATimer_Timer"), 2);
    }
    EXPECT_EQ(class_count("ATimer"), 0);
    diag::ResetDiagnostics();
    diag::SetStarted(false);
}

}  // namespace
