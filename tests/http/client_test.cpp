#include "http/client.h"

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>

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

extern char** environ;

namespace {

using http::WebClient;
using tcp = asio::ip::tcp;

bool run_until(net::EventLoop& loop, const std::function<bool()>& done, int64_t limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop.run_for(5);
    }
    return true;
}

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
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line the program writes, waiting at most limit_ms.
    std::string first_line(int limit_ms = 10000) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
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

std::string fixture(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

// One instance of the standard-library answer server.
struct AnswerServer {
    AnswerServer() : child({"python3", fixture("answer_server.py")}) {
        std::string line = child.first_line();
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
    explicit Recorder(WebClient& c) : client(c) {
        c.OnGetAnswer = [this] {
            events.push_back("answer " + std::to_string(static_cast<int>(client.answer_Number)) +
                             " " + client.answer_Message);
        };
        c.OnNewHeader = [this](const http::OneHeader& h) { headers.push_back(h); };
        c.OnStartOfDataArrival = [this] { events.push_back("start"); };
        c.OnDataArrival = [this](std::string_view d) {
            events.push_back("data");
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
    static void SetUpTestSuite() {
        server = new AnswerServer();
        other = new AnswerServer();
    }
    static void TearDownTestSuite() {
        delete server;
        delete other;
    }
    void SetUp() override {
        ASSERT_NE(server->port, 0) << "answer server did not start";
        ASSERT_NE(other->port, 0) << "answer server did not start";
    }
    void get(WebClient& c, const std::string& address, bool keep_alive = false,
             const char* version = "HTTP/1.1") {
        c.GetPage(address, "GET", version, "", "", "", "", nullptr, nullptr, keep_alive);
    }
    static AnswerServer* server;
    static AnswerServer* other;
    net::EventLoop loop;
};
AnswerServer* ClientTest::server = nullptr;
AnswerServer* ClientTest::other = nullptr;

TEST_F(ClientTest, AnswerWithLengthThenClose) {
    WebClient c(loop);
    Recorder r(c);
    auto started = std::chrono::steady_clock::now();
    get(c, "HTTP://" + server->address("/hello"));
    EXPECT_EQ(c.GetAdresse(), "http://" + server->address("/hello"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
    // The request waits 100 ms after the connection is made.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "end", "closed"}));
    EXPECT_EQ(c.Data, "hello world");
    EXPECT_EQ(c.answer_Version, "HTTP/1.1");
    EXPECT_EQ(c.answer_Number, 200);
    EXPECT_EQ(c.answer_Message, "OK");
    EXPECT_EQ(c.answer_ContentLength, 11);
    EXPECT_EQ(r.header("Content-Length"), "11");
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
    c.GetPage(server->address("/echo"), "POST", "HTTP/1.1", "http://ref/", "", "a=b&c",
              "text/plain", extra, "session=42", true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    const std::string host = "127.0.0.1:" + std::to_string(server->port);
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
        r.events.clear();
        r.headers.clear();
        get(c, address, keep_alive);
        EXPECT_TRUE(run_until(loop, [&] { return r.has("end"); })) << address;
        return r.header("X-Connection") + "/" + r.header("X-Request");
    };
    std::string first = answer_of(server->address("/hello"), true);
    std::string conn = first.substr(0, first.find('/'));
    EXPECT_EQ(first, conn + "/1");
    // Same host and port with keep-alive: the same connection, its second request.
    EXPECT_EQ(answer_of(server->address("/hello"), true), conn + "/2");
    // Host names are compared without regard to case.
    EXPECT_EQ(answer_of("127.0.0.1:" + std::to_string(server->port) + "/HELLO", true), conn + "/3");
    // Keep-alive not wished: a new connection.
    std::string fresh = answer_of(server->address("/hello"), false);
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
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "closed", "end"}));
    EXPECT_EQ(c.Data, std::string(5000, 'n'));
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
    loop.run_for(50);
    EXPECT_EQ(r.events, (Events{"answer 204 No Content", "start", "end"}));
    EXPECT_EQ(c.answer_ContentLength, 0);
}

TEST_F(ClientTest, EarlyCloseIsAnError) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/short"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("error 0 Server disconnected"); }));
    EXPECT_EQ(r.compact(),
              (Events{"answer 200 OK", "start", "data", "closed", "error 0 Server disconnected"}));
    EXPECT_EQ(c.Data, "0123456789");
    EXPECT_EQ(c.socket().State, net::CSocket::kStateClosed);

    // Closed in the middle of the headers: no answer came, and that is no answer that ended.
    r.events.clear();
    get(c, server->address("/headersonly"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("error 0 Server disconnected"); }));
    EXPECT_EQ(r.events, (Events{"answer 200 OK", "closed", "error 0 Server disconnected"}));
}

TEST_F(ClientTest, LargeBodyInPieces) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/big"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    ASSERT_EQ(c.Data.size(), 100000u);
    for (size_t i = 0; i < c.Data.size(); i += 997) {
        ASSERT_EQ(static_cast<unsigned char>(c.Data[i]), (i * 7) % 251) << i;
    }
    EXPECT_EQ(r.body, c.Data);
    EXPECT_LE(r.largest_piece, net::CSocket::kMaxPiece);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "end"), 1);
}

TEST_F(ClientTest, EachLaterDeliveryEndsAgainOnceComplete) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/slowbody"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    EXPECT_EQ(r.events, (Events{"answer 200 OK", "start", "data", "data", "end"}));
    EXPECT_EQ(c.Data, "abcdef");
}

