// The program's request to stop what runs now: set from a signal handler (async-signal-safe),
// read by the script evaluator at each step so that a script that never returns to the event
// loop still ends when the operator asks the program to stop.
#pragma once

#include <atomic>

namespace base {

namespace detail {
inline std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
}  // namespace detail

// Asks the running script invocation to end at its next step. Safe in a signal handler.
inline void request_interrupt() noexcept {
    detail::g_interrupt.store(true, std::memory_order_relaxed);
}
// Withdraws the request, once the event loop has taken it up.
inline void clear_interrupt() noexcept {
    detail::g_interrupt.store(false, std::memory_order_relaxed);
}
inline bool interrupt_requested() noexcept {
    return detail::g_interrupt.load(std::memory_order_relaxed);
}

}  // namespace base
