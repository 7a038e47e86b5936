#include "http/server.h"

#include "base/restrict_warning.h"

#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using http::WebServer;
using http::WebServerClient;
using testing_net::LoopbackClient;
using testing_net::run_for;
using testing_net::run_until;

std::string fields_of(const WebServerClient& c) {
    std::string s = "[" + c.ClientCommand + "][" + c.ClientPage + "][" + c.ClientHTTPVersion +
                    "] len=" + std::to_string(c.ClientContentLength) + " body=[" +
                    c.ClientPostData + "] ka=" + std::to_string(c.ClientWantKeepAlive);
    for (const auto& h : c.ClientHeaders) s += " {" + h.theName + ": " + h.theValue + "}";
    return s;
}

struct ServerTest : ::testing::Test {
    net::EventLoop loop;
    WebServer server{loop};
    uint16_t port = 0;
    std::vector<std::shared_ptr<WebServerClient>> clients;
    // Called for every new connection after it has been kept.
    std::function<void(WebServerClient&)> setup;

    void SetUp() override {
        server.OnNewClient = [this](std::shared_ptr<WebServerClient> c) {
            clients.push_back(c);
            if (setup) setup(*c);
        };
        ASSERT_TRUE(server.Listen(0));
        port = static_cast<uint16_t>(server.GetPort());
    }

    // Reads on the peer until `done` holds for what it has received.
    bool read_until(LoopbackClient& peer, const std::function<bool(const std::string&)>& done) {
        return run_until(loop, [&] {
            peer.read_available();
            return done(peer.received());
        });
    }
    bool read_until_closed(LoopbackClient& peer) {
        return run_until(loop, [&] {
            peer.read_available();
            return peer.closed();
        });
    }
};

// Answers every request with its page as the body and keeps the connection when asked to.
void echo_page(WebServerClient& c) {
    c.OnReadyForData = [&c] {
        std::string body = c.ClientCommand + " " + c.ClientPage + " " + c.ClientPostData;
        c.SendAnswer("HTTP/1.1", 200, "OK", "text/plain", static_cast<int32_t>(body.size()), "",
                     nullptr, true);
        c.SendData(body);
    };
    c.OnSendComplete = [&c] {
        if (c.ClientWantKeepAlive) {
            c.ResetKeepAliveConnection();
        } else {
            c.Cancel();
        }
    };
}

std::string answer_for(const std::string& body, bool keep_alive = true) {
    return "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: " + (keep_alive ? "Keep-Alive" : "Close") + "\r\n\r\n" + body;
}

TEST_F(ServerTest, KeepAliveConnectionServesRequestsInTurn) {
    setup = echo_page;
    LoopbackClient peer(port);
    peer.send("GET /ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string first = answer_for("GET /ping ");
    ASSERT_TRUE(read_until(peer, [&](const std::string& r) { return r == first; }));
    peer.send("POST /data HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabc");
    std::string second = first + answer_for("POST /data abc");
    ASSERT_TRUE(read_until(peer, [&](const std::string& r) { return r == second; }));
    ASSERT_EQ(clients.size(), 1u);  // the same object served both
    EXPECT_TRUE(clients[0]->bound());
    EXPECT_EQ(clients[0]->GetClientIP(), "127.0.0.1");
    EXPECT_EQ(clients[0]->GetServerIP(), "127.0.0.1");

    // Without keep-alive the answer is followed by the end of the connection.
    peer.send("GET /last HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until_closed(peer));
    EXPECT_EQ(peer.received(), second + answer_for("GET /last "));
    EXPECT_FALSE(clients[0]->bound());
    EXPECT_EQ(server.listener().slot_count(), 0);
}

TEST_F(ServerTest, RequestSplitAtEveryByteBoundaryGivesTheSameFields) {
    const std::string request =
        "POST /x?a=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: "
        "4\r\n\r\nb\r\nd";
    int deliveries = 0;
    server.listener().OnDataArrival = [&](int32_t, std::string_view) { ++deliveries; };
    std::vector<std::string> seen;
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&seen, &c] { seen.push_back(fields_of(c)); };
    };
    // Each split point on its own connection; the second piece is sent only once the first has
    // been delivered, so the server sees two deliveries.
    for (size_t cut = 1; cut < request.size(); ++cut) {
        LoopbackClient peer(port);
        int before = deliveries;
        peer.send(request.substr(0, cut));
        ASSERT_TRUE(run_until(loop, [&] { return deliveries > before; }));
        peer.send(request.substr(cut));
        ASSERT_TRUE(run_until(loop, [&] { return seen.size() == cut; })) << "split at " << cut;
    }
    // And one byte per delivery.
    LoopbackClient peer(port);
    for (char ch : request) {
        int before = deliveries;
        peer.send(std::string(1, ch));
        ASSERT_TRUE(run_until(loop, [&] { return deliveries > before; }));
    }
    ASSERT_TRUE(run_until(loop, [&] { return seen.size() == request.size(); }));
    const std::string expected =
        "[POST][/x?a=1][HTTP/1.1] len=4 body=[b\r\nd] ka=1 {Host: h} {Connection: keep-alive} "
        "{Content-Length: 4}";
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected) << "case " << i;
}

