/*
 * Runs the web client against loopback servers and checks the order of its events, the answer it
 * stores and the bytes it sends. The client and ScriptedServer share the test's event loop, so
 * they move only while run_until or run_for turns it; the answer servers and tinyproxy are
 * separate processes. The usual path is to make a client, attach a Recorder, start a request and
 * turn the loop until an expected event shows. A test that wants its own handler sets it after
 * making the Recorder, whose constructor assigns the handlers.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Handed to posix_spawnp so that started programs inherit the test's environment.
extern char** environ;

namespace {

using http::WebClient;
using tcp = asio::ip::tcp;

// Checks done before the clock, so a condition that already holds returns true without turning the
// loop. The loop runs in slices of 5 ms, and done is looked at between them, not within.
bool run_until(net::EventLoop& loop, const std::function<bool()>& done, int64_t limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop.run_for(5);
    }
    return true;
}

// Binding to port 0 lets the system pick a port. The acceptor goes at the return, so a program
// started next can listen there, or a connection to it is refused because nobody does.
uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// A program started for a test; stopped (by its process id) when the object goes.
class Child {
  public:
    // Starts argv[0] (looked up on PATH) with its standard output on a pipe.
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        // Both members are still -1 here, so started() is false and the destructor has nothing to
        // stop or close.
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output, and the read end is closed
        // because it belongs to the test.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        // The pointers borrow the strings in args, which live until the spawn call is over. The
        // list must end with a null pointer.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The call returns an error number and may leave the process id undefined on failure,
        // hence the explicit -1.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The test must drop its own copy of the write end, or reading would not see the end of
        // the output when the program exits.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        // The check matters: kill with -1 would signal every process the user may signal. The wait
        // collects the ended program, so it leaves no zombie behind, and blocks until it has gone.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // A copy would stop the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line the program writes, waiting at most limit_ms.
    std::string first_line(int limit_ms = 10000) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            // Waits 50 ms at a time so that the overall limit is looked at again even when the
            // program writes nothing. An interrupted poll is simply retried.
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            // Reads single bytes, so nothing after the line feed is taken. At the end of the
            // output or on an error, the part read so far is returned.
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Built from this source's path as the compiler saw it, so the fixtures have to be reachable there
// when the test runs.
std::string fixture(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

// One instance of the standard-library answer server.
struct AnswerServer {
    AnswerServer() : child({"python3", fixture("answer_server.py")}) {
        std::string line = child.first_line();
        // A line "PORT 40123" gives 40123, the text from position 5 on. With any other line, or
        // none in time, port stays 0, which SetUp reports.
        if (line.rfind("PORT ", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    std::string address(const std::string& page) const {
        return "127.0.0.1:" + std::to_string(port) + page;
    }
    Child child;
    uint16_t port = 0;
};

// Records a client's events in order.
struct Recorder {
    // The handlers keep a pointer to this object and a reference to the client, so the recorder
    // must stay where it is while the client can still raise events.
    explicit Recorder(WebClient& c) : client(c) {
        c.OnGetAnswer = [this] {
            // Reads the client's fields inside the event, so they must be set before the event is
            // raised.
            events.push_back("answer " + std::to_string(static_cast<int>(client.answer_Number)) +
                             " " + client.answer_Message);
        };
        c.OnNewHeader = [this](const http::OneHeader& h) { headers.push_back(h); };
        c.OnStartOfDataArrival = [this] { events.push_back("start"); };
        c.OnDataArrival = [this](std::string_view d) {
            events.push_back("data");
            // The piece is only a view, so its text is copied before the handler returns.
            body.append(d);
            largest_piece = std::max(largest_piece, d.size());
        };
        c.OnEndOfDataArrival = [this] { events.push_back("end"); };
        c.OnClosed = [this] { events.push_back("closed"); };
        c.OnError = [this](int32_t n, const std::string& text) {
            events.push_back("error " + std::to_string(n) + " " + text);
        };
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    // The events without repeated "data" entries.
    std::vector<std::string> compact() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // How many pieces a body arrives in depends on the network, so neighbouring entries
            // are merged: start, data, data, end becomes start, data, end. Entries apart from each
            // other stay.
            if (e == "data" && !out.empty() && out.back() == "data") continue;
            out.push_back(e);
        }
        return out;
    }
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.theName == name) return h.theValue;
        }
        return "<none>";
    }
    WebClient& client;
    std::vector<std::string> events;
    std::vector<http::OneHeader> headers;
    std::string body;
    size_t largest_piece = 0;
};

using Events = std::vector<std::string>;

class ClientTest : public ::testing::Test {
  protected:
    // The two processes are started once for the suite. The second exists so that a test can
    // address another port on the same host.
    static void SetUpTestSuite() {
        server = new AnswerServer();
        other = new AnswerServer();
    }
    static void TearDownTestSuite() {
        delete server;
        delete other;
    }
    // A failed assertion here keeps the test's body from running against port 0.
    void SetUp() override {
        ASSERT_NE(server->port, 0) << "answer server did not start";
        ASSERT_NE(other->port, 0) << "answer server did not start";
    }
    // The four empty texts are referer, user agent, body and content type; the two nulls are the
    // extra headers and the cookies.
    void get(WebClient& c, const std::string& address, bool keep_alive = false,
             const char* version = "HTTP/1.1") {
        c.GetPage(address, "GET", version, "", "", "", "", nullptr, nullptr, keep_alive);
    }
    static AnswerServer* server;
    static AnswerServer* other;
    // GoogleTest makes a new fixture object for each test, so pending work does not pass from one
    // test to the next.
    net::EventLoop loop;
};
AnswerServer* ClientTest::server = nullptr;
AnswerServer* ClientTest::other = nullptr;

TEST_F(ClientTest, AnswerWithLengthThenClose) {
    WebClient c(loop);
    Recorder r(c);
    // Taken before the request starts, so the 100 ms checked below is a lower bound whatever
    // connecting takes.
    auto started = std::chrono::steady_clock::now();
    get(c, "HTTP://" + server->address("/hello"));
    // The scheme was given in capitals and comes back in small letters.
    EXPECT_EQ(c.GetAdresse(), "http://" + server->address("/hello"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
    // The request waits 100 ms after the connection is made.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    // The length tells the client when the body is whole, so "end" precedes "closed" here. A body
    // without a length gives the opposite order.
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "end", "closed"}));
    EXPECT_EQ(c.Data, "hello world");
    EXPECT_EQ(c.answer_Version, "HTTP/1.1");
    EXPECT_EQ(c.answer_Number, 200);
    EXPECT_EQ(c.answer_Message, "OK");
    EXPECT_EQ(c.answer_ContentLength, 11);
    EXPECT_EQ(r.header("Content-Length"), "11");
    // Looked up in small letters on purpose: the name's case does not matter, unlike in
    // Recorder::header.
    EXPECT_EQ(c.answer_Headers.GetHeaderValue("content-length"), "11");
    EXPECT_EQ(c.answer_Headers.Anzahl(), static_cast<int32_t>(r.headers.size()));
    EXPECT_EQ(c.socket().State, net::CSocket::kStateClosed);
}

TEST_F(ClientTest, RequestLinesAsSent) {
    WebClient c(loop);
    Recorder r(c);
    http::WebClient_Header extra;
    extra.NewHeader("X-One", "1");
    extra.NewHeader("X-Two", "two");
    // The empty user agent makes the client send its default one. Extra headers go in as an object
    // and the cookies as plain text.
    c.GetPage(server->address("/echo"), "POST", "HTTP/1.1", "http://ref/", "", "a=b&c",
              "text/plain", extra, "session=42", true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    const std::string host = "127.0.0.1:" + std::to_string(server->port);
    // The echo page returns the request as its body, so this pins the order of the lines as well
    // as their text. Content-Length is 5 for "a=b&c".
    EXPECT_EQ(c.Data,
              "POST /echo HTTP/1.1\r\n"
              "Referer: http://ref/\r\n"
              "Accept: */*\r\n"
              "Host: " +
                  host +
                  "\r\n"
                  "User-Agent: Vintor_GameServer/0.1\r\n"
                  "Accept-Language: de\r\n"
                  "Content-Length: 5\r\n"
                  "Content-Type: text/plain\r\n"
                  "Cookie: session=42\r\n"
                  "X-One: 1\r\n"
                  "X-Two: two\r\n"
                  "Connection: Keep-Alive\r\n"
                  "\r\n"
                  "a=b&c");
    EXPECT_TRUE(c.answer_CanKeepAlive);

    // Without referer, body, cookies and extra headers, and as HTTP/1.0: no Host line.
    http::httpCookie no_cookies;
    c.GetPage(server->address(""), "GET", "HTTP/1.0", "", "Agent/1", "", "", "X-Raw: yes\r\n",
              no_cookies, false);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
    // "/" is the page of an address without one; the server answers it with 404.
    EXPECT_EQ(c.answer_Number, 404);
    EXPECT_FALSE(c.answer_CanKeepAlive);
}

