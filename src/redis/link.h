// A connection to Redis driven by the program's event loop: hiredis's asynchronous interface
// with its descriptor in a ReadinessSet, host names resolved by the loop's own resolver, an
// answer time-out (a Redis that stops answering is treated as one that is gone) and a new
// connection by itself after every loss. Nothing here blocks the loop.
#pragma once

#include "base/lifetime.h"
#include "net/event_loop.h"
#include "net/readiness.h"
#include "net/timer.h"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace redis {

class Link {
  public:
    // Between a loss (or a failed attempt) and the next attempt to connect.
    static constexpr int64_t kReconnectMs = 1000;
    // How long a command may wait for its answer before the connection is given up: long
    // enough for a busy Redis, short enough that NEWGAME and GAMELIST soon go on without it.
    static constexpr int64_t kAnswerTimeoutMs = 1500;
    // How often the time-out and the next attempt are looked at.
    static constexpr int32_t kTickMs = 100;

    // The answer to a command; nullptr when none came (not connected, lost, timed out).
    using Done = std::function<void(const redisReply* reply)>;

    // address is "host:port" ("[::1]:6379" for an IPv6 address).
    Link(net::EventLoop& loop, std::string address);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects, and from then on connects again after every loss.
    void start();
    bool connected() const { return connected_; }
    const std::string& address() const { return address_; }

    // Sends a command given as its words (any bytes); done is called once, later, with the
    // answer or nullptr, never inside this call. Without a connection it gets nullptr.
    void command(const std::vector<std::string>& words, Done done);

    // After every connection that was made.
    std::function<void()> OnConnected;
    // Once per loss or failed first attempt, with what happened.
    std::function<void(const std::string& why)> OnLost;

  private:
    void tick();
    void connect();
    void connect_to(const std::string& ip, int port);
    void lost(const std::string& why);
    void readiness(uint64_t token, uint32_t ready);
    void flush();
    void drop(const std::string& why);
    void answer(uint64_t id, const redisReply* reply);

    static void on_reply(redisAsyncContext* ac, void* reply, void* privdata);
    static void on_connect(const redisAsyncContext* ac, int status);
    static void add_write(void* privdata);
    static void del_write(void* privdata);
    static void cleanup(void* privdata);

    net::EventLoop& loop_;
    std::string address_;
    std::string host_;
    int port_ = 0;
    // The addresses the host name gave, tried one after the other; resolved again once all
    // were tried, and after every connection that was made.
    std::vector<std::string> addresses_;
    size_t next_address_ = 0;
    net::ReadinessSet set_;
    net::ATimer timer_;
    asio::ip::tcp::resolver resolver_;
    redisAsyncContext* ac_ = nullptr;
    int fd_ = -1;
    uint64_t token_ = 0;  // of the descriptor watched now; readiness of an earlier one is dropped
    bool started_ = false;
    bool connecting_ = false;  // resolving or connecting
    bool connected_ = false;
    bool want_write_ = false;
    bool flush_posted_ = false;
    bool closing_ = false;  // the destructor frees the context: answers are dropped
    bool loss_said_ = false;
    int64_t next_attempt_ms_ = 0;
    int64_t connect_started_ms_ = 0;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, Done> waiting_;
    std::deque<std::pair<uint64_t, int64_t>> sent_;  // id and time, in the order sent
    base::Lifetime life_;                            // ends first in the destructor
};

}  // namespace redis
