#include "net/timer.h"

#include "base/event.h"
#include "base/lifetime.h"
#include "base/number.h"
#include "base/restrict_warning.h"

#include <asio/steady_timer.hpp>

#include <algorithm>

#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {

namespace {

// Number of the "Fehler" info line of a tick that names no registered timer.
constexpr int kFailureNoEntry = 2;

// One periodic timer's place on its cadence.
struct PeriodicTimer {
    int32_t id;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    struct Cadence* cadence;
    bool shared_phase = false;  // keeps to its interval's grid (ATimer::SharedPhase)
};

// The ticking timers of one loop and one interval, in the order they are due. Timers of the same
// interval come due in the order they were last armed, so re-arming one is an append, and the
// loop waits on one platform timer per cadence rather than one per timer: thousands of streams
// ticking at the same interval cost the loop's timer queue one entry.
struct Cadence {
    Cadence(asio::io_context& io, std::chrono::milliseconds interval)
        : timer(io), io(&io), interval(interval) {}
    struct Entry {
        std::chrono::steady_clock::time_point due;
        int32_t id;
    };
    asio::steady_timer timer;
    asio::io_context* io;
    std::chrono::milliseconds interval;
    std::deque<Entry> order;  // by due time; entries of timers stopped since are skipped
    size_t members = 0;       // ticking timers on this cadence
    bool armed = false;
    std::chrono::steady_clock::time_point armed_for;
    base::Lifetime wait;  // of the latest wait, renewed for each: an earlier one was replaced
};

struct Module {
    std::unordered_map<int32_t, ATimer*> table;
    std::unordered_map<int32_t, std::unique_ptr<PeriodicTimer>> ticking;
    std::map<std::pair<asio::io_context*, int64_t>, std::shared_ptr<Cadence>> cadences;
    std::string running = "|";
    int32_t last_id = 0;
};

// Never destroyed: timers still running at program end are abandoned with the process, not torn
// down after the event loop they belong to.
Module& module() {
    static Module* m = new Module;
    return *m;
}

void fire(Cadence& c);

// The cadence's platform timer waits for its earliest entry.
void arm(Cadence& c) {
    if (c.order.empty()) return;
    const auto first = c.order.front().due;
    if (c.armed && c.armed_for == first) return;
    c.armed = true;
    c.armed_for = first;
    c.timer.expires_at(first);  // replaces a wait for a later entry
    // A wait that had already ended when it was replaced, or when its cadence went with its
    // last timer, still completes without an error, in the same turn: its token has expired
    // then, and it does nothing.
    c.wait.renew();
    c.timer.async_wait([cadence = &c, wait = c.wait.token()](const std::error_code& ec) {
        if (ec || !wait.alive()) return;
        cadence->armed = false;
        fire(*cadence);
    });
}

void enqueue(Cadence& c, PeriodicTimer& pt) {
    // Almost always the latest due time; a tick delivered late goes where it belongs.
    auto it = c.order.end();
    while (it != c.order.begin() && std::prev(it)->due > pt.due) --it;
    c.order.insert(it, Cadence::Entry{pt.due, pt.id});
}

// The timers whose ticks are due. Each is re-armed before any tick is handled, so that a tick
// arriving during a nested dispatch finds the previous one still running and is dropped.
void fire(Cadence& c) {
    auto& m = module();
    const auto now = std::chrono::steady_clock::now();
    std::vector<int32_t> due;
    while (!c.order.empty() && c.order.front().due <= now) {
        const Cadence::Entry e = c.order.front();
        c.order.pop_front();
        auto it = m.ticking.find(e.id);
        // A timer stopped since it was armed (or armed again since) is passed over.
        if (it == m.ticking.end() || it->second->cadence != &c || it->second->due != e.due)
            continue;
        PeriodicTimer& pt = *it->second;
        // Next tick on the regular cadence; when the loop was busy for whole intervals the missed
        // ticks are skipped, so one tick (never several) is delivered late.
        pt.due += pt.interval;
        if (pt.due <= now) {
            // A timer on the shared grid stays on it: its next tick is the grid's next one.
            pt.due = pt.shared_phase ? pt.due + (now - pt.due) / pt.interval * pt.interval +
                                           pt.interval
                                     : now + pt.interval;
        }
        enqueue(c, pt);
        due.push_back(e.id);
    }
    arm(c);
    // The cadence may go from here on (a handler stops the last of its timers).
    for (int32_t id : due) {
        if (m.ticking.count(id)) Timer_Modul::TimerCallback(id);
    }
}

Cadence& cadence_for(asio::io_context& io, std::chrono::milliseconds interval) {
    auto& slot = module().cadences[{&io, interval.count()}];
    if (!slot) slot = std::make_shared<Cadence>(io, interval);
    return *slot;
}

void leave_cadence(PeriodicTimer& pt) {
    Cadence& c = *pt.cadence;
    if (--c.members != 0) return;
    // Its last timer: the platform timer goes (its wait ends as cancelled) and with it the
    // entries of the timers stopped since.
    module().cadences.erase({c.io, c.interval.count()});
}

// The timer's ticks end; its table entry and owner stay as they are.
void stop_ticking(int32_t id) {
    auto& m = module();
    auto it = m.ticking.find(id);
    if (it == m.ticking.end()) return;
    std::unique_ptr<PeriodicTimer> pt = std::move(it->second);
    m.ticking.erase(it);
    leave_cadence(*pt);  // its entry is passed over when reached
}

void replace_running(const std::string& marker) {
    auto& running = module().running;
    size_t pos = running.find(marker);
    VINTOR_BOGUS_RESTRICT_BEGIN
    if (pos != std::string::npos) running.replace(pos, marker.size(), "|");
    VINTOR_BOGUS_RESTRICT_END
}

// A tick that names no registered timer: its ticks end.
void tick_failed(int32_t id, const std::string& marker, int number, const std::string& text) {
    replace_running(marker);
    if (diag::g_hooks_active) {
        diag::WriteProcessInfo("Fehler " + base::write_int(number) + ": " + text);
    }
    stop_ticking(id);
}

}  // namespace