TEST_F(ClientTest, RequestWithoutOptionalLines) {
    WebClient c(loop);
    Recorder r(c);
    c.GetPage(server->address("/echo"), "GET", "HTTP/1.0", "", "Agent/1", "", "", "X-Raw: yes\r\n",
              nullptr, false);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    // Lines without a value are left out, not sent empty, and HTTP/1.0 has no Host line. The raw
    // header text goes in as it stands, so it must bring its own line end.
    EXPECT_EQ(c.Data,
              "GET /echo HTTP/1.0\r\n"
              "Accept: */*\r\n"
              "User-Agent: Agent/1\r\n"
              "Accept-Language: de\r\n"
              "X-Raw: yes\r\n"
              "Connection: Close\r\n"
              "\r\n");
}

TEST_F(ClientTest, KeepAliveReuseSeenByTheServer) {
    WebClient c(loop);
    Recorder r(c);
    auto answer_of = [&](const std::string& address, bool keep_alive) {
        // Without clearing, the "end" of the previous request would satisfy the wait at once and
        // its headers would be found first.
        r.events.clear();
        r.headers.clear();
        get(c, address, keep_alive);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns text.
        EXPECT_TRUE(run_until(loop, [&] { return r.has("end"); })) << address;
        return r.header("X-Connection") + "/" + r.header("X-Request");
    };
    std::string first = answer_of(server->address("/hello"), true);
    // The server numbers its connections and the requests on each. An answer "7/1" means
    // connection 7, first request, and conn becomes "7".
    std::string conn = first.substr(0, first.find('/'));
    EXPECT_EQ(first, conn + "/1");
    // Same host and port with keep-alive: the same connection, its second request.
    EXPECT_EQ(answer_of(server->address("/hello"), true), conn + "/2");
    // Host names are compared without regard to case.
    EXPECT_EQ(answer_of("127.0.0.1:" + std::to_string(server->port) + "/HELLO", true), conn + "/3");
    // Keep-alive not wished: a new connection.
    std::string fresh = answer_of(server->address("/hello"), false);
    // The old connection may still be open, but without the keep-alive wish it must not be reused,
    // so the request count starts at 1 again.
    EXPECT_NE(fresh.substr(0, fresh.find('/')), conn);
    EXPECT_EQ(fresh.substr(fresh.find('/')), "/1");
    // Another port: a new connection to the other server.
    std::string elsewhere = answer_of(other->address("/hello"), true);
    EXPECT_EQ(elsewhere.substr(elsewhere.find('/')), "/1");
    EXPECT_NE(c.socket().RemotePort, server->port);
}

