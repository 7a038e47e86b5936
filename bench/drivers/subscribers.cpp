// Subscriber driver for the fan-out and memory benchmarks: holds N open streams against one
// server and publishes numbered lines to them on command, checking that every subscriber
// receives every line exactly once and in order.
//
// Two peers speak the same wire shape (an answer without a length, one line per message, each
// followed by CR LF):
//   relay  N users of one game on the relay's user stream (GET /data with an Interval); the
//          driver itself plays the game server: GET /newgame, GET /actions kept open and drained,
//          and POST /data with one change line per message.
//   nchan  N subscribers of one channel of nginx's pub/sub module (GET /sub, http-raw-stream);
//          one message per POST /pub.
//   floor  the same requests against bench/drivers/floor.cpp, the least a one-thread epoll
//          server does: each line sent once per stream.
//
// After setting up it prints "ready ..." and reads commands from standard input, one a line,
// answering each with one line of key=value pairs:
//   burst M    publish M messages back to back (each POST waits for its answer) and wait until
//              every subscriber has all of them: lines, seconds, lines_per_s, server CPU time
//   steady M   M messages, each published only once every subscriber holds the previous one
//              (nothing to merge): the same figures as burst, and the rate of messages
//   latency L  L single messages, each published only once the previous one has reached every
//              subscriber: median and 99th percentile of publish-to-last-receipt
//   bulk M K   M posts of K lines each (one message of K lines on the pub/sub peers), each
//              once every subscriber holds the one before: the same figures as burst
//   idle S     S seconds without publishing: the server CPU time spent meanwhile (the cost of
//              idle streams, periodic flushes included), as a share of one core
//   memory     resident and proportional set size of the server processes
//   quit
// Every wait is bounded: no progress for --timeout seconds ends the program with status 1.
//
// Build: g++ -std=c++20 -O2 -pthread -o subscribers subscribers.cpp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "subscribers: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Options {
    std::string peer = "relay";
    int port = 0;
    int users = 100;
    int interval = 0;
    int threads = 4;
    int sources = 8;        // source addresses 127.0.0.2 .. 127.0.0.(1 + sources)
    int joiners = 256;      // relay: users joining in one wave
    int games = 1;          // games (channels) the users are spread over, one post per game
    int timeout_s = 120;    // longest wait without progress
    std::vector<int> pids;  // server processes, for CPU time and memory
};

// ---- connections -------------------------------------------------------------------------

std::atomic<int> g_next_source{0};

