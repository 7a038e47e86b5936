#include "net/listener.h"

#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <vector>

namespace {

using net::CSocket_Server;
using testing_net::LoopbackClient;
using testing_net::run_for;
using testing_net::run_until;

// Records every event of a listener.
struct Recorder {
    std::vector<int32_t> accepted;
    std::vector<int32_t> closed;
    std::vector<std::string> errors;  // "index number"
    std::map<int32_t, std::string> data;
    std::map<int32_t, int> send_complete;

    void attach(CSocket_Server& s) {
        s.OnNewClient = [this](int32_t i) { accepted.push_back(i); };
        s.OnClosed = [this](int32_t i) { closed.push_back(i); };
        s.OnError = [this](int32_t i, int16_t n, const std::string&) {
            errors.push_back(std::to_string(i) + " " + std::to_string(n));
        };
        s.OnDataArrival = [this](int32_t i, std::string_view d) { data[i].append(d); };
        s.OnSendComplete = [this](int32_t i) { ++send_complete[i]; };
    }
};

struct Fixture : ::testing::Test {
    net::EventLoop loop;
    CSocket_Server server{loop};
    Recorder rec;
    uint16_t port = 0;

    void SetUp() override {
        rec.attach(server);
        ASSERT_TRUE(server.Listen(0));
        port = static_cast<uint16_t>(server.GetPort(0));
        ASSERT_NE(port, 0);
    }

