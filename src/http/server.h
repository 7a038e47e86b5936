// The minimal HTTP/1.x server: WebServer owns the TCP listener and turns every accepted
// connection into a WebServerClient, which reads one request at a time, writes the answer and can
// be reset for the next request on the same connection (keep-alive).
#pragma once

#include "base/diagnostics.h"
#include "http/header_list.h"
#include "http/request_parser.h"
#include "net/event_loop.h"
#include "net/listener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// How long a request may take to arrive, and how long an answer may wait for its peer to read,
// in milliseconds; 0 means no limit. The request's are each one absolute deadline, not renewed
// by every byte, so a peer that trickles a request cannot hold its connection for longer. A
// request that is complete has none, and neither has a connection kept for a long-lived answer,
// which stays complete for the rest of its life; the answer's holds for those too.
struct RequestDeadlines {
    // A peer that has read nothing of what is sent to it for this long has stopped reading:
    // what it leaves unsent would be held for as long as it liked.
    static constexpr int32_t kSendStallMs = 30000;

    // From the moment the connection waits for a request (accepted, or kept after an answer)
    // to the end of its header block.
    int32_t head_ms = 60000;
    // From the end of the header block to the last byte of the body.
    int32_t body_ms = 60000;
    // While the connection has unsent bytes (a fixed answer or a stream's), from the last byte
    // that went out; renewed by every byte the peer takes. A connection with nothing unsent has
    // none.
    int32_t send_ms = kSendStallMs;
};

class WebServer;

