// Bounds on what the parties of a game can make the relay hold: a party that does not read its
// long-lived answer, and users whose actions wait for a game server that has not come yet. The
// settings in one place, and the log lines written when one of them bites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

struct RelayBounds {
    // Unsent bytes on a stream's connection from which its channel stops writing: what comes
    // meanwhile waits in the channel's queue (a user's queue keeps only the changes still
    // needed), until the connection has sent all but less than this.
    size_t stream_hold_bytes = 1024 * 1024;
    // Bytes waiting in a held stream's queue beyond which its connection is closed, as if the
    // party had gone.
    size_t stream_queue_bytes = 8 * 1024 * 1024;
    // Bytes of posted actions a game keeps for a game server that has not opened its action
    // stream yet; an action beyond them is refused.
    size_t waiting_action_bytes = 1024 * 1024;
    // The longest action one post may carry, in bytes; a longer one is refused and nothing of it
    // queued.
    size_t action_bytes = 64 * 1024;
    // Bytes of one user's actions that may wait for the game server (its stream held back, or
    // not open yet); beyond them that user's posts are refused, so that no single user can push
    // the game server's stream over its bound.
    size_t user_action_bytes = 256 * 1024;
    // Memory bytes a game keeps in the queues of users who have not opened their stream yet
    // (their joined states and what came since). Beyond them a new user, or a waiting user whose
    // queue grows, keeps no queue until its first stream, which then begins with the state as
    // it is at that time.
    size_t waiting_state_bytes = 32 * 1024 * 1024;
    // The longest game name, in characters, at NEWGAME and in posted changes.
    size_t game_name_chars = 256;
    // A user who has had no open stream for this long (never opened one, or its connection
    // ended) is ended: removed from the game as if its game server had removed it, which is
    // told so. 0: never.
    int64_t user_away_ms = 0;
    // A game whose game server has had no action stream open and made no post for this long
    // is removed, as its game server's REMOVEGAME would. 0: never.
    int64_t orphaned_game_ms = 0;
    // How long a stream may hold a queue past stream_queue_bytes before it is closed: one large
    // post reaches a stream in one turn, before its reader could take a byte, and a reader that
    // keeps up drains it within this time. A queue past kMostQueueFactor times the bound is
    // closed at once.
    int64_t stream_hold_grace_ms = 2000;
    static constexpr size_t kMostQueueFactor = 8;
};

// The bounds of a relay that was given none.
inline constexpr RelayBounds kDefaultRelayBounds{};

// Log lines, each beginning with the party's address.
namespace log_lines {
// A user stream started to hold changes back.
std::string user_stream_held(std::string_view address, int32_t index, int32_t user_index);
// A user stream was closed because its queue passed the bound.
std::string user_stream_closed(std::string_view address, int32_t index, int32_t user_index,
                               size_t bound);
// An action stream started to hold actions back.
std::string action_stream_held(std::string_view address, int32_t index);
// An action stream was closed because its queue passed the bound.
std::string action_stream_closed(std::string_view address, int32_t index, size_t bound);
// A user was ended for having had no open stream for too long.
std::string user_ended_away(int32_t index, int32_t user_index, int64_t away_ms);
// A game was removed for having had no game server for too long.
std::string game_orphaned(int32_t index, std::string_view name, int64_t away_ms);
// A posted action longer than the bound was refused.
std::string action_refused(int32_t index, int32_t user_index, size_t bytes, size_t bound);
// A change posted by a game's server was dropped; what names what it would have given the game.
std::string game_change_refused(int32_t index, std::string_view what);
}  // namespace log_lines

}  // namespace relay