TEST_F(ServerTest, AnswerHeadFormats) {
    struct Case {
        const char* name;
        double number;
        int32_t length;
        std::string server_name;
        bool keep_alive;
        bool with_headers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fixed length keep-alive", 200, 12, "", true, false,
         "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/html\r\n"
         "Content-Length: 12\r\nConnection: Keep-Alive\r\n\r\n"},
        {"no length means close", 200, -1, "", true, false,
         "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/html\r\n"
         "Connection: Close\r\n\r\n"},
        {"close asked", 404, 0, "Other/2", false, false,
         "HTTP/1.1 404 OK\r\nServer: Other/2\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
         "Connection: Close\r\n\r\n"},
        {"extra headers in order, duplicates kept", 200.5, 1, "", true, true,
         "HTTP/1.1 200.5 OK\r\nServer: Vintor_RelayServer/0.1\r\nGameIndex: 3\r\nX:  a \r\n"
         "GameIndex: 4\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
    };
    http::WebClient_Header extra;
    extra.NewHeader("GameIndex", "3");
    extra.NewHeader("X", " a ");
    extra.NewHeader("GameIndex", "4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t index = clients.size();
        LoopbackClient peer(port);
        ASSERT_TRUE(run_until(loop, [&] { return clients.size() > index; }));
        clients[index]->SendAnswer("HTTP/1.1", c.number, "OK", "text/html", c.length, c.server_name,
                                   c.with_headers ? &extra : nullptr, c.keep_alive);
        ASSERT_TRUE(read_until(peer, [&](const std::string& r) { return r == c.expected; }))
            << peer.received();
    }
}

TEST_F(ServerTest, PiecesSentTogetherAndOneSendComplete) {
    int completes = 0;
    setup = [&](WebServerClient& c) { c.OnSendComplete = [&] { ++completes; }; };
    LoopbackClient peer(port);
    ASSERT_TRUE(run_until(loop, [&] { return !clients.empty(); }));
    auto& c = *clients[0];
    c.SendData("one ");
    EXPECT_TRUE(c.sending());
    c.SendData("two ");
    c.SendData("three");
    ASSERT_TRUE(run_until(loop, [&] { return completes == 1; }));
    EXPECT_FALSE(c.sending());
    ASSERT_TRUE(read_until(peer, [](const std::string& r) { return r == "one two three"; }));
    run_for(loop, 20);
    EXPECT_EQ(completes, 1);

    // Sending from inside SendComplete: the next piece gets its own SendComplete.
    c.OnSendComplete = [&] {
        if (++completes == 2) c.SendData(" four");
    };
    c.SendData(" and");
    ASSERT_TRUE(run_until(loop, [&] { return completes == 3; }));
    ASSERT_TRUE(
        read_until(peer, [](const std::string& r) { return r == "one two three and four"; }));
}

TEST_F(ServerTest, PipelinedDataWhileAnsweringIsLost) {
    int ready = 0;
    setup = [&](WebServerClient& c) { c.OnReadyForData = [&] { ++ready; }; };
    LoopbackClient peer(port);
    peer.send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return ready == 1; }));
    auto& c = *clients[0];
    EXPECT_EQ(c.ClientPage, "/1");
    EXPECT_EQ(c.parse_state(), 3);
    peer.send("GET /3 HTTP/1.1\r\n\r\n");  // arrives in state 3: dropped too
    run_for(loop, 30);
    EXPECT_EQ(ready, 1);
    c.ResetKeepAliveConnection();
    EXPECT_EQ(c.ClientHeaders.Anzahl(), 0);
    EXPECT_EQ(c.ClientPage, "/1");  // kept until the next request line
    peer.send("GET /4 HTTP/1.1\r\nA: b\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return ready == 2; }));
    EXPECT_EQ(c.ClientPage, "/4");
    EXPECT_EQ(c.ClientHeaders.Anzahl(), 1);
}