int connect_server(const Options& o) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o.sources > 0) {
        // Several source addresses, so that ten thousand streams never run short of ports.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const int k = g_next_source.fetch_add(1) % o.sources;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(k));
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            fail(std::string("bind: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == ECONNREFUSED) && attempt < 50) {
            usleep(20000);
            continue;
        }
        fail(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string header_value(std::string_view head, std::string_view name) {
    // Header names compared without regard to case.
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        if (head.size() - at > name.size() && head[at + name.size()] == ':' &&
            std::equal(name.begin(), name.end(), head.begin() + static_cast<long>(at),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            size_t from = at + name.size() + 1;
            while (from < head.size() && head[from] == ' ') ++from;
            return std::string(head.substr(from, head.find("\r\n", from) - from));
        }
    }
    return {};
}

// An answer of fixed length read from a blocking connection; `rest` keeps what came after it.
struct Answer {
    std::string head;
    std::string body;
};

// Reads one answer; nullopt when the server closed the connection before all of it came.
std::optional<Answer> try_read_answer(int fd, std::string& rest) {
    char buf[16384];
    for (;;) {
        const size_t end = rest.find("\r\n\r\n");
        if (end != std::string::npos) {
            Answer a;
            a.head = rest.substr(0, end + 2);
            const std::string length = header_value(a.head, "Content-Length");
            const size_t body = length.empty() ? 0 : std::stoul(length);
            if (rest.size() >= end + 4 + body) {
                a.body = rest.substr(end + 4, body);
                rest.erase(0, end + 4 + body);
                return a;
            }
        }
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        rest.append(buf, static_cast<size_t>(got));
    }
}

Answer read_answer(int fd, std::string& rest) {
    std::optional<Answer> a = try_read_answer(fd, rest);
    if (!a) fail("the server closed a request connection");
    return *a;
}

// One request on a kept connection. A server may end a keep-alive connection that sat idle
// (the relay does after a minute): then the request goes once more on a new connection.
Answer exchange(const Options& o, int& fd, std::string& rest, const std::string& request) {
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(request.size()) || n > 0) {
        if (n != static_cast<ssize_t>(request.size()))
            send_all(fd, std::string_view(request).substr(static_cast<size_t>(n)));
        if (std::optional<Answer> a = try_read_answer(fd, rest)) return *a;
    }
    close(fd);
    fd = connect_server(o);
    rest.clear();
    send_all(fd, request);
    return read_answer(fd, rest);
}

// ---- subscribers -------------------------------------------------------------------------

// The line of message s: the same bytes on both peers.
size_t message_line(int64_t s, char* out) {
    // Values cycle over 65536 names, so that the game's board stays bounded while no two
    // messages of one flush interval ever set the same value (which would merge them).
    char* p = out;
    std::memcpy(p, "BOARD.V", 7);
    p += 7;
    p = std::to_chars(p, p + 24, s & 0xffff).ptr;
    std::memcpy(p, " = ", 3);
    p += 3;
    p = std::to_chars(p, p + 24, s).ptr;
    return static_cast<size_t>(p - out);
}

struct Shared {
    std::atomic<int> heads{0};  // answers whose head has arrived
    std::atomic<int> armed{0};  // subscribers that saw the start line
    std::atomic<int> done{0};   // subscribers that have every line up to target
    std::atomic<int64_t> target{0};
    std::atomic<int64_t> last_receipt_ns{0};
    std::atomic<int64_t> errors{0};
    std::atomic<int> closed{0};
    std::atomic<int> replaced_closed{0};  // replaced streams the server has closed
    std::atomic<int64_t> lines{0};        // lines received after the start line
    std::atomic<int64_t> bytes{0};        // every byte received on the streams
    std::atomic<bool> stop{false};
    std::string start_line;
    std::mutex error_mutex;
    std::string first_error;
};

Shared g;

void note_error(const std::string& what) {
    if (g.errors.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(g.error_mutex);
        g.first_error = what;
    }
}

struct Subscriber {
    int fd = -1;
    int id = 0;
    // Read and ignored: the game server's action stream, or a stream replaced by a newer one
    // (which the server then closes).
    std::atomic<bool> drain_only{false};
    std::string user_index, user_id;  // relay users
    bool head_done = false;
    bool armed = false;
    bool closed = false;
    int64_t next = 1;
    std::string partial;
};

class Worker {
  public:
    Worker() : epoll_(epoll_create1(0)), buffer_(1 << 18) {}

    void add(Subscriber* s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subs_.push_back(s);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = s;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, s->fd, &ev) != 0)
            fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    void run() {
        epoll_event events[256];
        while (!g.stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(epoll_, events, 256, 20);
            for (int i = 0; i < n; ++i) read_from(static_cast<Subscriber*>(events[i].data.ptr));
        }
    }

  private:
    void read_from(Subscriber* s) {
        for (;;) {
            const ssize_t got = recv(s->fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got > 0) {
                g.bytes.fetch_add(got, std::memory_order_relaxed);
                if (!s->drain_only) consume(s, std::string_view(buffer_.data(), got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (!s->closed) {
                s->closed = true;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, s->fd, nullptr);
                if (!s->drain_only) {
                    g.closed.fetch_add(1);
                    note_error("stream " + std::to_string(s->id) + " closed");
                } else {
                    close(s->fd);  // a replaced stream: its descriptor is needed again
                    g.replaced_closed.fetch_add(1);
                }
            }
            return;
        }
    }

    void consume(Subscriber* s, std::string_view data) {
        if (!s->head_done) {
            s->partial.append(data);
            const size_t end = s->partial.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (s->partial.compare(0, 15, "HTTP/1.1 200 OK") != 0)
                note_error("stream " + std::to_string(s->id) +
                           " refused: " + s->partial.substr(0, s->partial.find('\r')));
            s->head_done = true;
            g.heads.fetch_add(1);
            std::string body = s->partial.substr(end + 4);
            s->partial.clear();
            if (!body.empty()) consume_lines(s, body);
            return;
        }
        consume_lines(s, data);
    }

    void consume_lines(Subscriber* s, std::string_view data) {
        const int64_t received = now_ns();
        size_t start = 0;
        int64_t counted = 0;
        for (;;) {
            const void* nl = std::memchr(data.data() + start, '\n', data.size() - start);
            if (nl == nullptr) break;
            const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
            std::string_view line = data.substr(start, end - start);
            start = end + 1;
            if (!s->partial.empty()) {
                s->partial.append(line);
                line_done(s, s->partial, received, counted);
                s->partial.clear();
            } else {
                line_done(s, line, received, counted);
            }
        }
        if (start < data.size()) s->partial.append(data.substr(start));
        if (counted) g.lines.fetch_add(counted, std::memory_order_relaxed);
    }

    void line_done(Subscriber* s, std::string_view line, int64_t received, int64_t& counted) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!s->armed) {
            // Everything before the start line is the game state a new user receives first.
            if (line == g.start_line) {
                s->armed = true;
                g.armed.fetch_add(1);
            }
            return;
        }
        ++counted;
        char expected[64];
        const size_t n = message_line(s->next, expected);
        if (line != std::string_view(expected, n)) {
            note_error("stream " + std::to_string(s->id) + " expected \"" +
                       std::string(expected, n) + "\" got \"" + std::string(line) + "\"");
            // Resynchronise on the number the line carries, so one fault is counted once.
            const size_t eq = line.rfind(' ');
            int64_t seq = 0;
            if (eq != std::string_view::npos)
                std::from_chars(line.data() + eq + 1, line.data() + line.size(), seq);
            if (seq > 0) s->next = seq;
        }
        ++s->next;
        if (s->next - 1 == g.target.load(std::memory_order_acquire)) {
            int64_t last = g.last_receipt_ns.load();
            while (received > last && !g.last_receipt_ns.compare_exchange_weak(last, received)) {
            }
            g.done.fetch_add(1, std::memory_order_release);
        }
    }

    int epoll_;
    std::vector<char> buffer_;
    std::mutex mutex_;
    std::vector<Subscriber*> subs_;
};

// Waits until done() holds; fails when progress() has not moved for the time-out.
template <typename Done, typename Progress>
void wait_for(const Options& o, const char* what, Done done, Progress progress) {
    int64_t seen = progress();
    auto moved = Clock::now();
    while (!done()) {
        if (g.errors.load() > 0 && g.closed.load() > 0)
            fail(std::string(what) + ": " + g.first_error);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const int64_t p = progress();
        if (p != seen) {
            seen = p;
            moved = Clock::now();
        } else if (Clock::now() - moved > std::chrono::seconds(o.timeout_s)) {
            fail(std::string("no progress while waiting for ") + what +
                 (g.first_error.empty() ? "" : ": " + g.first_error));
        }
    }
}

// Spins on the condition: the latency of single messages is measured in microseconds.
template <typename Done>
void spin_for(const Options& o, const char* what, Done done) {
    const auto give_up = Clock::now() + std::chrono::seconds(o.timeout_s);
    while (!done()) {
        if (Clock::now() > give_up) fail(std::string("timed out waiting for ") + what);
    }
}

// ---- server processes ----------------------------------------------------------------------

// CPU time of every thread of the given processes, in nanoseconds (a process's own schedstat
// counts its first thread only).
int64_t server_cpu_ns(const std::vector<int>& pids) {
    int64_t total = 0;
    for (int pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "schedstat");
            int64_t ns = 0;
            if (in >> ns) total += ns;
        }
    }
    return total;
}