TEST_F(ClientTest, UnreadableAnswersEndTheRequest) {
    WebClient c(loop);
    Recorder r(c);
    get(c, server->address("/longline"));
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
        if (++ends == 1) c.Again(20);
    };
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return ends == 2; }));
    EXPECT_EQ(r.compact(), (Events{"answer 200 OK", "start", "data", "end", "answer 200 OK",
                                   "start", "data", "end"}));
    EXPECT_EQ(c.Data, "hello world");
    ASSERT_EQ(r.headers.size() % 2, 0u);
    size_t half = r.headers.size() / 2;
    auto value = [&](size_t from, const char* name) {
        for (size_t i = from; i < from + half; ++i) {
            if (r.headers[i].theName == name) return r.headers[i].theValue;
        }
        return std::string();
    };
    EXPECT_NE(value(0, "X-Connection"), value(half, "X-Connection"));
    EXPECT_EQ(value(half, "X-Request"), "1");
    EXPECT_EQ(c.answer_Headers.Anzahl(), static_cast<int32_t>(half));
}

TEST_F(ClientTest, FailingHandlersDoNotStopTheAnswer) {
    WebClient c(loop);
    Recorder r(c);
    c.OnGetAnswer = [] { throw std::runtime_error("script failed"); };
    c.OnNewHeader = [](const http::OneHeader&) { throw std::runtime_error("script failed"); };
    c.OnDataArrival = [](std::string_view) { throw 42; };
    get(c, server->address("/hello"));
    ASSERT_TRUE(run_until(loop, [&] { return r.has("closed"); }));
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
        if (++round < 3) get(c, server->address("/hello"), true);
    };
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return round == 3; }));
    EXPECT_EQ(c.answer_Headers.GetHeaderValue("X-Request"), "3");

    // A new request from inside the status line event: the old answer's rest is not taken for it.
    r.events.clear();
    bool restarted = false;
    c.OnGetAnswer = [&] {
        r.events.push_back("answer");
        if (!restarted) {
            restarted = true;
            get(c, server->address("/zero"), false);
        }
    };
    round = 3;
    get(c, server->address("/hello"), true);
    ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    ASSERT_GE(r.events.size(), 4u);
    EXPECT_EQ(Events(r.events.begin(), r.events.begin() + 4),
              (Events{"answer", "answer", "start", "end"}));
    EXPECT_EQ(c.answer_Number, 204);

    // Destroyed inside its own event.
    auto d = std::make_unique<WebClient>(loop);
    d->OnDataArrival = [&](std::string_view) { d.reset(); };
    get(*d, server->address("/big"));
    ASSERT_TRUE(run_until(loop, [&] { return d == nullptr; }));
    loop.run_for(50);

    // Cancelled inside its own event: nothing follows.
    WebClient e(loop);
    Recorder re(e);
    e.OnStartOfDataArrival = [&] {
        re.events.push_back("start");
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
        Child proxy({binary, "-d", "-c", (dir / "tinyproxy.conf").string()});
        ASSERT_TRUE(proxy.started());
        // Ready once it accepts connections.
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i) {
            asio::io_context io;
            tcp::socket probe(io);
            std::error_code ec;
            probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy_port), ec);
            ready = !ec;
            if (!ready) usleep(20000);
        }
        ASSERT_TRUE(ready) << "tinyproxy did not start";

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
    diag::ResetDiagnostics();
    diag::SetProgramFolder(dir.string() + "/");
    diag::SetStarted(true);
    diag::SetProcessInfo(true);
    diag::SetDebugWindow(true);
    auto count_of = [](const char* name) {
        for (const auto& row : diag::ClassCounts()) {
            if (row.name == name) return row.count;
        }
        return -1;
    };
    {
        WebClient c(loop);
        Recorder r(c);
        EXPECT_EQ(count_of("WebClient"), 1);
        EXPECT_EQ(count_of("CSocket"), 1);
        http::WebClient_Header extra;
        extra.NewHeader("X-Secret", "s3cr3t-header");
        c.GetPage(server->address("/echo"), "POST", "HTTP/1.1", "", "", "s3cr3t-body", "text/plain",
                  extra, "c=s3cr3t-cookie", true);
        ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
        r.events.clear();
        c.OnGetAnswer = [] { throw std::runtime_error("script failed"); };
        get(c, server->address("/echo"), true);
        ASSERT_TRUE(run_until(loop, [&] { return r.has("end"); }));
    }
    EXPECT_EQ(count_of("WebClient"), 0);
    EXPECT_EQ(count_of("CSocket"), 0);
    std::vector<std::string> procedures;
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
    for (const Case& t :
         {Case{"proxy.lan:3128", "proxy.lan", 3128}, Case{"proxy.lan", "proxy.lan", 8080},
          Case{"proxy.lan:", "proxy.lan", 0}, Case{"p:12x", "p", 12}}) {
        c.SetProxy(t.address);
        EXPECT_EQ(c.ProxyServer, t.server) << t.address;
        EXPECT_EQ(c.ProxyPort, t.port) << t.address;
    }
    http::WebClient_Modul::LoadProxySettings("cache.lan", "8118.6");
    EXPECT_EQ(WebClient(loop).ProxyPort, 8119);
    http::WebClient_Modul::LoadProxySettings("", "");
    WebClient fresh(loop);
    EXPECT_EQ(fresh.ProxyServer, "");
    EXPECT_EQ(fresh.ProxyPort, 0);
}

}  // namespace
