/*
 * Checks how a stream's connection ends: bytes still on their way get a limited grace time to
 * reach the party, otherwise it closes at once. Each test connects a real client and hands the
 * accepted server side to release_stream. The StreamCloser holds what must wait until a sweep
 * finds it finished or overdue.
 */
#include "relay/stream_head.h"

#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using relay_test::Client;

class Closer : public ::testing::Test {
  protected:
    Closer() : server(loop) {
        server.OnNewClient = [this](std::shared_ptr<http::WebServerClient> c) {
            accepted = std::move(c);
        };
        EXPECT_TRUE(server.Listen(0));
    }
    // Runs the loop until OnNewClient has filled accepted, so the server side is usable on return.
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(loop, server.GetPort());
        EXPECT_TRUE(relay_test::run_until(loop, [&] { return accepted != nullptr; }));
        return c;
    }

    // Declared before server, which is built on it and so must be destroyed first.
    net::EventLoop loop;
    http::WebServer server;
    std::shared_ptr<http::WebServerClient> accepted;
    relay::StreamCloser closer;
};

TEST_F(Closer, WrittenLinesReachThePartyBeforeTheClose) {
    auto peer = connect();
    relay::take_over_stream(
        *accepted, [] {}, [](int32_t, const std::string&) {});
    accepted->SendData("|1|remove;|\r\n");
    relay::release_stream(std::move(accepted), &closer, loop.now_ms());
    EXPECT_EQ(closer.waiting(), 1u);
    EXPECT_TRUE(peer->closed_within());
    EXPECT_NE(peer->take().find("Connection: Close\r\n\r\n|1|remove;|\r\n"), std::string::npos);
    closer.sweep(loop.now_ms());
    EXPECT_EQ(closer.waiting(), 0u);
}

TEST_F(Closer, NothingOnItsWayClosesAtOnce) {
    auto peer = connect();
    // A second owner, as accepted is moved away and bound() is asked afterwards.
    std::shared_ptr<http::WebServerClient> client = accepted;
    relay::release_stream(std::move(accepted), &closer, loop.now_ms());
    EXPECT_EQ(closer.waiting(), 0u);
    EXPECT_FALSE(client->bound());
    EXPECT_TRUE(peer->closed_within());
}

TEST_F(Closer, APartyThatStopsReadingIsClosedAfterTheGraceTime) {
    auto peer = connect();
    std::shared_ptr<http::WebServerClient> client = accepted;
    client->SendData(std::string(32 * 1024 * 1024, 'x'));
    relay_test::run_for(loop, 50);
    ASSERT_TRUE(client->sending());
    // Released at time 0, so sweep times are ages: kGraceMs - 1 still waits, kGraceMs itself
    // closes.
    relay::release_stream(std::move(accepted), &closer, 0);
    closer.sweep(relay::StreamCloser::kGraceMs - 1);
    EXPECT_EQ(closer.waiting(), 1u);
    EXPECT_TRUE(client->bound());
    closer.sweep(relay::StreamCloser::kGraceMs);
    EXPECT_EQ(closer.waiting(), 0u);
    EXPECT_FALSE(client->bound());
}

TEST_F(Closer, WithoutACloserTheConnectionClosesAtOnce) {
    auto peer = connect();
    std::shared_ptr<http::WebServerClient> client = accepted;
    // Without a closer, these bytes do not delay the close; their arrival is not checked.
    client->SendData("lost");
    relay::release_stream(std::move(accepted), nullptr, 0);
    EXPECT_FALSE(client->bound());
    EXPECT_TRUE(peer->closed_within());
}

}  // namespace
