// The millisecond clock: milliseconds since system start, and a steppable clock for tests.
#pragma once

#include <cstdint>

namespace base {

// Milliseconds since system start as a signed 32-bit number (wraps like the platform counter).
int32_t tick_count_ms();

// Milliseconds on a monotonic clock as 64 bits, for time comparisons that must never wrap.
int64_t monotonic_ms();

}  // namespace base