// One connection of the server. The fields of RequestFields (ClientCommand, ClientPage,
// ClientHTTPVersion, ClientContentLength, ClientPostData, ClientWantKeepAlive) are read by the
// user after ReadyForData. Held by std::shared_ptr: while one of its events runs the object
// keeps itself alive, so a handler may drop the last reference to it.
class WebServerClient final : public RequestFields,
                              public std::enable_shared_from_this<WebServerClient>,
                              private net::SlotHandler {
  public:
    // The server name written when SendAnswer is given none: ProgramName "/" ProgramVersion.
    static inline std::string DefaultServerName = "Vintor_RelayServer/0.1";
    // Error number of a request that missed its deadline.
    static constexpr int32_t kErrRequestTimeout = 408;

    WebServerClient();
    // Unbinds from the connection without closing it (Cancel closes it).
    ~WebServerClient();
    WebServerClient(const WebServerClient&) = delete;
    WebServerClient& operator=(const WebServerClient&) = delete;

    // Every header line of the current request in arrival order.
    WebClient_Header ClientHeaders;
    // The deadlines of this connection's requests; read whenever one begins.
    RequestDeadlines deadlines;
    // Headers written into the next answer head besides those SendAnswer is given (the relay's
    // cross-origin headers); SendAnswer empties it, and so does the reset for the next request.
    WebClient_Header extra_answer_headers;

    // Events. ReadyForData: the request is complete. GetAnswer: the request line was read.
    // Error: the connection failed, the request broke a limit or missed its deadline; the object
    // is already detached (and the connection closed). SendComplete: everything handed to
    // SendData has gone out. ClientCancelled: the peer closed, or the connection was closed
    // because no byte of a next request came before the deadline, because the peer took no
    // byte of what was sent for deadlines.send_ms, or because its answer would have passed the
    // server's answer_hold_bytes (both told through the server's OnLimitReached); the object
    // is already detached. Drained: the unsent bytes fell below the drain mark
    // (set_drain_mark).
    std::function<void()> OnReadyForData;
    std::function<void(const OneHeader& TheHeader)> OnNewHeader;
    std::function<void()> OnGetAnswer;
    std::function<void(int32_t Number, const std::string& Description)> OnError;
    std::function<void()> OnSendComplete;
    std::function<void()> OnClientCancelled;
    std::function<void()> OnDrained;

    // Binds this object to connection Index of Server (after leaving any earlier one) and
    // starts reading its first request.
    void AcceptClient(net::CSocket_Server& Server, int32_t Index);
    // Prepares for the next request on the same connection; data that arrived meanwhile is lost.
    void ResetKeepAliveConnection();
    // For a connection kept for a long-lived answer, once its request is complete: lets go of
    // what only reading a request needed (the header list, the request's texts and body, the
    // parser with its receive buffer, the deadline timer, the listener's room for the next
    // answer once the stream's bytes have gone). The connection stays complete, so bytes the
    // peer sends later are dropped as before; a later deadline makes its timer anew. Does
    // nothing while a request is still being read.
    void release_request();
    // Same as Disconnect.
    void Cancel();
    // Closes the connection and detaches; does nothing when not bound.
    void Disconnect();
    // Writes the status line and header block (no body). ServerName empty gives
    // DefaultServerName; ContentLength < 0 writes no length and "Connection: Close". An answer
    // with a length that would take the unsent answers of the server past its
    // answer_hold_bytes is not written: the connection is closed at once (ClientCancelled
    // follows on a later turn) and what is handed to SendData for it is dropped.
    void SendAnswer(std::string_view HTTPVersion, double Number, std::string_view Message,
                    std::string_view ContentType, int32_t ContentLength,
                    std::string_view ServerName, const WebClient_Header* Headers,
                    bool SupportKeepAliveConnection);
    // Sends bytes on the connection; pieces handed over while a send is under way are joined.
    // Dropped silently when not bound.
    void SendData(std::string_view TheData);
    // The same for a stream's piece, complete in itself: offered to the socket at once when
    // nothing earlier is unsent (see net::CSocket_Server::SendNow). True when the socket took
    // it all.
    bool SendNow(std::string_view TheData);
    // Remote and local address of the connection, asked of the listener; empty when not bound.
    std::string GetClientIP();
    std::string GetServerIP();

    // True while bound to a connection.
    bool bound() const { return server_ != nullptr; }
    // The connection's slot number, 0 when not bound.
    int32_t slot_index() const { return index_; }
    // Parse state: 0 request line, 1 headers, 2 body, 3 complete.
    int parse_state() const { return parser_ ? parser_->state() : RequestParser::kComplete; }
    // True while a send is under way.
    bool sending() const { return sending_; }
    // Bytes handed to SendData that the connection has not yet sent; 0 when not bound. What a
    // peer that does not read makes this connection hold.
    size_t unsent_bytes() const;
    // Drained is raised whenever a finished write leaves fewer than `mark` bytes unsent after
    // there were at least `mark`; 0 (the default) switches it off.
    void set_drain_mark(size_t mark);
    // True while a request deadline runs.
    bool deadline_running() const { return phase_ != Phase::None; }

  private:
    void slot_data_arrival(int32_t index, std::string_view data) override;
    void slot_send_complete(int32_t index) override;
    void slot_closed(int32_t index) override;
    void slot_error(int32_t index, int16_t number, const std::string& description) override;
    void slot_detached(int32_t index) override;

    void slot_drained(int32_t index) override;
    void slot_send_blocked(int32_t index) override;

    // Which deadline runs: none, the header block's or the body's.
    enum class Phase { None, Head, Body };
    struct Deadline;
    std::shared_ptr<Deadline> make_deadline(void (WebServerClient::*reached)());
    static void wait_until_due(const std::shared_ptr<Deadline>& d);
    void start_deadline(Phase phase);
    void deadline_reached();
    void send_deadline_reached();
    void drop_send_deadline();
    // A fixed answer of `size` bytes is about to be written; false when the server's bound on
    // unsent answers leaves no room for it.
    bool charge_answer(size_t size);
    void release_answer_charge();
    void refuse_answer(size_t size);

    void reset_parser();
    void parse_received();
    void detach();

    net::CSocket_Server* server_ = nullptr;
    int32_t index_ = 0;
    std::string client_address_;
    // Made for the first request; let go (complete for good) by release_request.
    std::unique_ptr<RequestParser> parser_;
    bool sending_ = false;
    Phase phase_ = Phase::None;
    bool request_begun_ = false;          // a byte of the awaited request has arrived
    // The answer of the complete request has begun with a length and keep-alive: bytes that
    // come before the reset for the next request are that next request (its client has seen
    // the answer), not pipelined ones, and wait in early_ to be read after the reset.
    bool next_may_come_ = false;
    std::string early_;
    // The most of such a next request kept before the reset: a whole request at its bounds.
    static constexpr size_t kMostEarlyBytes =
        static_cast<size_t>(RequestParser::kMaxContentLength) + 64 * 1024;
    std::shared_ptr<Deadline> deadline_;  // shared with its timer's wait
    // The wait for a write the peer does not take; only while one is blocked.
    std::shared_ptr<Deadline> send_deadline_;
    WebServer* web_server_ = nullptr;  // the server accepted from, while bound
    size_t answer_charge_ = 0;         // bytes of fixed answers counted at web_server_
    size_t body_charge_ = 0;           // bytes of the request body counted at web_server_
    // Counts the announced body of the request being read; false (nothing counted) when it
    // would pass the server's body_hold_bytes.
    bool charge_body(size_t size, bool may_refuse);
    void release_body_charge();
    void refuse_body(size_t size);
    diag::InstanceCount count_{"WebServerClient"};
    friend class WebServer;
};

