// The listener bound to one given address: reachable there, refused on the other loopback
// addresses, and an address that is none refused before anything listens.
#include "net/listener.h"

#include "net/loopback_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::CSocket_Server;
using testing_net::run_until;

// True when a TCP connection to host:port is accepted by the kernel (the listener's backlog).
bool can_connect(const std::string& host, uint16_t port) {
    // Large enough for either family and zeroed, so the fields not set below are 0.
    sockaddr_storage a{};
    socklen_t len = 0;
    int family = AF_INET;
    // A colon marks IPv6, so hosts are given here without brackets.
    if (host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        // A host that does not parse gives false too, just like a refused connection.
        if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        len = sizeof *a4;
    }
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Blocks until the kernel answers. That works in a single thread because the handshake on a
    // listening socket completes without the event loop running.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    return ok;
}

struct Case {
    const char* address;               // the listen address given
    std::vector<const char*> reached;  // where a client gets through
    std::vector<const char*> refused;  // where it does not
};

TEST(ListenerAddress, ListensOnTheGivenAddressOnly) {
    const std::vector<Case> cases = {
        {"", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"*", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"::", {"127.0.0.1", "::1"}, {}},
        {"0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "::1"}},
        {"::1", {"::1"}, {"127.0.0.1"}},
        {"[::1]", {"::1"}, {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("address \"") + c.address + "\"");
        net::EventLoop loop;
        CSocket_Server server(loop);
        std::vector<int32_t> accepted;
        server.OnNewClient = [&](int32_t i) { accepted.push_back(i); };
        ASSERT_TRUE(server.Listen(0, c.address));
        // The rows fix no port number, so the one the listener got is read back for the clients to
        // use.
        const auto port = static_cast<uint16_t>(server.GetPort(0));
        ASSERT_NE(port, 0);
        EXPECT_EQ(server.GetState(0), CSocket_Server::kStateListening);
        for (const char* host : c.reached) EXPECT_TRUE(can_connect(host, port)) << host;
        for (const char* host : c.refused) EXPECT_FALSE(can_connect(host, port)) << host;
        EXPECT_TRUE(run_until(loop, [&] { return accepted.size() == c.reached.size(); }));
    }
}

// Host names are not looked up, so even "localhost" is refused. The other rows have a number above
// 255, a stray "::", an unclosed bracket and too few parts.
TEST(ListenerAddress, NoAddressIsRefusedWithAnErrorAndNothingListens) {
    for (const char* address : {"localhost", "127.0.0.256", "::1::", "[127.0.0.1", "1.2.3"}) {
        SCOPED_TRACE(address);
        net::EventLoop loop;
        CSocket_Server server(loop);
        std::vector<std::string> errors;
        server.OnError = [&](int32_t i, int16_t, const std::string& text) {
            // Joins index and text so that one comparison covers both, along with the number of
            // errors.
            errors.push_back(std::to_string(i) + " " + text);
        };
        EXPECT_FALSE(server.Listen(0, address));
        EXPECT_EQ(errors, (std::vector<std::string>{"0 invalid listen address"}));
        EXPECT_EQ(server.GetState(0), CSocket_Server::kStateClosed);
        // Port 0 shows that no port is held after the refusal.
        EXPECT_EQ(server.GetPort(0), 0);
    }
}

// The address is well formed, so it passes the parsing that stops the rows above, and the failure
// comes when the system is asked to listen on it.
TEST(ListenerAddress, AnAddressOfNoInterfaceFailsToListen) {
    net::EventLoop loop;
    CSocket_Server server(loop);
    int errors = 0;
    server.OnError = [&](int32_t, int16_t, const std::string&) { ++errors; };
    // A documentation address no interface of a test machine holds.
    EXPECT_FALSE(server.Listen(0, "198.51.100.7"));
    // Exactly one report is expected; its text is not compared.
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(server.GetState(0), CSocket_Server::kStateClosed);
}

}  // namespace
