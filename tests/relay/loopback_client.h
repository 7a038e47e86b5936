// Requests and answers for the relay's loopback tests, over the plain test client of
// net/loopback_client.h: it writes requests and reads what the relay answers while it drives the
// relay's event loop on the same thread, with bounded waits.
#pragma once

#include "net/event_loop.h"
#include "net/loopback_client.h"

#include <string>
#include <vector>

namespace relay_test {

using testing_net::run_for;
using testing_net::run_until;

// An HTTP client over testing_net::LoopbackClient that drives the relay's loop while it waits.
class Client {
  public:
    Client(net::EventLoop& loop, int port) : loop_(loop), socket_(static_cast<uint16_t>(port)) {}

    bool connected() const { return socket_.connected(); }
    void close() { socket_.close(); }

    void send_raw(const std::string& bytes) { socket_.send(bytes); }

    // A request with the given header lines ("Name: value"), keep-alive and a body when given.
    void send(const std::string& method, const std::string& page,
              const std::vector<std::string>& headers = {}, const std::string* body = nullptr,
              bool keep_alive = true) {
        std::string r = method + " " + page + " HTTP/1.1\r\n";
        for (const std::string& h : headers) r += h + "\r\n";
        if (keep_alive) r += "Connection: keep-alive\r\n";
        if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        r += "\r\n";
        if (body) r += *body;
        send_raw(r);
    }

    // Reads until `bytes` holds `text`, driving the loop; false on time-out or close.
    bool wait_for(const std::string& text, int ms = 3000) {
        return run_until(
            loop_, [&] { return read_some(), bytes.find(text) != std::string::npos; }, ms);
    }
    // Reads one answer of fixed length (head and Content-Length body) off the front of `bytes`.
    std::string answer(int ms = 3000) {
        if (!wait_for("\r\n\r\n", ms)) return {};
        const size_t head_end = bytes.find("\r\n\r\n") + 4;
        size_t length = 0;
        const size_t at = bytes.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(bytes.substr(at + 16));
        run_until(
            loop_, [&] { return read_some(), bytes.size() >= head_end + length; }, ms);
        std::string out = bytes.substr(0, head_end + length);
        bytes.erase(0, out.size());
        return out;
    }
    // Drives the loop for `ms` and tells whether the relay closed the connection meanwhile.
    bool closed_within(int ms = 3000) {
        return run_until(
            loop_, [&] { return read_some(), socket_.closed(); }, ms);
    }
    // Drives the loop for `ms`; true when nothing arrived and the connection is still open.
    bool quiet_for(int ms) {
        const size_t before = bytes.size();
        run_for(loop_, ms);
        read_some();
        return bytes.size() == before && !socket_.closed();
    }
    // Takes everything received so far.
    std::string take() {
        read_some();
        std::string out;
        out.swap(bytes);
        return out;
    }

    std::string bytes;  // received and not yet taken

  private:
    void read_some() {
        if (socket_.connected() && !socket_.closed()) bytes += socket_.read_available();
    }

    net::EventLoop& loop_;
    testing_net::LoopbackClient socket_;
};

// The value of a header line "Name: value" in an answer's head; empty text when absent.
inline std::string header_of(const std::string& answer, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = answer.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
}

}  // namespace relay_test
