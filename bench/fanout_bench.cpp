// Fan-out of game-state changes through the relay: one game, N users with open user streams
// (Interval 0), a game server posting changes. The relay runs in a child process of its own
// (its N stream connections and the driver's N need two descriptor tables); the driver speaks
// plain HTTP over loopback on epoll.
//
// Reported per run: deliveries_per_s (one change reaching one user), latency_ms (from sending
// the POST to the last user's receipt of its last change, averaged over the iterations),
// join_s (time the N users took to join and open their streams, once per N).
#include "net/event_loop.h"
#include "relay/registry.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The relay in a child process; its port.
int relay_port() {
    static int port = [] {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the driver
            close(pipe_fds[0]);
            raise_descriptor_limit();
            net::EventLoop loop;
            relay::RelayProgram program;
            program.MaxGamesCount = [] { return 0; };  // no limit
            relay::Vintor_RS_MainInterface relay(loop, program);
            relay.Start_Server(0);
            const int listening = relay.Get_ServerPort();
            if (write(pipe_fds[1], &listening, sizeof listening) != sizeof listening) _exit(1);
            loop.run();
            _exit(0);
        }
        close(pipe_fds[1]);
        int listening = 0;
        if (read(pipe_fds[0], &listening, sizeof listening) != sizeof listening)
            throw std::runtime_error("relay did not start");
        static pid_t to_stop = child;
        std::atexit([] {
            kill(to_stop, SIGKILL);
            waitpid(to_stop, nullptr, 0);
        });
        return listening;
    }();
    return port;
}

int connect_relay() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(relay_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        done += static_cast<size_t>(n);
    }
}