// A client that waited for the answer's head may send its next request before the connection
// has heard that the answer went out: that request is read after the reset, not lost.
TEST_F(ServerTest, NextRequestBeforeTheSendCompleteIsKept) {
    std::vector<std::string> pages;
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&, raw = &c] {
            pages.push_back(raw->ClientPage);
            if (raw->ClientPage == "/1")
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", 5, "", nullptr, true);
        };
    };
    LoopbackClient peer(port);
    peer.send("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return pages.size() == 1; }));
    auto& c = *clients[0];
    // The head has gone; the body is not written yet, so the answer is not complete.
    ASSERT_TRUE(read_until(peer, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
    peer.send("GET /2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    run_for(loop, 30);
    EXPECT_EQ(pages.size(), 1u);
    c.OnSendComplete = [raw = &c] { raw->ResetKeepAliveConnection(); };
    c.SendData("hello");
    ASSERT_TRUE(run_until(loop, [&] { return pages.size() == 2; }));
    EXPECT_EQ(pages[1], "/2");
}

TEST_F(ServerTest, EventsOfOneRequestInOrder) {
    std::vector<std::string> events;
    setup = [&](WebServerClient& c) {
        c.OnGetAnswer = [&] { events.push_back("answer " + c.ClientPage); };
        c.OnNewHeader = [&](const http::OneHeader& h) {
            events.push_back("header " + h.theName + "=" + h.theValue);
        };
        c.OnReadyForData = [&] { events.push_back("ready " + c.ClientPostData); };
    };
    LoopbackClient peer(port);
    peer.send("POST /p HTTP/1.0\r\nContent-Length: 2\r\nX: y\r\n\r\nok");
    ASSERT_TRUE(run_until(loop, [&] { return events.size() == 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"answer /p", "header Content-Length=2",
                                                "header X=y", "ready ok"}));
}

struct LimitCase {
    const char* name;
    std::string request;
    int32_t number;
    std::string description;
};

TEST_F(ServerTest, LimitsEndOnlyTheOffendingConnection) {
    const std::vector<LimitCase> cases = {
        {"request line", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", 414,
         "request line too long"},
        {"header line", "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n", 414,
         "request line too long"},
        {"header block",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "X: " + std::string(1000, 'h') + "\r\n";
                 return s;
             }() +
             "\r\n",
         431, "header too large"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
         "invalid content-length"},
        {"length too large", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413,
         "request body too large"},
        {"garbage without line ends", std::string(10 * 1024 * 1024, 'g'), 414,
         "request line too long"},
    };
    std::vector<std::string> errors;
    setup = [&](WebServerClient& c) {
        echo_page(c);
        c.OnError = [&](int32_t n, const std::string& d) {
            errors.push_back(std::to_string(n) + " " + d);
        };
    };
    LoopbackClient bystander(port);
    bystander.send("GET /before HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string expected = answer_for("GET /before ");
    ASSERT_TRUE(read_until(bystander, [&](const std::string& r) { return r == expected; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = errors.size();
        LoopbackClient peer(port);
        peer.send(c.request.substr(0, 1 << 20));  // the rest would only fill dead buffers
        ASSERT_TRUE(run_until(loop, [&] { return errors.size() > before; }));
        EXPECT_EQ(errors.back(), std::to_string(c.number) + " " + c.description);
        EXPECT_TRUE(read_until_closed(peer));
        EXPECT_EQ(peer.received(), "");  // this layer writes no answer of its own
        EXPECT_EQ(clients.back()->bound(), false);

        bystander.send("GET /still HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        expected += answer_for("GET /still ");
        ASSERT_TRUE(read_until(bystander, [&](const std::string& r) { return r == expected; }));
    }
    EXPECT_EQ(server.listener().slot_count(), 1);
}

TEST_F(ServerTest, PeerLeavingMidBodyCancelsTheClient) {
    int cancelled = 0, ready = 0;
    setup = [&](WebServerClient& c) {
        c.OnClientCancelled = [&] { ++cancelled; };
        c.OnReadyForData = [&] { ++ready; };
    };
    {
        LoopbackClient peer(port);
        peer.send("POST /action HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
        ASSERT_TRUE(
            run_until(loop, [&] { return !clients.empty() && clients[0]->parse_state() == 2; }));
        EXPECT_EQ(clients[0]->ClientPostData, "only part");
    }
    ASSERT_TRUE(run_until(loop, [&] { return cancelled == 1; }));
    EXPECT_EQ(ready, 0);
    EXPECT_FALSE(clients[0]->bound());
    EXPECT_EQ(clients[0]->slot_index(), 0);
    EXPECT_EQ(server.listener().slot_count(), 0);
    clients[0]->SendData("into the void");  // detached: dropped
    EXPECT_FALSE(clients[0]->sending());
    clients[0]->Cancel();
}

TEST_F(ServerTest, ResetByPeerRaisesErrorAndDetaches) {
    std::vector<int32_t> numbers;
    setup = [&](WebServerClient& c) {
        c.OnError = [&](int32_t n, const std::string&) { numbers.push_back(n); };
    };
    LoopbackClient peer(port);
    peer.send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(
        run_until(loop, [&] { return !clients.empty() && clients[0]->parse_state() == 1; }));
    peer.reset();
    ASSERT_TRUE(run_until(loop, [&] { return !numbers.empty(); }));
    EXPECT_EQ(numbers[0], ECONNRESET);
    EXPECT_FALSE(clients[0]->bound());
}

TEST_F(ServerTest, HandlerMayCancelOrDropTheClientInsideItsEvents) {
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&, raw = &c] {
            // Answer, close, and let go of the last reference, all inside the event.
            raw->SendAnswer("HTTP/1.1", 200, "OK", "", 0, "", nullptr, false);
            raw->Cancel();
            clients.clear();
        };
    };
    LoopbackClient peer(port);
    peer.send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until_closed(peer));
    EXPECT_TRUE(clients.empty());
    EXPECT_EQ(server.listener().slot_count(), 0);

    // An object that is dropped without Cancel leaves its connection open but hears nothing.
    setup = [&](WebServerClient&) { clients.clear(); };
    LoopbackClient orphan(port);
    orphan.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return server.listener().slot_count() == 1; }));
    run_for(loop, 20);
    orphan.close();
    ASSERT_TRUE(run_until(loop, [&] { return server.listener().slot_count() == 0; }));
}

// A connection handed over from one handler to another inside an event: the running handler
// is replaced while it runs and goes on using what it captured.
TEST_F(ServerTest, HandlerMayReplaceItsOwnEventWhileRunning) {
    std::vector<std::string> log;
    setup = [&](WebServerClient& c) {
        std::string tag(64, 'a');  // large enough to live outside the handler object
        c.OnReadyForData = [&, tag, raw = &c] {
            raw->OnReadyForData = nullptr;
            raw->OnSendComplete = [&, tag2 = std::string(64, 'b'), raw] {
                raw->OnSendComplete = nullptr;
                log.push_back("sent " + tag2.substr(0, 1));
                raw->ResetKeepAliveConnection();
            };
            log.push_back("ready " + tag.substr(0, 1));
            raw->SendData("x");
        };
    };
    LoopbackClient peer(port);
    peer.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return log.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"ready a", "sent b"}));
    peer.send("GET / HTTP/1.1\r\n\r\n");  // no handler any more: nothing happens
    run_for(loop, 20);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(clients[0]->parse_state(), 3);
}