// Resident and proportional set size, in KiB, summed over the processes.
std::pair<int64_t, int64_t> server_memory_kib(const std::vector<int>& pids) {
    int64_t rss = 0, pss = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        int64_t value;
        std::string unit;
        while (in >> key) {
            if (key == "Rss:" && in >> value >> unit)
                rss += value;
            else if (key == "Pss:" && in >> value >> unit)
                pss += value;
            else
                in.ignore(1 << 20, '\n');
        }
    }
    return {rss, pss};
}

// ---- peers ---------------------------------------------------------------------------------

class Peer {
  public:
    virtual ~Peer() = default;
    virtual void setup(const Options& o, std::vector<std::unique_ptr<Worker>>& workers) = 0;
    // Sends one message with the given line and waits for the server's answer.
    virtual void publish(std::string_view line) = 0;
    // Opens every stream anew with another flush interval (relay users); the server closes the
    // older streams. False where the peer has no such thing.
    virtual bool reopen(int /*interval*/, std::vector<std::unique_ptr<Worker>>& /*workers*/) {
        return false;
    }
};

class RelayPeer : public Peer {
  public:
    void setup(const Options& o, std::vector<std::unique_ptr<Worker>>& workers) override {
        options_ = o;
        games_.resize(static_cast<size_t>(std::max(1, o.games)));
        for (Game& game : games_) {
            game.control = connect_server(o);
            send_all(game.control,
                     "GET /newgame HTTP/1.1\r\nConnection: keep-alive\r\n"
                     "Game_Name: fanout\r\n\r\n");
            Answer a = read_answer(game.control, game.rest);
            if (a.head.compare(0, 15, "HTTP/1.1 200 OK") != 0) fail("NEWGAME refused");
            game.index = header_value(a.head, "Index");
            game.id = header_value(a.head, "ID");
            post_text(game, "+ BOARD\r\n");

            // The game server's action stream stays open and is read, as a game server would.
            auto actions = std::make_unique<Subscriber>();
            actions->fd = connect_server(o);
            actions->drain_only = true;
            send_all(actions->fd, "GET /actions HTTP/1.1\r\nIndex: " + game.index +
                                      "\r\nID: " + game.id + "\r\n\r\n");
            workers[0]->add(actions.get());
            subs_.push_back(std::move(actions));
        }

        // Users join in waves: a wave's NEWUSER requests go out together (the relay then
        // handles them in one turn and every open stream gets one piece for the whole wave),
        // then the wave's users open their streams, and the next wave starts once every one
        // of them is attached, as players who join and at once open their stream would be.
        // User u plays in game u modulo the number of games.
        const int joiners = std::max(1, std::min(o.joiners, o.users));
        std::vector<int> fds(joiners);
        std::vector<std::string> rests(joiners);
        for (int j = 0; j < joiners; ++j) fds[j] = connect_server(o);
        int joined = 0;
        while (joined < o.users) {
            const int wave = std::min(joiners, o.users - joined);
            for (int j = 0; j < wave; ++j)
                send_all(fds[j], "GET /newuser HTTP/1.1\r\nConnection: keep-alive\r\nIndex: " +
                                     game_of(joined + j).index + "\r\nUser_Name: u" +
                                     std::to_string(joined + j) + "\r\n\r\n");
            std::vector<Answer> users;
            for (int j = 0; j < wave; ++j) users.push_back(read_answer(fds[j], rests[j]));
            for (const Answer& user : users) {
                if (user.head.compare(0, 15, "HTTP/1.1 200 OK") != 0) fail("NEWUSER refused");
                auto s = std::make_unique<Subscriber>();
                s->id = joined;
                s->user_index = header_value(user.head, "User_Index");
                s->user_id = header_value(user.head, "User_ID");
                open_stream(*s, o.interval);
                workers[static_cast<size_t>(joined) % workers.size()]->add(s.get());
                subs_.push_back(std::move(s));
                ++joined;
            }
            wait_for(
                o, "stream heads", [&] { return g.heads.load() >= joined; },
                [] { return g.heads.load() + g.bytes.load(); });
        }
        for (int fd : fds) close(fd);
    }