    std::unique_ptr<LoopbackClient> connect(bool v6 = false) {
        auto c = std::make_unique<LoopbackClient>(port, v6);
        EXPECT_TRUE(c->connected());
        size_t before = rec.accepted.size();
        EXPECT_TRUE(run_until(loop, [&] { return rec.accepted.size() > before; }));
        return c;
    }
};

using Listener = Fixture;

TEST_F(Listener, SlotsAreReusedLowestFirstAndShrinkFromTheTop) {
    auto c1 = connect();
    auto c2 = connect();
    auto c3 = connect();
    EXPECT_EQ(rec.accepted, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(server.slot_count(), 3);

    c2->close();
    ASSERT_TRUE(run_until(loop, [&] { return rec.closed.size() == 1; }));
    EXPECT_EQ(rec.closed[0], 2);
    EXPECT_EQ(server.slot_count(), 3);
    EXPECT_EQ(server.GetState(1), CSocket_Server::kStateConnected);
    EXPECT_EQ(server.GetState(2), CSocket_Server::kStateClosed);
    EXPECT_EQ(server.GetState(3), CSocket_Server::kStateConnected);

    auto c4 = connect();
    EXPECT_EQ(rec.accepted.back(), 2);

    // Slot 3 closes while slot 2 is free: both go, the highest slot is 1.
    c4->close();
    ASSERT_TRUE(run_until(loop, [&] { return rec.closed.size() == 2; }));
    EXPECT_EQ(server.slot_count(), 3);
    c3->close();
    ASSERT_TRUE(run_until(loop, [&] { return rec.closed.size() == 3; }));
    EXPECT_EQ(rec.closed, (std::vector<int32_t>{2, 2, 3}));
    EXPECT_EQ(server.slot_count(), 1);

    auto c5 = connect();
    EXPECT_EQ(rec.accepted.back(), 2);
}

TEST_F(Listener, DisconnectOfOneSlotAndOfEverything) {
    auto c1 = connect();
    auto c2 = connect();
    server.Disconnect(7);  // above the highest slot: ignored
    EXPECT_EQ(server.slot_count(), 2);
    server.Disconnect(2);
    EXPECT_EQ(server.slot_count(), 1);
    EXPECT_TRUE(run_until(loop, [&] {
        c2->read_available();
        return c2->closed();
    }));
    EXPECT_TRUE(rec.closed.empty());  // closing from this side raises no event

    EXPECT_EQ(server.GetState(0), CSocket_Server::kStateListening);
    server.Disconnect(0);
    EXPECT_EQ(server.GetState(0), CSocket_Server::kStateClosed);
    EXPECT_EQ(server.GetState(1), CSocket_Server::kStateClosed);
    EXPECT_EQ(server.slot_count(), 0);
    EXPECT_EQ(server.GetPort(0), 0);
    EXPECT_TRUE(run_until(loop, [&] {
        c1->read_available();
        return c1->closed();
    }));
    LoopbackClient refused(port);
    EXPECT_FALSE(refused.connected());

    // Listening again after Disconnect(0) works; Cancel is final.
    ASSERT_TRUE(server.Listen(port));
    auto c3 = connect();
    EXPECT_EQ(rec.accepted.back(), 1);
    server.Cancel();
    EXPECT_EQ(server.GetState(0), CSocket_Server::kStateClosed);
    EXPECT_FALSE(server.Listen(port));
}

TEST_F(Listener, AcceptsIPv4AndIPv6Loopback) {
    auto v4 = connect(false);
    auto v6 = connect(true);
    EXPECT_EQ(server.GetClientIP(1), "127.0.0.1");
    EXPECT_EQ(server.GetServerIP(1), "127.0.0.1");
    EXPECT_EQ(server.GetClientIP(2), "::1");
    EXPECT_EQ(server.GetServerIP(2), "::1");
    EXPECT_EQ(server.GetPort(1), port);
    EXPECT_EQ(server.GetClientIP(3), "");
    EXPECT_EQ(server.GetClientIP(0), "");  // slot 0 is the listener, never a connection
}

TEST_F(Listener, DataBothWaysWithOneSendCompletePerDrain) {
    auto c = connect();
    c->send("hello ");
    c->send("world");
    ASSERT_TRUE(run_until(loop, [&] { return rec.data[1] == "hello world"; }));

    server.SendData(1, "a");
    server.SendData(1, "b");
    server.SendData(1, "c");
    EXPECT_EQ(rec.send_complete[1], 0);  // never inside SendData
    ASSERT_TRUE(run_until(loop, [&] { return rec.send_complete[1] == 1; }));
    run_for(loop, 20);
    EXPECT_EQ(rec.send_complete[1], 1);
    EXPECT_TRUE(run_until(loop, [&] {
        c->read_available();
        return c->received() == "abc";
    }));

    // A large answer to a reader that does not read yet: the write stays under way, and what
    // is handed over meanwhile joins it; one SendComplete after all of it, every byte in order.
    std::string big;
    for (int i = 0; i < 8000000; ++i) big += static_cast<char>('a' + i % 26);
    std::string expected = c->received() + big + "tail";
    server.SendData(1, big);
    run_for(loop, 30);
    EXPECT_EQ(rec.send_complete[1], 1);
    server.SendData(1, "tail");
    ASSERT_TRUE(run_until(loop, [&] {
        c->read_available();
        return c->received().size() == expected.size() && rec.send_complete[1] == 2;
    }));
    EXPECT_EQ(c->received(), expected);
    run_for(loop, 20);
    EXPECT_EQ(rec.send_complete[1], 2);

    server.SendData(5, "nobody");  // a free slot: ignored
}

TEST_F(Listener, ResetByPeerIsAnErrorThatClosesTheSlot) {
    auto c1 = connect();
    auto c2 = connect();
    c2->send("x");
    ASSERT_TRUE(run_until(loop, [&] { return rec.data[2] == "x"; }));
    c2->reset();
    ASSERT_TRUE(run_until(loop, [&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors[0], "2 " + std::to_string(ECONNRESET));
    EXPECT_EQ(server.GetState(2), CSocket_Server::kStateClosed);
    EXPECT_TRUE(rec.closed.empty());
    auto c3 = connect();
    EXPECT_EQ(rec.accepted.back(), 2);
}

TEST_F(Listener, BoundHandlerGetsItsSlotsEvents) {
    struct Handler : net::SlotHandler {
        std::string data;
        int sent = 0, closed = 0, detached = 0;
        void slot_data_arrival(int32_t, std::string_view d) override { data.append(d); }
        void slot_send_complete(int32_t) override { ++sent; }
        void slot_closed(int32_t) override { ++closed; }
        void slot_error(int32_t, int16_t, const std::string&) override {}
        void slot_detached(int32_t) override { ++detached; }
    };
    Handler h1, h2;
    auto c1 = connect();
    auto c2 = connect();
    EXPECT_TRUE(server.bind_slot(1, &h1));
    EXPECT_TRUE(server.bind_slot(2, &h2));
    EXPECT_FALSE(server.bind_slot(3, &h1));
    c1->send("one");
    c2->send("two");
    server.SendData(2, "x");
    ASSERT_TRUE(run_until(loop, [&] { return h1.data == "one" && h2.data == "two" && h2.sent; }));
    EXPECT_EQ(h1.sent, 0);
    EXPECT_EQ(rec.data[1], "one");  // the owner hears everything too

    c1->close();
    ASSERT_TRUE(run_until(loop, [&] { return h1.closed == 1; }));
    server.Disconnect(0);
    EXPECT_EQ(h2.detached, 1);
    EXPECT_EQ(h1.detached, 0);
}

TEST_F(Listener, HandlersMayCloseOrDestroyTheListenerInsideEvents) {
    auto c = connect();
    rec.attach(server);
    server.OnDataArrival = [&](int32_t i, std::string_view) { server.Disconnect(i); };
    c->send("bye");
    ASSERT_TRUE(run_until(loop, [&] { return server.slot_count() == 0; }));

    // A connection's handler ends the whole listener (as a server stop from inside a request
    // would).
    struct Stopper : net::SlotHandler {
        std::unique_ptr<CSocket_Server>* target = nullptr;
        bool destroyed = false;
        void slot_data_arrival(int32_t, std::string_view) override {
            target->reset();
            destroyed = true;
        }
        void slot_send_complete(int32_t) override {}
        void slot_closed(int32_t) override {}
        void slot_error(int32_t, int16_t, const std::string&) override {}
        void slot_detached(int32_t) override {}
    } stopper;
    auto owned = std::make_unique<CSocket_Server>(loop);
    stopper.target = &owned;
    ASSERT_TRUE(owned->Listen(0));
    bool& destroyed = stopper.destroyed;
    owned->OnNewClient = [&](int32_t i) { owned->bind_slot(i, &stopper); };
    LoopbackClient d(static_cast<uint16_t>(owned->GetPort(0)));
    d.send("boom");
    ASSERT_TRUE(run_until(loop, [&] { return destroyed; }));
    run_for(loop, 20);
}

// Out of file descriptors: accepting pauses instead of spinning, the failure is reported once,
// and the waiting connections are taken once descriptors are free again.
TEST_F(Listener, AcceptFailurePausesAndRecovers) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // One connection is served first: the sanitizers' first checks of the loop's internals need
    // a descriptor of their own.
    auto warm = connect();
    rec.accepted.clear();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<LoopbackClient>(port));
    // No descriptor left for accepting.
    int probe = ::dup(0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ::close(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    size_t handlers = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
    while (std::chrono::steady_clock::now() < until) {
        loop.context().restart();
        handlers += loop.context().run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(rec.accepted.empty());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "0 " + std::to_string(EMFILE));
    EXPECT_LT(handlers, 20u);  // a few pauses, not a busy loop
    EXPECT_TRUE(run_until(loop, [&] { return rec.accepted.size() == 3; }));
    EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(Listener, ListenFailureIsReported) {
    CSocket_Server second(loop);
    Recorder r2;
    r2.attach(second);
    EXPECT_FALSE(second.Listen(port));  // in use
    ASSERT_EQ(r2.errors.size(), 1u);
    EXPECT_EQ(r2.errors[0], "0 " + std::to_string(EADDRINUSE));
    EXPECT_EQ(second.GetState(0), CSocket_Server::kStateClosed);
    EXPECT_FALSE(second.Listen(70000));
}

// Beyond the connection bound a connection is closed as soon as it is accepted; the ones held
// go on being served, and a freed place is taken again. The operator hears of the first refusal
// at once and of later ones counted, once per interval.
TEST_F(Listener, ConnectionBoundRefusesBeyondItAndServesTheOthers) {
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    server.max_connections = 2;
    server.refused_log_interval_ms = 300;
    ASSERT_TRUE(server.Listen(0));
    port = static_cast<uint16_t>(server.GetPort(0));
    EXPECT_EQ(server.connection_bound(), 2);
    auto c1 = connect();
    auto c2 = connect();
    EXPECT_EQ(server.connection_count(), 2);

    auto refused_closed = [&](LoopbackClient& c) {
        return run_until(loop, [&] {
            c.read_available();
            return c.closed();
        });
    };
    LoopbackClient r1(port);
    ASSERT_TRUE(refused_closed(r1));
    ASSERT_EQ(lines, (std::vector<std::string>{"connection limit of 2 reached: 1 connection "
                                               "refused"}));
    LoopbackClient r2(port), r3(port);
    ASSERT_TRUE(refused_closed(r2));
    ASSERT_TRUE(refused_closed(r3));
    EXPECT_EQ(lines.size(), 1u);  // counted, told when the interval ends
    ASSERT_TRUE(run_until(loop, [&] { return lines.size() == 2; }));
    EXPECT_EQ(lines[1], "connection limit of 2 reached: 2 connections refused");
    // A quiet interval ends the counting: the next refusal is told at once again.
    run_for(loop, 350);
    EXPECT_EQ(lines.size(), 2u);
    LoopbackClient r4(port);
    ASSERT_TRUE(refused_closed(r4));
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(rec.accepted, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(rec.errors.empty());

    // The held connections are served throughout.
    server.OnDataArrival = [&](int32_t i, std::string_view d) { server.SendData(i, d); };
    c1->send("one");
    c2->send("two");
    EXPECT_TRUE(run_until(loop, [&] {
        c1->read_available();
        c2->read_available();
        return c1->received() == "one" && c2->received() == "two";
    }));
    c1->close();
    ASSERT_TRUE(run_until(loop, [&] { return server.connection_count() == 1; }));
    auto c3 = connect();
    EXPECT_EQ(rec.accepted.back(), 1);
}

TEST(ListenerBound, FollowsTheDescriptorLimitLessAReserve) {
    struct Case {
        rlim_t limit;
        int32_t bound;
    };
    const Case cases[] = {
        {1000, 1000 - CSocket_Server::kDescriptorReserve},
        {100, 50},  // a small limit keeps half for the program
    };
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    for (const Case& c : cases) {
        if (c.limit > saved.rlim_max) continue;
        net::EventLoop loop;
        CSocket_Server server(loop);
        rlimit lowered = saved;
        lowered.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const bool listening = server.Listen(0);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(listening);
        EXPECT_EQ(server.connection_bound(), c.bound) << "limit " << c.limit;
        // A bound set by hand wins, within the slot numbers.
        server.max_connections = 40000;
        ASSERT_TRUE(server.Listen(0));
        EXPECT_EQ(server.connection_bound(), CSocket_Server::kMaxSlots);
    }
}

// The unsent bytes of a slot count everything handed over that the socket has not taken, the
// write in flight whole; the drained notice comes once they fall below the mark, and only after
// they had reached it.
TEST_F(Listener, UnsentBytesAndTheDrainedNotice) {
    struct Handler : net::SlotHandler {
        CSocket_Server* server = nullptr;
        int drained = 0;
        size_t unsent_when_drained = 0;
        void slot_data_arrival(int32_t, std::string_view) override {}
        void slot_send_complete(int32_t) override {}
        void slot_closed(int32_t) override {}
        void slot_error(int32_t, int16_t, const std::string&) override {}
        void slot_detached(int32_t) override {}
        void slot_drained(int32_t i) override {
            ++drained;
            unsent_when_drained = server->unsent_bytes(i);
        }
    } handler;
    handler.server = &server;
    LoopbackClient reader(port, false, 4096);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(run_until(loop, [&] { return !rec.accepted.empty(); }));
    const int32_t slot = rec.accepted.back();
    ASSERT_TRUE(server.bind_slot(slot, &handler));
    constexpr size_t kMark = 64 * 1024;
    server.set_drain_mark(slot, kMark);

    // Small pieces that never reach the mark raise nothing.
    server.SendData(slot, "abc");
    ASSERT_TRUE(run_until(loop, [&] { return server.unsent_bytes(slot) == 0; }));
    EXPECT_EQ(handler.drained, 0);

    // The reader does not read: the socket takes a little and the rest stays unsent.
    const std::string big(32 * 1024 * 1024, 'x');
    server.SendData(slot, big);
    EXPECT_EQ(server.unsent_bytes(slot), big.size());
    run_for(loop, 50);
    // What the socket took no longer counts; far more than it can hold is still waiting.
    const size_t waiting = server.unsent_bytes(slot);
    EXPECT_LT(waiting, big.size());
    EXPECT_GT(waiting, big.size() / 2);
    server.SendData(slot, "tail");
    EXPECT_EQ(server.unsent_bytes(slot), waiting + 4);
    run_for(loop, 50);
    EXPECT_EQ(handler.drained, 0);

    // Reading lets it drain: one notice, when the big write is done and only the tail is left.
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            reader.read_available();
            return reader.received().size() == 3 + big.size() + 4;
        },
        20000));
    ASSERT_TRUE(run_until(loop, [&] { return server.unsent_bytes(slot) == 0; }));
    EXPECT_EQ(handler.drained, 1);
    EXPECT_LT(handler.unsent_when_drained, kMark);
    EXPECT_EQ(server.unsent_bytes(99), 0u);
    server.unbind_slot(slot, &handler);
}

TEST_F(Listener, ThousandsOfConnections) {
    constexpr int kCount = 3000;
    ASSERT_GE(testing_net::raise_file_limit(2 * kCount + 200),
              static_cast<rlim_t>(2 * kCount + 64));
    // The connection bound follows the descriptor limit as Listen finds it.
    ASSERT_TRUE(server.Listen(0));
    port = static_cast<uint16_t>(server.GetPort(0));
    ASSERT_GE(server.connection_bound(), kCount);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kCount; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(clients.back()->connected());
        if (i % 100 == 99) run_for(loop, 1);  // keep the backlog short
    }
    ASSERT_TRUE(run_until(
        loop, [&] { return rec.accepted.size() == kCount; }, 20000))
        << rec.accepted.size() << " accepted, errors " << rec.errors.size();
    EXPECT_EQ(server.slot_count(), kCount);
    server.OnDataArrival = [&](int32_t i, std::string_view d) { server.SendData(i, d); };
    for (auto& c : clients) c->send("p");
    int echoed = 0;
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            echoed = 0;
            for (auto& c : clients) {
                if (c->received().empty()) c->read_available();
                echoed += c->received() == "p";
            }
            return echoed == kCount;
        },
        20000))
        << echoed << " echoed";
    for (auto& c : clients) c->close();
    ASSERT_TRUE(run_until(
        loop, [&] { return server.slot_count() == 0; }, 20000));
}

}  // namespace

