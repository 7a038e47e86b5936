#include "redis/link.h"

#include "base/event.h"
#include "base/number.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace redis {
namespace {

// "host:port", "[v6]:port" or a bare host (the port Redis listens on by default).
constexpr int kDefaultPort = 6379;

void split_address(const std::string& address, std::string& host, int& port) {
    port = kDefaultPort;
    std::string rest;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos) rest = address.substr(close + 1);
    } else {
        const size_t colon = address.rfind(':');
        host = address.substr(0, colon);
        if (colon != std::string::npos) rest = address.substr(colon);
    }
    if (rest.size() > 1 && rest.front() == ':') {
        const long long p = base::read_whole_number(rest.substr(1));
        if (p > 0 && p < 65536) port = static_cast<int>(p);
    }
}

Link* link_of(const redisAsyncContext* ac) {
    return static_cast<Link*>(ac->data);
}

}  // namespace

Link::Link(net::EventLoop& loop, std::string address)
    : loop_(loop),
      address_(std::move(address)),
      set_(loop, [this](uint64_t token, uint32_t ready) { readiness(token, ready); }),
      timer_(loop),
      resolver_(loop.context()) {
    split_address(address_, host_, port_);
    timer_.Delay = kTickMs;
    timer_.OnTimer = [this] { tick(); };
}

Link::~Link() {
    life_.end();
    closing_ = true;
    timer_.StoppTimer();
    resolver_.cancel();
    // Calls every waiting callback with no answer (dropped while closing) and then cleanup().
    if (ac_) redisAsyncFree(ac_);
}

void Link::start() {
    if (started_) return;
    started_ = true;
    timer_.StartTimer();
    connect();
}

void Link::tick() {
    const int64_t now = loop_.now_ms();
    if (!ac_ && !connecting_ && now >= next_attempt_ms_) connect();
    if (ac_ && !sent_.empty() && now - sent_.front().second > kAnswerTimeoutMs)
        drop("no answer for " + base::write_int(kAnswerTimeoutMs) + " ms");
    // A host that takes no connection and refuses none (packets dropped) is given up as well.
    if (ac_ && !connected_ && now - connect_started_ms_ > kAnswerTimeoutMs)
        drop("no connection within " + base::write_int(kAnswerTimeoutMs) + " ms");
}

void Link::connect() {
    connecting_ = true;
    next_attempt_ms_ = loop_.now_ms() + kReconnectMs;
    if (next_address_ < addresses_.size()) return connect_to(addresses_[next_address_++], port_);
    resolver_.async_resolve(
        host_, base::write_int(port_),
        [this, life = life_.token()](const std::error_code& ec,
                                     asio::ip::tcp::resolver::results_type results) {
            if (!life.alive() || closing_) return;
            if (ec || results.empty()) {
                connecting_ = false;
                return lost("cannot resolve " + host_ + (ec ? ": " + ec.message() : ""));
            }
            addresses_.clear();
            for (const auto& entry : results) {
                std::string ip = entry.endpoint().address().to_string();
                if (std::find(addresses_.begin(), addresses_.end(), ip) == addresses_.end())
                    addresses_.push_back(std::move(ip));
            }
            next_address_ = 1;
            connect_to(addresses_[0], port_);
        });
}

void Link::connect_to(const std::string& ip, int port) {
    // A numeric address: hiredis's own look-up of it returns at once.
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), port);
    if (!ac) {
        connecting_ = false;
        return lost("out of memory");
    }
    if (ac->err) {
        const std::string why = ac->errstr;
        redisAsyncFree(ac);
        connecting_ = false;
        return lost(why);
    }
    ac_ = ac;
    connect_started_ms_ = loop_.now_ms();
    ac->data = this;
    fd_ = ac->c.fd;
    ++token_;
    ac->ev.data = this;
    // Reading is always watched: the set reports both directions of every descriptor.
    ac->ev.addRead = [](void*) {};
    ac->ev.delRead = [](void*) {};
    ac->ev.addWrite = &Link::add_write;
    ac->ev.delWrite = &Link::del_write;
    ac->ev.cleanup = &Link::cleanup;
    want_write_ = true;
    redisAsyncSetConnectCallback(ac, &Link::on_connect);
    if (!set_.add(fd_, token_))
        drop(std::string("cannot watch the connection: ") + std::strerror(errno));
}

