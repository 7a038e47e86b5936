/*
 * Tests the client socket, its error texts, the dotted address parser and the name cache, with the
 * connection tests running over real loopback TCP. The CSocket under test and a Server share one
 * event loop, so their handlers run only while a test turns that loop with run_until or
 * loop.run_for. A connection test typically starts an action, runs the loop until a condition
 * holds, then compares the ordered event strings a Recorder gathered. The name cache used by
 * sockets is one process-wide instance, so the fixture clears it around each of its tests, while
 * the cache's own tests build private caches with a hand-moved clock.
 */
#include "net/socket.h"
#include "net/domain_cache.h"

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using net::ADomainCache;
using net::CSocket;
namespace SocketModule = net::SocketModule;
using tcp = asio::ip::tcp;

constexpr net::IPv4 kLoopback = 0x7F000001;

// Runs the loop until `done` holds or the time is up; returns whether it holds.
bool run_until(net::EventLoop& loop, const std::function<bool()>& done, int64_t limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Short slices let the condition be looked at again soon after a handler changes it; the
        // limit can be overrun by about one slice.
        loop.run_for(5);
    }
    return true;
}

// A port on which nothing listens (bound once and released).
uint16_t free_port() {
    asio::io_context io;
    // Port 0 lets the kernel pick an unused port. The acceptor closes on return, which is what
    // makes a later connect to that port be refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// Records every event of a socket in order.
struct Recorder {
    // The handlers capture this, so a recorder has to stay in place while the socket can raise
    // events. A test that wants its own handler must assign it after constructing the recorder, or
    // it is overwritten here.
    explicit Recorder(CSocket& s) {
        s.OnConnect = [this] { events.push_back("connect"); };
        s.OnClosed = [this] { events.push_back("closed"); };
        s.OnSendComplete = [this] { events.push_back("sendcomplete"); };
        s.OnDataArrival = [this](std::string_view data, const std::string& host) {
            // The event keeps only the size of each piece, and the bytes go to received, so a test
            // can check how a delivery was split apart from what it contained.
            events.push_back("data " + std::to_string(data.size()));
            received.append(data);
            last_host = host;
        };
        s.OnError = [this](int32_t number, const std::string& text) {
            events.push_back("error " + std::to_string(number) + " " + text);
        };
    }
    // Matches the whole string: an error is found only with its number and text, as in "error 1
    // bad port".
    bool has(const std::string& e) const {
        for (const auto& x : events) {
            if (x == e) return true;
        }
        return false;
    }
    std::vector<std::string> events;
    std::string received;
    std::string last_host;
};

// A loopback listener on the same loop; accepts connections and keeps them.
struct Server {
    explicit Server(net::EventLoop& loop)
        : acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        accept();
    }
    void accept() {
        acceptor.async_accept([this](const std::error_code& ec, tcp::socket s) {
            // Destroying the acceptor completes the pending wait with an error. The handler must
            // then return before touching any member, because the Server may already be gone.
            if (ec) return;
            // Each peer gets its own allocation, so references and pointers to it stay valid when
            // the vector grows.
            peers.push_back(std::make_unique<tcp::socket>(std::move(s)));
            if (on_accept) on_accept(*peers.back());
            // One wait accepts one connection, so it is armed again each time; without this a
            // second client would never show up in peers.
            accept();
        });
    }
    uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    std::function<void(tcp::socket&)> on_accept;
};

class SocketTest : public ::testing::Test {
  protected:
    // Clearing before as well as after also protects a test from names that code outside this
    // fixture left in the shared cache.
    void SetUp() override { ADomainCache::instance().clear(); }
    void TearDown() override { ADomainCache::instance().clear(); }
    // As a fixture member the loop outlives the sockets and servers local to a test body, which
    // refer to it.
    net::EventLoop loop;
};

