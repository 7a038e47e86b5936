// The TCP listener with numbered connection slots (CSocket_Server): one listening socket for
// IPv6 and IPv4, and every accepted connection kept in the lowest free slot, named by its slot
// number in every operation and event.
#pragma once

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "net/event_loop.h"
#include "net/readiness.h"
#include "net/send_batch.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Receives the events of one connection slot; a connection object binds itself to its slot so
// that an event costs one call, not one per open connection.
class SlotHandler {
  public:
    virtual void slot_data_arrival(int32_t index, std::string_view data) = 0;
    virtual void slot_send_complete(int32_t index) = 0;
    // The peer closed the connection; the slot is already closed.
    virtual void slot_closed(int32_t index) = 0;
    // The connection failed; the slot is already closed.
    virtual void slot_error(int32_t index, int16_t number, const std::string& description) = 0;
    // The slot was closed from this side (Disconnect, Cancel, the listener's end); no event is
    // raised for it, the handler only forgets the slot.
    virtual void slot_detached(int32_t index) = 0;
    // A finished write left fewer unsent bytes than the slot's drain mark, after there had been
    // at least that many (see set_drain_mark).
    virtual void slot_drained(int32_t /*index*/) {}
    // The socket took no more of a write: the rest waits for the peer to read (see
    // send_stalled_since). Raised from inside the write; the handler must not close the slot.
    virtual void slot_send_blocked(int32_t /*index*/) {}

  protected:
    ~SlotHandler() = default;
};

class CSocket_Server final : private SendBatch::Sender {
  public:
    // Endpoint states, the numbering shared with the outgoing socket.
    static constexpr int16_t kStateOther = 0;
    static constexpr int16_t kStateClosed = 1;
    static constexpr int16_t kStateListening = 2;
    static constexpr int16_t kStateConnecting = 3;
    static constexpr int16_t kStateConnected = 4;

    // Slot numbers are 16-bit: never more connections than this.
    static constexpr int32_t kMaxSlots = 32767;
    // Descriptors kept free beside the connections: the listener, the loop's own, log and
    // settings files, a desktop front-end's. Without them a full house of connections would
    // leave the program unable to write its log or to accept at all.
    static constexpr int32_t kDescriptorReserve = 64;
    // The line about refused connections is written at most once per this many milliseconds.
    static constexpr int32_t kRefusedLogIntervalMs = 10000;
    // How long accepting pauses after a failure such as running out of file descriptors.
    static constexpr int kAcceptPauseMs = 100;
    // Bytes read from one connection before other work gets its turn.
    static constexpr size_t kReadChunk = 64 * 1024;
    static constexpr size_t kReadBurst = 16 * kReadChunk;
    // Connections taken from the listen queue at once when one is accepted.
    static constexpr int kAcceptBurst = 64;

    explicit CSocket_Server(EventLoop& loop);
    ~CSocket_Server();
    CSocket_Server(const CSocket_Server&) = delete;
    CSocket_Server& operator=(const CSocket_Server&) = delete;

    // Closes every connection and the listener for good ("Server_Cancel" is logged).
    void Cancel();
    // Listens on Port on all addresses (IPv6 and IPv4 when the platform allows both, else IPv4),
    // or, when Address names one, on that IPv4 or IPv6 address only ("127.0.0.1", "::1" or
    // "[::1]"; empty or "*" is all). Port 0 takes a free port (see GetPort(0)). False, with
    // OnError(0, ...), when it fails, an address that is none included.
    // The connection bound is settled here (see max_connections).
    bool Listen(int32_t Port, std::string_view Address = {});
    // Closes slot Index, dropping empty slots from the top; Index 0 closes every slot and the
    // listener. An index above the highest slot is ignored.
    void Disconnect(int32_t Index);
    // Local port of the listener (Index 0) or of slot Index; 0 when there is none.
    int32_t GetPort(int32_t Index);
    // SocketState of the listener (Index 0) or of slot Index (1 for a free or absent slot).
    int16_t GetState(int32_t Index);
    // Queues bytes for slot Index. Everything handed over before the loop gets its turn leaves
    // in one write; SendComplete follows once all of it has gone. Ignored for a free slot.
    void SendData(int32_t Index, std::string_view Data);
    // For a stream's pieces, each complete in itself: when nothing handed over earlier is still
    // unsent, the socket is offered the bytes at once, in one system call, and true says it took
    // them all (no SendComplete follows: nothing waited). Otherwise, and for what the socket did
    // not take, the same as SendData. Inside a SendBatch::Scope the bytes join the pass's batch
    // instead (true as well) and are offered when it is submitted; what the socket does not take
    // then goes the same way (slot_send_blocked, SendComplete once it has gone).
    bool SendNow(int32_t Index, std::string_view Data);
    // Remote address of slot Index (dotted decimal for IPv4 peers), empty when free.
    std::string GetClientIP(int32_t Index);
    // Local address of slot Index (dotted decimal for IPv4 peers), empty when free.
    std::string GetServerIP(int32_t Index);

