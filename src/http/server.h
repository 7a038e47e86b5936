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

// How long a request may take to arrive, in milliseconds; 0 means no limit. Each is one
// absolute deadline, not renewed by every byte, so a peer that trickles a request cannot hold
// its connection for longer. A request that is complete has none, and neither has a connection
// kept for a long-lived answer, which stays complete for the rest of its life.
struct RequestDeadlines {
    // From the moment the connection waits for a request (accepted, or kept after an answer)
    // to the end of its header block.
    int32_t head_ms = 60000;
    // From the end of the header block to the last byte of the body.
    int32_t body_ms = 60000;
};

// One connection of the server. The fields of RequestFields (ClientCommand, ClientPage,
// ClientHTTPVersion, ClientContentLength, ClientPostData, ClientWantKeepAlive) are read by the
// user after ReadyForData. Held by std::shared_ptr: while one of its events runs the object
// keeps itself alive, so a handler may drop the last reference to it.
class WebServerClient : public RequestFields,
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

    // Events. ReadyForData: the request is complete. GetAnswer: the request line was read.
    // Error: the connection failed, the request broke a limit or missed its deadline; the object
    // is already detached (and the connection closed). SendComplete: everything handed to
    // SendData has gone out. ClientCancelled: the peer closed, or the connection was closed
    // because no byte of a next request came before the deadline; the object is already
    // detached. Drained: the unsent bytes fell below the drain mark (set_drain_mark).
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
    // receive buffer, the deadline timer). The connection stays complete, so bytes the peer
    // sends later are dropped as before; a later deadline makes its timer anew. Does nothing
    // while a request is still being read.
    void release_request();
    // Same as Disconnect.
    void Cancel();
    // Closes the connection and detaches; does nothing when not bound.
    void Disconnect();
    // Writes the status line and header block (no body). ServerName empty gives
    // DefaultServerName; ContentLength < 0 writes no length and "Connection: Close".
    void SendAnswer(std::string_view HTTPVersion, double Number, std::string_view Message,
                    std::string_view ContentType, int32_t ContentLength,
                    std::string_view ServerName, const WebClient_Header* Headers,
                    bool SupportKeepAliveConnection);
    // Sends bytes on the connection; pieces handed over while a send is under way are joined.
    // Dropped silently when not bound.
    void SendData(std::string_view TheData);
    // Remote and local address of the connection, asked of the listener; empty when not bound.
    std::string GetClientIP();
    std::string GetServerIP();

    // True while bound to a connection.
    bool bound() const { return server_ != nullptr; }
    // The connection's slot number, 0 when not bound.
    int32_t slot_index() const { return index_; }
    // Parse state: 0 request line, 1 headers, 2 body, 3 complete.
    int parse_state() const { return parser_.state(); }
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

    // Which deadline runs: none, the header block's or the body's.
    enum class Phase { None, Head, Body };
    struct Deadline;
    void start_deadline(Phase phase);
    void wait_deadline();
    void deadline_reached();

    void parse_received();
    void detach();

    net::CSocket_Server* server_ = nullptr;
    int32_t index_ = 0;
    std::string client_address_;
    RequestParser parser_{*this};
    bool sending_ = false;
    Phase phase_ = Phase::None;
    bool request_begun_ = false;          // a byte of the awaited request has arrived
    std::shared_ptr<Deadline> deadline_;  // shared with its timer's wait
    diag::InstanceCount count_{"WebServerClient"};
};

class WebServer {
  public:
    explicit WebServer(net::EventLoop& loop);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening on Port on all addresses; false when that fails (logged).
    bool Listen(int32_t Port);
    // The listening port.
    int32_t GetPort();
    // Closes the listener and every connection; Listen may be called again.
    void Disconnect();
    // Closes the listener and every connection for good.
    void Cancel();

    // A connection was accepted. The user must keep the object; the server keeps none.
    std::function<void(std::shared_ptr<WebServerClient> TheClient)> OnNewClient;
    // The listener refused connections at its connection bound; a line for the operator
    // (rate-limited by the listener). Also written to the log file.
    std::function<void(const std::string& Text)> OnLimitReached;

    // Given to every connection accepted from now on.
    RequestDeadlines deadlines;

    net::CSocket_Server& listener() { return *server_; }

  private:
    void on_new_client(int32_t index);

    std::unique_ptr<net::CSocket_Server> server_;
    diag::InstanceCount count_{"WebServer"};
};

}  // namespace http
