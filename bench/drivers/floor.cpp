// The floor of the fan-out and PING benchmarks: the least a one-thread epoll server has to do
// on this machine. It speaks the pub/sub module's wire shape, so the drivers treat it as one
// more peer:
//   GET /sub?id=C   an answer without a length, kept open; every line published to channel C
//                   afterwards is written to it once, followed by CR LF
//   POST /pub?id=C  the body is one line; it is sent to every open stream of channel C (one
//                   send per stream) before the answer "201 Created" goes back
//   POST /ping    answered with its own body
// Nothing is merged, parsed beyond the request line and Content-Length, or logged.
//
// With --uring (built with liburing, -DFLOOR_URING) the sends of one publication go to the
// kernel together, a ring's worth per system call (io_uring), instead of one call per stream:
// the least a server can do where the kernel offers batched submission.
//
//   floor --port P [--uring]
// Build: g++ -std=c++20 -O2 -o floor floor.cpp [-DFLOOR_URING -luring]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef FLOOR_URING
#include <liburing.h>
#endif

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct Conn {
    int fd = -1;
    bool stream = false;   // an open GET /sub answer
    std::vector<struct Conn*>* channel = nullptr;  // the streams of its channel
    size_t stream_at = 0;  // its position there
    std::string in;        // what was read and not yet handled
    std::string out;       // what the kernel did not take yet
    bool want_out = false;
    bool dead = false;     // closed; freed once the current batch of events is done
};

int g_epoll = -1;
#ifdef FLOOR_URING
io_uring g_ring;
bool g_use_ring = false;
constexpr unsigned kRingEntries = 256;
#endif
std::unordered_map<std::string, std::vector<Conn*>> g_channels;
std::vector<Conn*> g_dead;

void watch(Conn* c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (out ? uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = c;
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = out;
}

void close_conn(Conn* c) {
    if (c->dead) return;
    c->dead = true;
    if (c->stream) {
        std::vector<Conn*>& streams = *c->channel;
        Conn* last = streams.back();
        streams[c->stream_at] = last;
        last->stream_at = c->stream_at;
        streams.pop_back();
    }
    close(c->fd);
    g_dead.push_back(c);
}

// One send; what does not fit waits for room. False when the connection failed.
bool send_to(Conn* c, std::string_view data) {
    if (!c->out.empty()) {
        c->out.append(data);
        return true;
    }
    const ssize_t n = send(c->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent < data.size()) {
        c->out.assign(data.substr(sent));
        watch(c, true);
    }
    return true;
}

#ifdef FLOOR_URING
// The sends of one publication, a ring's worth per submission; what a socket did not take
// waits for room as with send_to. Streams that failed are added to `failed`.
void send_all(const std::vector<Conn*>& streams, std::string_view data,
              std::vector<Conn*>& failed) {
    size_t at = 0;
    std::vector<Conn*> batch;
    while (at < streams.size()) {
        batch.clear();
        while (at < streams.size() && batch.size() < kRingEntries) {
            Conn* s = streams[at++];
            if (!s->out.empty()) {
                s->out.append(data);
                continue;
            }
            io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
            io_uring_prep_send(sqe, s->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            io_uring_sqe_set_data64(sqe, batch.size());
            batch.push_back(s);
        }
        if (batch.empty()) continue;
        io_uring_submit_and_wait(&g_ring, static_cast<unsigned>(batch.size()));
        io_uring_cqe* cqe;
        unsigned head, seen = 0;
        io_uring_for_each_cqe(&g_ring, head, cqe) {
            Conn* s = batch[cqe->user_data];
            const int n = cqe->res;
            ++seen;
            if (n < 0 && n != -EAGAIN && n != -EINTR) {
                failed.push_back(s);
                continue;
            }
            const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
            if (sent < data.size()) {
                s->out.assign(data.substr(sent));
                watch(s, true);
            }
        }
        io_uring_cq_advance(&g_ring, seen);
    }
}
#endif

bool flush_out(Conn* c) {
    while (!c->out.empty()) {
        const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        c->out.erase(0, static_cast<size_t>(n));
    }
    watch(c, false);
    return true;
}

size_t content_length(std::string_view head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        constexpr std::string_view kName = "content-length:";
        if (head.size() - at < kName.size()) break;
        bool same = true;
        for (size_t i = 0; i < kName.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i];
        if (same) return std::strtoul(head.data() + at + kName.size(), nullptr, 10);
    }
    return 0;
}

// The channel a request names: the value of id= in its target.
std::string channel_of(std::string_view head) {
    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t at = line.find("id=");
    if (at == std::string_view::npos) return {};
    const size_t end = line.find_first_of(" &", at + 3);
    return std::string(line.substr(at + 3, end == std::string_view::npos ? end : end - at - 3));
}

// Handles every whole request read so far; false when the connection is to go.
bool handle(Conn* c) {
    for (;;) {
        const size_t end = c->in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const std::string_view head(c->in.data(), end + 2);
        const size_t length = content_length(head);
        if (c->in.size() < end + 4 + length) return true;
        const std::string_view body(c->in.data() + end + 4, length);
        if (head.compare(0, 8, "GET /sub") == 0) {
            std::vector<Conn*>& streams = g_channels[channel_of(head)];
            c->stream = true;
            c->channel = &streams;
            c->stream_at = streams.size();
            streams.push_back(c);
            if (!send_to(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return false;
        } else if (head.compare(0, 9, "POST /pub") == 0) {
            std::string line(body);
            line += "\r\n";
            // Streams that fail are closed after the round, so the list stays as it is.
            std::vector<Conn*> failed;
#ifdef FLOOR_URING
            if (g_use_ring) {
                send_all(g_channels[channel_of(head)], line, failed);
            } else
#endif
            for (Conn* s : g_channels[channel_of(head)])
                if (!send_to(s, line)) failed.push_back(s);
            for (Conn* s : failed) close_conn(s);
            if (!send_to(c, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")) return false;
        } else if (head.compare(0, 10, "POST /ping") == 0) {
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
            answer += body;
            if (!send_to(c, answer)) return false;
        } else {
            if (!send_to(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return false;
        }
        c->in.erase(0, end + 4 + length);
    }
}

bool read_from(Conn* c) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c->in.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;  // the peer ended or the connection failed
    }
    return handle(c);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
#ifdef FLOOR_URING
        if (std::string_view(argv[i]) == "--uring") g_use_ring = true;
#endif
    }
    if (port <= 0) {
        std::fprintf(stderr, "floor: --port is required\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
#ifdef FLOOR_URING
    if (g_use_ring && io_uring_queue_init(kRingEntries, &g_ring, 0) != 0) {
        std::fprintf(stderr, "floor: io_uring is not available\n");
        return 1;
    }
#endif
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16384) != 0) {
        std::perror("floor: listen");
        return 1;
    }
    g_epoll = epoll_create1(0);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &lev);
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int n = epoll_wait(g_epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
            if (!c) {
                for (;;) {
                    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Conn* added = new Conn;
                    added->fd = fd;
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.ptr = added;
                    epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            if (c->dead) continue;
            const uint32_t e = events[static_cast<size_t>(i)].events;
            bool ok = true;
            if (e & EPOLLOUT) ok = flush_out(c);
            if (ok && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) ok = read_from(c);
            if (!ok) close_conn(c);
        }
        for (Conn* c : g_dead) delete c;
        g_dead.clear();
    }
}
