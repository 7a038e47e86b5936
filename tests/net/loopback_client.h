// Test helpers for network code: a plain POSIX TCP client on the loopback address, independent of
// the code under test, and a bounded way to run the event loop until something has happened.
#pragma once

#include "net/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace testing_net {

// Runs the loop until done() holds or `limit_ms` have passed; returns done().
template <typename Pred>
bool run_until(net::EventLoop& loop, Pred done, int limit_ms = 5000) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        loop.context().restart();
        // Everything ready runs; the check comes after at most a couple of milliseconds.
        if (loop.context().run_one_for(std::chrono::milliseconds(5)) != 0) {
            loop.context().run_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

// Runs the loop for `ms` milliseconds.
inline void run_for(net::EventLoop& loop, int ms) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < limit) {
        loop.context().restart();
        loop.context().run_one_for(std::chrono::milliseconds(2));
    }
}

// Raises the soft limit of open files as far as the hard limit allows; returns the new limit.
inline rlim_t raise_file_limit(rlim_t wanted) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < wanted) {
        rl.rlim_cur = std::min(wanted, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

class LoopbackClient {
  public:
    // Connects to the port on 127.0.0.1 (or ::1); the connection completes in the kernel's
    // backlog even before the server accepts it. A receive_buffer above 0 shrinks the socket's
    // receive buffer to about that many bytes (a reader that soon holds nothing more).
    explicit LoopbackClient(uint16_t port, bool v6 = false, int receive_buffer = 0) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends everything, waiting for the socket where the kernel buffer is full.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return false;
            }
        }
        return true;
    }

    // Everything that has arrived so far; sets closed() when the peer has closed.
    std::string read_available() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
                break;
            }
        }
        received_ += out;
        return out;
    }
    // All bytes read so far by read_available.
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

  private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

}  // namespace testing_net