TEST_F(ClientTest, BareLineFeedsAreUnderstood) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/barelf"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
    EXPECT_EQ(r.compact(), (Events{"answer 201 Made It", "start", "data", "end", "closed"}));
    EXPECT_EQ(c.answer_Version, "HTTP/1.0");
    EXPECT_EQ(r.header("X-Test"), " spaced ");
    EXPECT_EQ(c.Data, "abc");
}

TEST_F(ClientTest, BodyWithoutLengthEndsWithTheConnection) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/nolength"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    // Only the close shows that this body is whole, so "closed" comes first and the end follows
    // from it, without an error.
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "closed", "end"}));
    EXPECT_EQ(c.Data, std::string(5000, 'n'));
    // The value -1 stands for an answer without a length.
    EXPECT_EQ(c.answer_ContentLength, -1);
    EXPECT_LE(r.largest_piece, net::CSocket::kMaxPiece);

    // A negative length is taken as none.
    r.events.clear();
    get(c, server->address("/negativelength"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "closed", "end"}));
    EXPECT_EQ(c.Data, "body to the end");
}

TEST_F(ClientTest, ZeroLengthEndsRightAfterTheHeaders) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/zero"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    // Turns the loop a little longer so that a stray data event or a second "end" would have time
    // to show.
    loop.run_for(50);
    EXPECT_EQ(r.events, (Events{"answer 204 No Content", "start", "end"}));
    EXPECT_EQ(c.answer_ContentLength, 0);
}

TEST_F(ClientTest, EarlyCloseIsAnError) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/short"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("error 0 Server disconnected"); }));
    // Ten bytes came and more were promised, so the close is an error and no "end" is raised. The
    // error comes last, which is why the wait is for it.
    EXPECT_EQ(r.compact(),
              (Events{"answer 200 OK", "start", "data", "closed", "error 0 Server disconnected"}));
    EXPECT_EQ(c.Data, "0123456789");
    EXPECT_EQ(c.socket().State, net::CSocket::kStateClosed);

    // Closed in the middle of the headers: no answer came, and that is no answer that ended.
    r.events.clear();
    get(c, server->address("/headersonly"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("error 0 Server disconnected"); }));
    // Neither "start" nor "end": the headers were never finished.
    EXPECT_EQ(r.events, (Events{"answer 200 OK", "closed", "error 0 Server disconnected"}));
}

TEST_F(ClientTest, LargeBodyInPieces) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/big"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    ASSERT_EQ(c.Data.size(), 100000u);
    // Byte i of the page is i * 7 modulo 251; for i = 997 that is 6979 modulo 251, or 202. The
    // cast is needed because a plain char may be negative above 127.
    for (size_t i = 0; i < c.Data.size(); i += 997) {
        ASSERT_EQ(static_cast<unsigned char>(c.Data[i]), (i * 7) % 251) << i;
    }
    EXPECT_EQ(r.body, c.Data);
    EXPECT_LE(r.largest_piece, net::CSocket::kMaxPiece);
    // The body came in many pieces, yet its end may be reported once only.
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "end"), 1);
}

TEST_F(ClientTest, EachLaterDeliveryEndsAgainOnceComplete) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/slowbody"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    // The raw list is compared, not compact(), because the two separate deliveries are the point.
    // The "end" waits for the second one, which completes the length.
    EXPECT_EQ(r.events, (Events{"answer 200 OK", "start", "data", "data", "end"}));
    EXPECT_EQ(c.Data, "abcdef");
}

TEST_F(ClientTest, UnreadableAnswersEndTheRequest) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/longline"));
    // Waits for a count and not for a given text, so a wrong second event fails the comparison
    // below instead of running into the time limit.
    ASSERT_TRUE(run_until(loop, [&] { return r.events.size() >= 2; }));
    loop.run_for(50);
    EXPECT_EQ(r.events,
              (Events{"answer 200 OK", "error 0 Answer line longer than 32767 characters"}));
    EXPECT_EQ(c.socket().State, net::CSocket::kStateClosed);

    r.events.clear();
    get(c, server->address("/hugelength"));
    ASSERT_TRUE(run_until(loop, [&] { return r.events.size() >= 2; }));
    loop.run_for(50);
    EXPECT_EQ(r.events,
              (Events{"answer 200 OK", "error 0 Content-Length does not fit in 32 bits"}));
}

TEST_F(ClientTest, ServerThatClosesBeforeTheRequestIsSent) {
    tcp::acceptor closer(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A std::function, because the lambda has to name itself to accept the next connection. It is
    // captured by reference and must outlive the turns of the loop.
    std::function<void()> accept = [&] {
        closer.async_accept([&](const std::error_code& ec, tcp::socket s) {
            if (ec) return;
            s.close();
            accept();
        });
    };
    accept();
    WebClient c(loop);
    Recorder r(c);
    get(c, "127.0.0.1:" + std::to_string(closer.local_endpoint().port()) + "/");
    ASSERT_TRUE(run_until(loop, [&] { return !r.events.empty(); }));
    // The connection ends during the wait before sending, so the request never went out; that
    // gives this text alone, with no "closed" before it.
    EXPECT_EQ(r.events, (Events{"error 0 Server cancelled"}));

    // A refused connection reports the platform's text.
    r.events.clear();
    get(c, "127.0.0.1:" + std::to_string(free_port()) + "/");
    ASSERT_TRUE(run_until(loop, [&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events, (Events{"error 0 Connection refused."}));
}

TEST_F(ClientTest, AgainRepeatsOnAFreshConnection) {
    WebClient c(loop);
    Recorder r(c);
    int ends = 0;
    c.OnEndOfDataArrival = [&] {
        r.events.push_back("end");
        // Repeats after the first end only; without the count each repeat would start another.
        if (++ends == 1) c.Again(20);
    };
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return ends == 2; }));
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "end", "answer 200 OK",
                                   "start", "data", "end"}));
    EXPECT_EQ(c.Data, "hello world");
    ASSERT_EQ(r.headers.size() % 2, 0u);
    // Both answers come from the same page and bring equally many headers, so the first half
    // belongs to the first answer and the rest to the second.
    size_t half = r.headers.size() / 2;
    auto value = [&](size_t from, const char* name) {
        for (size_t i = from; i < from + half; ++i) {
            if (r.headers[i].theName == name) return r.headers[i].theValue;
        }
        return std::string();
    };
    // Keep-alive was wished, yet the repeat must not reuse the connection: its number differs, and
    // the request is the first one on it.
    EXPECT_NE(value(0, "X-Connection"), value(half, "X-Connection"));
    EXPECT_EQ(value(half, "X-Request"), "1");
    // The stored headers are those of the last answer alone, not of both together.
    EXPECT_EQ(c.answer_Headers.Anzahl(), static_cast<int32_t>(half));
}

