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
int32_t RegisterTimer(ATimer& timer, int32_t delay);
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
