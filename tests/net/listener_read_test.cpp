// What a connection sends reaches the listener whole and in order whatever the sizes of the
// pieces: those its wait reads by itself, those that fill that read and continue into the large
// buffer, and those far beyond one turn's share. Over real loopback connections.
#include "net/listener.h"

#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using net::CSocket_Server;
using testing_net::LoopbackClient;
using testing_net::run_until;

TEST(ListenerRead, PiecesOfEverySizeArriveWholeAndInOrder) {
    net::EventLoop loop;
    CSocket_Server server(loop);
    std::string data;
    int closed = 0;
    server.OnDataArrival = [&](int32_t, std::string_view d) { data.append(d); };
    server.OnClosed = [&](int32_t) { ++closed; };
    ASSERT_TRUE(server.Listen(0));
    LoopbackClient c(static_cast<uint16_t>(server.GetPort(0)));
    ASSERT_TRUE(c.connected());

    const size_t first = CSocket_Server::kFirstRead;
    const std::vector<size_t> sizes = {1,         first - 1, first,   first + 1,
                                       2 * first, 70000,     1 << 22, 3};
    std::string expected;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string piece;
        for (size_t k = 0; k < sizes[i]; ++k) piece += static_cast<char>('a' + (k + i) % 26);
        expected += piece;
        ASSERT_TRUE(c.send(piece));
        ASSERT_TRUE(run_until(loop, [&] { return data.size() == expected.size(); }))
            << "piece " << i << " of " << sizes[i] << " bytes";
        ASSERT_EQ(data, expected) << "piece " << i;
    }
    // An idle connection's end is seen by the same wait.
    c.close();
    EXPECT_TRUE(run_until(loop, [&] { return closed == 1; }));
}

TEST(ListenerRead, ManyIdleConnectionsEachSeeTheirOwnData) {
    net::EventLoop loop;
    CSocket_Server server(loop);
    std::vector<std::string> data(200);
    server.OnDataArrival = [&](int32_t i, std::string_view d) {
        data[static_cast<size_t>(i)].append(d);
    };
    ASSERT_TRUE(server.Listen(0));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(
            std::make_unique<LoopbackClient>(static_cast<uint16_t>(server.GetPort(0))));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(run_until(loop, [&] { return server.connection_count() == 150; }));
    // Every connection's wait is pending at once; all of them become readable together.
    for (size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->send("from " + std::to_string(i) + std::string(600, '.')));
    auto all_arrived = [&] {
        for (int32_t slot = 1; slot <= 150; ++slot)
            if (data[static_cast<size_t>(slot)].size() < 606) return false;
        return true;
    };
    ASSERT_TRUE(run_until(loop, all_arrived));
    // Each connection's own bytes, none mixed with another's: every sender appears once.
    std::vector<int> seen(150, 0);
    for (int32_t slot = 1; slot <= 150; ++slot) {
        const std::string& got = data[static_cast<size_t>(slot)];
        ASSERT_EQ(got.substr(0, 5), "from ");
        const size_t dots = got.find('.');
        ASSERT_EQ(dots, got.size() - 600) << got.substr(0, 12);
        ++seen.at(std::stoul(got.substr(5, dots - 5)));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 150);
}

TEST(ListenerAccept, ConnectionsWaitingTogetherAreTakenInOneTurn) {
    net::EventLoop loop;
    CSocket_Server server(loop);
    int accepted = 0;
    server.OnNewClient = [&](int32_t) { ++accepted; };
    ASSERT_TRUE(server.Listen(0));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(
            std::make_unique<LoopbackClient>(static_cast<uint16_t>(server.GetPort(0))));
        ASSERT_TRUE(clients.back()->connected());
    }
    // One handler at a time: the one that took the first connection took a burst with it.
    for (int turns = 0; accepted == 0 && turns < 1000; ++turns) loop.context().run_one();
    EXPECT_EQ(accepted, CSocket_Server::kAcceptBurst);
    ASSERT_TRUE(run_until(loop, [&] { return accepted == 100; }));
    EXPECT_EQ(server.connection_count(), 100);
}

}  // namespace