TEST_F(ServerTest, CancelClosesEverythingAndDetachesTheClients) {
    setup = echo_page;
    LoopbackClient a(port), b(port);
    ASSERT_TRUE(run_until(loop, [&] { return clients.size() == 2; }));
    server.Cancel();
    EXPECT_FALSE(clients[0]->bound());
    EXPECT_FALSE(clients[1]->bound());
    EXPECT_TRUE(read_until_closed(a));
    EXPECT_TRUE(read_until_closed(b));
    clients[0]->SendData("x");  // detached: nothing happens
}

// One deadline for a request's head and one for its body, neither renewed by the bytes that
// trickle in: a request that misses one ends its connection with an error. A connection on which
// no byte of a request came (just accepted, or kept after an answer) ends quietly.
TEST_F(ServerTest, IncompleteRequestsEndAtTheirDeadline) {
    server.deadlines = {150, 150};
    std::vector<std::string> errors;
    int cancelled = 0;
    setup = [&](WebServerClient& c) {
        echo_page(c);
        c.OnError = [&](int32_t n, const std::string& d) {
            errors.push_back(std::to_string(n) + " " + d);
        };
        c.OnClientCancelled = [&] { ++cancelled; };
    };
    struct Case {
        const char* name;
        std::string first;
        std::string trickle;  // sent every 30 ms until the connection closes
        std::string answer;   // what arrives before the close
        const char* error;    // nullptr: a quiet end
    };
    const Case cases[] = {
        {"head", "GET /x HTTP/1.1\r\n", "X: y\r\n", "", "408 request timed out"},
        {"body", "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "b", "",
         "408 request body timed out"},
        {"nothing", "", "", "", nullptr},
        {"kept idle", "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "",
         answer_for("GET /a "), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        cancelled = 0;
        LoopbackClient peer(port);
        const auto start = std::chrono::steady_clock::now();
        peer.send(c.first);
        bool closed = false;
        for (int i = 0; i < 60 && !closed; ++i) {
            run_for(loop, 30);
            if (!c.trickle.empty()) peer.send(c.trickle);
            peer.read_available();
            closed = peer.closed();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(closed);
        EXPECT_GE(took, std::chrono::milliseconds(145));
        EXPECT_EQ(peer.received(), c.answer);
        if (c.error) {
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
            EXPECT_EQ(cancelled, 0);
        } else {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(cancelled, 1);
        }
        EXPECT_FALSE(clients.back()->bound());
    }
    EXPECT_EQ(server.listener().slot_count(), 0);
}

// Every request on a kept connection gets a deadline of its own, and a complete request has
// none: a connection kept for a long-lived answer stays open however long it lasts.
TEST_F(ServerTest, CompleteRequestsAndStreamsHaveNoDeadline) {
    server.deadlines = {100, 100};
    int ends[2] = {0, 0};  // per connection
    setup = [&](WebServerClient& c) {
        echo_page(c);
        int& ended = ends[clients.size() - 1];
        c.OnError = [&ended](int32_t, const std::string&) { ++ended; };
        c.OnClientCancelled = [&ended] { ++ended; };
        if (clients.size() == 2) {
            // The second connection becomes a stream: head once, pieces later, never reset.
            c.OnReadyForData = [raw = &c] {
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
            };
            c.OnSendComplete = nullptr;
        }
    };
    LoopbackClient busy(port);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        VINTOR_BOGUS_RESTRICT_BEGIN
        const std::string page = "/" + std::to_string(i);
        VINTOR_BOGUS_RESTRICT_END
        busy.send("GET " + page + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        expected += answer_for("GET " + page + " ");
        ASSERT_TRUE(read_until(busy, [&](const std::string& r) { return r == expected; }));
        run_for(loop, 40);  // 12 x 40 ms: well past one deadline, never past a request's own
    }
    EXPECT_FALSE(busy.closed());
    EXPECT_EQ(ends[0], 0);

    LoopbackClient stream(port);
    stream.send("GET /data HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until(stream, [](const std::string& r) {
        return r.find("Connection: Close\r\n\r\n") != std::string::npos;
    }));
    EXPECT_FALSE(clients[1]->deadline_running());
    run_for(loop, 400);
    clients[1]->SendData("late piece\r\n");
    ASSERT_TRUE(read_until(stream, [](const std::string& r) {
        return r.find("\r\n\r\nlate piece\r\n") != std::string::npos;
    }));
    EXPECT_FALSE(stream.closed());
    EXPECT_TRUE(clients[1]->bound());
    EXPECT_EQ(ends[1], 0);
}

