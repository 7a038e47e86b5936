// The interval timer of the whole system (ATimer) and the program-wide timer module that keeps
// the running timers and runs every tick through one entry point.
#pragma once

#include "base/diagnostics.h"
#include "net/event_loop.h"

#include <cstdint>
#include <functional>
#include <string>

namespace net {

class ATimer;

// Program-wide table of running timers; every tick of every timer passes TimerCallback.
namespace Timer_Modul {

// Creates a periodic timer of `delay` milliseconds on the timer's event loop whose ticks arrive
// at TimerCallback; returns its identifier (positive, unique among running timers).
// With shared_phase the ticks fall on the interval's shared grid (see ATimer::SharedPhase).
int32_t RegisterTimer(ATimer& timer, int32_t delay, bool shared_phase = false);
// Destroys the periodic timer and removes its table entry.
void UnregisterTimer(int32_t id);
// Start-up reset: no tick is being handled.
void ResetTimers();
// Runs one tick of timer `id`: drops it while the same timer's tick is still being handled,
// otherwise raises the owner's Timer event. A handler that fails is logged and its timer goes on
// ticking; a tick that names no registered timer ends that timer's ticks.
void TimerCallback(int32_t id);

// The timers whose tick is being handled right now, "|" followed by each identifier and "|".
const std::string& RunningTimers();
// The timer registered under `id`, nullptr when there is none.
ATimer* FindTimer(int32_t id);
// Whether a periodic timer with this identifier still ticks.
bool IsTicking(int32_t id);
// Number of entries in the table of running timers.
size_t TimerCount();

// Shortest interval the periodic timer accepts; smaller delays are raised to it so that a timer
// can never spin the loop.
inline constexpr int32_t kMinimumDelayMs = 1;

// Steps of an interval's shared grid: a tick on it may come this fraction of the interval late.
inline constexpr int32_t kSharedPhaseSteps = 10;

}  // namespace Timer_Modul

// A periodic timer owned by one component, which handles its Timer event. Destroying it stops it.
class ATimer {
  public:
    explicit ATimer(EventLoop& loop) : loop_(loop) {}
    ~ATimer() { StoppTimer(); }
    ATimer(const ATimer&) = delete;
    ATimer& operator=(const ATimer&) = delete;

    // Interval between ticks in milliseconds; read only when the timer starts.
    int32_t Delay = 0;
    // Carried for callers that set it; it does not influence the timer.
    int32_t Resolution = 0;
    // Ticks fall on a grid shared by every such timer of the same interval and loop (steps of a
    // tenth of the interval on the loop's clock), so that thousands of them wake the loop once
    // per step rather than each at its own moment. The first tick still comes no sooner than
    // Delay after the start, and at most a step later. Read only when the timer starts.
    bool SharedPhase = false;

    // Raised once per tick. The handler may stop, restart or destroy this timer.
    std::function<void()> OnTimer;

    // Raises the Timer event; called only by the timer module's tick.
    void RaiseEvent_Timer();
    // Starts ticking every Delay milliseconds; does nothing while running.
    void StartTimer();
    // Stops ticking; does nothing while stopped.
    void StoppTimer();
    // True while running.
    bool GetStatus() const { return TimerID != 0; }
    bool IsRunning() const { return TimerID != 0; }

    EventLoop& loop() { return loop_; }
    // Identifier of the running timer, 0 while stopped.
    int32_t timer_id() const { return TimerID; }

  private:
    EventLoop& loop_;
    int32_t TimerID = 0;
    diag::InstanceCount count_{"ATimer"};
};

}  // namespace net
