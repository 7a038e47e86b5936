// The HTTP client (WebClient): one HTTP/1.x request at a time over an outgoing socket, the answer
// reported through events as it arrives; keep-alive reuse, proxy use and delayed repetition.
// WebClient_Modul holds the proxy settings and the default user agent every new client starts with.
#pragma once

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "http/answer_parser.h"
#include "http/cookie.h"
#include "http/header_list.h"
#include "net/event_loop.h"
#include "net/socket.h"
#include "net/timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

namespace WebClient_Modul {

// Takes the settings "proxyserver" (host, empty for none) and "proxyport" (text read as a whole
// number) as the program read them at start-up; every WebClient created afterwards uses them.
void LoadProxySettings(std::string_view proxyserver, std::string_view proxyport);
const std::string& ProxyServer();
int32_t ProxyPort();

// The user agent sent when a request names none: the program name, "/" and its version. Each
// program sets its own at start-up; "Vintor_GameServer/0.1" until then.
void SetDefaultUserAgent(std::string user_agent);
const std::string& DefaultUserAgent();

// The longest wait for an answer, in milliseconds, that every WebClient created afterwards starts
// with (0: no limit, until a program sets one at start-up).
void SetAnswerTimeout(int32_t milliseconds);
int32_t AnswerTimeout();

}  // namespace WebClient_Modul

// The extra header lines of a request: absent, a header list (written as "name: value" lines in
// order), or text holding complete header lines each ending in CR LF.
struct OtherHeaders {
    OtherHeaders() = default;
    OtherHeaders(std::nullptr_t) {}
    OtherHeaders(const WebClient_Header& headers) : list(&headers) {}
    OtherHeaders(std::string_view lines) : text(lines), is_text(true) {}
    OtherHeaders(const std::string& lines) : text(lines), is_text(true) {}
    OtherHeaders(const char* lines) : text(lines), is_text(true) {}

    const WebClient_Header* list = nullptr;
    std::string_view text;
    bool is_text = false;
};

// The cookies of a request: absent, a cookie list (its cookies for the address), or the value of
// the "Cookie: " header as text.
struct CookieSource {
    CookieSource() = default;
    CookieSource(std::nullptr_t) {}
    CookieSource(const httpCookie& cookies) : list(&cookies) {}
    CookieSource(std::string_view value) : text(value), is_text(true) {}
    CookieSource(const std::string& value) : text(value), is_text(true) {}
    CookieSource(const char* value) : text(value), is_text(true) {}

    const httpCookie* list = nullptr;
    std::string_view text;
    bool is_text = false;
};

class WebClient {
  public:
    // Delay between connecting (or finding the kept connection) and sending the request.
    static constexpr int32_t kSendDelayMs = 100;
    // The error number of a request given up for its answer's time-out (the Windows Sockets
    // number of a timed-out connection).
    static constexpr int32_t kAnswerTimeoutNumber = 10060;

    explicit WebClient(net::EventLoop& loop);
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // The answer to the current request, filled as it arrives.
    std::string Data;                 // the body so far; users may empty it between pieces
    std::string answer_Version;       // first word of the status line, e.g. HTTP/1.1
    double answer_Number = 0;         // the status code
    std::string answer_Message;       // the reason phrase
    WebClient_Header answer_Headers;  // every answer header in arrival order
    int32_t answer_ContentLength =
        -1;                            // -1 until a Content-Length arrives (and for a negative one)
    bool answer_CanKeepAlive = false;  // true when a Connection header says keep-alive

    // Proxy used for requests: empty ProxyServer means direct connections.
    std::string ProxyServer;
    int32_t ProxyPort = 0;

    // A request whose answer is not complete this many ms after it was started fails with
    // kAnswerTimeoutNumber (0: no limit). For a stream (AnswerIsStream) only its first byte must
    // come in that time: a stream that carried nothing, not even its head, is given up.
    int32_t AnswerTimeoutMs = 0;
    bool AnswerIsStream = false;

    // Starts a request; the answer arrives through the events. Adresse is host[:port][/page],
    // with or without "http://". An empty HTTP_UserAgent sends the program's default one.
    // With UseKeepAliveConnection, an open connection to the same server and port is reused.
    void GetPage(std::string_view Adresse, std::string_view HTTP_Command,
                 std::string_view HTTP_Version, std::string_view HTTP_Referer,
                 std::string_view HTTP_UserAgent, std::string HTTP_Content,
                 std::string_view HTTP_ContentType, OtherHeaders otherHeaders,
                 CookieSource HTTP_Cookies, bool UseKeepAliveConnection);
    // Repeats the current request on a new connection after WaitTime ms (a wait already under
    // way goes on unchanged).
    void Again(int32_t WaitTime);
    // Stops both timers and closes the connection for good; no event follows.
    void Cancel();
    // host[:port] sets ProxyServer and ProxyPort; without a port, 8080.
    void SetProxy(std::string_view TheAddress);
    // "http://" followed by the address of the current request.
    const std::string& GetAdresse() const { return myAddress; }
    // Stops a pending repetition and closes the connection, without any event.
    void Disconnect();

    // Events. Handlers may call GetPage, Again, Disconnect or Cancel; a failure thrown inside a
    // handler is caught and written as an info line.
    std::function<void()> OnEndOfDataArrival;                     // the announced body is complete
    std::function<void(std::string_view NewData)> OnDataArrival;  // one piece of body
    std::function<void()> OnClosed;  // the server closed the connection
    std::function<void(const OneHeader& TheHeader)> OnNewHeader;
    std::function<void()> OnGetAnswer;  // the status line is in
    std::function<void(int32_t Number, const std::string& Description)> OnError;
    std::function<void()> OnStartOfDataArrival;  // the headers are complete

    // The connection, for tests and diagnostics.
    const net::CSocket& socket() const { return socket_; }

  private:
    void reset_answer();
    void connect_target();
    void on_connected();
    void send_request();
    void on_data(std::string_view bytes);
    void on_closed();
    void on_socket_error(int32_t number, const std::string& description);
    void on_retry();
    void on_answer_timeout();
    void start_answer_timer();
    // Sends the request again on a new connection when the kept connection it went out on ended
    // before any byte of the answer came (the server had closed it while idle); once per
    // request. False when that does not apply.
    bool resend_on_fresh_connection();
    void report_error(int32_t number, const std::string& description);
    bool body_piece(std::string_view piece);
    void info(std::string_view text) const;
    void info_url() const;

    // The request being made.
    std::string myAddress;
    std::string myServer;
    int32_t myPort = 80;
    std::string myCommand;
    std::string myPage;
    std::string myHTTPVersion;
    std::string myReferer;
    std::string myUserAgent;
    std::string myContent;
    std::string myContentType;
    std::string myOtherHeaders;
    std::string myCookies;
    bool keep_alive_wish_ = false;
    // The request went out on a connection kept from an earlier one; it was sent again on a
    // fresh one; a byte of its answer came.
    bool reused_connection_ = false;
    bool resent_ = false;
    bool answer_begun_ = false;

    AnswerParser parser_;
    // Where the socket was last sent: host (lower case) and port.
    std::string last_host_;
    int32_t last_port_ = -1;
    // Ends with the client; an event handler may destroy it.
    base::Lifetime life_;
    // Renewed by every start, repetition and stop, so a delivery being handled notices that a
    // handler moved on to something else; ends with the client as well.
    base::Lifetime request_;

    net::CSocket socket_;
    net::ATimer myTimer;
    net::ATimer SendRequestTimer;
    net::ATimer answer_timer_;
    diag::InstanceCount count_{"WebClient"};
};

}  // namespace http