TEST(SocketErrors, TextsAndPlatformNumbers) {
    EXPECT_EQ(SocketModule::SocketErrorText(10061), "Connection refused.");
    EXPECT_EQ(SocketModule::SocketErrorText(10004), "Interrupted system call.");
    EXPECT_EQ(SocketModule::SocketErrorText(11004),
              "Valid name, no data record of requested type.");
    // Numbers without a text give an empty string, not a generic message.
    EXPECT_EQ(SocketModule::SocketErrorText(10000), "");
    EXPECT_EQ(SocketModule::SocketErrorText(0), "");

    struct Case {
        std::error_code ec;
        int32_t number;
        const char* text;
    };
    // The two host_not_found codes belong to asio's resolver category and the others to the system
    // one. Their raw values overlap, so the mapping has to look at the category too.
    for (const Case& c : {
             Case{asio::error::connection_refused, 10061, "Connection refused."},
             Case{asio::error::connection_reset, 10054, "Connection reset by peer."},
             Case{asio::error::timed_out, 10060, "Connection timed out."},
             Case{asio::error::host_unreachable, 10065, "No route to host."},
             Case{asio::error::network_unreachable, 10051, "Network is unreachable."},
             Case{asio::error::connection_aborted, 10053, "Software caused connection abort."},
             Case{asio::error::would_block, 10035, "Operation would block."},
             Case{asio::error::host_not_found, 11001, "Host not found."},
             Case{asio::error::host_not_found_try_again, 11002, "Nonauthoritative host not found."},
             Case{std::make_error_code(std::errc::address_in_use), 10048,
                  "Address already in use."},
         }) {
        EXPECT_EQ(SocketModule::PlatformErrorNumber(c.ec), c.number) << c.ec.message();
        EXPECT_EQ(SocketModule::PlatformErrorText(c.ec), c.text) << c.ec.message();
    }
    // A platform error without a Windows Sockets number keeps the platform's own message.
    std::error_code odd = std::make_error_code(std::errc::no_such_device);
    EXPECT_EQ(SocketModule::PlatformErrorNumber(odd), 0);
    EXPECT_EQ(SocketModule::PlatformErrorText(odd), odd.message());
}