std::string header_value(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// One game with N users whose streams are open, and the driver's side of every connection.
class Fanout {
  public:
    static constexpr int kJoiners = 8;

    explicit Fanout(int users) {
        epoll_ = epoll_create1(0);
        control_ = connect_relay();
        const std::string game = request("GET /newgame", {"Game_Name: fanout"});
        index_ = header_value(game, "Index");
        id_ = header_value(game, "ID");
        post("+ BOARD\r\n");
        actions_ = connect_relay();
        send_all(actions_,
                 "GET /actions HTTP/1.1\r\nIndex: " + index_ + "\r\nID: " + id_ + "\r\n\r\n");
        watch(actions_, -1);
        // Users join in waves over several connections: the relay then handles several joins
        // before it writes, and every stream receives one piece per wave instead of one per
        // join.
        std::vector<int> joiners;
        for (int j = 0; j < kJoiners; ++j) joiners.push_back(connect_relay());
        const auto start = Clock::now();
        for (int u = 0; u < users;) {
            const int wave = std::min(kJoiners, users - u);
            for (int j = 0; j < wave; ++j)
                send_all(joiners[j],
                         "GET /newuser HTTP/1.1\r\nConnection: keep-alive\r\nIndex: " + index_ +
                             "\r\nUser_Name: u" + std::to_string(u + j) + "\r\n\r\n");
            std::vector<std::string> answers;
            for (int j = 0; j < wave; ++j) answers.push_back(read_answer(joiners[j]));
            for (int j = 0; j < wave; ++j) {
                const int fd = connect_relay();
                send_all(fd, "GET /data HTTP/1.1\r\nIndex: " + index_ +
                                 "\r\nUser_Index: " + header_value(answers[j], "User_Index") +
                                 "\r\nUser_ID: " + header_value(answers[j], "User_ID") +
                                 "\r\nInterval: 0\r\n\r\n");
                fds_.push_back(fd);
                lines_.push_back(0);
                watch(fd, u + j);
            }
            // The next wave waits until this one's streams are open, so that no user sits
            // between joining and opening its stream while others join.
            const size_t first = fds_.size() - static_cast<size_t>(wave);
            auto opened = [&] {
                for (size_t i = first; i < fds_.size(); ++i)
                    if (lines_[i] == 0) return false;
                return true;
            };
            while (!opened()) drain(5000);
            u += wave;
            while (drain(0)) {
            }
        }
        for (int fd : joiners) close(fd);
        while (drain(300)) {
        }
        join_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (long& count : lines_) count = 0;
    }

    ~Fanout() {
        try {
            request("GET /removegame", {"Index: " + index_, "ID: " + id_});
        } catch (...) {
        }
        for (int fd : fds_) close(fd);
        close(actions_);
        close(control_);
        close(epoll_);
    }

    // Posts `batch` changes in one POST and waits until every user has them; the time from the
    // POST to the last receipt.
    double round(int batch) {
        std::string body;
        for (int b = 0; b < batch; ++b)
            body += "BOARD.V" + std::to_string(b) + " = " + std::to_string(++seq_) + "\r\n";
        target_ += batch;
        remaining_ = static_cast<long>(fds_.size());
        const auto start = Clock::now();
        send_all(control_, "POST /data HTTP/1.1\r\nConnection: keep-alive\r\nIndex: " + index_ +
                               "\r\nID: " + id_ + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
        while (remaining_ > 0) drain(5000);
        const double seconds = std::chrono::duration<double>(last_receipt_ - start).count();
        read_answer(control_);
        return seconds;
    }

    size_t users() const { return fds_.size(); }
    double join_seconds = 0;

  private:
    void watch(int fd, int user) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(user + 1)) << 32 |
                      static_cast<uint32_t>(fd);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Reads whatever arrives within `ms`; true when anything did.
    bool drain(int ms) {
        epoll_event events[512];
        const int n = epoll_wait(epoll_, events, 512, ms);
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            const long user = static_cast<long>(events[i].data.u64 >> 32) - 1;
            ssize_t got;
            while ((got = recv(fd, buffer_, sizeof buffer_, MSG_DONTWAIT)) > 0) {
                if (user < 0) continue;
                long count = 0;
                for (const char* p = buffer_;
                     (p = static_cast<const char*>(std::memchr(p, '\n', buffer_ + got - p))); ++p)
                    ++count;
                const long before = lines_[user];
                lines_[user] += count;
                if (before < target_ && lines_[user] >= target_) {
                    --remaining_;
                    last_receipt_ = Clock::now();
                }
            }
        }
        return n > 0;
    }

    std::string read_answer(int fd) {
        std::string in;
        char buf[4096];
        while (true) {
            const size_t head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string length = header_value(in, "Content-Length");
                const size_t body = length.empty() ? 0 : std::stoul(length);
                if (in.size() >= head_end + 4 + body) return in;
            }
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) throw std::runtime_error("relay closed the control connection");
            in.append(buf, static_cast<size_t>(got));
        }
    }

    std::string request(const std::string& line, const std::vector<std::string>& headers) {
        std::string r = line + " HTTP/1.1\r\nConnection: keep-alive\r\n";
        for (const std::string& h : headers) r += h + "\r\n";
        send_all(control_, r + "\r\n");
        const std::string answer = read_answer(control_);
        if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0)
            throw std::runtime_error("relay refused: " + answer.substr(0, answer.find('\r')));
        return answer;
    }

    void post(const std::string& body) {
        send_all(control_, "POST /data HTTP/1.1\r\nConnection: keep-alive\r\nIndex: " + index_ +
                               "\r\nID: " + id_ + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
        read_answer(control_);
    }

    int epoll_ = -1;
    int control_ = -1;
    int actions_ = -1;
    std::string index_;
    std::string id_;
    std::vector<int> fds_;
    std::vector<long> lines_;
    long target_ = 0;
    long remaining_ = 0;
    long seq_ = 0;
    Clock::time_point last_receipt_;
    char buffer_[1 << 16];
};

// One fixture at a time: joining is the expensive part, and two large ones would not fit the
// descriptor limit together.
Fanout& fixture(int users) {
    static std::unique_ptr<Fanout> current;
    if (!current || static_cast<int>(current->users()) != users) {
        current.reset();
        current = std::make_unique<Fanout>(users);
    }
    return *current;
}

void BM_Fanout(benchmark::State& state) {
    raise_descriptor_limit();
    const int users = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    Fanout& fan = fixture(users);
    double latency = 0;
    for (auto _ : state) {
        const double seconds = fan.round(batch);
        latency += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * users * batch);
    state.counters["deliveries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * users * batch / latency);
    state.counters["latency_ms"] = latency * 1000.0 / static_cast<double>(state.iterations());
    state.counters["join_s"] = fan.join_seconds;
}

BENCHMARK(BM_Fanout)
    ->ArgNames({"users", "batch"})
    ->Args({100, 1})
    ->Args({100, 16})
    ->Args({1000, 1})
    ->Args({1000, 16})
    ->Args({10000, 1})
    ->Args({10000, 16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
