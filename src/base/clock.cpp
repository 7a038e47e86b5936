/*
 * Turns two kernel clocks into milliseconds; CLOCK_BOOTTIME also counts time in suspend,
 * CLOCK_MONOTONIC does not.
 */
#include "base/clock.h"

#include <time.h>

namespace base {

int32_t tick_count_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // After 2147483647 the next value is -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace base
