// Receive path of the HTTP client: answer parsing, and a long-poll body streamed over loopback
// through WebClient, against a plain asio read of the same bytes as the peer.
#include "http/answer_parser.h"
#include "http/client.h"

#include <benchmark/benchmark.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <memory>
#include <string>

namespace {

using tcp = asio::ip::tcp;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
    "Content-Length: 38\r\nConnection: Keep-Alive\r\nGameIndex: 1\r\nError: \r\n\r\n"
    "USER3.CAMERA_X = 12\r\nUSER3.CAMERA_Y = 4\r\n";

void BM_ParseAnswerWhole(benchmark::State& state) {
    http::AnswerParser p;
    for (auto _ : state) {
        p.reset();
        p.feed(kAnswer);
        for (;;) {
            auto item = p.next();
            benchmark::DoNotOptimize(item);
            if (item.step == http::AnswerParser::Step::NeedData ||
                item.step == http::AnswerParser::Step::BodyStart) {
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAnswer.size()));
}
BENCHMARK(BM_ParseAnswerWhole);

// A server on the loop that writes `chunk` whenever asked.
struct StreamServer {
    explicit StreamServer(net::EventLoop& loop)
        : acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          chunk(1 << 20, 'd') {
        acceptor.async_accept([this](const std::error_code& ec, tcp::socket s) {
            if (!ec) peer = std::make_unique<tcp::socket>(std::move(s));
        });
    }
    void send(const std::string& bytes) {
        asio::async_write(*peer, asio::buffer(bytes), [](const std::error_code&, size_t) {});
    }
    uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
    std::unique_ptr<tcp::socket> peer;
    std::string chunk;
};

void run_until(net::EventLoop& loop, const std::function<bool()>& done) {
    // The loop stops whenever it runs out of work; start it again for each wait.
    loop.context().restart();
    auto guard = asio::make_work_guard(loop.context());
    while (!done()) loop.context().run_one();
}

// The action stream's pattern: a body without length, Data emptied after every piece.
void BM_ClientBodyStream(benchmark::State& state) {
    net::EventLoop loop;
    StreamServer server(loop);
    http::WebClient client(loop);
    size_t received = 0;
    bool started = false;
    client.OnStartOfDataArrival = [&] { started = true; };
    client.OnDataArrival = [&](std::string_view piece) {
        received += piece.size();
        client.Data.clear();
    };
    client.GetPage("127.0.0.1:" + std::to_string(server.port()) + "/actions", "GET", "HTTP/1.1", "",
                   "", "", "", nullptr, nullptr, true);
    run_until(loop, [&] { return server.peer != nullptr; });
    server.send("HTTP/1.1 200 OK\r\n\r\n");
    run_until(loop, [&] { return started; });
    for (auto _ : state) {
        size_t goal = received + server.chunk.size();
        server.send(server.chunk);
        run_until(loop, [&] { return received >= goal; });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(server.chunk.size()));
}
BENCHMARK(BM_ClientBodyStream)->Unit(benchmark::kMicrosecond);

// The peer: the same bytes read with plain asio reads into one buffer.
void BM_PlainAsioStream(benchmark::State& state) {
    net::EventLoop loop;
    StreamServer server(loop);
    tcp::socket client(loop.context());
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    run_until(loop, [&] { return server.peer != nullptr; });
    std::vector<char> buf(16384);
    size_t received = 0;
    std::function<void()> read = [&] {
        client.async_read_some(asio::buffer(buf), [&](const std::error_code& ec, size_t n) {
            if (ec) return;
            received += n;
            benchmark::DoNotOptimize(buf.data());
            read();
        });
    };
    read();
    for (auto _ : state) {
        size_t goal = received + server.chunk.size();
        server.send(server.chunk);
        run_until(loop, [&] { return received >= goal; });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(server.chunk.size()));
}
BENCHMARK(BM_PlainAsioStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
