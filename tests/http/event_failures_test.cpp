// Every place that raises an event, each with a handler that throws: the failure is logged with
// the event's name and the component goes on, over real loopback sockets and the real loop.
#include "base/failure_lines.h"
#include "http/client.h"
#include "http/server.h"
#include "net/listener.h"
#include "net/loopback_client.h"
#include "net/socket.h"
#include "net/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_net::LoopbackClient;
using testing_net::run_until;

// The text "boom" ends up in the log line that the test at the bottom looks for, so the two must
// change together.
[[noreturn]] void fail() {
    throw std::runtime_error("boom");
}

struct Site {
    // The name becomes the test's suffix and so has to be unique; the event is the exact start of
    // the expected log line.
    const char* name;
    const char* event;
    // Raises the event with a throwing handler; true once the component has gone on.
    std::function<bool(net::EventLoop&)> run;
};

// A listener that says "hello" to every connection, for the outgoing socket to meet.
struct Greeter {
    explicit Greeter(net::EventLoop& loop) : server(loop) {
        // The handler holds this, so a Greeter has to stay at one address for as long as its
        // server can raise events.
        server.OnNewClient = [this](int32_t index) {
            // Keeps the index of the newest connection, so that a test can later send to that peer
            // again or disconnect it from the server side.
            last = index;
            server.SendData(index, "hello");
        };
        // Port 0 lets the system pick a free port, which keeps parallel runs from colliding; the
        // real number is read back through GetPort.
        server.Listen(0, "127.0.0.1");
    }
    int32_t port() { return server.GetPort(0); }
    net::CSocket_Server server;
    int32_t last = 0;
};

// Answers every request with "hi", keeping the connection when asked to.
void answer_hi(http::WebServerClient& c) {
    // The handlers hold a plain reference to the object that stores them. They do not keep it
    // alive, so the caller has to own the client for as long as it can raise events.
    c.OnReadyForData = [&c] {
        c.SendAnswer("HTTP/1.1", 200, "OK", "text/plain", 2, "", nullptr, true);
        c.SendData("hi");
    };
    c.OnSendComplete = [&c] {
        // The reset comes only once the answer is fully sent, and readies the connection for
        // another request; without keep-alive the connection is dropped instead.
        if (c.ClientWantKeepAlive) {
            c.ResetKeepAliveConnection();
        } else {
            c.Cancel();
        }
    };
}

struct HiServer {
    explicit HiServer(net::EventLoop& loop) : server(loop) {
        // Storing the shared pointer gives the client an owner beyond this call, which the
        // reference captured by answer_hi depends on.
        server.OnNewClient = [this](std::shared_ptr<http::WebServerClient> c) {
            clients.push_back(c);
            answer_hi(*c);
        };
        server.Listen(0, "127.0.0.1");
    }
    std::string address() { return "127.0.0.1:" + std::to_string(server.GetPort()) + "/"; }
    http::WebServer server;
    std::vector<std::shared_ptr<http::WebServerClient>> clients;
};

void get(http::WebClient& c, const std::string& address) {
    c.GetPage(address, "GET", "HTTP/1.1", "", "", {}, "", nullptr, nullptr, false);
}

// Client and server share one thread, so the peer cannot simply block for its answer. Reading what
// is there inside the condition lets the loop turn between reads, and the text may arrive in
// several pieces.
bool read_until(net::EventLoop& loop, LoopbackClient& peer, const std::string& text) {
    return run_until(loop, [&] {
        peer.read_available();
        return peer.received().find(text) != std::string::npos;
    });
}

// A request whose `failing` handler throws still gets its whole answer and its end.
bool client_goes_on(net::EventLoop& loop, const std::function<void(http::WebClient&)>& failing) {
    HiServer hi(loop);
    http::WebClient c(loop);
    bool ended = false;
    // Runs before the end handler is set, so a failing handler put on OnEndOfDataArrival would be
    // overwritten here. That event therefore has its own entry in the table, which does not use
    // this helper.
    failing(c);
    c.OnEndOfDataArrival = [&] { ended = true; };
    get(c, hi.address());
    // The end alone is not enough: Data must also hold the whole body, so a throw that loses bytes
    // fails the check.
    return run_until(loop, [&] { return ended; }) && c.Data == "hi";
}

// Asks for the connection to be kept, since one of the tests sends this request twice over the
// same connection. The empty line closes the headers.
const std::string kRequest = "GET /x HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";