TEST_F(ClientTest, FailingHandlersDoNotStopTheAnswer) {
    WebClient c(loop);
    Recorder r(c);
    c.OnGetAnswer = [] { throw std::runtime_error("script failed"); };
    c.OnNewHeader = [](const http::OneHeader&) { throw std::runtime_error("script failed"); };
    // Throws an int, so the client must also catch what is not derived from std::exception.
    c.OnDataArrival = [](std::string_view) { throw 42; };
    get(c, server->address("/hello"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
    // The replaced handlers record nothing, so just the remaining three appear. The body is still
    // complete because the client stores it apart from the handlers.
    EXPECT_EQ(r.events, (Events{"start", "end", "closed"}));
    EXPECT_EQ(c.Data, "hello world");
}

TEST_F(ClientTest, HandlersMayStartStopOrDestroyTheClient) {
    // A chain of requests, each started from the previous one's end (as a relay link does).
    WebClient c(loop);
    Recorder r(c);
    int round = 0;
    c.OnEndOfDataArrival = [&] {
        r.events.push_back("end");
        // Starts the next request while the client is still raising the event of the last one.
        // Rounds 1 and 2 do so, and round 3 ends the chain.
        if (++round < 3) get(c, server->address("/hello"), true);
    };
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return round == 3; }));
    // The server counted three requests on one connection, so each request of the chain reused it.
    EXPECT_EQ(c.answer_Headers.GetHeaderValue("X-Request"), "3");

    // A new request from inside the status line event: the old answer's rest is not taken for it.
    r.events.clear();
    // The second answer raises the same event; without the flag it would start requests for ever.
    bool restarted = false;
    c.OnGetAnswer = [&] {
        r.events.push_back("answer");
        if (!restarted) {
            restarted = true;
            get(c, server->address("/zero"), false);
        }
    };
    // Puts the counter past the chain, so the end handler set above starts no further request.
    round = 3;
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    ASSERT_GE(r.events.size(), 4u);
    // Two "answer" entries but one "start": the first answer was dropped after its status line.
    // Later entries, such as the close, are not compared.
    EXPECT_EQ(Events(r.events.begin(), r.events.begin() + 4),
              (Events{"answer", "answer", "start", "end"}));
    EXPECT_EQ(c.answer_Number, 204);

    // Destroyed inside its own event.
    auto d = std::make_unique<WebClient>(loop);
    // Destroys the client, and with it this very handler, while the event is running. After it
    // returns, the client must not touch its own members. No Recorder is attached, since it would
    // keep a reference to the destroyed client.
    d->OnDataArrival = [&](std::string_view) { d.reset(); };
    get(*d, server->address("/big"));
    ASSERT_TRUE(run_until(loop, [&] { return d == nullptr; }));
    loop.run_for(50);

    // Cancelled inside its own event: nothing follows.
    WebClient e(loop);
    Recorder re(e);
    e.OnStartOfDataArrival = [&] {
        re.events.push_back("start");
        // After this neither data nor "end" nor "closed" may follow, although the whole answer may
        // have arrived already.
        e.Cancel();
    };
    get(e, server->address("/hello"));
    ASSERT_TRUE(run_until(loop, [&] { return re.has("start"); }));
    loop.run_for(100);
    EXPECT_EQ(re.events, (Events{"answer 200 OK", "start"}));
}

TEST_F(ClientTest, ProxyGetsTheWholeAddressAndTheHostLineNamesTheServer) {
    // The answer server standing in as the proxy shows the request exactly as the client sent it.
    WebClient c(loop);
    Recorder r(c);
    // The host name in the address below need not exist: the client connects to the proxy and
    // leaves the name to it.
    c.SetProxy("127.0.0.1:" + std::to_string(server->port));
    get(c, "game.example/echo");
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    EXPECT_EQ(c.Data.substr(0, c.Data.find("Accept-Language")),
              "GET http://game.example/echo HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Host: game.example\r\n"
              "User-Agent: Vintor_GameServer/0.1\r\n");

    r.events.clear();
    get(c, "game.example:10101/echo");
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    // A port given in the address is kept both in the request line and in the Host line.
    EXPECT_EQ(c.Data.substr(0, c.Data.find("User-Agent")),
              "GET http://game.example:10101/echo HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Host: game.example:10101\r\n");
}

