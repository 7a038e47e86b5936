// The outgoing TCP connection (CSocket): connect with a time-out, data received in pieces of at
// most 2000 bytes, sending that keeps whatever the kernel refuses until it can take it, and the
// platform error texts under the Windows Sockets numbers the system reports.
#pragma once

#include "base/diagnostics.h"
#include "net/domain_cache.h"
#include "net/event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace net {

class CSocket {
  public:
    // Connection states (shared numbering with the listener's connections).
    static constexpr int16_t kStateOther = 0;
    static constexpr int16_t kStateClosed = 1;
    static constexpr int16_t kStateConnecting = 3;
    static constexpr int16_t kStateConnected = 4;

    // Largest piece handed to OnDataArrival.
    static constexpr size_t kMaxPiece = 2000;

    explicit CSocket(EventLoop& loop);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Fields written by the socket itself, read by its owner.
    int SocketHandle = 0;          // the platform socket (file descriptor), 0 when there is none
    int16_t State = kStateClosed;  // 1 closed, 3 connecting (name lookup included), 4 connected
    int32_t LocalPort = 0;         // local port of the connected socket, 0 when closed
    std::string RemoteHost;        // the peer's dotted address once connected
    int32_t RemotePort = 0;        // the peer's port once connected (marks it reported), else 0
    int16_t TimeOut = 5000;        // ms allowed for lookup and connect; 0 means no limit
    std::string ConnectHost;       // host of the last Connect that got as far as connecting

    // Starts a connection; the outcome arrives as OnConnect or OnError. Failures before the
    // connection attempt (1 to 6) are raised as OnError(number, text), at once unless the host
    // name had to be looked up first.
    void Connect(std::string_view host, int32_t port);
    // Sends bytes; what the kernel does not take at once is kept and sent when it can, in order.
    // Pieces handed over while connecting leave once connected.
    void SendData(std::string_view data);
    // Closes at once, without any event. Bytes handed over and not yet sent are offered to the
    // kernel one last time first.
    void Disconnect();
    // Disconnect, and no event reaches the owner any more until the next Connect.
    void Cancel();

    // Events. Handlers may call back into the socket, connect it anew, or destroy it.
    std::function<void()> OnConnect;
    std::function<void()> OnClosed;        // the peer closed; disconnected after the handler
    std::function<void()> OnSendComplete;  // writable: once after connecting, and after a refusal
    std::function<void(std::string_view BinData, const std::string& RemoteHostIP)> OnDataArrival;
    std::function<void(int32_t Number, const std::string& Description)> OnError;

  private:
    struct Link;

    void continue_connect(const std::shared_ptr<Link>& link, IPv4 ip);
    void connect_failed(int32_t number, const char* text);
    void on_connected(const std::shared_ptr<Link>& link, const std::error_code& ec);
    void on_timeout(const std::shared_ptr<Link>& link);
    void start_read(const std::shared_ptr<Link>& link);
    void on_read(const std::shared_ptr<Link>& link, const std::error_code& ec, size_t n);
    void flush(const std::shared_ptr<Link>& link);
    void schedule_flush(const std::shared_ptr<Link>& link);
    void error_notice(const std::shared_ptr<Link>& link, const std::string& text);
    void close_link(bool last_send);

    EventLoop& loop_;
    std::shared_ptr<Link> link_;  // the connection attempt under way, if any
    bool cancelled_ = false;
    diag::InstanceCount count_{"CSocket"};
};

namespace SocketModule {

// The text of a Windows Sockets error number; numbers without one give the empty text.
std::string_view SocketErrorText(int32_t number);

// The Windows Sockets number a platform error stands for (10061 for a refused connection,
// 11001 for an unknown host, ...); 0 when it has none.
int32_t PlatformErrorNumber(const std::error_code& ec);

// The description the socket reports for a platform error: the text of its Windows Sockets
// number, or the platform's own message when that number has no text.
std::string PlatformErrorText(const std::error_code& ec);

}  // namespace SocketModule

}  // namespace net
