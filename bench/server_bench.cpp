// Receive and answer path of the HTTP server: request parsing, and keep-alive round trips over
// loopback through WebServer against a plain asio server that answers the same bytes.
// With "--serve PORT" it runs a keep-alive answer server for an outside load tool instead.
#include "http/request_parser.h"
#include "http/server.h"
#include "net/timer.h"

#include <benchmark/benchmark.h>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using tcp = asio::ip::tcp;

// The empty line at the end completes the request; without it neither server would answer and a
// round would never finish.
const std::string kRequest =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:10101\r\nUser-Agent: Vintor_GameServer/0.1\r\n"
    "Accept: */*\r\nConnection: Keep-Alive\r\nGameIndex: 1\r\nUserIndex: 3\r\n\r\n";
const std::string kBody = "OK";

// Feeds the complete request at once and takes items until the parser reports Complete or asks for
// more data. One parser is reused for all iterations, so its setup is not part of the time.
void BM_ParseRequestWhole(benchmark::State& state) {
    http::RequestFields fields;
    http::RequestParser parser(fields);
    for (auto _ : state) {
        // Clears what the previous pass left, so that the same bytes are read as a new request.
        parser.reset();
        parser.feed(kRequest);
        for (;;) {
            auto item = parser.next();
            benchmark::DoNotOptimize(item);
            if (item.step == http::RequestParser::Step::NeedData ||
                item.step == http::RequestParser::Step::Complete) {
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest.size()));
}
BENCHMARK(BM_ParseRequestWhole);

// The worst split of a delivery: every byte is fed alone and the parser is drained after each one.
// For nearly all bytes next() can only ask for more, so this shows the cost of resuming compared
// with the whole request above.
void BM_ParseRequestByteByByte(benchmark::State& state) {
    http::RequestFields fields;
    http::RequestParser parser(fields);
    for (auto _ : state) {
        parser.reset();
        for (char c : kRequest) {
            // The view points at the loop variable c, so it is valid only for this pass; the items
            // are drained before the next byte replaces it.
            parser.feed(std::string_view(&c, 1));
            for (;;) {
                auto item = parser.next();
                benchmark::DoNotOptimize(item);
                if (item.step == http::RequestParser::Step::NeedData ||
                    item.step == http::RequestParser::Step::Complete) {
                    break;
                }
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest.size()));
}
BENCHMARK(BM_ParseRequestByteByByte);

// A body far beyond the announced length, fed in 1 KiB pieces: the excess must cost nothing.
void BM_ParseOversizedDelivery(benchmark::State& state) {
    http::RequestFields fields;
    http::RequestParser parser(fields);
    const std::string head = "POST /data HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string piece(1024, 'x');
    for (auto _ : state) {
        parser.reset();
        parser.feed(head);
        // Takes the request line and headers out first, so the pieces that follow arrive as body
        // data.
        while (parser.next().step != http::RequestParser::Step::NeedData) {
        }
        // Only the first 10 bytes belong to the announced body. The parser is not drained between
        // the pieces, so the excess has to be dealt with in feed itself.
        for (int i = 0; i < 10240; ++i) parser.feed(piece);  // 10 MiB
        benchmark::DoNotOptimize(parser.next());
    }
    // 10240 pieces of 1024 bytes are 10485760 bytes, counted in full although almost all are
    // excess.
    state.SetBytesProcessed(state.iterations() * (static_cast<int64_t>(head.size()) + 10485760));
}
BENCHMARK(BM_ParseOversizedDelivery)->Unit(benchmark::kMillisecond);

// Installs the callbacks that answer each request with kBody. They hold the client by reference,
// so the caller must keep the client alive as long as they can run; both users do so with a list
// of shared pointers.
void keep_alive_answer(http::WebServerClient& c) {
    c.OnReadyForData = [&c] {
        c.SendAnswer("HTTP/1.1", 200, "OK", "text/plain", static_cast<int32_t>(kBody.size()), "",
                     nullptr, true);
        c.SendData(kBody);
    };
    // Continues only when the answer has been sent: the connection is either made ready for the
    // next request or closed, as the client asked.
    c.OnSendComplete = [&c] {
        if (c.ClientWantKeepAlive) {
            c.ResetKeepAliveConnection();
        } else {
            c.Cancel();
        }
    };
}

// The answer WebServer writes, for the plain peer to write the same bytes.
std::string fixed_answer() {
    // PingClients uses the length of this text to tell when an answer is complete, so it must stay
    // as long as what WebServer sends. A text that is too long would leave a round waiting for
    // bytes that never come.
    return "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
           "Content-Length: 2\r\nConnection: Keep-Alive\r\n\r\nOK";
}

// `connections` clients on the same loop, each sending one request and waiting for its answer
// per iteration.
struct PingClients {
    PingClients(net::EventLoop& loop, uint16_t port, int connections)
        : answer_size(fixed_answer().size()) {
        for (int i = 0; i < connections; ++i) {
            auto s = std::make_unique<tcp::socket>(loop.context());
            // This blocking connect succeeds before the loop has run, because the system completes
            // connections to a listening socket on its own and queues them for accept.
            s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            // Turns off Nagle's algorithm, so small requests are sent without waiting for earlier
            // data to be acknowledged.
            s->set_option(tcp::no_delay(true));
            sockets.push_back(std::move(s));
            buffers.emplace_back(4096);
            got.push_back(0);
        }
    }
    // Starts one write and one read per socket, then runs the loop until every connection has
    // counted itself out of pending. The server shares this loop, so its work is done and timed
    // here too.
    void round(net::EventLoop& loop) {
        pending = static_cast<int>(sockets.size());
        for (size_t i = 0; i < sockets.size(); ++i) {
            got[i] = 0;
            // The buffer is not copied by asio; kRequest lives for the whole program, so it
            // outlasts the write.
            asio::async_write(*sockets[i], asio::buffer(kRequest),
                              [](const std::error_code&, size_t) {});
            read(i);
        }
        while (pending > 0) loop.context().run_one();
    }
    void read(size_t i) {
        // The handler keeps this and the index, so the object must not move or go away while a
        // read is outstanding.
        sockets[i]->async_read_some(asio::buffer(buffers[i]),
                                    [this, i](const std::error_code& ec, size_t n) {
                                        // A failed connection counts as finished, otherwise
                                        // round() would wait for it forever.
                                        if (ec) {
                                            --pending;
                                            return;
                                        }
                                        got[i] += n;
                                        // TCP may deliver an answer in parts, so the bytes are
                                        // summed and reading goes on until the full length has
                                        // arrived.
                                        if (got[i] >= answer_size) {
                                            --pending;
                                        } else {
                                            read(i);
                                        }
                                    });
    }
    size_t answer_size;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    std::vector<std::vector<char>> buffers;
    std::vector<size_t> got;
    int pending = 0;
};

void BM_WebServerKeepAlive(benchmark::State& state) {
    net::EventLoop loop;
    http::WebServer server(loop);
    std::vector<std::shared_ptr<http::WebServerClient>> kept;
    server.OnNewClient = [&](std::shared_ptr<http::WebServerClient> c) {
        keep_alive_answer(*c);
        // Owns the client for the whole benchmark, and its size tells below how many connections
        // have been accepted.
        kept.push_back(std::move(c));
    };
    // Port 0 lets the system pick a free port, which GetPort() then reports to the clients.
    server.Listen(0);
    int connections = static_cast<int>(state.range(0));
    PingClients clients(loop, static_cast<uint16_t>(server.GetPort()), connections);
    while (kept.size() < static_cast<size_t>(connections)) loop.context().run_one();
    for (auto _ : state) clients.round(loop);
    // One iteration is one request on each connection, so 100 connections count as 100 items.
    state.SetItemsProcessed(state.iterations() * connections);
}
BENCHMARK(BM_WebServerKeepAlive)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The peer: a plain asio server that reads up to the empty line and writes the same answer.
struct PlainSession : std::enable_shared_from_this<PlainSession> {
    explicit PlainSession(tcp::socket s) : socket(std::move(s)) {}
    // Each handler holds self, which keeps the session alive between operations. On an error no
    // new operation is started, the last reference goes and the socket closes.
    void start() {
        auto self = shared_from_this();
        asio::async_read_until(socket, in, "\r\n\r\n", [self](const std::error_code& ec, size_t n) {
            if (ec) return;
            // The read may have taken in more than one request's bytes; n ends at the empty line,
            // so anything after it stays for the next read.
            self->in.consume(n);
            asio::async_write(self->socket, asio::buffer(self->answer),
                              [self](const std::error_code& ec2, size_t) {
                                  // The next read starts only after the write has ended, so a
                                  // session never has two writes under way.
                                  if (!ec2) self->start();
                              });
        });
    }
    tcp::socket socket;
    asio::streambuf in;
    // A member, not a local, because the asynchronous write needs the bytes until it completes.
    std::string answer = fixed_answer();
};

void BM_PlainAsioKeepAlive(benchmark::State& state) {
    net::EventLoop loop;
    tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Accepts one connection and then calls itself for the next; it is a named std::function so
    // that the handler can refer to it.
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](const std::error_code& ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<PlainSession>(std::move(s))->start();
            accept();
        });
    };
    accept();
    int connections = static_cast<int>(state.range(0));
    PingClients clients(loop, acceptor.local_endpoint().port(), connections);
    // Nothing waits for the accepts beforehand, so they take place during the first round.
    for (auto _ : state) clients.round(loop);
    state.SetItemsProcessed(state.iterations() * connections);
}
BENCHMARK(BM_PlainAsioKeepAlive)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// A keep-alive answer server for outside load tools (wrk), on the given port until killed.
int serve(int port) {
    net::EventLoop loop;
    http::WebServer server(loop);
    std::vector<std::shared_ptr<http::WebServerClient>> kept;
    server.OnNewClient = [&](std::shared_ptr<http::WebServerClient> c) {
        keep_alive_answer(*c);
        c->OnClientCancelled = [] {};
        kept.push_back(std::move(c));
    };
    // Objects whose connection has gone are let go once a second.
    net::ATimer sweep(loop);
    sweep.Delay = 1000;
    // Clients are released from the timer and not from their own callbacks, where dropping the
    // last reference would destroy the callback while it runs.
    sweep.OnTimer = [&] { std::erase_if(kept, [](const auto& c) { return !c->bound(); }); };
    sweep.StartTimer();
    if (!server.Listen(port)) return 1;
    loop.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library reads the arguments, since --serve is not one of its
    // flags.
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
