// The cluster's games in a real Redis: entries as they are kept, the game limit held across
// relays by one script, the list of the other relays' games, entries of a relay that stopped
// refreshing gone after a short time, and a Redis that lost everything filled again.
#include "cluster/redis_games.h"

#include "redis/redis_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using relay::GameListEntry;

bool pump(net::EventLoop& loop, const std::function<bool()>& done, int ms = 10000) {
    const int64_t end = loop.now_ms() + ms;
    while (!done()) {
        if (loop.now_ms() > end) return false;
        loop.run_for(5);
    }
    return true;
}

TEST(RedisGamesEntry, ReadsBackWhatItWrites) {
    struct Case {
        GameListEntry entry;
    };
    const Case cases[] = {{{1, 0, "chess"}}, {{7, 12, "a|b|"}}, {{2147483647, 3, ""}}};
    for (const Case& c : cases) {
        const std::optional<GameListEntry> back = cluster::RedisGames::read_entry(
            std::to_string(c.entry.index), cluster::RedisGames::entry_text(c.entry));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->index, c.entry.index);
        EXPECT_EQ(back->user_count, c.entry.user_count);
        EXPECT_EQ(back->name, c.entry.name);
    }
    // What no relay writes is left out of the list.
    for (const char* index : {"", "x", "1x", "-1", "99999999999"})
        EXPECT_FALSE(cluster::RedisGames::read_entry(index, "0|g")) << index;
    EXPECT_FALSE(cluster::RedisGames::read_entry("1", "no bar"));
}

class RedisGames : public ::testing::Test {
  protected:
    void SetUp() override {
        if (redis_test::redis_server_path().empty())
            GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh --test installs it)";
        ASSERT_TRUE(server.start(settings()));
    }
    // Settings of the Redis started for the test.
    virtual std::vector<std::string> settings() const { return {}; }

    // Relay k of n with its own games.
    std::unique_ptr<cluster::RedisGames> relay(int32_t k, int32_t n,
                                               std::vector<GameListEntry>* own) {
        auto r = std::make_unique<cluster::RedisGames>(loop, server.address(), k, n);
        r->OwnGames = [own] { return *own; };
        r->start();
        EXPECT_TRUE(pump(loop, [&] { return r->available(); }));
        return r;
    }
    std::optional<int32_t> add(cluster::RedisGames& r, int32_t limit, GameListEntry entry) {
        bool came = false;
        std::optional<int32_t> entered;
        r.add_game(limit, entry, [&](std::optional<int32_t> e) {
            came = true;
            entered = e;
        });
        EXPECT_TRUE(pump(loop, [&] { return came; }));
        return entered;
    }
    std::optional<std::vector<GameListEntry>> others(cluster::RedisGames& r) {
        bool came = false;
        std::optional<std::vector<GameListEntry>> games;
        r.other_games([&](std::optional<std::vector<GameListEntry>> g) {
            came = true;
            games = std::move(g);
        });
        EXPECT_TRUE(pump(loop, [&] { return came; }));
        return games;
    }
    static std::vector<int32_t> indexes(const std::optional<std::vector<GameListEntry>>& games) {
        std::vector<int32_t> out;
        if (games)
            for (const GameListEntry& g : *games) out.push_back(g.index);
        return out;
    }

    redis_test::RedisServer server;
    net::EventLoop loop;
};