TEST(DottedAddress, OnlyFourDecimalParts) {
    struct Case {
        const char* text;
        std::optional<net::IPv4> ip;
    };
    for (const Case& c :
         {Case{"127.0.0.1", kLoopback}, Case{"0.0.0.0", 0u}, Case{"10.1.2.3", 0x0A010203u},
          Case{"255.255.255.254", 0xFFFFFFFEu}, Case{"255.255.255.255", std::nullopt},
          Case{"256.1.1.1", std::nullopt}, Case{"1.2.3", std::nullopt},
          Case{"1.2.3.4.5", std::nullopt}, Case{"1.2.3.4 ", std::nullopt},
          Case{"1..3.4", std::nullopt}, Case{"0127.0.0.1", std::nullopt},
          Case{"localhost", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(SocketModule::ParseDottedAddress(c.text), c.ip) << c.text;
    }
    EXPECT_EQ(SocketModule::FormatAddress(0x0A010203u), "10.1.2.3");
}

TEST(DomainCache, TwoHourRuleAndLowerCaseNames) {
    int64_t now = 1000;
    // The clock reads now by reference, so cache time moves only when the test changes the
    // variable.
    ADomainCache cache([&] { return now; });
    cache.AddDomain("Relay.Example", 1);
    EXPECT_EQ(cache.GetDomainIP("relay.example"), 1u);
    EXPECT_EQ(cache.GetDomainIP("RELAY.EXAMPLE"), 1u);
    ASSERT_EQ(cache.entries().size(), 1u);
    EXPECT_EQ(cache.entries()[0].HostName, "relay.example");

    // Adding a cached name again keeps its address and refreshes its time.
    now += 7000000;
    cache.AddDomain("relay.example", 2);
    EXPECT_EQ(cache.GetDomainIP("relay.example"), 1u);
    now += ADomainCache::kLifetimeMs;  // exactly two hours after the refresh: still valid
    // The entry was added at 1000 and refreshed at 7001000. Its age counted from the first add is
    // now beyond the lifetime, so this lookup succeeds only because the second add moved its time.
    EXPECT_EQ(cache.GetDomainIP("relay.example"), 1u);
    now += 1;
    // An age equal to the lifetime still counts as valid and one millisecond more does not. The
    // failed lookup also deletes the entry, as the empty list shows.
    EXPECT_EQ(cache.GetDomainIP("relay.example"), std::nullopt);
    EXPECT_TRUE(cache.entries().empty());
}

TEST(DomainCache, RemovalMovesTheLastEntryIntoTheGap) {
    int64_t now = 0;
    ADomainCache cache([&] { return now; });
    cache.AddDomain("a", 1);
    cache.AddDomain("b", 2);
    cache.AddDomain("c", 3);
    // Removal ignores case as lookup does. From a, b, c the first slot is freed and c moves into
    // it, giving c, b; the order of entries is therefore not kept.
    cache.RemoveBadDomain("A");
    ASSERT_EQ(cache.entries().size(), 2u);
    EXPECT_EQ(cache.entries()[0].HostName, "c");
    EXPECT_EQ(cache.entries()[1].HostName, "b");
    cache.RemoveBadDomain("nothing");
    EXPECT_EQ(cache.entries().size(), 2u);

    // Expiry removes every old entry, also the ones moved into a gap.
    now = 10;
    cache.AddDomain("d", 4);
    // c and b date from 0 and are now 5 ms past the lifetime, while d dates from 10 and has 5 ms
    // left. Looking up d sweeps out the other two.
    now = ADomainCache::kLifetimeMs + 5;
    EXPECT_EQ(cache.GetDomainIP("d"), 4u);
    ASSERT_EQ(cache.entries().size(), 1u);
    EXPECT_EQ(cache.entries()[0].HostName, "d");
}

TEST_F(SocketTest, ConnectSendReceiveAndPeerClose) {
    Server server(loop);
    std::string at_server;
    std::array<char, 256> buf{};
    // The reader calls itself again from its own completion, so it must outlive the pending read;
    // it and the buffers live in the test body for that reason.
    std::function<void()> read_more;
    server.on_accept = [&](tcp::socket& peer) {
        // 4500 bytes in one write reach the client as one delivery.
        std::string big(4500, 'x');
        // The blocking write returns once the kernel has all the bytes, so the local string may go
        // out of scope afterwards.
        asio::write(peer, asio::buffer(big));
        read_more = [&, p = &peer] {
            p->async_read_some(asio::buffer(buf), [&](const std::error_code& ec, size_t n) {
                // Closing the peer further down ends the pending read with an error, and returning
                // here ends the chain.
                if (ec) return;
                at_server.append(buf.data(), n);
                read_more();
            });
        };
        read_more();
    };
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("127.0.0.1", server.port());
    // The state changes inside Connect itself, before the loop has run at all.
    EXPECT_EQ(s.State, CSocket::kStateConnecting);
    ASSERT_TRUE(run_until(loop, [&] { return rec.received.size() == 4500; }));
    EXPECT_EQ(s.State, CSocket::kStateConnected);
    EXPECT_EQ(s.RemoteHost, "127.0.0.1");
    EXPECT_EQ(s.RemotePort, server.port());
    EXPECT_GT(s.LocalPort, 0);
    EXPECT_NE(s.SocketHandle, 0);
    EXPECT_EQ(s.ConnectHost, "127.0.0.1");
    EXPECT_EQ(rec.last_host, "127.0.0.1");
    // A sendcomplete follows connect although nothing was sent. The 4500 bytes are handed on in
    // pieces of at most 2000, hence 2000, 2000 and 500.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "sendcomplete", "data 2000",
                                                    "data 2000", "data 500"}));
    // A dotted address never enters the name cache.
    EXPECT_TRUE(ADomainCache::instance().entries().empty());

    s.SendData("GET / HTTP/1.0\r\n");
    s.SendData("\r\n");
    // 16 bytes plus 2 make 18. TCP keeps no boundary between the two sends, so only the total and
    // the order can be checked.
    ASSERT_TRUE(run_until(loop, [&] { return at_server.size() == 18; }));
    EXPECT_EQ(at_server, "GET / HTTP/1.0\r\n\r\n");

    server.peers[0]->close();
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("closed"); }));
    EXPECT_EQ(s.State, CSocket::kStateClosed);
    // The handle and the local port go back to 0 when the connection ends, not only the state.
    EXPECT_EQ(s.SocketHandle, 0);
    EXPECT_EQ(s.LocalPort, 0);
}