// The table is built on the first call, which comes from the suite's registration during static
// initialization. The function-local static makes sure it exists by then.
const std::vector<Site>& sites() {
    static const std::vector<Site> all = {
        {"timer", "Event ATimer_Timer",
         [](net::EventLoop& loop) {
             net::ATimer timer(loop);
             timer.Delay = 2;
             int ticks = 0;
             timer.OnTimer = [&] {
                 ++ticks;
                 fail();
             };
             timer.StartTimer();
             // The second tick is the proof: the first one has already thrown, so reaching 2 means
             // that the timer fired again after a failure.
             return run_until(loop, [&] { return ticks >= 2; }) && timer.IsRunning();
         }},
        {"socket connect", "Event CSocket_Connect",
         [](net::EventLoop& loop) {
             Greeter greeter(loop);
             net::CSocket s(loop);
             std::string got;
             s.OnConnect = [] { fail(); };
             // Appends because a stream may deliver "hello" in more than one piece.
             s.OnDataArrival = [&](std::string_view d, const std::string&) { got += d; };
             s.Connect("127.0.0.1", greeter.port());
             return run_until(loop, [&] { return got == "hello"; });
         }},
        {"socket data arrival", "Event CSocket_DataArrival",
         [](net::EventLoop& loop) {
             Greeter greeter(loop);
             net::CSocket s(loop);
             std::string got;
             s.OnDataArrival = [&](std::string_view d, const std::string&) {
                 // The data is stored before the throw; the other way round got would stay empty
                 // and the wait could not succeed.
                 got += d;
                 fail();
             };
             s.Connect("127.0.0.1", greeter.port());
             if (!run_until(loop, [&] { return got == "hello"; })) return false;
             // By now "hello" has arrived, so the greeter has already set last to this connection.
             // The new text must reach a handler that has thrown at least once.
             greeter.server.SendData(greeter.last, " again");
             return run_until(loop, [&] { return got == "hello again"; });
         }},
        {"socket closed", "Event CSocket_Closed",
         [](net::EventLoop& loop) {
             Greeter greeter(loop);
             net::CSocket s(loop);
             bool closed = false;
             // Arriving data serves as the cue to hang up, because it shows that the connection is
             // up at both ends and that last is valid.
             s.OnDataArrival = [&](std::string_view, const std::string&) {
                 greeter.server.Disconnect(greeter.last);
             };
             s.OnClosed = [&] {
                 closed = true;
                 fail();
             };
             s.Connect("127.0.0.1", greeter.port());
             // Waits for the flag and the state, as the handler's throw must not keep the socket
             // from ending up closed.
             return run_until(loop,
                              [&] { return closed && s.State == net::CSocket::kStateClosed; });
         }},
        {"listener new client", "Event CSocket_Server_NewClient",
         [](net::EventLoop& loop) {
             net::CSocket_Server server(loop);
             std::string got;
             server.OnNewClient = [](int32_t) { fail(); };
             server.OnDataArrival = [&](int32_t, std::string_view d) { got += d; };
             server.Listen(0, "127.0.0.1");
             LoopbackClient peer(static_cast<uint16_t>(server.GetPort(0)));
             peer.send("ping");
             // The accept handler has thrown, yet the connection must survive it: "ping" only gets
             // here if the listener kept the peer and still reads from it.
             return run_until(loop, [&] { return got == "ping"; });
         }},
        {"listener data arrival", "Event CSocket_Server_DataArrival",
         [](net::EventLoop& loop) {
             net::CSocket_Server server(loop);
             std::string got;
             server.OnDataArrival = [&](int32_t, std::string_view d) {
                 got += d;
                 fail();
             };
             server.Listen(0, "127.0.0.1");
             LoopbackClient peer(static_cast<uint16_t>(server.GetPort(0)));
             peer.send("one");
             if (!run_until(loop, [&] { return got == "one"; })) return false;
             peer.send("two");
             return run_until(loop, [&] { return got == "onetwo"; });
         }},
        {"listener closed", "Event CSocket_Server_Closed",
         [](net::EventLoop& loop) {
             net::CSocket_Server server(loop);
             int closed = 0;
             int32_t accepted = 0;
             server.OnNewClient = [&](int32_t) { ++accepted; };
             server.OnClosed = [&](int32_t) {
                 ++closed;
                 fail();
             };
             server.Listen(0, "127.0.0.1");
             {
                 // The inner block ends this peer's life, which is what raises the closed event.
                 // Waiting for the accept first makes sure there is a connection for the server to
                 // see closing.
                 LoopbackClient first(static_cast<uint16_t>(server.GetPort(0)));
                 if (!run_until(loop, [&] { return accepted == 1; })) return false;
             }
             if (!run_until(loop, [&] { return closed == 1; })) return false;
             LoopbackClient second(static_cast<uint16_t>(server.GetPort(0)));
             // A second accept shows that the listener still takes peers after its closed handler
             // threw.
             return run_until(loop, [&] { return accepted == 2; });
         }},
        {"http server new client", "Event WebServer_NewClient",
         [](net::EventLoop& loop) {
             http::WebServer server(loop);
             std::vector<std::shared_ptr<http::WebServerClient>> kept;
             server.OnNewClient = [&](std::shared_ptr<http::WebServerClient> c) {
                 // Ownership and handlers are set up before the throw, so the request can be
                 // answered although this handler does not return normally.
                 kept.push_back(c);
                 answer_hi(*c);
                 fail();
             };
             server.Listen(0, "127.0.0.1");
             LoopbackClient peer(static_cast<uint16_t>(server.GetPort()));
             peer.send(kRequest);
             return read_until(loop, peer, "\r\n\r\nhi");
         }},
        {"http server ready for data", "Event WebServerClient_ReadyForData",
         [](net::EventLoop& loop) {
             HiServer hi(loop);
             int sent = 0;
             // Replaces the handler that HiServer installed, so storing the client and calling
             // answer_hi have to be repeated here.
             hi.server.OnNewClient = [&](std::shared_ptr<http::WebServerClient> c) {
                 hi.clients.push_back(c);
                 answer_hi(*c);
                 // Copied out first because the next assignment overwrites the stored handler. The
                 // wrapper runs the copy to its end and throws only afterwards, so the answer is
                 // already handed over when the failure happens.
                 auto answer = c->OnReadyForData;
                 c->OnReadyForData = [answer] {
                     answer();
                     fail();
                 };
                 // A raw pointer is enough since hi.clients owns the client; capturing the shared
                 // pointer in the client's own handler would form a cycle and keep it alive
                 // forever.
                 c->OnSendComplete = [&, raw = c.get()] {
                     ++sent;
                     raw->ResetKeepAliveConnection();
                 };
             };
             LoopbackClient peer(static_cast<uint16_t>(hi.server.GetPort()));
             peer.send(kRequest);
             if (!read_until(loop, peer, "\r\n\r\nhi")) return false;
             // Seeing the answer at the peer does not prove that the reset has run, so the next
             // request waits for the count.
             if (!run_until(loop, [&] { return sent == 1; })) return false;
             // The connection serves the next request as well.
             peer.send(kRequest);
             // Counts completed sends instead of searching for the text, which the first answer
             // has already supplied.
             return run_until(loop, [&] { return sent == 2; });
         }},
        {"http client answer", "Event WebClient_GetAnswer",
         [](net::EventLoop& loop) {
             return client_goes_on(loop,
                                   [](http::WebClient& c) { c.OnGetAnswer = [] { fail(); }; });
         }},
        {"http client data arrival", "Event WebClient_DataArrival",
         [](net::EventLoop& loop) {
             return client_goes_on(loop, [](http::WebClient& c) {
                 // The handler throws on arriving data, but client_goes_on still expects Data to
                 // be "hi", so collecting the body must not depend on the handler returning.
                 c.OnDataArrival = [](std::string_view) { fail(); };
             });
         }},
        {"http client end of data", "Event WebClient_EndOfDataArrival",
         [](net::EventLoop& loop) {
             HiServer hi(loop);
             http::WebClient c(loop);
             int ended = 0;
             c.OnEndOfDataArrival = [&] {
                 // Counted before the throw, so 1 marks the failed first request and 2 a later one
                 // completed by the same client object.
                 ++ended;
                 fail();
             };
             get(c, hi.address());
             if (!run_until(loop, [&] { return ended == 1; })) return false;
             // The client takes the next request.
             get(c, hi.address());
             return run_until(loop, [&] { return ended == 2; });
         }},
    };
    return all;
}

class EventFailures : public ::testing::TestWithParam<Site> {
  protected:
    // The fixture is constructed afresh before each test body, so this member is in place before
    // the loop can raise an event.
    base_test::FailureLines failures_;
};

TEST_P(EventFailures, AreLoggedWithTheEventsNameAndTheComponentGoesOn) {
    net::EventLoop loop;
    // EXPECT rather than ASSERT, so the log line is still checked when the component did not go
    // on, and both results are reported.
    EXPECT_TRUE(GetParam().run(loop));
    // For the timer entry this gives "Event ATimer_Timer failed: boom".
    const std::string line = std::string(GetParam().event) + " failed: boom";
    EXPECT_TRUE(failures_.has(line))
        << line << " not among " << ::testing::PrintToString(base_test::FailureLines::all());
}

INSTANTIATE_TEST_SUITE_P(Sites, EventFailures, ::testing::ValuesIn(sites()),
                         [](const ::testing::TestParamInfo<Site>& info) {
                             // Test names may not contain spaces, so "socket data arrival" becomes
                             // "socket_data_arrival".
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