    void publish(std::string_view line) override {
        std::string body(line);
        body += "\r\n";
        for (Game& game : games_) post_text(game, body);
    }

    bool reopen(int interval, std::vector<std::unique_ptr<Worker>>& workers) override {
        // Called between commands: every stream has received everything published so far.
        // In batches, each waiting for the server to close the streams it replaces, so that
        // the descriptors of old and new streams never pile up.
        constexpr size_t kBatch = 1000;
        std::vector<Subscriber*> users;
        for (auto& s : subs_)
            if (!s->drain_only) users.push_back(s.get());
        for (size_t from = 0; from < users.size(); from += kBatch) {
            const size_t to = std::min(users.size(), from + kBatch);
            const int heads = g.heads.load();
            const int closed = g.replaced_closed.load();
            for (size_t i = from; i < to; ++i) {
                Subscriber* old = users[i];
                auto s = std::make_unique<Subscriber>();
                s->id = old->id;
                s->user_index = old->user_index;
                s->user_id = old->user_id;
                s->armed = true;  // a new stream of the same user starts with what comes next
                s->next = old->next;
                old->drain_only = true;
                open_stream(*s, interval);
                workers[static_cast<size_t>(s->id) % workers.size()]->add(s.get());
                subs_.push_back(std::move(s));
            }
            const int count = static_cast<int>(to - from);
            wait_for(
                options_, "reopened streams",
                [&] {
                    return g.heads.load() >= heads + count &&
                           g.replaced_closed.load() >= closed + count;
                },
                [] { return static_cast<int64_t>(g.heads.load() + g.replaced_closed.load()); });
        }
        return true;
    }