TEST_F(ClientTest, ThroughARealForwardProxy) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0 && access("/usr/sbin/tinyproxy", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    const std::string binary =
        access("/usr/bin/tinyproxy", X_OK) == 0 ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir_template[] = "/tmp/client_test_proxy.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    const uint16_t proxy_port = free_port();
    {
        std::ofstream conf(dir / "tinyproxy.conf");
        conf << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
             << "MaxClients 10\nLogLevel Critical\nPidFile \"" << (dir / "pid").string() << "\"\n";
    }
    {
        // The option -d keeps tinyproxy in the foreground, so the process that Child stops is the
        // proxy itself. The enclosing block ends it before its directory is removed.
        Child proxy({binary, "-d", "-c", (dir / "tinyproxy.conf").string()});
        ASSERT_TRUE(proxy.started());
        // Ready once it accepts connections.
        bool ready = false;
        // Tries at most 200 times with 20 ms between, about 4 seconds, using a new socket for each
        // try.
        for (int i = 0; i < 200 && !ready; ++i) {
            asio::io_context io;
            tcp::socket probe(io);
            std::error_code ec;
            probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy_port), ec);
            ready = !ec;
            if (!ready) usleep(20000);
        }
        ASSERT_TRUE(ready) << "tinyproxy did not start";

        // A client takes these settings when it is made, so they are set just before and cleared
        // right after. Clients of later tests then connect directly.
        http::WebClient_Modul::LoadProxySettings("127.0.0.1", std::to_string(proxy_port));
        WebClient c(loop);
        http::WebClient_Modul::LoadProxySettings("", "0");
        EXPECT_EQ(c.ProxyServer, "127.0.0.1");
        EXPECT_EQ(c.ProxyPort, proxy_port);
        Recorder r(c);
        get(c, "http://" + server->address("/echo"));
        ASSERT_TRUE(run_until(
            loop, [&] { return r.has("end"); }, 10000));
        EXPECT_EQ(c.answer_Number, 200);
        // The proxy passed the request on with the path only and kept the Host line.
        EXPECT_EQ(c.Data.rfind("GET /echo HTTP/1.", 0), 0u) << c.Data;
        // The Host line must name the final server and its port, not the proxy's.
        EXPECT_NE(c.Data.find("Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n"),
                  std::string::npos)
            << c.Data;
        EXPECT_EQ(c.socket().RemotePort, proxy_port);
    }
    std::filesystem::remove_all(dir);
}

// Reads a whole file; empty text when it does not exist.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ClientTest, InfoLinesNameTheStepsButNoValues) {
    char dir_template[] = "/tmp/client_test_diag.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    // Starts from a clean slate and points the files at the temporary directory before logging is
    // switched on.
    diag::ResetDiagnostics();
    diag::SetProgramFolder(dir.string() + "/");
    diag::SetStarted(true);
    diag::SetProcessInfo(true);
    diag::SetDebugWindow(true);
    auto count_of = [](const char* name) {
        for (const auto& row : diag::ClassCounts()) {
            if (row.name == name) return row.count;
        }
        // Tells a class that was never listed from one whose count went back to 0.
        return -1;
    };
    {
        // The inner block destroys the client before the counts are checked for 0 below; its
        // socket has to go with it.
        WebClient c(loop);
        Recorder r(c);
        EXPECT_EQ(count_of("WebClient"), 1);
        EXPECT_EQ(count_of("CSocket"), 1);
        http::WebClient_Header extra;
        // Header, body and cookie share one marker text, so a single search of the file shows
        // whether any of them leaked into it. The body has 11 characters, the length expected in
        // the info lines.
        extra.NewHeader("X-Secret", "s3cr3t-header");
        c.GetPage(server->address("/echo"), "POST", "HTTP/1.1", "", "", "s3cr3t-body", "text/plain",
                  extra, "c=s3cr3t-cookie", true);
        ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
        r.events.clear();
        // The second request brings out the remaining lines: a failing handler, an open connection
        // used again, and null headers and cookies.
        c.OnGetAnswer = [] { throw std::runtime_error("script failed"); };
        get(c, server->address("/echo"), true);
        ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    }
    EXPECT_EQ(count_of("WebClient"), 0);
    EXPECT_EQ(count_of("CSocket"), 0);
    std::vector<std::string> procedures;
    // The names are copied out before the reset below clears the diagnostics.
    for (const auto& row : diag::ProcedureRows()) procedures.push_back(row.name);
    diag::ResetDiagnostics();

    const std::string info = read_file(dir / "debugfile.prozessinfo.0");
    for (const char* line :
         {"myAddress: http://127.0.0.1:", "myCommand: POST", "Len(myContent) = 11",
          "TypeOf otherHeaders Is WebClient_Header",
          "TypeOf HTTP_Cookies Is 'something else' (perhaps a string)", "ohterHeaders Is Nothing",
          "HTTP_Cookies Is Nothing", "use a direct connection to server", "connect to server",
          "use open keep-alive connection", "Fehler 0: script failed", "End\r\n",
          "URL=http://127.0.0.1:", "Content-Length\r\nEnde\r\n", "UBound(TheMsg)=", "p&=0",
          "l&="}) {
        EXPECT_NE(info.find(line), std::string::npos) << line;
    }
    // Neither header values, nor cookies, nor bodies reach the diagnostic files.
    EXPECT_EQ(info.find("s3cr3t"), std::string::npos);
    for (const char* name :
         {"WebClient_GetPage", "Event WebClient_GetAnswer", "Event WebClient_NewHeader",
          "Event WebClient_StartOfDataArrival", "Event WebClient_DataArrival", "CSocket_Connect",
          "CSocket_SendData", "CSocket_Disconnect", "Event CSocket_Connect",
          "Event CSocket_DataArrival"}) {
        EXPECT_NE(std::find(procedures.begin(), procedures.end(), name), procedures.end()) << name;
    }
    std::filesystem::remove_all(dir);
}

TEST(ClientSettings, SetProxyAndModuleSettings) {
    net::EventLoop loop;
    WebClient c(loop);
    EXPECT_EQ(c.ProxyServer, "");
    struct Case {
        const char* address;
        const char* server;
        int32_t port;
    };
    // Without a colon the port is 8080, with nothing after the colon it is 0, and "12x" is read as
    // far as its digits go.
    for (const Case& t :
         {Case{"proxy.lan:3128", "proxy.lan", 3128}, Case{"proxy.lan", "proxy.lan", 8080},
          Case{"proxy.lan:", "proxy.lan", 0}, Case{"p:12x", "p", 12}}) {
        c.SetProxy(t.address);
        EXPECT_EQ(c.ProxyServer, t.server) << t.address;
        EXPECT_EQ(c.ProxyPort, t.port) << t.address;
    }
    http::WebClient_Modul::LoadProxySettings("cache.lan", "8118.6");
    // The port text is rounded, not cut: "8118.6" gives 8119.
    EXPECT_EQ(WebClient(loop).ProxyPort, 8119);
    // Checks the empty settings and also leaves none behind for clients made by later tests.
    http::WebClient_Modul::LoadProxySettings("", "");
    WebClient fresh(loop);
    EXPECT_EQ(fresh.ProxyServer, "");
    EXPECT_EQ(fresh.ProxyPort, 0);
}

