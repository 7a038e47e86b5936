#include "net/listener.h"

#include "base/event.h"
#include "metrics/counts.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace net {

namespace {

// Send buffers that grew for one large answer are given back once it has gone.
constexpr size_t kKeepCapacity = 64 * 1024;
// Room a connection keeps once everything it was given has gone, in the buffer the next answer
// is written into: enough for a small answer, so that a busy keep-alive connection does not
// allocate for each one. A stream's slot keeps none (see keep_no_room).
constexpr size_t kIdleCapacity = 1024;

std::string address_text(const asio::ip::address& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        }
    }
    return address.to_string();
}

// Accept failures that concern only the one connection that was being accepted.
bool accept_failure_is_transient(const std::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::interrupted ||
           ec == asio::error::connection_reset || ec.value() == EPROTO;
}

// The connection bound the descriptor limit leaves room for.
int32_t bound_from_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return CSocket_Server::kMaxSlots;
    }
    const auto cur = static_cast<int64_t>(limit.rlim_cur);
    // A tiny limit keeps half for the program rather than nothing for the connections.
    const int64_t reserve = std::min<int64_t>(CSocket_Server::kDescriptorReserve, cur / 2);
    return static_cast<int32_t>(std::clamp<int64_t>(cur - reserve, 1, CSocket_Server::kMaxSlots));
}

std::error_code system_error(int number) {
    return {number, std::system_category()};
}

bool would_block(int number) {
    return number == EAGAIN || number == EWOULDBLOCK;
}

// Address text of a connected descriptor's own end (local) or its peer's.
std::string endpoint_text(int fd, bool local, uint16_t* port = nullptr) {
    asio::ip::tcp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    const int rc = local ? ::getsockname(fd, ep.data(), &len) : ::getpeername(fd, ep.data(), &len);
    if (rc != 0) return {};
    ep.resize(len);
    if (port) *port = ep.port();
    return address_text(ep.address());
}

// Bytes in a connected socket that its peer has not yet acknowledged; 0 when it cannot be asked.
int socket_queue(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

std::string refused_text(int32_t bound, int64_t refused) {
    return "connection limit of " + std::to_string(bound) + " reached: " + std::to_string(refused) +
           (refused == 1 ? " connection" : " connections") + " refused";
}

}  // namespace

