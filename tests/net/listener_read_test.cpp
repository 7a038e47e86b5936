// What a connection sends reaches the listener whole and in order whatever the sizes of the
// pieces: those one read takes, those that fill a read and continue into the next, and those far
// beyond one turn's share; and no arrival is missed while answers are still being written. Over
// real loopback connections.
#include "net/listener.h"

#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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

    const size_t chunk = CSocket_Server::kReadChunk;
    const std::vector<size_t> sizes = {1, 600, chunk - 1, chunk, chunk + 1, 2 * chunk, 1 << 22, 3};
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

TEST(ListenerRead, DataArrivingWhileALargeAnswerIsWrittenIsNotMissed) {
    // Every byte the client sends is answered with a large block the socket cannot take at once,
    // and the client sends its next byte as soon as the first part of the answer is in: the
    // connection becomes readable and writable together, again and again.
    constexpr size_t kAnswer = 256 * 1024;
    constexpr int kRounds = 200;
    net::EventLoop loop;
    CSocket_Server server(loop);
    std::string got;
    server.OnDataArrival = [&](int32_t i, std::string_view d) {
        got.append(d);
        for (char c : d) server.SendData(i, std::string(kAnswer, c));
    };
    ASSERT_TRUE(server.Listen(0));
    LoopbackClient c(static_cast<uint16_t>(server.GetPort(0)));
    ASSERT_TRUE(c.connected());

    std::atomic<bool> done{false}, failed{false};
    std::thread client([&] {
        size_t received = 0;
        char buf[65536];
        auto read_until = [&](size_t want) {
            while (received < want) {
                pollfd p{c.fd(), POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) return false;  // the server stopped answering
                ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
                if (n <= 0) return false;
                for (ssize_t k = 0; k < n; ++k) {
                    if (buf[k] != static_cast<char>('a' + (received + k) / kAnswer % 26))
                        return false;
                }
                received += static_cast<size_t>(n);
            }
            return true;
        };
        for (int r = 0; r < kRounds && !failed; ++r) {
            const char byte = static_cast<char>('a' + r % 26);
            if (!c.send(std::string_view(&byte, 1)) || !read_until(r * kAnswer + 1)) failed = true;
        }
        if (!failed && !read_until(kRounds * kAnswer)) failed = true;
        done = true;
    });
    const bool finished = run_until(
        loop, [&] { return done.load(); }, 60000);
    if (!finished) ::shutdown(c.fd(), SHUT_RDWR);  // unblocks the client thread
    client.join();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(failed);
    EXPECT_EQ(got.size(), static_cast<size_t>(kRounds));
}

TEST(ListenerRead, APeersEndThatCameWithItsLastDataIsSeen) {
    // Part of a request and the end of the connection arrive together, before the listener
    // looks: the end must still close the slot, idle or freshly accepted.
    const std::vector<std::string> last_data = {"", "G", "GET /gamelist HTTP/1.1\r\nX-A: b",
                                                std::string(70000, 'x')};
    for (bool accepted_first : {true, false}) {
        net::EventLoop loop;
        CSocket_Server server(loop);
        int closed = 0;
        server.OnClosed = [&](int32_t) { ++closed; };
        ASSERT_TRUE(server.Listen(0));
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (size_t i = 0; i < 4 * last_data.size(); ++i)
            clients.push_back(
                std::make_unique<LoopbackClient>(static_cast<uint16_t>(server.GetPort(0))));
        const auto count = static_cast<int32_t>(clients.size());
        if (accepted_first) {
            ASSERT_TRUE(run_until(loop, [&] { return server.connection_count() == count; }));
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(clients[i]->send(last_data[i % last_data.size()]));
            clients[i]->close();
        }
        EXPECT_TRUE(run_until(loop, [&] { return closed == count; }))
            << closed << " of " << count << " ends seen, accepted first: " << accepted_first;
        EXPECT_EQ(server.connection_count(), 0);
    }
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
