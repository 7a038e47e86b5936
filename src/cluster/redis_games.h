// The games of a cluster's relays shared through Redis: each relay keeps its own games in one
// hash (index -> "users|name") that it rewrites every second and that expires soon after a relay
// stops doing so; NEWGAME enters a game only while the cluster holds fewer than the limit, in
// one script run by Redis, so that two relays never both take the last place.
#pragma once

#include "base/event.h"
#include "base/lifetime.h"
#include "redis/link.h"
#include "relay/shared_games.h"

#include <hiredis/hiredis.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace cluster {

class RedisGames : public relay::SharedGames {
  public:
    // How often a relay rewrites its entries (user counts, names, games restored).
    static constexpr int32_t kRefreshMs = 1000;
    // How long the entries of a relay that stopped refreshing them stay: a few refreshes, so
    // that one late refresh does not take a running relay's games out of the list.
    static constexpr int64_t kEntriesLifeMs = 3000;

    // Relay `relay` of `relays`, sharing through the Redis at address ("host:port").
    RedisGames(net::EventLoop& loop, std::string address, int32_t relay, int32_t relays);

    // Connects; from then on reconnects and refreshes by itself.
    void start();

    bool available() const override { return link_.connected(); }
    void add_game(int32_t limit, const relay::GameListEntry& entry,
                  std::function<void(std::optional<int32_t>)> done) override;
    void remove_game(int32_t index) override;
    void other_games(
        std::function<void(std::optional<std::vector<relay::GameListEntry>>)> done) override;

    // Lines for the relay's log: connected, and lost (once per loss).
    std::function<void(const std::string& text)> OnLogMessage;

    // The hash holding relay k's games, and the last index it handed out.
    static std::string games_key(int32_t k);
    static std::string last_index_key(int32_t k);
    // The entry text of a game and back ("users|name").
    static std::string entry_text(const relay::GameListEntry& entry);
    static std::optional<relay::GameListEntry> read_entry(std::string_view index,
                                                          std::string_view text);

  private:
    void refresh();
    // Whether the reply is one; an error reply (Redis wants a password, runs no scripts, ...)
    // is logged once until a reply comes again.
    bool replied(const redisReply* reply);
    void log(const std::string& text) {
        base::raise_event("Event RedisGames_LogMessage", OnLogMessage, text);
    }

    redis::Link link_;
    net::ATimer timer_;
    int32_t relay_;
    int32_t relays_;
    // Games entered and not yet confirmed: a refresh keeps them, so the count stays right.
    std::map<int32_t, relay::GameListEntry> entering_;
    bool error_said_ = false;
    base::Lifetime life_;
};

}  // namespace cluster