// What a stream's user needs to hold back writes for a peer that does not read: the unsent
// bytes, and a notice when they have fallen below a mark.
TEST_F(ServerTest, UnsentBytesAndDrainedForAStream) {
    int drained = 0;
    size_t unsent_when_drained = 0;
    const std::string big(16 * 1024 * 1024, 'z');
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&, raw = &c] {
            raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
            raw->set_drain_mark(1024 * 1024);
            raw->SendData(big);
        };
        c.OnDrained = [&, raw = &c] {
            ++drained;
            unsent_when_drained = raw->unsent_bytes();
        };
    };
    LoopbackClient reader(port, false, 4096);
    reader.send("GET /data HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return !clients.empty() && clients[0]->sending(); }));
    run_for(loop, 50);
    EXPECT_FALSE(clients[0]->deadline_running());
    EXPECT_GT(clients[0]->unsent_bytes(), big.size() / 2);
    EXPECT_EQ(drained, 0);
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            reader.read_available();
            return drained == 1;
        },
        20000));
    EXPECT_EQ(unsent_when_drained, 0u);
    clients[0]->Cancel();
    EXPECT_EQ(clients[0]->unsent_bytes(), 0u);
}

// A connection kept for a long-lived answer lets go of what reading its request needed and
// goes on as before: later pieces reach the peer, bytes the peer sends are dropped without an
// event, its close is reported once. Asked for while a request is still being read, nothing
// is let go; a deadline begun afterwards makes its timer anew.
TEST_F(ServerTest, StreamGivesBackWhatItsRequestNeeded) {
    server.deadlines = {100, 100};
    std::vector<std::string> events;
    setup = [&](WebServerClient& c) {
        c.OnNewHeader = [&, raw = &c](const http::OneHeader&) { raw->release_request(); };
        c.OnGetAnswer = [&] { events.push_back("request line"); };
        c.OnReadyForData = [&, raw = &c] {
            events.push_back("ready " + fields_of(*raw));
            raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
            raw->release_request();
            events.push_back("released " + fields_of(*raw));
        };
        c.OnError = [&](int32_t n, const std::string& d) {
            events.push_back("error " + std::to_string(n) + " " + d);
        };
        c.OnClientCancelled = [&] { events.push_back("cancelled"); };
    };
    const std::string head =
        "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
        "Connection: Close\r\n\r\n";

    LoopbackClient peer(port);
    peer.send("POST /data HTTP/1.1\r\nIndex: 1\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_TRUE(read_until(peer, [&](const std::string& r) { return r == head; }));
    const std::vector<std::string> handed_over{
        "request line",
        "ready [POST][/data][HTTP/1.1] len=2 body=[ab] ka=0 {Index: 1} "
        "{Content-Length: 2}",
        "released [][][] len=2 body=[] ka=0"};
    EXPECT_EQ(events, handed_over);
    WebServerClient& stream = *clients[0];
    EXPECT_EQ(stream.parse_state(), 3);
    EXPECT_FALSE(stream.deadline_running());

    run_for(loop, 250);  // past both deadlines
    peer.send("GET /more HTTP/1.1\r\nX: y\r\n\r\nnoise\r\n");
    run_for(loop, 30);
    stream.SendData("piece 1\r\n");
    stream.SendData("piece 2\r\n");
    ASSERT_TRUE(read_until(
        peer, [&](const std::string& r) { return r == head + "piece 1\r\npiece 2\r\n"; }));
    EXPECT_EQ(events, handed_over);
    EXPECT_EQ(stream.parse_state(), 3);
    EXPECT_TRUE(stream.bound());

    peer.close();
    ASSERT_TRUE(run_until(loop, [&] { return events.size() == handed_over.size() + 1; }));
    EXPECT_EQ(events.back(), "cancelled");
    EXPECT_FALSE(stream.bound());
    stream.SendData("into the void");  // detached: dropped
    run_for(loop, 20);
    EXPECT_EQ(events.size(), handed_over.size() + 1);

    // Given back, then kept for another request after all: that request has its deadline.
    events.clear();
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&, raw = &c] {
            raw->release_request();
            raw->ResetKeepAliveConnection();
            events.push_back(raw->deadline_running() ? "head deadline" : "no deadline");
        };
        c.OnClientCancelled = [&] { events.push_back("cancelled"); };
    };
    LoopbackClient kept(port);
    kept.send("GET /data HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until_closed(kept));
    EXPECT_EQ(events, (std::vector<std::string>{"head deadline", "cancelled"}));
}

