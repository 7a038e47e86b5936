// Test helper: catches the lines about failed event handlers while it lives, instead of their
// going to standard error.
#pragma once

#include "base/event.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace base_test {

class FailureLines {
  public:
    FailureLines() {
        all().clear();
        base::SetHandlerFailureSink([](std::string_view line) { all().emplace_back(line); });
    }
    ~FailureLines() { base::SetHandlerFailureSink(nullptr); }
    FailureLines(const FailureLines&) = delete;
    FailureLines& operator=(const FailureLines&) = delete;

    // The lines caught so far, oldest first.
    static std::vector<std::string>& all() {
        static std::vector<std::string> lines;
        return lines;
    }
    bool has(const std::string& line) const {
        return std::find(all().begin(), all().end(), line) != all().end();
    }
};

}  // namespace base_test