TEST_F(SocketTest, DottedAddressIgnoresTheCache) {
    Server server(loop);
    ADomainCache::instance().AddDomain("127.0.0.1", 0x0A0A0A0A);
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("127.0.0.1", server.port());
    ASSERT_TRUE(run_until(loop, [&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events[0], "connect");
    EXPECT_EQ(s.RemoteHost, "127.0.0.1");
}

TEST_F(SocketTest, RefusedConnectionDropsTheCachedName) {
    uint16_t port = free_port();
    // Seeding the cache spares a real lookup and gives the failure an entry to remove.
    ADomainCache::instance().AddDomain("refused.test", kLoopback);
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("Refused.TEST", port);
    ASSERT_TRUE(run_until(loop, [&] { return !rec.events.empty(); }));
    // A failed attempt is reported with number 0 and the text alone, not with 10061.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"error 0 Connection refused."}));
    EXPECT_EQ(s.State, CSocket::kStateClosed);
    EXPECT_EQ(s.SocketHandle, 0);
    EXPECT_EQ(ADomainCache::instance().GetDomainIP("refused.test"), std::nullopt);
}

TEST_F(SocketTest, NamesAreLookedUpWithoutBlockingAndCached) {
    Server server(loop);
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("LocalHost", server.port());
    EXPECT_TRUE(rec.events.empty());  // the lookup completes on the loop
    EXPECT_EQ(s.State, CSocket::kStateConnecting);
    ASSERT_TRUE(run_until(loop, [&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events[0], "connect");
    EXPECT_EQ(s.RemoteHost, "127.0.0.1");
    EXPECT_EQ(s.ConnectHost, "LocalHost");
    // The cache holds the name in lower case, while ConnectHost keeps the caller's spelling.
    EXPECT_EQ(ADomainCache::instance().GetDomainIP("localhost"), kLoopback);
}

TEST_F(SocketTest, FailuresBeforeTheAttempt) {
    CSocket s(loop);
    Recorder rec(s);
    // Only the low 16 bits of the port count, and they must not be 65535.
    s.Connect("127.0.0.1", 0x1FFFF);
    // 0x1FFFF masked to 16 bits is 65535, which is refused. The loop has not run yet, so the error
    // is raised inside Connect itself.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"error 1 bad port"}));
    EXPECT_EQ(s.State, CSocket::kStateClosed);
    EXPECT_EQ(s.ConnectHost, "");

    rec.events.clear();
    s.TimeOut = 0;
    // The top-level name invalid is reserved and never resolves. The longer limit below leaves a
    // slow resolver time to give up.
    s.Connect("no-such-host.invalid", 80);
    ASSERT_TRUE(run_until(
        loop, [&] { return !rec.events.empty(); }, 20000));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"error 2 host not found"}));
    EXPECT_EQ(s.State, CSocket::kStateClosed);
    EXPECT_EQ(s.ConnectHost, "");
}

TEST_F(SocketTest, SilentPeerTimesOutAndDropsTheName) {
    // A listener with a full accept queue lets further connection attempts hang.
    asio::io_context io;
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The smallest backlog, which the filler connection then occupies; it has to connect before
    // the socket under test does.
    full.listen(0);
    tcp::socket filler(io);
    filler.connect(full.local_endpoint());

    ADomainCache::instance().AddDomain("silent.test", kLoopback);
    CSocket s(loop);
    Recorder rec(s);
    s.TimeOut = 300;
    auto start = std::chrono::steady_clock::now();
    s.Connect("silent.test", full.local_endpoint().port());
    ASSERT_TRUE(run_until(loop, [&] { return !rec.events.empty(); }));
    auto waited = std::chrono::steady_clock::now() - start;
    // The 10 ms of slack allow for clock rounding. Only the lower bound is tight, since a loaded
    // machine may report the timeout late.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"error 0 Timeout"}));
    EXPECT_EQ(s.State, CSocket::kStateClosed);
    EXPECT_EQ(ADomainCache::instance().GetDomainIP("silent.test"), std::nullopt);
}

TEST_F(SocketTest, BytesTheKernelRefusesAreKeptUntilItTakesThem) {
    Server server(loop);
    // A small receive window at the server, so the kernel soon refuses more.
    server.acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    CSocket s(loop);
    Recorder rec(s);
    // Pieces handed over while still connecting leave once connected.
    s.Connect("127.0.0.1", server.port());
    s.SendData("head:");
    // The client's connect and the server's accept are separate completions in either order, and
    // peers[0] is needed below.
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("connect") && !server.peers.empty(); }));
    // Far more than the kernel buffers hold while the server does not read.
    std::string payload;
    // Running numbers make every stretch of the text different, so lost, repeated or swapped bytes
    // would show in the comparison.
    for (int i = 0; payload.size() < 4 * 1024 * 1024; ++i) payload += std::to_string(i) + ",";
    s.SendData(payload);
    s.SendData(":tail");
    loop.run_for(50);
    // Drops events up to here, including the sendcomplete that comes with connecting, so that one
    // found later belongs to the large payload.
    rec.events.clear();

    std::string got;
    // The 10 extra bytes are the 5 of "head:" and the 5 of ":tail".
    const size_t want = payload.size() + 10;
    std::vector<char> buf(1 << 16);
    tcp::socket& peer = *server.peers[0];
    std::function<void()> read_more = [&] {
        peer.async_read_some(asio::buffer(buf), [&](const std::error_code& ec, size_t n) {
            if (ec) return;
            got.append(buf.data(), n);
            if (got.size() < want) read_more();
        });
    };
    read_more();
    ASSERT_TRUE(run_until(
        loop, [&] { return got.size() >= want; }, 20000));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(got == "head:" + payload + ":tail");
    // The drained send buffer is reported once the kernel took the rest.
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("sendcomplete"); }));
}

