// The rule that keeps a log text box (main window and debug window) below 32001 characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

inline constexpr size_t kLogBoxLimit = 32000;  // characters a log box may hold
inline constexpr size_t kLongLineKeep = 100;   // a line too long for the box keeps this many

// What one AddText did to the box, so that a view showing it can follow line by line.
struct LogBoxChange {
    bool cleared = false;      // the box was emptied first (it held too few whole lines)
    size_t dropped_lines = 0;  // whole lines removed from the top (when not cleared)
    size_t appended_at = 0;    // where the added text starts in the box
};

// Appends text, its control characters escaped (base/escape.h), and CR LF to box, first dropping
// the oldest lines until the result fits; a box without a line end is emptied, and a text that
// cannot fit even alone is cut to its first 100 characters followed by "...".
LogBoxChange AddText(std::string& box, std::string_view text);

}  // namespace shell
