#include "net/timer.h"

#include "base/number.h"

#include <asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <unordered_map>

namespace net {

namespace {

// Numbers of the "Fehler" info line.
constexpr int kFailureHandler = 1;  // the owner's Timer handler failed
constexpr int kFailureNoEntry = 2;  // the tick names no registered timer

// One periodic platform timer. It re-arms itself before each tick is handled, so that a tick
// arriving during a nested dispatch finds the previous one still running and is dropped.
struct PeriodicTimer {
    PeriodicTimer(asio::io_context& io, int32_t id, int32_t delay)
        : timer(io), id(id), interval(delay) {}
    asio::steady_timer timer;
    int32_t id;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
};

struct Module {
    std::unordered_map<int32_t, ATimer*> table;
    std::unordered_map<int32_t, std::unique_ptr<PeriodicTimer>> ticking;
    std::string running = "|";
    int32_t last_id = 0;
};

// Never destroyed: timers still running at program end are abandoned with the process, not torn
// down after the event loop they belong to.
Module& module() {
    static Module* m = new Module;
    return *m;
}

void arm(PeriodicTimer& pt);

// Completion of one wait. The timer is looked up by identifier: a timer destroyed since the wait
// began (stopped, or its owner gone) makes this a no-op even when the wait had already expired.
void on_expiry(int32_t id, const std::error_code& ec) {
    if (ec) return;
    auto& m = module();
    auto it = m.ticking.find(id);
    if (it == m.ticking.end()) return;
    PeriodicTimer& pt = *it->second;
    // Next tick on the regular cadence; when the loop was busy for whole intervals the missed
    // ticks are skipped, so one tick (never several) is delivered late.
    auto now = std::chrono::steady_clock::now();
    pt.due += pt.interval;
    if (pt.due <= now) pt.due = now + pt.interval;
    arm(pt);
    // pt may be destroyed from here on (the handler stops or destroys its timer).
    Timer_Modul::TimerCallback(id);
}

void arm(PeriodicTimer& pt) {
    pt.timer.expires_at(pt.due);
    int32_t id = pt.id;
    pt.timer.async_wait([id](const std::error_code& ec) { on_expiry(id, ec); });
}

void replace_running(const std::string& marker) {
    auto& running = module().running;
    size_t pos = running.find(marker);
    if (pos != std::string::npos) running.replace(pos, marker.size(), "|");
}

// Failure path of a tick: the timer's ticks end, its table entry and owner stay as they are.
void tick_failed(int32_t id, const std::string& marker, int number, const std::string& text) {
    replace_running(marker);
    if (diag::g_hooks_active) {
        diag::WriteProcessInfo("Fehler " + base::write_int(number) + ": " + text);
    }
    module().ticking.erase(id);
}

}  // namespace

namespace Timer_Modul {

int32_t RegisterTimer(ATimer& timer, int32_t delay) {
    auto& m = module();
    // Identifiers count up and skip any still in use, so a late completion of a destroyed timer
    // can never be taken for a new one.
    do {
        m.last_id = m.last_id == INT32_MAX ? 1 : m.last_id + 1;
    } while (m.table.count(m.last_id) || m.ticking.count(m.last_id));
    int32_t id = m.last_id;
    if (delay < kMinimumDelayMs) delay = kMinimumDelayMs;
    auto pt = std::make_unique<PeriodicTimer>(timer.loop().context(), id, delay);
    pt->due = std::chrono::steady_clock::now() + pt->interval;
    arm(*pt);
    m.ticking.emplace(id, std::move(pt));
    m.table[id] = &timer;
    return id;
}

void UnregisterTimer(int32_t id) {
    auto& m = module();
    m.ticking.erase(id);  // destroying the steady_timer cancels its wait
    m.table.erase(id);
}

void ResetTimers() {
    module().running = "|";
}

void TimerCallback(int32_t id) {
    auto& m = module();
    std::string id_text = base::write_int(id);
    std::string marker = "|" + id_text + "|";
    if (m.running.find(marker) != std::string::npos) return;
    m.running += id_text;
    m.running += '|';
    diag::ProcedureStart("Event ATimer_Timer");
    try {
        if (diag::g_hooks_active) diag::WriteProcessInfo("TimerID = " + id_text);
    } catch (const std::exception& e) {
        tick_failed(id, marker, kFailureHandler, e.what());
    } catch (...) {
        tick_failed(id, marker, kFailureHandler, "unknown failure");
    }
    try {
        auto it = m.table.find(id);
        if (it == m.table.end()) {
            tick_failed(id, marker, kFailureNoEntry, "timer not registered");
        } else {
            it->second->RaiseEvent_Timer();
        }
    } catch (const std::exception& e) {
        tick_failed(id, marker, kFailureHandler, e.what());
    } catch (...) {
        tick_failed(id, marker, kFailureHandler, "unknown failure");
    }
    diag::ProcedureEnd("Event ATimer_Timer");
    replace_running(marker);
}

const std::string& RunningTimers() {
    return module().running;
}

ATimer* FindTimer(int32_t id) {
    auto& m = module();
    auto it = m.table.find(id);
    return it == m.table.end() ? nullptr : it->second;
}

bool IsTicking(int32_t id) {
    return module().ticking.count(id) != 0;
}

size_t TimerCount() {
    return module().table.size();
}

}  // namespace Timer_Modul

void ATimer::RaiseEvent_Timer() {
    if (!OnTimer) return;
    // A copy runs, so that the handler may destroy this timer (and the stored handler with it).
    auto handler = OnTimer;
    handler();
}

void ATimer::StartTimer() {
    if (TimerID != 0) return;
    TimerID = Timer_Modul::RegisterTimer(*this, Delay);
}

void ATimer::StoppTimer() {
    if (TimerID == 0) return;
    Timer_Modul::UnregisterTimer(TimerID);
    TimerID = 0;
}

}  // namespace net