void Link::on_connect(const redisAsyncContext* ac, int status) {
    Link* self = link_of(ac);
    if (status != REDIS_OK) return;  // cleanup() follows and says why
    self->connecting_ = false;
    self->connected_ = true;
    self->loss_said_ = false;
    self->next_address_ = self->addresses_.size();
    if (!self->closing_) base::raise_event("Event Link_Connected", self->OnConnected);
}

void Link::add_write(void* privdata) {
    Link* self = static_cast<Link*>(privdata);
    self->want_write_ = true;
    // Edge-triggered: a socket that has room says so only once, so a write is tried at once
    // (but not while connecting, where writability is the connection's completion).
    if (!self->connected_ || self->flush_posted_) return;
    self->flush_posted_ = true;
    self->loop_.post([self, life = self->life_.token()] {
        if (!life.alive()) return;
        self->flush_posted_ = false;
        self->flush();
    });
}

void Link::del_write(void* privdata) {
    static_cast<Link*>(privdata)->want_write_ = false;
}

void Link::cleanup(void* privdata) {
    Link* self = static_cast<Link*>(privdata);
    std::string why = self->ac_ && self->ac_->errstr && self->ac_->err ? self->ac_->errstr : "";
    if (self->fd_ >= 0) self->set_.remove(self->fd_);
    self->fd_ = -1;
    self->ac_ = nullptr;
    self->want_write_ = false;
    const bool was_connected = self->connected_;
    self->connected_ = false;
    self->connecting_ = false;
    self->sent_.clear();
    if (self->closing_) return;
    self->next_attempt_ms_ = self->loop_.now_ms() + kReconnectMs;
    if (why.empty()) why = was_connected ? "connection closed" : "cannot connect";
    self->lost(why);
}

void Link::lost(const std::string& why) {
    next_attempt_ms_ = loop_.now_ms() + kReconnectMs;
    if (loss_said_) return;
    loss_said_ = true;
    base::raise_event("Event Link_Lost", OnLost, why);
}

void Link::flush() {
    if (ac_ && want_write_ && connected_) redisAsyncHandleWrite(ac_);
}

void Link::readiness(uint64_t token, uint32_t ready) {
    if (token != token_ || !ac_) return;
    if (ready & net::ReadinessSet::kWritable) {
        if (want_write_) redisAsyncHandleWrite(ac_);
        if (!ac_) return;
    }
    if (!(ready & net::ReadinessSet::kReadable)) return;
    // hiredis reads one buffer per call; the set tells of new bytes only once, so what is
    // there is read to the end here.
    bool end_tried = false;
    while (ac_) {
        redisAsyncHandleRead(ac_);
        if (!ac_) return;
        int waiting = 0;
        if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) continue;
        if ((ready & net::ReadinessSet::kPeerEnded) && !end_tried) {
            end_tried = true;  // the next read meets the end and ends the connection
            continue;
        }
        return;
    }
}

void Link::drop(const std::string& why) {
    if (!ac_) return;
    redisAsyncContext* ac = ac_;
    // Said before the context goes, so that the reason is this one.
    lost(why);
    redisAsyncFree(ac);  // every waiting command gets no answer, then cleanup()
}

void Link::command(const std::vector<std::string>& words, Done done) {
    const uint64_t id = next_id_++;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(words.size());
    lengths.reserve(words.size());
    for (const std::string& w : words) {
        argv.push_back(w.data());
        lengths.push_back(w.size());
    }
    if (!connected_ || !ac_ ||
        redisAsyncCommandArgv(ac_, &Link::on_reply, reinterpret_cast<void*>(id),
                              static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
        loop_.post([life = life_.token(), done = std::move(done)] {
            if (life.alive()) base::run_handler("Event Link_Reply", [&] { done(nullptr); });
        });
        return;
    }
    waiting_.emplace(id, std::move(done));
    sent_.emplace_back(id, loop_.now_ms());
}

void Link::on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
    link_of(ac)->answer(reinterpret_cast<uint64_t>(privdata), static_cast<redisReply*>(reply));
}

void Link::answer(uint64_t id, const redisReply* reply) {
    if (!sent_.empty() && sent_.front().first == id) sent_.pop_front();
    const auto found = waiting_.find(id);
    if (found == waiting_.end()) return;
    Done done = std::move(found->second);
    waiting_.erase(found);
    if (closing_) return;
    // Inside hiredis's own call: nothing thrown may pass through it.
    base::run_handler("Event Link_Reply", [&] { done(reply); });
}

}  // namespace redis
