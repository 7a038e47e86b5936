// What the game server keeps of the game it has on the relay, so that a game server started
// again (after a crash or SIGKILL) removes its earlier game first instead of leaving it behind:
// the file data.currentgame in the program folder (index, identifier, relay; the identifier is
// a secret, so the file is the owner's only), and the one request that removes that game.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "http/client.h"
#include "net/event_loop.h"

namespace gameserver {

// The file in the program folder that records the game on the relay.
inline constexpr const char* kCurrentGameFile = "data.currentgame";

// The game a game server has on a relay.
struct CurrentGame {
    int32_t index = 0;
    std::string id;     // the game identifier: never logged
    std::string relay;  // host:port of the relay that holds it
};

// Writes the record (mode 0600, whatever the file had before); false when it cannot.
bool write_current_game(const std::string& path, const CurrentGame& game);
// The record, none when there is no file or it holds no game.
std::optional<CurrentGame> read_current_game(const std::string& path);
// Removes the record; nothing when there is none.
void remove_current_game(const std::string& path);

// True for the answers with which the relay says that it holds no game of that index and
// identifier: it restarted (or the game was removed) and the game must be created again.
bool is_game_lost_answer(std::string_view message);

// Removes an earlier game of this game server from the relay that holds it. Connection failures
// are repeated a few times; any answer ends it (OK, or the relay no longer has the game). A game
// whose relay is never reached is left to that relay's removal of orphaned games.
class EarlierGameRemoval {
  public:
    // Connection failures after which the removal is given up.
    static constexpr int kMaxTries = 3;

    EarlierGameRemoval(net::EventLoop& loop, CurrentGame game, int32_t retry_delay_ms);
    ~EarlierGameRemoval();
    EarlierGameRemoval(const EarlierGameRemoval&) = delete;
    EarlierGameRemoval& operator=(const EarlierGameRemoval&) = delete;

    // Done: removed (true), or not on the relay any more or given up (false); the text says
    // what for the log (no identifier in it).
    std::function<void(bool removed, const std::string& text)> OnDone;

    void Start();
    // No event follows.
    void Cancel();

  private:
    void answered();
    void failed(int32_t number, const std::string& description);
    void finish(bool removed, const std::string& text);

    std::unique_ptr<http::WebClient> client_;
    CurrentGame game_;
    int32_t retry_delay_ms_;
    int tries_ = 0;
    bool done_ = false;
    diag::InstanceCount count_{"EarlierGameRemoval"};
};

}  // namespace gameserver