// A peer that takes no byte of what is sent to it for deadlines.send_ms has stopped reading:
// its connection is closed, a fixed answer's as a stream's, with a line for the operator, and
// its object hears of it as of a peer's close.
TEST_F(ServerTest, PeerThatStopsReadingIsClosedAtTheSendDeadline) {
    server.deadlines.send_ms = 300;
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    const std::string big(16 * 1024 * 1024, 'z');
    int32_t length = 0;
    int cancelled = 0, errors = 0;
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [&, raw = &c] {
            raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", length, "", nullptr, true);
            raw->SendData(big);
        };
        c.OnClientCancelled = [&] { ++cancelled; };
        c.OnError = [&](int32_t, const std::string&) { ++errors; };
    };
    struct Case {
        const char* name;
        int32_t length;
    };
    const Case cases[] = {{"fixed answer", static_cast<int32_t>(big.size())}, {"stream", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        length = c.length;
        cancelled = 0;
        lines.clear();
        LoopbackClient peer(port, false, 4096);
        const auto start = std::chrono::steady_clock::now();
        peer.send("GET /big HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(run_until(
            loop, [&] { return cancelled == 1; }, 20000));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(lines, std::vector<std::string>{"127.0.0.1 has taken no byte of its answer for "
                                                  "300 ms: connection closed"});
        EXPECT_FALSE(clients.back()->bound());
        EXPECT_EQ(server.answer_bytes_held(), 0u);
        EXPECT_EQ(server.listener().slot_count(), 0);
        // What the sockets had taken still arrives, then the end.
        ASSERT_TRUE(read_until_closed(peer));
        EXPECT_LT(peer.received().size(), big.size());
        run_for(loop, 20);
        EXPECT_EQ(cancelled, 1);
    }
}

// The send deadline ends only a peer that takes nothing: one that reads slowly keeps its
// connection however long its answer takes, and a stream with nothing unsent is never ended by
// it, however long it waits for its next piece.
TEST_F(ServerTest, SlowReaderAndStreamWithNothingUnsentAreKept) {
    server.deadlines.send_ms = 1000;
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    const std::string big(16 * 1024 * 1024, 'z');
    std::vector<int> cancelled;
    setup = [&](WebServerClient& c) {
        cancelled.push_back(0);
        c.OnReadyForData = [&, raw = &c] {
            if (raw->ClientPage == "/big") {
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain",
                                static_cast<int32_t>(big.size()), "", nullptr, true);
                raw->SendData(big);
            } else {
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
            }
        };
        c.OnClientCancelled = [&, n = cancelled.size() - 1] { ++cancelled[n]; };
        c.OnError = [&, n = cancelled.size() - 1](int32_t, const std::string&) { ++cancelled[n]; };
    };
    LoopbackClient slow(port, false, 4096);
    slow.send("GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return clients.size() == 1; }));
    LoopbackClient idle(port);
    idle.send("GET /idle HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until(idle, [](const std::string& r) {
        return r.find("Connection: Close\r\n\r\n") != std::string::npos;
    }));
    // The slow peer takes 4 KiB every 50 ms, for three deadlines' length.
    size_t taken = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (std::chrono::steady_clock::now() < until) {
        run_for(loop, 50);
        char piece[4096];
        const ssize_t n = ::recv(slow.fd(), piece, sizeof piece, MSG_DONTWAIT);
        if (n > 0) taken += static_cast<size_t>(n);
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(clients[0]->unsent_bytes(), 0u);  // so it has been behind all along
    EXPECT_TRUE(clients[0]->bound());
    EXPECT_TRUE(clients[1]->bound());
    EXPECT_EQ(cancelled, (std::vector<int>{0, 0}));
    EXPECT_TRUE(lines.empty());
    clients[1]->SendData("late piece\r\n");
    ASSERT_TRUE(read_until(idle, [](const std::string& r) {
        return r.find("\r\n\r\nlate piece\r\n") != std::string::npos;
    }));

    // Once the slow peer stops reading, the deadline ends its connection; the stream stays.
    ASSERT_TRUE(run_until(
        loop, [&] { return cancelled[0] == 1; }, 20000));
    EXPECT_EQ(lines, std::vector<std::string>{"127.0.0.1 has taken no byte of its answer for "
                                              "1000 ms: connection closed"});
    EXPECT_FALSE(clients[0]->bound());
    EXPECT_TRUE(clients[1]->bound());
    EXPECT_EQ(cancelled[1], 0);
}