namespace Timer_Modul {

int32_t RegisterTimer(ATimer& timer, int32_t delay, bool shared_phase) {
    auto& m = module();
    // Identifiers count up and skip any still in use, so a late completion of a destroyed timer
    // can never be taken for a new one.
    do {
        m.last_id = m.last_id == INT32_MAX ? 1 : m.last_id + 1;
    } while (m.table.count(m.last_id) || m.ticking.count(m.last_id));
    int32_t id = m.last_id;
    if (delay < kMinimumDelayMs) delay = kMinimumDelayMs;
    const std::chrono::milliseconds interval(delay);
    Cadence& c = cadence_for(timer.loop().context(), interval);
    auto due = std::chrono::steady_clock::now() + interval;
    if (shared_phase) {
        // Up to the next step of the grid; later ticks keep to it, being whole intervals apart.
        const auto step = std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(1), std::chrono::steady_clock::duration(interval) / kSharedPhaseSteps);
        const auto into = due.time_since_epoch() % step;
        if (into.count() != 0) due += step - into;
    }
    auto pt = std::make_unique<PeriodicTimer>(PeriodicTimer{id, interval, due, &c, shared_phase});
    ++c.members;
    enqueue(c, *pt);
    arm(c);
    m.ticking.emplace(id, std::move(pt));
    m.table[id] = &timer;
    return id;
}

void UnregisterTimer(int32_t id) {
    auto& m = module();
    stop_ticking(id);
    m.table.erase(id);
}

void ResetTimers() {
    VINTOR_BOGUS_RESTRICT_BEGIN
    module().running = "|";
    VINTOR_BOGUS_RESTRICT_END
}

void TimerCallback(int32_t id) {
    auto& m = module();
    std::string id_text = base::write_int(id);
    std::string marker = "|" + id_text + "|";
    if (m.running.find(marker) != std::string::npos) return;
    m.running += id_text;
    m.running += '|';
    diag::ProcedureStart("Event ATimer_Timer");
    if (diag::g_hooks_active) diag::WriteProcessInfo("TimerID = " + id_text);
    auto it = m.table.find(id);
    if (it == m.table.end()) {
        tick_failed(id, marker, kFailureNoEntry, "timer not registered");
    } else {
        // A handler that fails is logged, and its timer goes on ticking.
        it->second->RaiseEvent_Timer();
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
    // Through a copy: the handler may destroy this timer (and the stored handler with it).
    base::raise_event("Event ATimer_Timer", OnTimer);
}

void ATimer::StartTimer() {
    if (TimerID != 0) return;
    TimerID = Timer_Modul::RegisterTimer(*this, Delay, SharedPhase);
}

void ATimer::StoppTimer() {
    if (TimerID == 0) return;
    Timer_Modul::UnregisterTimer(TimerID);
    TimerID = 0;
}

}  // namespace net
