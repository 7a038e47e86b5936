// A plain TCP client for the relay's loopback tests: it writes requests and reads what the relay
// answers while the test drives the relay's event loop on the same thread, with bounded waits.
#pragma once

#include "net/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace relay_test {

// Runs the loop until done() holds or `ms` milliseconds have passed; returns done().
inline bool pump(net::EventLoop& loop, const std::function<bool()>& done, int ms = 3000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        loop.context().restart();
        loop.context().run_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the loop for `ms` milliseconds.
inline void pump_for(net::EventLoop& loop, int ms) {
    pump(
        loop, [] { return false; }, ms);
}

class Client {
  public:
    Client(net::EventLoop& loop, int port) : loop_(loop) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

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
        return pump(
            loop_, [&] { return read_some(), bytes.find(text) != std::string::npos; }, ms);
    }
    // Reads one answer of fixed length (head and Content-Length body) off the front of `bytes`.
    std::string answer(int ms = 3000) {
        if (!wait_for("\r\n\r\n", ms)) return {};
        const size_t head_end = bytes.find("\r\n\r\n") + 4;
        size_t length = 0;
        const size_t at = bytes.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(bytes.substr(at + 16));
        pump(
            loop_, [&] { return read_some(), bytes.size() >= head_end + length; }, ms);
        std::string out = bytes.substr(0, head_end + length);
        bytes.erase(0, out.size());
        return out;
    }
    // Drives the loop for `ms` and tells whether the relay closed the connection meanwhile.
    bool closed_within(int ms = 3000) {
        return pump(
            loop_, [&] { return read_some(), peer_closed_; }, ms);
    }
    // Drives the loop for `ms`; true when nothing arrived and the connection is still open.
    bool quiet_for(int ms) {
        const size_t before = bytes.size();
        pump_for(loop_, ms);
        read_some();
        return bytes.size() == before && !peer_closed_;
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
        if (fd_ < 0 || peer_closed_) return;
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                bytes.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) peer_closed_ = true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) peer_closed_ = true;
            return;
        }
    }

    net::EventLoop& loop_;
    int fd_ = -1;
    bool connected_ = false;
    bool peer_closed_ = false;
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
