// The Redis connection on the real event loop against a real redis-server: answers of any size
// and bytes, a lost Redis (killed, or paused past the answer time-out) said once, every waiting
// command answered with nothing, and a new connection by itself once Redis is back.
#include "redis/link.h"

#include "redis/redis_server.h"

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

bool pump(net::EventLoop& loop, const std::function<bool()>& done, int ms = 10000) {
    const int64_t end = loop.now_ms() + ms;
    while (!done()) {
        if (loop.now_ms() > end) return false;
        loop.run_for(5);
    }
    return true;
}

class RedisLink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (redis_test::redis_server_path().empty())
            GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh --test installs it)";
        ASSERT_TRUE(server.start());
        link = std::make_unique<redis::Link>(loop, server.address());
        link->OnConnected = [this] { ++connections; };
        link->OnLost = [this](const std::string& why) { losses.push_back(why); };
        link->start();
        ASSERT_TRUE(pump(loop, [this] { return link->connected(); }));
    }

    // The answer to one command: its text (a status or string), its number, or none.
    std::optional<std::string> ask(const std::vector<std::string>& words) {
        bool came = false;
        std::optional<std::string> text;
        link->command(words, [&](const redisReply* reply) {
            came = true;
            if (!reply) return;
            if (reply->type == REDIS_REPLY_INTEGER)
                text = std::to_string(reply->integer);
            else if (reply->str)
                text = std::string(reply->str, reply->len);
            else
                text = "";
        });
        EXPECT_FALSE(came) << "answered inside the call";
        EXPECT_TRUE(pump(loop, [&] { return came; }));
        return text;
    }

    redis_test::RedisServer server;
    net::EventLoop loop;
    std::unique_ptr<redis::Link> link;
    int connections = 0;
    std::vector<std::string> losses;
};

TEST_F(RedisLink, AnswersOfAnySizeAndBytes) {
    struct Case {
        std::string value;
    };
    // Empty, binary, and larger than many reads of hiredis's buffer (the descriptor tells of
    // new bytes once: all of them must be read then).
    std::string binary("a\0b\r\nc|d", 8);
    const Case cases[] = {
        {""}, {binary}, {std::string(64 * 1024, 'x')}, {std::string(4 * 1024 * 1024, 'y')}};
    for (const Case& c : cases) {
        EXPECT_EQ(ask({"SET", "k", c.value}), "OK");
        EXPECT_EQ(ask({"GET", "k"}), c.value);
    }
    // Many at once: each answer reaches its own command, in order.
    std::vector<std::string> got;
    for (int i = 0; i < 500; ++i)
        link->command({"INCR", "n"},
                      [&](const redisReply* r) { got.push_back(std::to_string(r->integer)); });
    ASSERT_TRUE(pump(loop, [&] { return got.size() == 500; }));
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i + 1));
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(losses.empty());
}

TEST_F(RedisLink, AKilledRedisIsSaidOnceAndConnectedAgainWhenBack) {
    server.stop();
    ASSERT_TRUE(pump(loop, [this] { return !link->connected(); }));
    // Without a connection a command gets no answer, and not inside the call.
    EXPECT_EQ(ask({"PING"}), std::nullopt);
    // Attempts go on while it is away; the loss is said once.
    const size_t attempts_seen = losses.size();
    loop.run_for(3 * redis::Link::kReconnectMs);
    EXPECT_EQ(losses.size(), attempts_seen);
    EXPECT_EQ(losses.size(), 1u);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(pump(loop, [this] { return link->connected(); }));
    EXPECT_EQ(connections, 2);
    EXPECT_EQ(ask({"PING"}), "PONG");
}

TEST_F(RedisLink, ARedisThatStopsAnsweringIsGivenUp) {
    server.pause();
    bool came = false;
    bool empty = false;
    link->command({"PING"}, [&](const redisReply* r) {
        came = true;
        empty = r == nullptr;
    });
    ASSERT_TRUE(pump(loop, [&] { return came; }));
    EXPECT_TRUE(empty);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_NE(losses[0].find("no answer"), std::string::npos) << losses[0];
    server.resume();
    ASSERT_TRUE(pump(loop, [this] { return link->connected(); }));
    EXPECT_EQ(ask({"PING"}), "PONG");
}

TEST_F(RedisLink, ANameIsResolvedAndAnEndedLinkAnswersNothingMore) {
    redis::Link named(loop, "localhost:" + std::to_string(server.port()));
    named.start();
    ASSERT_TRUE(pump(loop, [&] { return named.connected(); }));
    bool called = false;
    {
        redis::Link ending(loop, server.address());
        ending.start();
        ASSERT_TRUE(pump(loop, [&] { return ending.connected(); }));
        ending.command({"PING"}, [&](const redisReply*) { called = true; });
    }
    loop.run_for(50);
    EXPECT_FALSE(called);
}

}  // namespace