// Request bodies held together are bounded per server: a request whose announced body would
// pass the bound is closed before its body is read; small bodies are always read; what a body
// counted is given back with the reset for the next request.
TEST_F(ServerTest, RequestBodiesTogetherStayWithinTheBound) {
    server.body_hold_bytes = 300 * 1024;
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    setup = [&](WebServerClient& c) {
        c.OnReadyForData = [raw = &c] {
            raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", 2, "", nullptr, true);
            raw->SendData("ok");
        };
        c.OnSendComplete = [raw = &c] { raw->ResetKeepAliveConnection(); };
    };
    const std::string head = "POST /p HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 204800\r\n\r\n";
    LoopbackClient first(port);
    first.send(head + std::string(1000, 'a'));  // its body is on its way
    ASSERT_TRUE(run_until(loop, [&] { return server.body_bytes_held() == 204800; }));
    LoopbackClient second(port);
    second.send(head + std::string(1000, 'b'));
    ASSERT_TRUE(read_until_closed(second));
    EXPECT_EQ(second.received(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "127.0.0.1 announced a request body of 204800 bytes, but bodies of 204800 "
                        "bytes are held and at most 307200 may: connection closed");
    LoopbackClient small(port);
    small.send("POST /p HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n" +
               std::string(5000, 's'));
    ASSERT_TRUE(read_until(small, [](const std::string& r) { return r.find("\r\n\r\nok") != std::string::npos; }));
    first.send(std::string(204800 - 1000, 'a'));
    ASSERT_TRUE(read_until(first, [](const std::string& r) { return r.find("\r\n\r\nok") != std::string::npos; }));
    ASSERT_TRUE(run_until(loop, [&] { return server.body_bytes_held() == 0; }));
}

// The bytes of fixed answers not yet gone out are bounded per server: an answer that would pass
// the bound is not written and its connection is closed at once; what an answer counted is
// given back when it has gone or its connection has ended. Streams are not counted.
TEST_F(ServerTest, FixedAnswersTogetherStayWithinTheBound) {
    server.answer_hold_bytes = 12 * 1024 * 1024;
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    const std::string big(8 * 1024 * 1024, 'b');
    std::vector<int> cancelled;
    setup = [&](WebServerClient& c) {
        echo_page(c);
        cancelled.push_back(0);
        c.OnReadyForData = [&, raw = &c] {
            if (raw->ClientPage == "/stream") {
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
                raw->SendData(big);
                return;
            }
            const std::string body = raw->ClientPage == "/big" ? big : "small";
            raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", static_cast<int32_t>(body.size()),
                            "", nullptr, true);
            raw->SendData(body);
        };
        c.OnClientCancelled = [&, n = cancelled.size() - 1] { ++cancelled[n]; };
        c.OnError = [&, n = cancelled.size() - 1](int32_t, const std::string&) { ++cancelled[n]; };
    };
    const std::string big_answer = answer_for(big);
    const size_t big_size = big_answer.size();
    const std::string ask_big = "GET /big HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

    LoopbackClient first(port, false, 4096);
    first.send(ask_big);
    ASSERT_TRUE(run_until(loop, [&] { return server.answer_bytes_held() == big_size; }));
    LoopbackClient stream(port, false, 4096);
    stream.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return clients.size() == 2 && clients[1]->sending(); }));
    EXPECT_EQ(server.answer_bytes_held(), big_size);

    // A second one would pass the bound: nothing of it is written.
    LoopbackClient second(port, false, 4096);
    second.send(ask_big);
    ASSERT_TRUE(read_until_closed(second));
    EXPECT_EQ(second.received(), "");
    ASSERT_TRUE(run_until(loop, [&] { return cancelled.size() == 3 && cancelled[2] == 1; }));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "127.0.0.1 asked for an answer of " + std::to_string(big_size) +
                         " bytes, but answers of " + std::to_string(big_size) +
                         " bytes wait to go out and at most 12582912 may: connection closed"});
    EXPECT_EQ(server.answer_bytes_held(), big_size);
    // A small answer is written even with the bound full: unread big answers lock no one out.
    server.answer_hold_bytes = big_size;
    LoopbackClient small(port);
    small.send("GET /small HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(read_until(small, [&](const std::string& r) { return r == answer_for("small"); }));
    EXPECT_EQ(server.answer_bytes_held(), big_size);

    server.answer_hold_bytes = 12 * 1024 * 1024;
    // Gone out: given back, and the next big answer is written.
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            first.read_available();
            return first.received().size() == big_size;
        },
        30000));
    EXPECT_EQ(first.received(), big_answer);
    ASSERT_TRUE(run_until(loop, [&] { return server.answer_bytes_held() == 0; }));
    first.send(ask_big);
    ASSERT_TRUE(run_until(loop, [&] { return server.answer_bytes_held() == big_size; }));
    // Ended before it has gone: given back as well.
    first.reset();
    ASSERT_TRUE(run_until(loop, [&] { return cancelled[0] == 1; }));
    EXPECT_EQ(server.answer_bytes_held(), 0u);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(clients[1]->bound());
    EXPECT_EQ(cancelled[1], 0);
}

