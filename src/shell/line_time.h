// The time put in front of log lines when a setting asks for it: local wall-clock time to the
// millisecond with its offset from UTC, e.g. "2026-12-25T20:15:46.123+01:00 ".
#pragma once

#include <chrono>
#include <string>

namespace shell {

// Appends the time `when` and one space.
void append_line_time(std::string& out, std::chrono::system_clock::time_point when);
// Appends the time now and one space.
void append_line_time_now(std::string& out);

}  // namespace shell