TEST_F(RedisGames, TheLimitHoldsForAllRelaysTogether) {
    std::vector<GameListEntry> own1, own2;
    auto r1 = relay(1, 2, &own1);
    auto r2 = relay(2, 2, &own2);
    EXPECT_EQ(add(*r1, 3, {1, 0, "a"}), 1);
    own1.push_back({1, 0, "a"});
    EXPECT_EQ(add(*r2, 3, {2, 0, "b"}), 2);
    own2.push_back({2, 0, "b"});
    EXPECT_EQ(add(*r1, 3, {3, 0, "c"}), 3);
    own1.push_back({3, 0, "c"});
    EXPECT_EQ(add(*r2, 3, {4, 0, "e"}), 0);
    // A removed game frees its place; both relays at once for it: one gets it.
    r1->remove_game(1);
    own1.erase(own1.begin());
    std::optional<int32_t> first, second;
    r1->add_game(3, {5, 0, "d"}, [&](std::optional<int32_t> e) { first = e; });
    r2->add_game(3, {6, 0, "f"}, [&](std::optional<int32_t> e) { second = e; });
    ASSERT_TRUE(pump(loop, [&] { return first && second; }));
    EXPECT_TRUE((*first == 5 && *second == 0) || (*first == 0 && *second == 6))
        << *first << " " << *second;
    if (*first) own1.push_back({5, 0, "d"});
    if (*second) own2.push_back({6, 0, "f"});
    // The refresh keeps the count (the games the relays hold), and no limit (0) takes any.
    loop.run_for(cluster::RedisGames::kRefreshMs + 100);
    EXPECT_EQ(add(*r2, 3, {8, 0, "h"}), 0);
    if (!*first) {
        EXPECT_EQ(add(*r1, 0, {5, 0, "d"}), 5);
        own1.push_back({5, 0, "d"});
    }
    if (!*second) {
        EXPECT_EQ(add(*r2, 0, {6, 0, "f"}), 6);
        own2.push_back({6, 0, "f"});
    }
    EXPECT_EQ(add(*r2, 0, {8, 0, "h"}), 8);
    own2.push_back({8, 0, "h"});
    EXPECT_EQ(indexes(others(*r2)), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(indexes(others(*r1)), (std::vector<int32_t>{2, 6, 8}));
}

TEST_F(RedisGames, ARelayStartedAgainGoesOnAfterItsLastIndex) {
    std::vector<GameListEntry> own;
    auto r = relay(2, 3, &own);
    EXPECT_EQ(add(*r, 0, {2, 0, "a"}), 2);
    EXPECT_EQ(add(*r, 0, {5, 0, "b"}), 5);
    r = relay(2, 3, &own);  // its counter starts again at 2
    EXPECT_EQ(add(*r, 0, {2, 0, "c"}), 8);
    EXPECT_EQ(add(*r, 0, {11, 0, "d"}), 11);
    // Another relay's indexes are its own.
    auto other = relay(1, 3, &own);
    EXPECT_EQ(add(*other, 0, {1, 0, "e"}), 1);
}

TEST_F(RedisGames, ListsTheOthersAsTheyRefreshAndForgetsARelayThatStopped) {
    std::vector<GameListEntry> own1 = {{7, 0, "seven"}, {1, 2, "one"}}, own2;
    auto r1 = relay(1, 2, &own1);
    auto r2 = relay(2, 2, &own2);
    // Entered by the refresh at connection: games a relay held before it could reach Redis.
    ASSERT_TRUE(pump(loop, [&] { return indexes(others(*r2)).size() == 2; }));
    std::optional<std::vector<GameListEntry>> seen = others(*r2);
    EXPECT_EQ(indexes(seen), (std::vector<int32_t>{1, 7}));
    EXPECT_EQ((*seen)[0].user_count, 2);
    EXPECT_EQ((*seen)[0].name, "one");
    // User counts and names follow within a refresh.
    own1[1].user_count = 5;
    ASSERT_TRUE(pump(loop, [&] {
        const auto g = others(*r2);
        return g && !g->empty() && (*g)[0].user_count == 5;
    }));
    // A relay that stops refreshing: its games leave the list after a short time.
    r1.reset();
    ASSERT_TRUE(pump(loop, [&] { return indexes(others(*r2)).empty(); }));
}

// A Redis that wants a password the relays do not have.
class RedisWithPassword : public RedisGames {
  protected:
    std::vector<std::string> settings() const override {
        return {"--requirepass", "not-the-relays"};
    }
};

TEST_F(RedisWithPassword, RefusesEveryCommandAndIsNoStoreAndSaysSoOnce) {
    std::vector<GameListEntry> own = {{1, 0, "one"}};
    std::vector<std::string> logs;
    auto r = std::make_unique<cluster::RedisGames>(loop, server.address(), 1, 2);
    r->OwnGames = [&own] { return own; };
    r->OnLogMessage = [&logs](const std::string& line) { logs.push_back(line); };
    r->start();
    ASSERT_TRUE(pump(loop, [&] { return r->available(); }));
    EXPECT_EQ(add(*r, 0, {3, 0, "three"}), std::nullopt);
    EXPECT_EQ(others(*r), std::nullopt);
    loop.run_for(cluster::RedisGames::kRefreshMs + 100);
    int refusals = 0;
    for (const std::string& line : logs)
        refusals += line.find("refuses the relay's commands (NOAUTH") != std::string::npos;
    EXPECT_EQ(refusals, 1);
}

TEST_F(RedisGames, ARedisThatLostEverythingIsFilledAgain) {
    std::vector<GameListEntry> own1 = {{3, 0, "three"}}, own2;
    auto r1 = relay(1, 2, &own1);
    auto r2 = relay(2, 2, &own2);
    ASSERT_TRUE(pump(loop, [&] { return indexes(others(*r2)).size() == 1; }));
    server.stop();
    ASSERT_TRUE(pump(loop, [&] { return !r1->available() && !r2->available(); }));
    // Away: nothing to list, and a game is not entered (its relay's own count decides).
    EXPECT_EQ(others(*r2), std::nullopt);
    EXPECT_EQ(add(*r1, 1, {5, 0, "five"}), std::nullopt);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(pump(loop, [&] { return r1->available() && r2->available(); }));
    ASSERT_TRUE(pump(loop, [&] { return indexes(others(*r2)) == std::vector<int32_t>{3}; }));
}

}  // namespace
