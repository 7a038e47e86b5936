/*
 * Builds the wording of the relay's log lines about slow or closed streams, removed users and
 * games, and refused posts. Each function only returns a string; logging it is the caller's part.
 * The four stream lines begin with the party's address, the others carry none.
 */
#include "relay/stream_bounds.h"

#include "base/number.h"

namespace relay::log_lines {

namespace {

// The leading space belongs to the result, so it follows the last word directly: 7 gives "
// (Index=7)".
std::string where(int32_t index) {
    return " (Index=" + base::write_int(index) + ")";
}

std::string where(int32_t index, int32_t user_index) {
    return " (Index=" + base::write_int(index) + ", User_Index=" + base::write_int(user_index) +
           ")";
}

}  // namespace

std::string user_stream_held(std::string_view address, int32_t index, int32_t user_index) {
    return std::string(address) + " reads its user stream too slowly: changes wait" +
           where(index, user_index);
}

std::string user_stream_closed(std::string_view address, int32_t index, int32_t user_index,
                               size_t bound) {
    // Names the bound, not what was queued: by default 8388608, though within the grace time the
    // queue may have grown well past it.
    return std::string(address) + " has left more than " +
           base::write_int(static_cast<long long>(bound)) +
           " bytes of its user stream unread: connection closed" + where(index, user_index);
}

std::string action_stream_held(std::string_view address, int32_t index) {
    return std::string(address) + " reads its action stream too slowly: actions wait" +
           where(index);
}

std::string action_stream_closed(std::string_view address, int32_t index, size_t bound) {
    return std::string(address) + " has left more than " +
           base::write_int(static_cast<long long>(bound)) +
           " bytes of its action stream unread: connection closed" + where(index);
}

// Whole seconds, rounded down: 90500 ms reads as 90 s, anything under 1000 ms as 0 s.
std::string user_ended_away(int32_t index, int32_t user_index, int64_t away_ms) {
    return "a user without an open stream for " + base::write_int(away_ms / 1000) +
           " s was removed" + where(index, user_index);
}

std::string game_orphaned(int32_t index, std::string_view name, int64_t away_ms) {
    return "game " + base::write_int(index) + " (" + std::string(name) +
           ") was removed: its game server had no action stream open and made no post for " +
           base::write_int(away_ms / 1000) + " s";
}

// With a bound of 65536, a post of 70000 bytes shows both numbers, size first.
std::string action_refused(int32_t index, int32_t user_index, size_t bytes, size_t bound) {
    return "an action of " + base::write_int(static_cast<long long>(bytes)) +
           " bytes, over the bound of " + base::write_int(static_cast<long long>(bound)) +
           ", was refused" + where(index, user_index);
}

// The text of what completes the sentence, so it must be a noun phrase.
std::string game_change_refused(int32_t index, std::string_view what) {
    return "a posted change that would give the game " + std::string(what) +
           " was dropped" + where(index);
}

}  // namespace relay::log_lines