TEST_F(SocketTest, SecondConnectDisconnectsSilently) {
    Server server(loop);
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("127.0.0.1", server.port());
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("connect"); }));
    s.Connect("127.0.0.1", server.port());
    ASSERT_TRUE(
        run_until(loop, [&] { return server.peers.size() == 2 && rec.events.size() >= 4; }));
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"connect", "sendcomplete", "connect", "sendcomplete"}));
    // The first connection was closed, without an event.
    std::array<char, 8> b{};
    std::error_code ec;
    // An eof, not a reset, shows that the first connection was ended in an orderly way.
    server.peers[0]->read_some(asio::buffer(b), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(SocketTest, DisconnectAndCancelAreSilent) {
    Server server(loop);
    CSocket s(loop);
    Recorder rec(s);
    s.Connect("127.0.0.1", server.port());
    s.Disconnect();
    // Gives the abandoned attempt time to complete, so that a stray event would be seen.
    loop.run_for(100);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(s.State, CSocket::kStateClosed);

    s.Connect("127.0.0.1", server.port());
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("connect") && !server.peers.empty(); }));
    // Lets the trailing sendcomplete and any accept still due arrive before the events are cleared
    // and the newest peer is picked.
    loop.run_for(20);
    rec.events.clear();
    s.Cancel();
    server.peers.back()->close();
    loop.run_for(100);
    EXPECT_TRUE(rec.events.empty());

    // Sending on a closed socket does nothing.
    s.SendData("x");
    EXPECT_EQ(s.State, CSocket::kStateClosed);
}

TEST_F(SocketTest, HandlersMayDestroyOrReconnectTheSocket) {
    Server server(loop);
    server.on_accept = [](tcp::socket& peer) {
        asio::write(peer, asio::buffer(std::string(4500, 'y')));
    };
    // Destroyed inside the first piece of a three-piece delivery.
    auto s = std::make_unique<CSocket>(loop);
    int pieces = 0;
    s->OnDataArrival = [&](std::string_view, const std::string&) {
        ++pieces;
        // This destroys the socket, and with it the OnDataArrival member that is running, so
        // nothing captured is used afterwards. The remaining 2000 and 500 bytes must be dropped,
        // leaving pieces at 1.
        s.reset();
    };
    s->Connect("127.0.0.1", server.port());
    ASSERT_TRUE(run_until(loop, [&] { return s == nullptr; }));
    loop.run_for(50);
    EXPECT_EQ(pieces, 1);

    // Connecting again inside the error handler: the new attempt survives the old one's end.
    uint16_t dead = free_port();
    CSocket r(loop);
    Recorder rec(r);
    bool retried = false;
    r.OnError = [&](int32_t, const std::string& text) {
        rec.events.push_back("error " + text);
        // Retries once only, so a second failure could not turn into an endless chain of attempts.
        if (!retried) {
            retried = true;
            r.Connect("127.0.0.1", server.port());
        }
    };
    r.Connect("127.0.0.1", dead);
    ASSERT_TRUE(run_until(loop, [&] { return rec.has("connect"); }));
    EXPECT_EQ(r.State, CSocket::kStateConnected);
    EXPECT_EQ(rec.events[0], "error Connection refused.");

    // Connecting again inside the closed handler likewise.
    size_t before = server.peers.size();
    r.OnClosed = [&] {
        rec.events.push_back("closed");
        r.Connect("127.0.0.1", server.port());
    };
    server.peers.back()->close();
    // Closed peers stay in the list, so one more entry proves that a new connection was accepted.
    ASSERT_TRUE(run_until(loop, [&] { return server.peers.size() == before + 1 && r.State == 4; }));
    // Time in which a late cleanup of the old connection could wrongly close the new one.
    loop.run_for(50);
    EXPECT_EQ(r.State, CSocket::kStateConnected);
}

TEST_F(SocketTest, AFailingHandlerDoesNotStopTheSocket) {
    Server server(loop);
    server.on_accept = [](tcp::socket& peer) {
        asio::write(peer, asio::buffer(std::string(4500, 'z')));
    };
    CSocket s(loop);
    size_t got = 0;
    s.OnConnect = [] { throw std::runtime_error("handler failed"); };
    s.OnDataArrival = [&](std::string_view d, const std::string&) {
        // Counted before the throw, so 4500 is reached only if the second and third pieces still
        // arrive after the handler failed on the first.
        got += d.size();
        throw std::runtime_error("handler failed");
    };
    s.Connect("127.0.0.1", server.port());
    ASSERT_TRUE(run_until(loop, [&] { return got == 4500; }));
    EXPECT_EQ(s.State, CSocket::kStateConnected);
}

}  // namespace