struct CSocket_Server::Slot {
    explicit Slot(int descriptor) : fd(descriptor) {}
    ~Slot() {
        if (fd >= 0) ::close(fd);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    int fd;                           // -1 once closed
    CSocket_Server* owner = nullptr;  // null once the slot is closed
    int32_t index = 0;
    uint32_t generation = 0;  // tells this connection's readiness from an earlier one's
    SlotHandler* handler = nullptr;
    std::string pending;  // handed over since the write in flight began
    std::string writing;  // the write in flight
    size_t written = 0;   // of `writing`, already taken by the socket
    bool write_in_flight = false;
    size_t batched = 0;  // bytes waiting in the pass's batch (write_in_flight is set meanwhile)
    size_t batch_taken = 0;  // of them, what the socket took, until the write they began ends
    bool waiting_writable = false;  // the socket took no more of `writing`: its room is awaited
    bool flush_posted = false;
    bool delivering = false;  // inside the handlers of data read from this slot
    size_t drain_mark = 0;  // 0: nobody waits for the unsent bytes to fall
    std::chrono::steady_clock::time_point stalled_since{};  // see send_stalled_since
    int socket_queue = 0;  // bytes in the socket not yet taken by the peer, at stalled_since
    // Room for the next answer is kept once everything has gone (not so for a stream's slot).
    bool keep_room = true;
};

struct CSocket_Server::Acceptor {
    explicit Acceptor(asio::io_context& io) : acceptor(io), pause(io), refused_window(io) {}
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
    asio::steady_timer refused_window;  // runs while refusals are not reported at once
    CSocket_Server* owner = nullptr;    // null once closed
    bool failing = false;               // inside a run of failed accepts (reported once)
    bool window_open = false;
    int64_t refused = 0;  // connections refused and not yet reported
};

CSocket_Server::CSocket_Server(EventLoop& loop)
    : loop_(loop),
      readiness_(loop, [this](uint64_t token, uint32_t readiness) { ready(token, readiness); }),
      slots_(1),
      read_buffer_(kReadChunk) {}

CSocket_Server::~CSocket_Server() {
    Disconnect(0);
    if (SendBatch* batch = loop_.send_batch()) batch->drop_all(*this);
}

void CSocket_Server::Cancel() {
    diag::WriteLog("Server_Cancel");
    Disconnect(0);
    cancelled_ = true;
}

bool CSocket_Server::Listen(int32_t Port, std::string_view Address) {
    if (cancelled_) return false;
    close_listener();
    if (Port < 0 || Port > 65535) {
        base::raise_event("Event CSocket_Server_Error", OnError, 0, EINVAL, "invalid port");
        return false;
    }
    std::optional<asio::ip::address> only;
    if (!Address.empty() && Address != "*") {
        std::string_view text = Address;
        if (text.size() > 2 && text.front() == '[' && text.back() == ']')
            text = text.substr(1, text.size() - 2);
        std::error_code parse_ec;
        asio::ip::address parsed = asio::ip::make_address(std::string(text), parse_ec);
        if (parse_ec) {
            base::raise_event("Event CSocket_Server_Error", OnError, 0, EINVAL,
                              "invalid listen address");
            return false;
        }
        only = parsed;
    }
    auto acc = std::make_shared<Acceptor>(loop_.context());
    auto& a = acc->acceptor;
    auto port = static_cast<uint16_t>(Port);
    std::error_code ec;
    if (only) {
        // That address alone: no fallback to another, which would face more than was asked.
        const asio::ip::tcp::endpoint endpoint(*only, port);
        a.open(endpoint.protocol(), ec);
        if (!ec && only->is_v6()) a.set_option(asio::ip::v6_only(!only->is_unspecified()), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(endpoint, ec);
    } else {
        // One IPv6 socket that takes IPv4 connections too; IPv4 alone where IPv6 is unavailable.
        a.open(asio::ip::tcp::v6(), ec);
        if (!ec) a.set_option(asio::ip::v6_only(false), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind({asio::ip::address_v6::any(), port}, ec);
    }
    if (ec && !only) {
        a.close();
        ec.clear();
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind({asio::ip::address_v4::any(), port}, ec);
    }
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    // Accepting takes what the queue holds until it is empty.
    if (!ec) a.non_blocking(true, ec);
    if (ec) {
        a.close();
        base::raise_event("Event CSocket_Server_Error", OnError, 0,
                          static_cast<int16_t>(ec.value()), ec.message());
        return false;
    }
    acc->owner = this;
    acceptor_ = acc;
    bound_ =
        max_connections > 0 ? std::min(max_connections, kMaxSlots) : bound_from_descriptor_limit();
    start_accept(acc);
    return true;
}

void CSocket_Server::start_accept(const std::shared_ptr<Acceptor>& acc) {
    acc->acceptor.async_wait(asio::socket_base::wait_read, [acc](const std::error_code& ec) {
        if (acc->owner && ec != asio::error::operation_aborted) acc->owner->on_accept(acc, ec);
    });
}

void CSocket_Server::pause_accept(const std::shared_ptr<Acceptor>& acc) {
    acc->pause.expires_after(std::chrono::milliseconds(kAcceptPauseMs));
    acc->pause.async_wait([acc](const std::error_code& ec) {
        if (!ec && acc->owner) acc->owner->start_accept(acc);
    });
}

void CSocket_Server::on_accept(const std::shared_ptr<Acceptor>& acc, std::error_code ec) {
    // Connections that queued up are taken now, a burst at a time: one per turn of the loop
    // would leave them waiting behind every other connection's work.
    for (int k = 0; k < kAcceptBurst && !ec && acc->owner; ++k) {
        const int fd = ::accept4(acc->acceptor.native_handle(), nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (would_block(errno)) break;
            ec = system_error(errno);
            break;
        }
        acc->failing = false;
        admit(acc, fd);
    }
    if (!acc->owner) return;
    if (ec) {
        if (accept_failure_is_transient(ec)) {
            start_accept(acc);
            return;
        }
        // Out of descriptors or memory: the connection stays in the backlog; trying again at
        // once would only spin, so accepting pauses briefly. Reported once per run of failures.
        pause_accept(acc);
        if (!acc->failing) {
            acc->failing = true;
            base::raise_event("Event CSocket_Server_Error", OnError, 0,
                              static_cast<int16_t>(ec.value()), ec.message());
        }
        return;
    }
    start_accept(acc);
}

void CSocket_Server::admit(const std::shared_ptr<Acceptor>& acc, int fd) {
    if (connection_count() >= bound_) {
        refuse(acc, fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto slot = std::make_shared<Slot>(fd);
    slot->generation = ++generation_;

    int32_t index;
    if (!free_.empty()) {
        index = *free_.begin();
        free_.erase(free_.begin());
    } else {
        slots_.emplace_back();
        index = slot_count();
    }
    slot->owner = this;
    slot->index = index;
    slots_[index] = slot;
    if (!readiness_.add(fd, token(*slot))) {
        // Without a watch the connection could never be served.
        close_slot(index, false);
        shrink();
        return;
    }

    base::raise_event("Event CSocket_Server_NewClient", OnNewClient, index);
    // The request may be there already.
    if (slot->owner) read_ready(slot);
}

uint64_t CSocket_Server::token(const Slot& slot) {
    return static_cast<uint64_t>(slot.generation) << 32 | static_cast<uint32_t>(slot.index);
}

void CSocket_Server::ready(uint64_t token, uint32_t readiness) {
    const auto index = static_cast<int32_t>(token & 0xffffffffu);
    if (index <= 0 || index > slot_count()) return;
    std::shared_ptr<Slot> slot = slots_[index];
    // A connection closed earlier in this turn, or its slot already holds a newer one.
    if (!slot || slot->generation != static_cast<uint32_t>(token >> 32)) return;
    if ((readiness & ReadinessSet::kWritable) && slot->waiting_writable) {
        slot->waiting_writable = false;
        write_more(slot, false);
        if (!slot->owner) return;
    }
    if (readiness & ReadinessSet::kReadable)
        read_ready(slot, (readiness & ReadinessSet::kPeerEnded) != 0);
}

void CSocket_Server::refuse(const std::shared_ptr<Acceptor>& acc, int fd) {
    // Closed at once, so the descriptor is free again and the peer hears of it at once instead
    // of waiting in the backlog.
    ::close(fd);
    ++acc->refused;
    ++metrics::listener.refused;
    if (!acc->window_open) report_refused(acc);
}

void CSocket_Server::report_refused(const std::shared_ptr<Acceptor>& acc) {
    // The first refusal is told at once; those that follow within the interval are counted and
    // told together when it ends.
    if (acc->refused == 0) {
        acc->window_open = false;
        return;
    }
    const int64_t refused = acc->refused;
    acc->refused = 0;
    acc->window_open = true;
    acc->refused_window.expires_after(std::chrono::milliseconds(refused_log_interval_ms));
    acc->refused_window.async_wait([acc](const std::error_code& ec) {
        if (!ec && acc->owner) acc->owner->report_refused(acc);
    });
    base::raise_event("Event CSocket_Server_LimitReached", OnLimitReached,
                      refused_text(bound_, refused));
}

void CSocket_Server::read_ready(const std::shared_ptr<Slot>& slot, bool to_the_end) {
    size_t total = 0;
    for (;;) {
        const ssize_t got = ::recv(slot->fd, read_buffer_.data(), read_buffer_.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Drained: the set tells when more arrives.
            if (would_block(errno)) return;
            slot_failed(slot, system_error(errno));
            return;
        }
        if (got == 0) {
            peer_closed(slot);
            return;
        }
        const auto n = static_cast<size_t>(got);
        if (!deliver(slot, std::string_view(read_buffer_.data(), n))) return;
        // A short read took everything there was: asking again would only hear that the socket
        // is empty, and new data is reported by the set. Not so the peer's end when it came
        // with the data: it is only seen by reading on.
        if (n < read_buffer_.size() && !to_the_end) return;
        total += n;
        if (total >= kReadBurst) {
            // A fast sender must not starve the other connections: continue on a later turn.
            asio::post(loop_.context(), [slot, to_the_end] {
                if (slot->owner) slot->owner->read_ready(slot, to_the_end);
            });
            return;
        }
    }
}

bool CSocket_Server::deliver(const std::shared_ptr<Slot>& slot, std::string_view data) {
    int32_t index = slot->index;
    const base::Lifetime::Token life = life_.token();
    // What the handlers hand over for this slot waits for the write below, not for a turn.
    slot->delivering = true;
    if (SlotHandler* handler = slot->handler) {
        base::run_handler("Event CSocket_Server_DataArrival",
                          [&] { handler->slot_data_arrival(index, data); });
    }
    if (!life.alive()) return false;
    base::raise_event("Event CSocket_Server_DataArrival", OnDataArrival, index, data);
    slot->delivering = false;
    if (!slot->owner) return false;  // closed while the data was handled
    // The answer to what arrived is complete once its handlers are done: it leaves now, ahead
    // of work queued meanwhile, instead of after it. Writes to other slots still wait. The
    // handlers have returned, so a write that goes at once is finished here as well.
    if (!slot->write_in_flight && !slot->pending.empty()) {
        flush(slot, true);
        if (!life.alive() || !slot->owner) return false;
    }
    return true;
}

void CSocket_Server::SendData(int32_t Index, std::string_view Data) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return;
    s->pending.append(Data);
    schedule_flush(slots_[Index]);
}

bool CSocket_Server::SendNow(int32_t Index, std::string_view Data) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return false;
    if (s->write_in_flight || s->flush_posted || !s->pending.empty() || Data.empty()) {
        SendData(Index, Data);
        return false;
    }
    // A pass over many streams hands the kernel their sends together.
    // The slot is marked first: a full batch is submitted within add, this send included.
    SendBatch* batch = loop_.send_batch();
    if (batch && batch->collecting()) {
        s->write_in_flight = true;
        s->batched = Data.size();
        if (batch->add(*this, token(*s), s->fd, Data)) return true;
        s->write_in_flight = false;
        s->batched = 0;
    }
    ssize_t n;
    do {
        n = ::send(s->fd, Data.data(), Data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(Data.size())) return true;
    // The rest (or, after a failure, all of it) takes the usual way, which also hears the
    // failure or waits for room.
    s->pending.append(Data.substr(n > 0 ? static_cast<size_t>(n) : 0));
    flush(slots_[Index]);
    return false;
}

void CSocket_Server::batch_sent(uint64_t tag, std::string_view data, int result) {
    const auto index = static_cast<int32_t>(tag & 0xffffffffu);
    if (index <= 0 || index > slot_count()) return;
    // No copy of the pointer for the common end (one per stream and pass); the others take one.
    const std::shared_ptr<Slot>& slot = slots_[index];
    if (!slot || slot->generation != static_cast<uint32_t>(tag >> 32) || slot->batched == 0)
        return;
    slot->batched = 0;
    // Counted with what is unsent when the write ends, as for the drain mark they were.
    slot->batch_taken = result > 0 ? static_cast<size_t>(result) : 0;
    if (result == static_cast<int>(data.size())) {
        if (slot->pending.empty()) {
            slot->write_in_flight = false;
            slot->batch_taken = 0;
            return;
        }
        // What was handed over meanwhile waited behind the batched bytes: the write ends as
        // one that went at once, in a later turn.
        asio::post(loop_.context(), [slot] {
            slot->write_in_flight = false;
            if (slot->owner) slot->owner->write_done(slot);
        });
        return;
    }
    if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
        const std::error_code ec = system_error(-result);
        asio::post(loop_.context(), [slot, ec] {
            slot->write_in_flight = false;
            if (slot->owner) slot->owner->slot_failed(slot, ec);
        });
        return;
    }
    // The rest goes the usual way: it waits for room, and SendComplete follows once it has gone.
    slot->writing.assign(data.substr(result > 0 ? static_cast<size_t>(result) : 0));
    slot->written = 0;
    const std::shared_ptr<Slot> kept = slot;  // the handler told of the wait may reach slots_
    write_more(kept, true);
}

void CSocket_Server::schedule_flush(const std::shared_ptr<Slot>& slot) {
    // The write starts once the current handler is done, so that the pieces of one answer
    // leave together (when the handler is the slot's own delivery, that ends with the write).
    if (slot->write_in_flight || slot->flush_posted || slot->delivering) return;
    slot->flush_posted = true;
    asio::post(loop_.context(), [slot] {
        slot->flush_posted = false;
        if (slot->owner) slot->owner->flush(slot);
    });
}

void CSocket_Server::give_back_room(Slot& slot) {
    // The two buffers take turns; the room kept is moved to the one the next bytes go to.
    if (slot.pending.capacity() < slot.writing.capacity()) slot.pending.swap(slot.writing);
    std::string().swap(slot.writing);
    if (!slot.keep_room || slot.pending.capacity() > kIdleCapacity) std::string().swap(slot.pending);
}

void CSocket_Server::keep_no_room(int32_t Index) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return;
    s->keep_room = false;
    if (!s->write_in_flight && s->pending.empty()) give_back_room(*s);
}

void CSocket_Server::flush(const std::shared_ptr<Slot>& slot, bool finish_here) {
    if (slot->write_in_flight) return;
    if (slot->pending.empty()) {
        give_back_room(*slot);
        raise_send_complete(slot);
        return;
    }
    slot->writing.swap(slot->pending);
    slot->written = 0;
    slot->write_in_flight = true;
    write_more(slot, true, finish_here);
}

void CSocket_Server::write_more(const std::shared_ptr<Slot>& slot, bool started_here,
                                bool finish_here) {
    const size_t written_before = slot->written;
    while (slot->written < slot->writing.size()) {
        const ssize_t n = ::send(slot->fd, slot->writing.data() + slot->written,
                                 slot->writing.size() - slot->written, MSG_NOSIGNAL);
        if (n >= 0) {
            slot->written += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (would_block(errno)) {
            // The set reports when the socket has room again. The wait for it counts from the
            // last byte that went out; a readiness that brought no room changes nothing.
            if (started_here || slot->written > written_before) {
                slot->stalled_since = std::chrono::steady_clock::now();
                slot->socket_queue = socket_queue(slot->fd);
            }
            slot->waiting_writable = true;
            if (SlotHandler* handler = slot->handler) {
                base::run_handler("Event CSocket_Server_SendBlocked",
                                  [&] { handler->slot_send_blocked(slot->index); });
            }
            return;
        }
        const std::error_code ec = system_error(errno);
        // Heard on a later turn, as a finished write is, never from inside SendData's caller.
        asio::post(loop_.context(), [slot, ec] {
            slot->write_in_flight = false;
            if (slot->owner) slot->owner->slot_failed(slot, ec);
        });
        return;
    }
    if (!started_here || finish_here) {
        slot->write_in_flight = false;
        write_done(slot);
        return;
    }
    // Everything went at once; the finish is handled once the current work is done, so that
    // SendComplete never comes from inside the code that handed the data over.
    asio::post(loop_.context(), [slot] {
        slot->write_in_flight = false;
        if (slot->owner) slot->owner->write_done(slot);
    });
}

void CSocket_Server::write_done(const std::shared_ptr<Slot>& slot) {
    const size_t before = slot->writing.size() + slot->pending.size() + slot->batch_taken;
    slot->batch_taken = 0;
    if (slot->writing.capacity() > kKeepCapacity) {
        std::string().swap(slot->writing);
    } else {
        slot->writing.clear();
    }
    slot->written = 0;
    const size_t mark = slot->drain_mark;
    if (mark != 0 && before >= mark && slot->pending.size() < mark && slot->handler) {
        // Told before the next write starts, so that what the handler hands over joins it.
        const base::Lifetime::Token life = life_.token();
        SlotHandler* handler = slot->handler;
        base::run_handler("Event CSocket_Server_Drained",
                          [&] { handler->slot_drained(slot->index); });
        if (!life.alive() || !slot->owner) return;
    }
    // What was handed over meanwhile goes out as one write.
    flush(slot);
}

size_t CSocket_Server::unsent_bytes(int32_t Index) const {
    const Slot* s = live_slot(Index);
    return s ? s->pending.size() + (s->writing.size() - s->written) + s->batched : 0;
}

std::optional<std::chrono::steady_clock::time_point> CSocket_Server::send_stalled_since(
    int32_t Index) {
    Slot* s = live_slot(Index);
    if (s == nullptr || !s->waiting_writable) return std::nullopt;
    // A slow reader empties the socket's buffer long before the socket takes more from us:
    // what it took since the last look counts as now.
    const int queue = socket_queue(s->fd);
    if (queue < s->socket_queue) s->stalled_since = std::chrono::steady_clock::now();
    s->socket_queue = queue;
    return s->stalled_since;
}

void CSocket_Server::set_drain_mark(int32_t Index, size_t mark) {
    if (Slot* s = live_slot(Index)) s->drain_mark = mark;
}

void CSocket_Server::raise_send_complete(const std::shared_ptr<Slot>& slot) {
    int32_t index = slot->index;
    const base::Lifetime::Token life = life_.token();
    if (SlotHandler* handler = slot->handler) {
        base::run_handler("Event CSocket_Server_SendComplete",
                          [&] { handler->slot_send_complete(index); });
    }
    if (!life.alive()) return;
    base::raise_event("Event CSocket_Server_SendComplete", OnSendComplete, index);
}

void CSocket_Server::peer_closed(const std::shared_ptr<Slot>& slot) {
    int32_t index = slot->index;
    SlotHandler* handler = slot->handler;
    close_slot(index, false);
    shrink();
    const base::Lifetime::Token life = life_.token();
    if (handler)
        base::run_handler("Event CSocket_Server_Closed", [&] { handler->slot_closed(index); });
    if (!life.alive()) return;
    base::raise_event("Event CSocket_Server_Closed", OnClosed, index);
}

void CSocket_Server::slot_failed(const std::shared_ptr<Slot>& slot, const std::error_code& ec) {
    int32_t index = slot->index;
    SlotHandler* handler = slot->handler;
    // The endpoint is closed; the free slot stays in place until a Disconnect tidies the top.
    close_slot(index, false);
    auto number = static_cast<int16_t>(ec.value());
    std::string description = ec.message();
    const base::Lifetime::Token life = life_.token();
    if (handler) {
        base::run_handler("Event CSocket_Server_Error",
                          [&] { handler->slot_error(index, number, description); });
    }
    if (!life.alive()) return;
    base::raise_event("Event CSocket_Server_Error", OnError, index, number, description);
}

void CSocket_Server::release_slot(Slot& slot) {
    if (slot.batched != 0) {
        // What the pass queued for it goes before the socket closes, as it would have without
        // the batch.
        if (SendBatch* batch = loop_.send_batch()) batch->send_early(*this, token(slot));
        slot.batched = 0;
    }
    slot.owner = nullptr;
    slot.handler = nullptr;
    slot.waiting_writable = false;
    if (slot.fd >= 0) ::close(slot.fd);  // ends its watch as well
    slot.fd = -1;
}

void CSocket_Server::close_slot(int32_t index, bool notify) {
    if (index <= 0 || index > slot_count()) return;
    std::shared_ptr<Slot> slot = std::move(slots_[index]);
    if (!slot) return;
    free_.insert(index);
    SlotHandler* handler = slot->handler;
    release_slot(*slot);
    if (notify && handler) handler->slot_detached(index);
}

void CSocket_Server::shrink() {
    while (slots_.size() > 1 && !slots_.back()) {
        free_.erase(slot_count());
        slots_.pop_back();
    }
}

void CSocket_Server::close_listener() {
    if (!acceptor_) return;
    acceptor_->owner = nullptr;
    std::error_code ignored;
    acceptor_->acceptor.close(ignored);
    acceptor_->pause.cancel();
    acceptor_->refused_window.cancel();
    acceptor_.reset();
}

void CSocket_Server::Disconnect(int32_t Index) {
    if (Index < 0) return;
    if (Index > 0) {
        if (Index > slot_count()) return;
        close_slot(Index, true);
        shrink();
        return;
    }
    // Every slot and the listener. Handlers are told only after the array is empty, so that
    // one of them calling back in finds a consistent listener.
    std::vector<std::pair<int32_t, SlotHandler*>> detached;
    for (int32_t i = 1; i <= slot_count(); ++i) {
        if (!slots_[i]) continue;
        if (slots_[i]->handler) detached.emplace_back(i, slots_[i]->handler);
        release_slot(*slots_[i]);
    }
    slots_.resize(1);
    free_.clear();
    close_listener();
    for (auto& [index, handler] : detached) handler->slot_detached(index);
}

CSocket_Server::Slot* CSocket_Server::live_slot(int32_t index) const {
    if (index <= 0 || index > slot_count()) return nullptr;
    return slots_[index].get();
}

int32_t CSocket_Server::GetPort(int32_t Index) {
    std::error_code ec;
    if (Index == 0) {
        if (!acceptor_) return 0;
        auto ep = acceptor_->acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }
    Slot* s = live_slot(Index);
    if (s == nullptr) return 0;
    uint16_t port = 0;
    endpoint_text(s->fd, true, &port);
    return port;
}

int16_t CSocket_Server::GetState(int32_t Index) {
    if (Index == 0) return acceptor_ ? kStateListening : kStateClosed;
    return live_slot(Index) ? kStateConnected : kStateClosed;
}

std::string CSocket_Server::GetClientIP(int32_t Index) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return {};
    // Asked once per connection by its owner, which keeps it: not kept here as well.
    return endpoint_text(s->fd, false);
}

std::string CSocket_Server::GetServerIP(int32_t Index) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return {};
    return endpoint_text(s->fd, true);
}

bool CSocket_Server::bind_slot(int32_t Index, SlotHandler* handler) {
    Slot* s = live_slot(Index);
    if (s == nullptr) return false;
    SlotHandler* previous = s->handler;
    s->handler = handler;
    if (previous && previous != handler) previous->slot_detached(Index);
    return true;
}

void CSocket_Server::unbind_slot(int32_t Index, SlotHandler* handler) {
    Slot* s = live_slot(Index);
    if (s != nullptr && s->handler == handler) s->handler = nullptr;
}

}  // namespace net
