// A scripted stand-in for the relay server on a loopback port, run on the test's event loop: it
// records every request and answers each as the test decides (an answer, no answer with the
// connection held open for a stream, or a close).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/event_loop.h"

namespace gameserver::testing {

// One request as take_request parsed it. The body holds exactly the bytes Content-Length
// announced, and connection is the number the relay gave the connection on accepting it, counted
// from 1, so requests that share a connection share the number.
struct FakeRequest {
    std::string method;
    std::string page;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;

    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (base::equals_ignore_case(n, name)) return v;
        }
        return {};
    }
};

// Answer writes the text and goes on with the next request; Hold writes any text and then parses
// nothing more from that connection; Close drops the connection and ignores the text.
struct Reply {
    enum Kind { Answer, Hold, Close } kind = Answer;
    std::string text;
};

// A fixed answer with extra header lines ("Index: 1\r\n...").
inline Reply ok_answer(const std::string& header_lines = {}) {
    // The lines are spliced in as they are, so each needs its own CR LF. The zero length tells the
    // client where the answer ends while the connection stays open.
    return {Reply::Answer, "HTTP/1.1 200 OK\r\nServer: fake\r\n" + header_lines +
                               "Content-Type: text/plain\r\nContent-Length: 0\r\n"
                               "Connection: Keep-Alive\r\n\r\n"};
}
// The relay's error answer: status 200, the error as reason text, an HTML page.
inline Reply error_answer(const std::string& reason) {
    std::string page = "<html><body>error|page</body></html>";
    return {Reply::Answer, "HTTP/1.1 200 " + reason + "\r\nContent-Type: text/html\r\n" +
                               "Content-Length: " + std::to_string(page.size()) +
                               "\r\nConnection: Keep-Alive\r\n\r\n" + page};
}
// The head of a long-lived stream; the body follows through write_stream.
inline Reply stream_head() {
    // Without a Content-Length the body lasts until the connection closes, so close_streams is
    // what ends it.
    return {Reply::Hold,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n"};
}
inline Reply hold() {
    return {Reply::Hold, {}};
}
inline Reply close_connection() {
    return {Reply::Close, {}};
}

class FakeRelay {
  public:
    // Listens on 127.0.0.1:port (0: any free port).
    explicit FakeRelay(net::EventLoop& loop, uint16_t port = 0)
        : loop_(loop), acceptor_(loop.context()) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        accept();
    }
    ~FakeRelay() { stop(); }

    // A closed acceptor has no endpoint to ask, so stop() leaves the port in port_; until then
    // port_ is 0 and the acceptor answers.
    uint16_t port() const { return port_ ? port_ : acceptor_.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // Decides the reply to each request; the default answers OK without headers.
    std::function<Reply(const FakeRequest&)> handler = [](const FakeRequest&) {
        return ok_answer();
    };
    // A request is added before the handler runs, so a handler that calls count() already finds
    // the current one included.
    std::vector<FakeRequest> requests;

    size_t count(std::string_view page) const {
        size_t n = 0;
        for (const auto& r : requests) n += base::equals_ignore_case(r.page, page) ? 1 : 0;
        return n;
    }

    // Writes to every connection held open (the streams).
    void write_stream(const std::string& text) {
        for (auto& c : conns_) {
            if (c->open && c->held) write(c, text);
        }
    }
    // Closes every held connection.
    void close_streams() {
        for (auto& c : conns_) {
            if (c->open && c->held) shut(c);
        }
    }
    void stop() {
        std::error_code ec;
        if (acceptor_.is_open()) {
            port_ = acceptor_.local_endpoint(ec).port();
            acceptor_.close(ec);
        }
        for (auto& c : conns_) shut(c);
    }
    size_t open_connections() const {
        size_t n = 0;
        for (const auto& c : conns_) n += c->open ? 1 : 0;
        return n;
    }

  private:
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::string buffer;
        // Target of the pending read; the handlers hold the Conn by shared pointer, so it outlives
        // the read even when the relay is gone.
        char chunk[4096];
        bool open = true;
        bool held = false;
        int id = 0;
    };
    using ConnPtr = std::shared_ptr<Conn>;

    void accept() {
        auto c = std::make_shared<Conn>(loop_.context());
        acceptor_.async_accept(c->socket, [this, c](const std::error_code& ec) {
            // Closing the acceptor in stop() ends the wait with an error, and returning here keeps
            // the chain from starting again.
            if (ec) return;
            c->id = ++last_id_;
            conns_.push_back(c);
            read(c);
            accept();
        });
    }

    void read(const ConnPtr& c) {
        c->socket.async_read_some(asio::buffer(c->chunk),
                                  [this, c](const std::error_code& ec, size_t n) {
                                      // Tested before the relay itself is touched: after shut()
                                      // the pending read still completes, possibly when the relay
                                      // no longer exists.
                                      if (ec || !c->open) {
                                          c->open = false;
                                          return;
                                      }
                                      c->buffer.append(c->chunk, n);
                                      // One read can bring several requests or a part of one. The
                                      // handler may hold or close the connection in between, so
                                      // both flags are tested again before each request.
                                      while (c->open && !c->held && take_request(c)) {
                                      }
                                      // A held connection is read on as well, which is how the
                                      // relay notices that the client closed it.
                                      if (c->open) read(c);
                                  });
    }

    // Handles one complete request from the buffer; false when none is complete.
    bool take_request(const ConnPtr& c) {
        size_t end = c->buffer.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        FakeRequest r;
        r.connection = c->id;
        std::string head = c->buffer.substr(0, end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t s1 = first.find(' ');
        size_t s2 = first.find(' ', s1 + 1);
        r.method = first.substr(0, s1);
        // For "POST /data HTTP/1.1" the blanks are at 4 and 10, so the page is the 5 characters
        // from 5 on.
        r.page = first.substr(s1 + 1, s2 - s1 - 1);
        size_t length = 0;
        while (line_end != std::string::npos) {
            size_t next = head.find("\r\n", line_end + 2);
            // line_end is the CR LF before the line, hence the 2. The last header has none after
            // it because head stops short of the blank line, so its text runs to the end.
            std::string line = head.substr(
                line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            size_t colon = line.find(": ");
            if (colon != std::string::npos) {
                r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
                if (base::equals_ignore_case(line.substr(0, colon), "Content-Length")) {
                    length = std::stoul(line.substr(colon + 2));
                }
            }
            line_end = next;
        }
        // Nothing is taken from the buffer or recorded yet; the next read parses the same head
        // again until the whole body is there.
        if (c->buffer.size() < end + 4 + length) return false;
        r.body = c->buffer.substr(end + 4, length);
        c->buffer.erase(0, end + 4 + length);
        requests.push_back(r);
        Reply reply = handler(requests.back());
        switch (reply.kind) {
            case Reply::Answer:
                write(c, reply.text);
                break;
            case Reply::Hold:
                c->held = true;
                if (!reply.text.empty()) write(c, reply.text);
                break;
            case Reply::Close:
                shut(c);
                break;
        }
        return true;
    }

    void write(const ConnPtr& c, const std::string& text) {
        // async_write returns before the bytes are sent and keeps no copy, so the handler owns the
        // text until the write completes.
        auto data = std::make_shared<std::string>(text);
        asio::async_write(c->socket, asio::buffer(*data),
                          [data, c](const std::error_code&, size_t) {});
    }

    void shut(const ConnPtr& c) {
        if (!c->open) return;
        c->open = false;
        std::error_code ec;
        c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
    }

    net::EventLoop& loop_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<ConnPtr> conns_;
    int last_id_ = 0;
    uint16_t port_ = 0;
};

// Runs the loop until pred() holds or timeout_ms pass; returns pred().
template <class Pred>
bool run_until(net::EventLoop& loop, Pred pred, int64_t timeout_ms = 5000) {
    int64_t end = loop.now_ms() + timeout_ms;
    while (!pred() && loop.now_ms() < end) loop.run_for(5);
    return pred();
}

// A loopback port that nothing listens on right now.
inline uint16_t unused_port(net::EventLoop& loop) {
    // Bound but never listening; the acceptor closes on return, which frees the port for the
    // caller, or for another process that is quicker.
    asio::ip::tcp::acceptor a(loop.context());
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    a.open(ep.protocol());
    a.bind(ep);
    return a.local_endpoint().port();
}

}  // namespace gameserver::testing