    // Events; each names the slot (0 = the listener). Raised to the owner, and the connection
    // events also to the handler bound to their slot.
    std::function<void(int32_t Index, int16_t Number, const std::string& Description)> OnError;
    std::function<void(int32_t Index)> OnNewClient;
    std::function<void(int32_t Index)> OnSendComplete;
    std::function<void(int32_t Index, std::string_view Data)> OnDataArrival;
    std::function<void(int32_t Index)> OnClosed;
    // Connections were refused at the connection bound; a line for the operator, raised at most
    // once per refused_log_interval_ms and counting the connections refused since the last one.
    std::function<void(const std::string& Text)> OnLimitReached;

    // The most connections held at once; 0 (the default) takes the descriptor limit
    // (RLIMIT_NOFILE) less kDescriptorReserve, read when Listen is called. A connection beyond
    // it is closed as soon as it is accepted; those already held go on being served.
    int32_t max_connections = 0;
    int32_t refused_log_interval_ms = kRefusedLogIntervalMs;
    // The bound in force since the last Listen.
    int32_t connection_bound() const { return bound_; }
    // Connections held now.
    int32_t connection_count() const { return slot_count() - static_cast<int32_t>(free_.size()); }

    // Bytes handed to SendData for slot Index that the socket has not yet taken, the write in
    // flight included; 0 for a free slot.
    size_t unsent_bytes(int32_t Index) const;
    // From now on, the handler of slot Index hears slot_drained whenever a finished write leaves
    // fewer than `mark` bytes unsent after there were at least `mark`; 0 switches it off.
    void set_drain_mark(int32_t Index, size_t mark);
    // Slot Index holds a long-lived stream from now on: once everything handed over has gone it
    // keeps no room for the next bytes (thousands of idle streams would each hold some).
    void keep_no_room(int32_t Index);
    // While a write on slot Index waits for the socket's room: the time since which the peer
    // has taken nothing, neither from the socket's own buffer (asked of the socket now) nor
    // from the write (the last byte the socket took, or the start of the write). Nothing while
    // no write waits, for a free slot too.
    std::optional<std::chrono::steady_clock::time_point> send_stalled_since(int32_t Index);

    // Binds `handler` to the connection in slot Index (replacing any other); false when the slot
    // holds no connection.
    bool bind_slot(int32_t Index, SlotHandler* handler);
    // Unbinds `handler` from slot Index if it is the one bound there.
    void unbind_slot(int32_t Index, SlotHandler* handler);
    // The highest slot number in use (N).
    int32_t slot_count() const { return static_cast<int32_t>(slots_.size()) - 1; }
    EventLoop& loop() { return loop_; }

  private:
    struct Slot;
    struct Acceptor;

    void start_accept(const std::shared_ptr<Acceptor>& acc);
    void on_accept(const std::shared_ptr<Acceptor>& acc, std::error_code ec);
    void pause_accept(const std::shared_ptr<Acceptor>& acc);
    void refuse(const std::shared_ptr<Acceptor>& acc, int fd);
    // Gives an accepted connection a slot (or refuses it at the bound).
    void admit(const std::shared_ptr<Acceptor>& acc, int fd);
    static uint64_t token(const Slot& slot);
    // A watched connection became readable or writable.
    void ready(uint64_t token, uint32_t readiness);
    void report_refused(const std::shared_ptr<Acceptor>& acc);
    void write_done(const std::shared_ptr<Slot>& slot);
    // How a send queued in the pass's batch went.
    void batch_sent(uint64_t tag, std::string_view data, int result) override;
    void raise_send_complete(const std::shared_ptr<Slot>& slot);
    // Reads what has arrived; to_the_end: on past a short read, until the socket is empty.
    void read_ready(const std::shared_ptr<Slot>& slot, bool to_the_end = false);
    // Hands data read from a slot to its handler and the owner; false when the slot was closed
    // or the listener ended meanwhile.
    bool deliver(const std::shared_ptr<Slot>& slot, std::string_view data);
    void schedule_flush(const std::shared_ptr<Slot>& slot);
    // Everything has gone: lets go of the room not to be kept.
    static void give_back_room(Slot& slot);
    // finish_here: a write that goes at once is finished within the call (SendComplete
    // included), where the caller is no handler that handed data over.
    void flush(const std::shared_ptr<Slot>& slot, bool finish_here = false);
    // Hands the socket what it takes of the write in flight; started_here: called by flush.
    void write_more(const std::shared_ptr<Slot>& slot, bool started_here,
                    bool finish_here = false);
    void peer_closed(const std::shared_ptr<Slot>& slot);
    void slot_failed(const std::shared_ptr<Slot>& slot, const std::error_code& ec);
    void close_slot(int32_t index, bool notify);
    void release_slot(Slot& slot);
    void shrink();
    void close_listener();
    Slot* live_slot(int32_t index) const;

    EventLoop& loop_;
    ReadinessSet readiness_;  // every connection's descriptor
    uint32_t generation_ = 0;
    std::shared_ptr<Acceptor> acceptor_;
    std::vector<std::shared_ptr<Slot>> slots_;  // [0] never holds a connection
    std::set<int32_t> free_;                    // numbers of the free slots up to the highest
    std::vector<char> read_buffer_;             // shared by all slots: reads never overlap
    bool cancelled_ = false;
    int32_t bound_ = kMaxSlots;
    base::Lifetime life_;  // ends with this object; checked after raising an event
    diag::InstanceCount count_{"CSocket_Server"};
};

}  // namespace net