class WebServer {
  public:
    explicit WebServer(net::EventLoop& loop);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening on Port on all addresses, or on Address alone when it names one (see
    // net::CSocket_Server::Listen); false when that fails (logged).
    bool Listen(int32_t Port, std::string_view Address = {});
    // The listening port.
    int32_t GetPort();
    // Closes the listener and every connection; Listen may be called again.
    void Disconnect();
    // Closes the listener and every connection for good.
    void Cancel();

    // A connection was accepted. The user must keep the object; the server keeps none.
    std::function<void(std::shared_ptr<WebServerClient> TheClient)> OnNewClient;
    // A bound bit: the listener refused connections at its connection bound (rate-limited by
    // the listener), a connection was closed because its peer stopped reading, or an answer was
    // not written for answer_hold_bytes. A line for the operator, also written to the log file.
    std::function<void(const std::string& Text)> OnLimitReached;

    // Unsent bytes of all answers with a length (fixed answers, as opposed to long-lived
    // streams) that the connections of one server may hold together: peers that ask for large
    // answers and never read them would otherwise hold memory without end.
    static constexpr size_t kAnswerHoldBytes = size_t{256} * 1024 * 1024;
    size_t answer_hold_bytes = kAnswerHoldBytes;
    // Answers up to this size are written whatever the others hold (they are still counted).
    static constexpr size_t kAlwaysAnsweredBytes = 64 * 1024;
    // Bytes of request bodies that the connections of one server may hold together, from the
    // end of a request's head until the connection is reset for the next request or let go:
    // peers that send many large bodies at once would otherwise hold memory without end. A
    // request whose announced body would pass it is closed before its body is read; bodies up
    // to kAlwaysAnsweredBytes are always read.
    static constexpr size_t kBodyHoldBytes = size_t{256} * 1024 * 1024;
    size_t body_hold_bytes = kBodyHoldBytes;
    size_t body_bytes_held() const { return body_bytes_held_; }
    // Bytes of fixed answers written and not yet all gone out, counted from SendAnswer to the
    // answer's SendComplete (or the end of its connection).
    size_t answer_bytes_held() const { return answer_bytes_held_; }

    // Given to every connection accepted from now on.
    RequestDeadlines deadlines;

    net::CSocket_Server& listener() { return *server_; }

  private:
    friend class WebServerClient;
    void on_new_client(int32_t index);
    void report_limit(const std::string& text);

    size_t answer_bytes_held_ = 0;  // outlives server_, whose end gives the connections' back
    size_t body_bytes_held_ = 0;
    std::unique_ptr<net::CSocket_Server> server_;
    diag::InstanceCount count_{"WebServer"};
};

}  // namespace http