TEST_F(Listener, SendNowGoesAtOnceOnlyWhenNothingEarlierIsUnsent) {
    // A stream's piece is offered to the socket within the call when the slot is idle, and
    // raises no SendComplete; behind bytes still unsent it waits its turn, so that the order on
    // the wire is the order of the calls; what the socket does not take goes out later.
    LoopbackClient reader(port, false, 4096);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(run_until(loop, [&] { return !rec.accepted.empty(); }));
    const int32_t slot = rec.accepted.back();

    EXPECT_TRUE(server.SendNow(slot, "one;"));
    EXPECT_EQ(server.unsent_bytes(slot), 0u);
    ASSERT_TRUE(run_until(loop, [&] {
        reader.read_available();
        return reader.received() == "one;";
    }));
    EXPECT_EQ(rec.send_complete[slot], 0);

    // Behind a piece handed over with SendData and not yet written.
    server.SendData(slot, "two;");
    EXPECT_FALSE(server.SendNow(slot, "three;"));
    EXPECT_EQ(server.unsent_bytes(slot), 10u);

    // More than the socket takes at once, behind nothing: the rest waits and follows in order.
    ASSERT_TRUE(run_until(loop, [&] { return server.unsent_bytes(slot) == 0; }));
    const std::string big(16 * 1024 * 1024, 'x');
    EXPECT_FALSE(server.SendNow(slot, big));
    EXPECT_GT(server.unsent_bytes(slot), 0u);
    server.SendNow(slot, "four;");
    const std::string all = "one;two;three;" + big + "four;";
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            reader.read_available();
            return reader.received().size() >= all.size();
        },
        20000));
    EXPECT_TRUE(reader.received() == all);
    EXPECT_FALSE(server.SendNow(99, "nobody"));
}

TEST_F(Listener, TheLoopKnowsWhenAConnectionHasSomethingToReport) {
    // A long piece of work asks the loop whether requests wait before it goes on: true once a
    // peer has sent something that no turn has read yet, false again once it was read, and
    // false once the connections are closed.
    // Waits for the kernel without running the loop (which would read what came).
    auto run_for_until_true = [](auto done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    auto client = connect();
    const int32_t slot = rec.accepted.back();
    ASSERT_TRUE(run_until(loop, [&] { return !loop.input_waiting(); }));
    EXPECT_FALSE(loop.input_waiting());
    ASSERT_TRUE(client->send("hello"));
    ASSERT_TRUE(run_for_until_true([&] { return loop.input_waiting(); }));
    ASSERT_TRUE(run_until(loop, [&] { return rec.data[slot] == "hello"; }));
    EXPECT_FALSE(loop.input_waiting());
    ASSERT_TRUE(client->send("again"));
    ASSERT_TRUE(run_for_until_true([&] { return loop.input_waiting(); }));
    server.Disconnect(0);
    EXPECT_FALSE(loop.input_waiting());
}
