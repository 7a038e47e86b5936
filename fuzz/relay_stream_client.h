// A plain loopback TCP client for the relay target: it sends one long-lived request (a user's
// DATA, a game server's ACTIONS) and keeps what the relay writes back, read without blocking
// while the target drives the relay's event loop on the same thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class StreamClient {
  public:
    // A receive buffer this small lets a reader that stops reading fill the relay's side after
    // a few kilobytes, so that the relay's hold and close bounds come within a short input.
    static constexpr int kSlowReceiveBuffer = 1024;
    // The smallest segment size the system takes.
    static constexpr int kSlowSegment = 88;

    // Connects to the relay's port on 127.0.0.1; slow: with the small receive buffer.
    StreamClient(int port, bool slow) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        if (slow) {
            const int size = kSlowReceiveBuffer;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            // The relay's side sizes its send buffer by the segment size, which on loopback
            // is 64 kB and gives a buffer of a megabyte; small segments keep it small.
            const int segment = kSlowSegment;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close(true);
    }
    ~StreamClient() { close(true); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Closes the connection: with reset, at once (the relay hears of a failure), otherwise as a
    // reader that leaves does. An input's connections are reset at its end, so that thousands
    // of inputs a minute leave no closed connections waiting out their time.
    void close(bool reset) {
        if (fd_ < 0) return;
        if (reset) {
            const linger at_once{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        }
        ::close(fd_);
        fd_ = -1;
    }

    void send(std::string_view bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Reads what has arrived; returns the number of bytes read.
    size_t read_some() {
        if (fd_ < 0 || ended_) return 0;
        size_t got = 0;
        char buf[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                bytes_.append(buf, static_cast<size_t>(n));
                got += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                ended_ = true;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        parse_head();
        return got;
    }

    // True once the relay ended the connection (or it failed).
    bool ended() const { return ended_; }
    // True once the answer's head has arrived.
    bool has_head() const { return body_at_ != std::string::npos; }
    // The answer's status line, empty until its head has arrived. The relay answers an error
    // with 200 too, the error's text as its reason.
    const std::string& status_line() const { return status_line_; }
    // True when the answer opened the stream the request asked for.
    bool opened() const { return status_line_ == "HTTP/1.1 200 OK"; }
    // What arrived after the head.
    std::string_view body() const {
        if (!has_head()) return {};
        return std::string_view(bytes_).substr(body_at_);
    }
    // Everything that arrived, head included.
    const std::string& bytes() const { return bytes_; }

  private:
    void parse_head() {
        if (has_head()) return;
        const size_t end = bytes_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        body_at_ = end + 4;
        status_line_ = bytes_.substr(0, bytes_.find("\r\n"));
    }

    int fd_ = -1;
    std::string bytes_;
    size_t body_at_ = std::string::npos;
    std::string status_line_;
    bool ended_ = false;
};

}  // namespace fuzz