  private:
    struct Game {
        int control = -1;
        std::string rest, index, id;
    };

    Game& game_of(int user) { return games_[static_cast<size_t>(user) % games_.size()]; }

    void open_stream(Subscriber& s, int interval) {
        s.fd = connect_server(options_);
        send_all(s.fd, "GET /data HTTP/1.1\r\nIndex: " + game_of(s.id).index +
                           "\r\nUser_Index: " + s.user_index + "\r\nUser_ID: " + s.user_id +
                           "\r\nInterval: " + std::to_string(interval) + "\r\n\r\n");
    }

    void post_text(Game& game, const std::string& body) {
        request_.clear();
        request_ += "POST /data HTTP/1.1\r\nConnection: keep-alive\r\nIndex: ";
        request_ += game.index;
        request_ += "\r\nID: ";
        request_ += game.id;
        request_ += "\r\nContent-Length: ";
        request_ += std::to_string(body.size());
        request_ += "\r\n\r\n";
        request_ += body;
        const Answer a = exchange(options_, game.control, game.rest, request_);
        if (a.head.compare(0, 15, "HTTP/1.1 200 OK") != 0)
            fail("POST /data refused: " + a.head.substr(0, a.head.find('\r')));
    }

    Options options_;
    std::vector<Game> games_;
    std::string request_;
    std::vector<std::unique_ptr<Subscriber>> subs_;
};

