// What the relays of a cluster share through a store outside them: every relay's games, for the
// game list and for the game limit of the whole cluster. The registry asks it at NEWGAME and
// GAMELIST and tells it of every game it removes; the store answers later, on the loop.
#pragma once

#include "relay/game_list.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace relay {

class SharedGames {
  public:
    virtual ~SharedGames() = default;

    // Whether the store can be asked now; when not, the relay goes on with its own games alone.
    virtual bool available() const = 0;
    // Enters a new game of this relay unless the cluster holds `limit` games already (0: no
    // limit). The store keeps the last index each relay handed out, so that a relay started
    // again hands out none of its earlier ones: the game gets entry.index or, when that is not
    // above the last one, the relay's next after it. done(index): entered under that index;
    // done(0): the limit is reached; done(-1): no index is left; done(none): the store gave no
    // answer. done is always called, once, and never inside this call.
    virtual void add_game(int32_t limit, const GameListEntry& entry,
                          std::function<void(std::optional<int32_t>)> done) = 0;
    // Takes a game of this relay out of the store.
    virtual void remove_game(int32_t index) = 0;
    // The games of the other relays, ordered by index; none when the store gave no answer.
    // done is always called, once, and never inside this call.
    virtual void other_games(
        std::function<void(std::optional<std::vector<GameListEntry>>)> done) = 0;

    // This relay's games as they are now; the store refreshes its entries from it.
    std::function<std::vector<GameListEntry>()> OwnGames;
};

}  // namespace relay