// A loopback server run on the test's loop that answers each request as the test says: with a
// text (and then a close, or not), with nothing at all, or with a close. It records on which
// connection each request came.
class ScriptedServer {
  public:
    enum class Act { Answer, AnswerAndClose, Silent, Close };
    struct Reply {
        Act act = Act::Answer;
        std::string text;
    };
    // connection: counted from 1 in accept order; nth: the request's number on its connection.
    using Script = std::function<Reply(int connection, int nth)>;

    // Listens on a port the system picks and starts accepting at once, but connections are served
    // only while the test turns the loop.
    ScriptedServer(net::EventLoop& loop, Script script)
        : acceptor_(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          script_(std::move(script)) {
        accept();
    }
    std::string address(const std::string& page) const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + page;
    }
    // The connection of every request, in arrival order.
    std::vector<int> requests;

  private:
    struct Conn {
        explicit Conn(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string buffer;
        char chunk[4096];
        int id = 0;
        int count = 0;
    };
    void accept() {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket s) {
            // Destroying the server cancels the pending accept, and this handler may still run
            // afterwards. It must return before it touches any member.
            if (ec) return;
            auto c = std::make_shared<Conn>(std::move(s));
            c->id = ++connections_;
            conns_.push_back(c);
            read(c);
            accept();
        });
    }
    void read(const std::shared_ptr<Conn>& c) {
        c->socket.async_read_some(asio::buffer(c->chunk), [this, c](std::error_code ec, size_t n) {
            // Ends the reading when the client closes, and likewise returns before using the
            // server, which may be gone by then.
            if (ec) return;
            c->buffer.append(c->chunk, n);
            size_t end;
            // One read may bring several requests or just a part of one, so complete requests are
            // taken off the front until none is left.
            while ((end = c->buffer.find("\r\n\r\n")) != std::string::npos) {
                size_t length = 0;
                size_t at = c->buffer.find("Content-Length: ");
                // A match behind the end of these headers would belong to a body or to a later
                // request. The number starts 16 characters on, the length of "Content-Length: ".
                if (at != std::string::npos && at < end)
                    length = std::stoul(c->buffer.substr(at + 16));
                // The 4 is the blank line "\r\n\r\n". With headers ending at 60 and a body of 5,
                // 69 bytes are needed; until then the loop stops and reads on.
                if (c->buffer.size() < end + 4 + length) break;
                c->buffer.erase(0, end + 4 + length);
                // Noted before the reply is chosen, so requests that get silence or a close are
                // counted too.
                requests.push_back(c->id);
                Reply reply = script_(c->id, ++c->count);
                std::error_code wec;
                if (reply.act == Act::Answer || reply.act == Act::AnswerAndClose) {
                    asio::write(c->socket, asio::buffer(reply.text), wec);
                }
                if (reply.act == Act::AnswerAndClose || reply.act == Act::Close) {
                    // The client may have gone already, so errors of the write, shutdown and close
                    // are collected and ignored.
                    c->socket.shutdown(tcp::socket::shutdown_both, wec);
                    c->socket.close(wec);
                    // Leaves without asking for another read, since the socket is closed.
                    return;
                }
            }
            read(c);
        });
    }
    tcp::acceptor acceptor_;
    Script script_;
    std::vector<std::shared_ptr<Conn>> conns_;
    int connections_ = 0;
};

const std::string kKeptAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";

// Two requests, the second sent from inside the first answer's end (the connection still looks
// open then, as it does to a poster that sends its next post at once).
struct TwoRequests {
    // The order of the members matters: c must exist before r, which attaches itself to it. The
    // handler below then replaces the one r has just set, and holds this, so the object must not
    // move.
    TwoRequests(net::EventLoop& loop, const std::string& address) : c(loop), r(c) {
        c.OnEndOfDataArrival = [this, address] {
            r.events.push_back("end");
            // The first end alone starts the second request; a third is never sent.
            if (++ends == 1) {
                c.GetPage(address, "GET", "HTTP/1.1", "", "", "", "", nullptr, nullptr, true);
            }
        };
        c.GetPage(address, "GET", "HTTP/1.1", "", "", "", "", nullptr, nullptr, true);
    }
    WebClient c;
    Recorder r;
    int ends = 0;
};