class NchanPeer : public Peer {
  public:
    void setup(const Options& o, std::vector<std::unique_ptr<Worker>>& workers) override {
        options_ = o;
        channels_ = std::max(1, o.games);
        control_ = connect_server(o);
        // Opened in batches whose heads are awaited, so the listen backlog never overflows.
        // Subscriber u listens to channel u modulo the number of channels.
        constexpr int kBatch = 500;
        for (int u = 0; u < o.users;) {
            const int batch = std::min(kBatch, o.users - u);
            for (int b = 0; b < batch; ++b, ++u) {
                auto s = std::make_unique<Subscriber>();
                s->id = u;
                s->fd = connect_server(o);
                send_all(s->fd, "GET /sub?id=fanout" + std::to_string(u % channels_) +
                                    " HTTP/1.1\r\nHost: bench\r\n\r\n");
                workers[static_cast<size_t>(u) % workers.size()]->add(s.get());
                subs_.push_back(std::move(s));
            }
            wait_for(
                o, "subscriber heads", [&] { return g.heads.load() >= u; },
                [] { return static_cast<int64_t>(g.heads.load()); });
        }
    }

    void publish(std::string_view line) override {
        for (int c = 0; c < channels_; ++c) {
            request_.clear();
            request_ += "POST /pub?id=fanout";
            request_ += std::to_string(c);
            request_ += " HTTP/1.1\r\nHost: bench\r\nContent-Length: ";
            request_ += std::to_string(line.size());
            request_ += "\r\n\r\n";
            request_ += line;
            const Answer a = exchange(options_, control_, rest_, request_);
            if (a.head.compare(0, 12, "HTTP/1.1 201") != 0 &&
                a.head.compare(0, 12, "HTTP/1.1 202") != 0)
                fail("publish refused: " + a.head.substr(0, a.head.find('\r')));
        }
    }