TEST_F(ServerTest, RefusedConnectionsReachTheOperator) {
    std::vector<std::string> lines;
    server.OnLimitReached = [&](const std::string& text) { lines.push_back(text); };
    server.listener().max_connections = 1;
    ASSERT_TRUE(server.Listen(0));
    port = static_cast<uint16_t>(server.GetPort());
    setup = echo_page;
    LoopbackClient held(port);
    ASSERT_TRUE(run_until(loop, [&] { return clients.size() == 1; }));
    LoopbackClient refused(port);
    ASSERT_TRUE(read_until_closed(refused));
    EXPECT_EQ(lines, std::vector<std::string>{"connection limit of 1 reached: 1 connection "
                                              "refused"});
    held.send("GET /still HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_until_closed(held));
    EXPECT_EQ(held.received(), answer_for("GET /still "));
    EXPECT_EQ(clients.size(), 1u);
}

TEST_F(ServerTest, ThousandsOfKeepAliveConnections) {
    constexpr int kCount = 2000;
    ASSERT_GE(testing_net::raise_file_limit(2 * kCount + 200),
              static_cast<rlim_t>(2 * kCount + 64));
    ASSERT_TRUE(server.Listen(0));  // the connection bound follows the raised limit
    port = static_cast<uint16_t>(server.GetPort());
    setup = echo_page;
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < kCount; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(peers.back()->connected());
        if (i % 100 == 99) run_for(loop, 1);
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCount; ++i) {
            peers[i]->send("GET /" + std::to_string(i) +
                           " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        }
        std::vector<std::string> expected(kCount);
        for (int i = 0; i < kCount; ++i) {
            std::string one = answer_for("GET /" + std::to_string(i) + " ");
            expected[i] = round == 0 ? one : one + one;
        }
        int done = 0;
        ASSERT_TRUE(run_until(
            loop,
            [&] {
                done = 0;
                for (int i = 0; i < kCount; ++i) {
                    if (peers[i]->received().size() < expected[i].size())
                        peers[i]->read_available();
                    done += peers[i]->received() == expected[i];
                }
                return done == kCount;
            },
            30000))
            << done << " of " << kCount << " answered in round " << round;
    }
    EXPECT_EQ(clients.size(), static_cast<size_t>(kCount));
    peers.clear();
    ASSERT_TRUE(run_until(
        loop, [&] { return server.listener().slot_count() == 0; }, 30000));
}

}  // namespace

namespace {

struct LogLines : diag::DebugWindowView {
    std::vector<std::string> lines;
    void AddText(std::string_view text) override { lines.emplace_back(text); }
};

int64_t procedure_runs(const char* name) {
    for (const auto& row : diag::ProcedureRows()) {
        if (row.name == name) return row.count;
    }
    return 0;
}

int32_t class_count(const char* name) {
    for (const auto& row : diag::ClassCounts()) {
        if (row.name == name) return row.count;
    }
    return 0;
}

TEST(ServerDiagnostics, ProfilesEventsCountsObjectsAndLogsTheListener) {
    diag::ResetDiagnostics();
    diag::SetStarted(true);
    diag::SetDebugWindow(true);
    LogLines log;
    diag::SetDebugWindowView(&log);
    {
        net::EventLoop loop;
        WebServer server(loop);
        std::shared_ptr<WebServerClient> client;
        bool sent = false, cancelled = false;
        server.OnNewClient = [&](std::shared_ptr<WebServerClient> c) {
            client = c;
            c->OnReadyForData = [&] {
                client->SendAnswer("HTTP/1.1", 200, "OK", "", 0, "", nullptr, true);
            };
            c->OnSendComplete = [&] { sent = true; };
            c->OnClientCancelled = [&] { cancelled = true; };
        };
        ASSERT_TRUE(server.Listen(0));
        EXPECT_EQ(class_count("WebServer"), 1);
        EXPECT_EQ(class_count("CSocket_Server"), 1);
        {
            LoopbackClient peer(static_cast<uint16_t>(server.GetPort()));
            peer.send("GET / HTTP/1.1\r\nA: b\r\n\r\n");
            ASSERT_TRUE(run_until(loop, [&] { return sent; }));
            EXPECT_EQ(class_count("WebServerClient"), 1);
            peer.read_available();  // unread data would turn the close into a reset
        }
        ASSERT_TRUE(run_until(loop, [&] { return cancelled; }));
        for (const char* name :
             {"Event WebServer_NewClient", "Event WebServerClient_GetAnswer",
              "Event WebServerClient_NewHeader", "WebServerClient_SendAnswer",
              "Event WebServerClient_SendComplete", "Event WebServerClient_ClientCancelled"}) {
            EXPECT_EQ(procedure_runs(name), 1) << name;
        }
        client.reset();
        EXPECT_EQ(class_count("WebServerClient"), 0);

        WebServer second(loop);
        EXPECT_FALSE(second.Listen(server.GetPort()));
        server.Cancel();
    }
    EXPECT_EQ(class_count("WebServer"), 0);
    EXPECT_EQ(class_count("CSocket_Server"), 0);
    std::vector<std::string> expected = {
        "Server_Error(" + std::to_string(EADDRINUSE) + ", \"Address already in use\")",
        "Server_Cancel"};
    EXPECT_EQ(log.lines, expected);
    diag::SetDebugWindowView(nullptr);
    diag::ResetDiagnostics();
    diag::SetStarted(false);
}

}  // namespace