TEST_F(ClientTest, RequestOnAKeptConnectionThatEndedIsSentAgainOnceOnAFreshOne) {
    using Act = ScriptedServer::Act;
    struct Case {
        const char* name;
        // Takes the connection and the request's number on it, so a script can treat the first
        // connection and the repeat differently.
        ScriptedServer::Script script;
        std::vector<std::string> events;
        std::vector<int> requests;  // the connection of each request the server saw
    };
    const std::vector<Case> cases = {
        // The server closes the connection it kept right after its answer: the second request
        // finds it closed before it went out.
        {"closed after the answer",
         [](int, int) {
             return ScriptedServer::Reply{Act::AnswerAndClose, kKeptAnswer};
         },
         {"answer 200 OK", "start", "data", "end", "answer 200 OK", "start", "data", "end",
          "closed"},
         {1, 2}},
        // The server closes its idle connection as the second request reaches it.
        {"closed under the request",
         [](int, int nth) {
             // The repeat is the first request on connection 2, so nth is 1 again and it gets its
             // answer. That gives requests on 1, 1 and 2.
             return nth == 1 ? ScriptedServer::Reply{Act::Answer, kKeptAnswer}
                             : ScriptedServer::Reply{Act::Close, {}};
         },
         {"answer 200 OK", "start", "data", "end", "answer 200 OK", "start", "data", "end"},
         {1, 1, 2}},
        // Sent again once only: a fresh connection that ends without an answer is an error.
        {"the fresh connection fails too",
         [](int connection, int) {
             // Decides by connection, because the repeat must fail although it is the first
             // request there.
             return connection == 1 ? ScriptedServer::Reply{Act::AnswerAndClose, kKeptAnswer}
                                    : ScriptedServer::Reply{Act::Close, {}};
         },
         {"answer 200 OK", "start", "data", "end", "closed", "error 0 Server disconnected"},
         {1, 2}},
        // Once a byte of the answer came, the request is not sent again.
        {"closed within the answer",
         [](int, int nth) {
             // The text stops before its line feed, so no "answer" event is raised, yet bytes have
             // come and the request is not repeated.
             return nth == 1 ? ScriptedServer::Reply{Act::Answer, kKeptAnswer}
                             : ScriptedServer::Reply{Act::AnswerAndClose, "HTTP/1.1 200 O"};
         },
         {"answer 200 OK", "start", "data", "end", "closed", "error 0 Server disconnected"},
         {1, 1}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Made before the client and so destroyed after it.
        ScriptedServer server(loop, t.script);
        TwoRequests two(loop, server.address("/"));
        // Ends on success or on the error, as the cases differ in which one they expect.
        ASSERT_TRUE(run_until(
            loop, [&] { return two.ends == 2 || two.r.has("error 0 Server disconnected"); }));
        // Whatever else would follow has had its time.
        loop.run_for(2 * WebClient::kSendDelayMs);
        // A repeat that works stays hidden: the close of the kept connection raises no event of
        // its own, so the two answers follow each other directly.
        EXPECT_EQ(two.r.compact(), t.events);
        EXPECT_EQ(server.requests, t.requests);
    }

    // A connection made for the request that closes before it went out is the server's
    // refusal, reported as before.
    ScriptedServer closer(loop, [](int, int) { return ScriptedServer::Reply{Act::Close, {}}; });
    WebClient c(loop);
    Recorder r(c);
    get(c, closer.address("/"), true);
    ASSERT_TRUE(run_until(loop, [&] { return !r.events.empty(); }));
    loop.run_for(2 * WebClient::kSendDelayMs);
    EXPECT_EQ(r.events, (Events{"closed", "error 0 Server disconnected"}));
}

TEST_F(ClientTest, AnswersThatDoNotComeInTimeFailTheRequest) {
    using Act = ScriptedServer::Act;
    // The error text shows this as "0.3 s", so the texts below have to change with it.
    constexpr int32_t kTimeoutMs = 300;
    // Promises 5 bytes: "ab" leaves the answer unfinished, while "abcde" completes it.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\n";
    struct Case {
        const char* name;
        bool stream;
        Act act;  // the server's reply: what it does, and the text it answers with
        std::string text;
        std::vector<std::string> events;
    };
    const std::string timed_out = "error " + std::to_string(WebClient::kAnswerTimeoutNumber) +
                                  " no answer within 0.3 s from http://";
    const std::string stream_timed_out = "error " +
                                         std::to_string(WebClient::kAnswerTimeoutNumber) +
                                         " no byte of the answer within 0.3 s from http://";
    const std::vector<Case> cases = {
        {"nothing", false, Act::Silent, {}, {timed_out}},
        {"the head but not the whole body",
         false,
         Act::Answer,
         head + "ab",
         {"answer 200 OK", "start", "data", timed_out}},
        {"a stream that brings nothing", true, Act::Silent, {}, {stream_timed_out}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ScriptedServer server(loop, [&](int, int) { return ScriptedServer::Reply{t.act, t.text}; });
        WebClient c(loop);
        c.AnswerTimeoutMs = kTimeoutMs;
        c.AnswerIsStream = t.stream;
        Recorder r(c);
        get(c, server.address("/page"), true);
        ASSERT_TRUE(run_until(loop, [&] { return r.events.size() == t.events.size(); }));
        // Waits one more time-out to show that the error is not raised a second time.
        loop.run_for(kTimeoutMs);
        std::vector<std::string> events = r.compact();
        // The address ends the error text.
        if (!events.empty()) {
            // The port changes with each run, so the address is cut off before comparing. The size
            // is checked first, because subtracting from a shorter text would wrap around.
            std::string& last = events.back();
            const std::string address = server.address("/page");
            if (last.size() > address.size() &&
                last.compare(last.size() - address.size(), address.size(), address) == 0) {
                last.erase(last.size() - address.size());
            }
        }
        EXPECT_EQ(events, t.events);
        EXPECT_EQ(c.socket().State, net::CSocket::kStateClosed);
    }

    // A stream that has begun, and answers that came whole, stay unbounded: the same time-out
    // passes several times over without an error, and the kept connection is still open.
    ScriptedServer streams(loop, [&](int, int nth) {
        // The answer has no length and the server keeps the connection open, so its body has no
        // end. After this the stream stays quiet.
        return nth == 1
                   ? ScriptedServer::Reply{Act::Answer,
                                           "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n|1|a;|"}
                   : ScriptedServer::Reply{Act::Silent, {}};
    });
    WebClient stream(loop);
    stream.AnswerTimeoutMs = kTimeoutMs;
    stream.AnswerIsStream = true;
    Recorder rs(stream);
    get(stream, streams.address("/actions"), true);
    ScriptedServer fixed(loop, [&](int, int) {
        return ScriptedServer::Reply{Act::Answer, head + "abcde"};
    });
    WebClient whole(loop);
    whole.AnswerTimeoutMs = kTimeoutMs;
    Recorder rw(whole);
    get(whole, fixed.address("/"), true);
    ASSERT_TRUE(run_until(loop, [&] { return rs.has("data") && rw.has("end"); }));
    // Three time-outs, 900 ms in all, with no traffic on either connection.
    loop.run_for(3 * kTimeoutMs);
    // No "end" and no error: the stream counts as still running because its first bytes arrived in
    // time.
    EXPECT_EQ(rs.compact(), (Events{"answer 200 OK", "start", "data"}));
    EXPECT_EQ(rw.compact(), (Events{"answer 200 OK", "start", "data", "end"}));
    EXPECT_EQ(whole.socket().State, net::CSocket::kStateConnected);

    // A request given up is repeated by Again, under the same bound, and may then succeed.
    int served = 0;
    ScriptedServer late(loop, [&](int, int) {
        // Counts over all connections, since the repeat uses a fresh one, where the request's own
        // number would be 1 again.
        return ++served == 1 ? ScriptedServer::Reply{Act::Silent, {}}
                             : ScriptedServer::Reply{Act::Answer, head + "abcde"};
    });
    WebClient again(loop);
    again.AnswerTimeoutMs = kTimeoutMs;
    Recorder ra(again);
    again.OnError = [&](int32_t n, const std::string&) {
        // Notes the number without the text, which would carry the changing address.
        ra.events.push_back("error " + std::to_string(n));
        again.Again(10);
    };
    get(again, late.address("/"), true);
    ASSERT_TRUE(run_until(loop, [&] { return ra.has("end"); }));
    EXPECT_EQ(ra.compact(), (Events{"error " + std::to_string(WebClient::kAnswerTimeoutNumber),
                                    "answer 200 OK", "start", "data", "end"}));
    EXPECT_EQ(again.Data, "abcde");
}

// A real tinyproxy on a free loopback port, with the given idle time-out in seconds; stopped with
// the object. binary is empty when it is not installed.
struct RealProxy {
    explicit RealProxy(int timeout_seconds) {
        // When both paths exist, the second one is taken.
        for (const char* b : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
            if (access(b, X_OK) == 0) binary = b;
        }
        // Leaves ready false and child empty; the test tells this case from a failed start by the
        // empty binary.
        if (binary.empty()) return;
        char dir_template[] = "/tmp/client_test_proxy.XXXXXX";
        if (!mkdtemp(dir_template)) return;
        dir = dir_template;
        port = free_port();
        {
            std::ofstream conf(dir / "tinyproxy.conf");
            conf << "Port " << port << "\nListen 127.0.0.1\nTimeout " << timeout_seconds
                 << "\nAllow 127.0.0.1\nMaxClients 10\nLogLevel Critical\nPidFile \""
                 << (dir / "pid").string() << "\"\n";
        }
        child = std::make_unique<Child>(
            std::vector<std::string>{binary, "-d", "-c", (dir / "tinyproxy.conf").string()});
        // The constructor returns once the proxy accepts a connection, or after some 4 seconds
        // with ready still false.
        for (int i = 0; i < 200 && !ready; ++i) {
            asio::io_context io;
            tcp::socket probe(io);
            std::error_code ec;
            probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
            ready = !ec;
            if (!ready) usleep(20000);
        }
    }
    ~RealProxy() {
        // Stops the proxy first, so that its settings and pid file are not removed while it runs.
        child.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string binary;
    std::filesystem::path dir;
    uint16_t port = 0;
    std::unique_ptr<Child> child;
    bool ready = false;
};

TEST_F(ClientTest, KeptConnectionsThroughARealProxyThatClosesThem) {
    // tinyproxy ends each client connection after its answer, and idle ones after its time-out,
    // without a word: the next request on it must still be answered, at once.
    RealProxy proxy(1);
    if (proxy.binary.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/deps.sh --test)";
    ASSERT_TRUE(proxy.ready) << "tinyproxy did not start";
    WebClient c(loop);
    c.SetProxy("127.0.0.1:" + std::to_string(proxy.port));
    Recorder r(c);
    int ends = 0;
    c.OnEndOfDataArrival = [&] {
        r.events.push_back("end");
        // The next request at once, while the connection still looks open.
        if (++ends < 3) get(c, "http://" + server->address("/hello"), true);
    };
    get(c, "http://" + server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return ends == 3 || r.has("error 0 Server cancelled"); }));
    // And one once the proxy has closed the connection (seen while it was idle).
    ASSERT_TRUE(run_until(loop, [&] { return c.socket().State == net::CSocket::kStateClosed; }));
    get(c, "http://" + server->address("/hello"), true);
    // An error also ends the wait, so a failure shows in the list below and not as a time-out. The
    // list of events cannot be empty here after three answers.
    ASSERT_TRUE(
        run_until(loop, [&] { return ends == 4 || r.events.back().rfind("error", 0) == 0; }));
    std::vector<std::string> errors;
    for (const auto& e : r.events) {
        if (e.rfind("error", 0) == 0) errors.push_back(e);
    }
    // Comparing lists prints the error texts when the check fails, which a plain count would not.
    EXPECT_EQ(errors, Events{});
    EXPECT_EQ(ends, 4);
    EXPECT_EQ(c.Data, "hello world");
}

TEST(ClientSettings, AnswerTimeoutOfNewClients) {
    net::EventLoop loop;
    EXPECT_EQ(WebClient(loop).AnswerTimeoutMs, 0);
    // The setting is for clients made from now on. A negative value becomes 0, the value new
    // clients start with, so the last call also restores the default for later tests.
    http::WebClient_Modul::SetAnswerTimeout(30000);
    EXPECT_EQ(WebClient(loop).AnswerTimeoutMs, 30000);
    http::WebClient_Modul::SetAnswerTimeout(-5);
    EXPECT_EQ(WebClient(loop).AnswerTimeoutMs, 0);
}

}  // namespace