  private:
    Options options_;
    int channels_ = 1;
    int control_ = -1;
    std::string rest_, request_;
    std::vector<std::unique_ptr<Subscriber>> subs_;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value of " + a);
            return argv[++i];
        };
        if (a == "--peer")
            o.peer = value();
        else if (a == "--port")
            o.port = std::stoi(value());
        else if (a == "--users")
            o.users = std::stoi(value());
        else if (a == "--interval")
            o.interval = std::stoi(value());
        else if (a == "--threads")
            o.threads = std::stoi(value());
        else if (a == "--sources")
            o.sources = std::stoi(value());
        else if (a == "--games")
            o.games = std::stoi(value());
        else if (a == "--joiners")
            o.joiners = std::stoi(value());
        else if (a == "--timeout")
            o.timeout_s = std::stoi(value());
        else if (a == "--pids") {
            std::stringstream list(value());
            std::string pid;
            while (std::getline(list, pid, ',')) o.pids.push_back(std::stoi(pid));
        } else {
            fail("unknown option " + a);
        }
    }
    if (o.port <= 0) fail("--port is required");
    if (o.peer != "relay" && o.peer != "nchan" && o.peer != "floor")
        fail("--peer is relay, nchan or floor");
    return o;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    raise_descriptor_limit();
    g.start_line = "BOARD.START = " + std::to_string(now_ns());

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < std::max(1, o.threads); ++t) workers.push_back(std::make_unique<Worker>());
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });

    std::unique_ptr<Peer> peer;
    if (o.peer == "relay")
        peer = std::make_unique<RelayPeer>();
    else
        peer = std::make_unique<NchanPeer>();

    const auto setup_start = Clock::now();
    const int64_t setup_cpu = server_cpu_ns(o.pids);
    peer->setup(o, workers);
    // The start line goes out once every subscriber is in; what came before it is state.
    peer->publish(g.start_line);
    wait_for(
        o, "the start line", [&] { return g.armed.load() >= o.users; },
        [] { return g.armed.load() + g.bytes.load(); });
    const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();
    const auto [rss, pss] = server_memory_kib(o.pids);
    std::printf(
        "ready peer=%s users=%d interval=%d setup_s=%.3f setup_server_cpu_s=%.3f "
        "setup_bytes=%lld rss_kib=%lld pss_kib=%lld errors=%lld\n",
        o.peer.c_str(), o.users, o.interval, setup_s,
        static_cast<double>(server_cpu_ns(o.pids) - setup_cpu) / 1e9,
        static_cast<long long>(g.bytes.load()), static_cast<long long>(rss),
        static_cast<long long>(pss), static_cast<long long>(g.errors.load()));
    std::fflush(stdout);

    int64_t seq = 0;
    char line[64];
    std::string command;
    while (std::cin >> command) {
        if (command == "quit") break;
        if (command == "burst") {
            int64_t count = 0;
            std::cin >> count;
            const int64_t errors_before = g.errors.load();
            const int64_t lines_before = g.lines.load();
            g.done.store(0);
            g.target.store(seq + count, std::memory_order_release);
            const int64_t cpu_before = server_cpu_ns(o.pids);
            const int64_t start = now_ns();
            for (int64_t i = 0; i < count; ++i) peer->publish({line, message_line(++seq, line)});
            const int64_t published = now_ns();
            wait_for(
                o, "the burst", [&] { return g.done.load() >= o.users; },
                [] { return g.lines.load(); });
            const int64_t cpu = server_cpu_ns(o.pids) - cpu_before;
            const double seconds = static_cast<double>(g.last_receipt_ns.load() - start) / 1e9;
            const int64_t lines = g.lines.load() - lines_before;
            std::printf(
                "burst messages=%lld lines=%lld seconds=%.4f publish_s=%.4f "
                "lines_per_s=%.0f server_cpu_s=%.4f cpu_ns_per_line=%.1f errors=%lld\n",
                static_cast<long long>(count), static_cast<long long>(lines), seconds,
                static_cast<double>(published - start) / 1e9, static_cast<double>(lines) / seconds,
                static_cast<double>(cpu) / 1e9,
                static_cast<double>(cpu) / static_cast<double>(std::max<int64_t>(lines, 1)),
                static_cast<long long>(g.errors.load() - errors_before));
        } else if (command == "steady") {
            int64_t count = 0;
            std::cin >> count;
            const int64_t errors_before = g.errors.load();
            const int64_t lines_before = g.lines.load();
            const int64_t cpu_before = server_cpu_ns(o.pids);
            const int64_t start = now_ns();
            for (int64_t i = 0; i < count; ++i) {
                g.done.store(0);
                g.target.store(seq + 1, std::memory_order_release);
                peer->publish({line, message_line(++seq, line)});
                spin_for(o, "a message", [&] {
                    if (g.done.load() >= o.users) return true;
                    // The subscribers' threads share these CPUs.
                    std::this_thread::yield();
                    return false;
                });
            }
            const int64_t cpu = server_cpu_ns(o.pids) - cpu_before;
            const double seconds = static_cast<double>(g.last_receipt_ns.load() - start) / 1e9;
            const int64_t lines = g.lines.load() - lines_before;
            std::printf(
                "steady messages=%lld lines=%lld seconds=%.4f lines_per_s=%.0f "
                "messages_per_s=%.1f server_cpu_s=%.4f cpu_ns_per_line=%.1f errors=%lld\n",
                static_cast<long long>(count), static_cast<long long>(lines), seconds,
                static_cast<double>(lines) / seconds, static_cast<double>(count) / seconds,
                static_cast<double>(cpu) / 1e9,
                static_cast<double>(cpu) / static_cast<double>(std::max<int64_t>(lines, 1)),
                static_cast<long long>(g.errors.load() - errors_before));
        } else if (command == "bulk") {
            // M posts of K lines each, each post once every subscriber holds the one before.
            int64_t count = 0, per_post = 0;
            std::cin >> count >> per_post;
            const int64_t errors_before = g.errors.load();
            const int64_t lines_before = g.lines.load();
            const int64_t cpu_before = server_cpu_ns(o.pids);
            const int64_t start = now_ns();
            std::string text;
            for (int64_t i = 0; i < count; ++i) {
                text.clear();
                for (int64_t k = 0; k < per_post; ++k) {
                    if (k) text += "\r\n";
                    text.append(line, message_line(++seq, line));
                }
                g.done.store(0);
                g.target.store(seq, std::memory_order_release);
                peer->publish(text);
                spin_for(o, "a post", [&] {
                    if (g.done.load() >= o.users) return true;
                    std::this_thread::yield();
                    return false;
                });
            }
            const int64_t cpu = server_cpu_ns(o.pids) - cpu_before;
            const double seconds = static_cast<double>(g.last_receipt_ns.load() - start) / 1e9;
            const int64_t lines = g.lines.load() - lines_before;
            std::printf(
                "bulk posts=%lld lines_per_post=%lld lines=%lld seconds=%.4f lines_per_s=%.0f "
                "server_cpu_s=%.4f cpu_ns_per_line=%.1f errors=%lld\n",
                static_cast<long long>(count), static_cast<long long>(per_post),
                static_cast<long long>(lines), seconds, static_cast<double>(lines) / seconds,
                static_cast<double>(cpu) / 1e9,
                static_cast<double>(cpu) / static_cast<double>(std::max<int64_t>(lines, 1)),
                static_cast<long long>(g.errors.load() - errors_before));
        } else if (command == "idle") {
            double seconds = 0;
            std::cin >> seconds;
            const int64_t cpu_before = server_cpu_ns(o.pids);
            const int64_t start = now_ns();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const int64_t cpu = server_cpu_ns(o.pids) - cpu_before;
            const double took = static_cast<double>(now_ns() - start) / 1e9;
            std::printf("idle seconds=%.3f server_cpu_s=%.4f core_percent=%.3f errors=%lld\n",
                        took, static_cast<double>(cpu) / 1e9,
                        100.0 * static_cast<double>(cpu) / 1e9 / took,
                        static_cast<long long>(g.errors.load()));
        } else if (command == "latency") {
            int count = 0;
            std::cin >> count;
            const int64_t errors_before = g.errors.load();
            std::vector<double> ms;
            for (int i = 0; i < count; ++i) {
                g.done.store(0);
                g.target.store(seq + 1, std::memory_order_release);
                const int64_t start = now_ns();
                peer->publish({line, message_line(++seq, line)});
                spin_for(o, "a message", [&] { return g.done.load() >= o.users; });
                ms.push_back(static_cast<double>(g.last_receipt_ns.load() - start) / 1e6);
            }
            std::sort(ms.begin(), ms.end());
            auto at = [&](double q) {
                return ms.empty() ? 0.0
                                  : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
            };
            std::printf("latency messages=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%lld\n",
                        count, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(),
                        static_cast<long long>(g.errors.load() - errors_before));
        } else if (command == "interval") {
            int interval = 0;
            std::cin >> interval;
            const bool done = peer->reopen(interval, workers);
            std::printf("interval value=%d reopened=%d errors=%lld\n", interval, done ? 1 : 0,
                        static_cast<long long>(g.errors.load()));
        } else if (command == "memory") {
            const auto [r, p] = server_memory_kib(o.pids);
            std::printf("memory users=%d rss_kib=%lld pss_kib=%lld closed=%d errors=%lld\n",
                        o.users, static_cast<long long>(r), static_cast<long long>(p),
                        g.closed.load(), static_cast<long long>(g.errors.load()));
        } else {
            std::printf("error unknown command %s\n", command.c_str());
        }
        if (g.errors.load() > 0) {
            std::lock_guard<std::mutex> lock(g.error_mutex);
            std::printf("first_error %s\n", g.first_error.c_str());
        }
        std::fflush(stdout);
    }
    g.stop.store(true);
    for (auto& t : threads) t.join();
    std::_Exit(g.errors.load() == 0 ? 0 : 2);
}
