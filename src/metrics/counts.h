// The programs' counters for the metrics page: plain integers that the code being counted
// increments on its own paths (nothing more than an add, so counting costs nothing where the
// work is), read only when the page is asked for. Header only, so that every library may count
// without linking anything.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/diagnostics.h"

namespace metrics {

// A counter of a few texts the program itself names (error reasons, failure kinds): the texts
// are its own constants, so a small table found by a walk is all it takes. A text beyond the
// table is counted under kOtherText.
class TextCounts {
  public:
    // More distinct texts than the program has; a new one beyond it lands under kOtherText.
    static constexpr size_t kMaxTexts = 32;
    static constexpr std::string_view kOtherText = "other";

    void add(std::string_view text) {
        for (size_t i = 0; i < used_; ++i) {
            if (entries_[i].text == text) {
                ++entries_[i].count;
                return;
            }
        }
        if (used_ < kMaxTexts) {
            entries_[used_].text = std::string(text);
            entries_[used_].count = 1;
            ++used_;
            return;
        }
        if (other_++ == 0)
            diag::WriteLog("metrics: more than " + std::to_string(kMaxTexts) +
                           " texts to count; the rest are counted as \"other\"");
    }
    size_t size() const { return used_; }
    const std::string& text_at(size_t i) const { return entries_[i].text; }
    uint64_t count_at(size_t i) const { return entries_[i].count; }
    // Texts that found no room in the table.
    uint64_t other() const { return other_; }
    uint64_t count(std::string_view text) const {
        for (size_t i = 0; i < used_; ++i)
            if (entries_[i].text == text) return entries_[i].count;
        return 0;
    }

  private:
    struct Entry {
        std::string text;
        uint64_t count = 0;
    };
    std::array<Entry, kMaxTexts> entries_{};
    size_t used_ = 0;
    uint64_t other_ = 0;
};

// Which long-lived answer a count is about.
enum class Stream : size_t { user = 0, action = 1 };
inline constexpr size_t kStreamKinds = 2;

// The relay's counts. Requests are counted by page in the order of relay::Page, with one slot
// past them for a page the relay does not have.
struct RelayCounts {
    static constexpr size_t kPageSlots = 10;
    std::array<uint64_t, kPageSlots> requests{};
    TextCounts error_answers;
    // Bytes and change or action lines written into open streams (their heads not included).
    std::array<uint64_t, kStreamKinds> stream_bytes{};
    std::array<uint64_t, kStreamKinds> stream_lines{};
    // Streams whose connection fell behind and made them hold back, and those closed because
    // what they held passed their bound.
    std::array<uint64_t, kStreamKinds> streams_held{};
    std::array<uint64_t, kStreamKinds> streams_closed{};
    uint64_t games_created = 0;
    uint64_t users_joined = 0;
};

// Connections the listeners of the program refused at their connection bound.
struct ListenerCounts {
    uint64_t refused = 0;
};

// The game server's counts.
struct GameServerCounts {
    // Script invocations from outside (an event, a timer, the main function).
    uint64_t invocations = 0;
    // Run-time failures that ended an invocation, by kind (see failure_kind).
    TextCounts failures;
    // Posts of changes to the relay, requests to the relay repeated after a failure, and
    // action lines read from the action stream.
    uint64_t posts = 0;
    uint64_t repeats = 0;
    uint64_t action_lines = 0;
    // When the relay last answered (a whole answer or a piece of the action stream), in
    // seconds since the epoch; 0 before the first.
    double last_relay_answer_s = 0;
};

inline RelayCounts relay;
inline ListenerCounts listener;
inline GameServerCounts gameserver;

// Counts an answer from the relay now.
inline void note_relay_answer() {
    gameserver.last_relay_answer_s =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The kind of a script's run-time failure, read from the start of its text; a text of no known
// kind is "other".
inline std::string_view failure_kind(std::string_view text) {
    struct Kind {
        std::string_view begins;
        std::string_view kind;
    };
    static constexpr Kind kKinds[] = {
        {"step budget exceeded", "step_budget"},
        {"nesting depth exceeded", "nesting_depth"},
        {"text too long", "text_too_long"},
        {"division by zero", "division_by_zero"},
        {"overflow", "overflow"},
        {"invalid argument", "invalid_argument"},
        {"type mismatch", "type_mismatch"},
        {"stopped", "stopped"},
    };
    for (const Kind& k : kKinds)
        if (text.substr(0, k.begins.size()) == k.begins) return k.kind;
    return "other";
}

// Counts a run-time failure of a script invocation.
inline void count_script_failure(std::string_view text) {
    gameserver.failures.add(failure_kind(text));
}

}  // namespace metrics
