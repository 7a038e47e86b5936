/*
 * Sends one HTTP request at a time over a socket and reports the answer through events. GetPage
 * stores the request and connects, or takes the connection still open; on_connected starts a short
 * timer, send_request writes the request, and on_data feeds the parser and raises an event for
 * each item. A handler may start another request or destroy the client, so code that goes on after
 * an event first checks a token of request_ or life_. A kept connection that ends before any
 * answer byte gets one silent resend, while a timer may limit the wait for the answer.
 */
#include "http/client.h"

#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "http/url.h"

#include <limits>

namespace http {

namespace {

// Defaults shared by the whole process. A client copies the proxy and the timeout when it is
// constructed, so later changes reach only clients made afterwards; the user agent is read at each
// GetPage that names none.
struct ModuleState {
    std::string proxy_server;
    int32_t proxy_port = 0;
    std::string user_agent = "Vintor_GameServer/0.1";
    int32_t answer_timeout_ms = 0;
};

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

int32_t to_port(std::string_view text) {
    long long n = base::read_whole_number(text);
    // Clamped because a plain narrowing would wrap: 4294967376 would turn into port 80.
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(n);
}

constexpr std::string_view kContentLengthTooLarge = "Content-Length does not fit in 32 bits";

}  // namespace

namespace WebClient_Modul {

void LoadProxySettings(std::string_view proxyserver, std::string_view proxyport) {
    module_state().proxy_server = std::string(proxyserver);
    module_state().proxy_port = to_port(proxyport);
}
const std::string& ProxyServer() {
    return module_state().proxy_server;
}
int32_t ProxyPort() {
    return module_state().proxy_port;
}
void SetDefaultUserAgent(std::string user_agent) {
    module_state().user_agent = std::move(user_agent);
}
const std::string& DefaultUserAgent() {
    return module_state().user_agent;
}
void SetAnswerTimeout(int32_t milliseconds) {
    // A negative time becomes 0, which start_answer_timer takes as no limit.
    module_state().answer_timeout_ms = std::max(milliseconds, 0);
}
int32_t AnswerTimeout() {
    return module_state().answer_timeout_ms;
}

}  // namespace WebClient_Modul

WebClient::WebClient(net::EventLoop& loop)
    : ProxyServer(WebClient_Modul::ProxyServer()),
      ProxyPort(WebClient_Modul::ProxyPort()),
      AnswerTimeoutMs(WebClient_Modul::AnswerTimeout()),
      socket_(loop),
      myTimer(loop),
      SendRequestTimer(loop),
      answer_timer_(loop) {
    socket_.OnConnect = [this] { on_connected(); };
    socket_.OnDataArrival = [this](std::string_view bytes, const std::string&) { on_data(bytes); };
    socket_.OnClosed = [this] { on_closed(); };
    socket_.OnError = [this](int32_t number, const std::string& text) {
        on_socket_error(number, text);
    };
    myTimer.OnTimer = [this] { on_retry(); };
    SendRequestTimer.OnTimer = [this] { send_request(); };
    answer_timer_.OnTimer = [this] { on_answer_timeout(); };
}

WebClient::~WebClient() {
    // Ended first, so that an on_data still on the call stack, whose handler destroyed the client,
    // finds its token dead and returns.
    life_.end();
    myTimer.StoppTimer();
    SendRequestTimer.StoppTimer();
    answer_timer_.StoppTimer();
    socket_.Cancel();
}

void WebClient::info(std::string_view text) const {
    if (diag::g_hooks_active) diag::WriteProcessInfo(text);
}

void WebClient::info_url() const {
    if (diag::g_hooks_active) diag::WriteProcessInfo("URL=" + myAddress);
}

void WebClient::reset_answer() {
    parser_.reset();
    Data.clear();
    answer_Headers.DeleteHeaders();
    // -1 stands for no length announced, in which case the body ends with the connection.
    answer_ContentLength = -1;
    // The wish holds unless a Connection header says otherwise.
    answer_CanKeepAlive = keep_alive_wish_;
}

void WebClient::GetPage(std::string_view Adresse, std::string_view HTTP_Command,
                        std::string_view HTTP_Version, std::string_view HTTP_Referer,
                        std::string_view HTTP_UserAgent, std::string HTTP_Content,
                        std::string_view HTTP_ContentType, OtherHeaders otherHeaders,
                        CookieSource HTTP_Cookies, bool UseKeepAliveConnection) {
    diag::ProcedureScope scope("WebClient_GetPage");
    // Kept in a local, because the client may be gone by the time the last line of this method
    // tests it.
    const bool infos = diag::g_hooks_active;
    // Tokens of the previous request die here, so an on_data loop that called this method through
    // a handler stops instead of reading on into the new request.
    request_.renew();
    keep_alive_wish_ = UseKeepAliveConnection;
    reset_answer();
    resent_ = false;
    // Started before connecting, so the limit covers the connection set-up as well as the answer.
    start_answer_timer();

    std::string_view address = Adresse;
    if (address.size() >= 7 && base::equals_ignore_case(address.substr(0, 7), "http://")) {
        address.remove_prefix(7);
    }
    myAddress = "http://";
    myAddress += address;
    UrlParts parts = SplitUrl(address);
    myServer = std::move(parts.Host);
    myPort = to_port(parts.Port);
    myPage = std::move(parts.Page);

    myCommand = std::string(HTTP_Command);
    myHTTPVersion = std::string(HTTP_Version);
    myReferer = std::string(HTTP_Referer);
    myUserAgent =
        HTTP_UserAgent.empty() ? WebClient_Modul::DefaultUserAgent() : std::string(HTTP_UserAgent);
    myContent = std::move(HTTP_Content);
    myContentType = std::string(HTTP_ContentType);

    if (infos) {
        info("myAddress: " + myAddress);
        info("myServer: " + myServer);
        info("myPort: " + base::write_int(myPort));
        info("myCommand: " + myCommand);
        info("myPage: " + myPage);
        info("myHTTPVersion: " + myHTTPVersion);
        info("myReferer: " + myReferer);
        info("myUserAgent: " + myUserAgent);
        info("Len(myContent) = " + base::write_int(static_cast<long long>(myContent.size())));
    }

    myOtherHeaders.clear();
    if (otherHeaders.list) {
        info("TypeOf otherHeaders Is WebClient_Header");
        for (const OneHeader& h : *otherHeaders.list) {
            myOtherHeaders += h.theName;
            myOtherHeaders += ": ";
            myOtherHeaders += h.theValue;
            myOtherHeaders += base::kNewLine;
        }
    } else if (otherHeaders.is_text) {
        info("TypeOf otherHeaders Is 'something else' (perhaps a string)");
        // Text is sent as it stands, so it must bring its own line ends, including the last; the
        // list form above adds them to each header.
        myOtherHeaders = std::string(otherHeaders.text);
    } else {
        info("ohterHeaders Is Nothing");
    }

    myCookies.clear();
    if (HTTP_Cookies.list) {
        info("TypeOf HTTP_Cookies Is httpCookie");
        // The list is asked with the full address, so myAddress must be set before this point.
        myCookies = HTTP_Cookies.list->GetString(myAddress);
    } else if (HTTP_Cookies.is_text) {
        info("TypeOf HTTP_Cookies Is 'something else' (perhaps a string)");
        myCookies = std::string(HTTP_Cookies.text);
    } else {
        info("HTTP_Cookies Is Nothing");
    }

    const bool proxy = !ProxyServer.empty();
    const std::string& host = proxy ? ProxyServer : myServer;
    const int32_t port = proxy ? ProxyPort : myPort;
    if (infos) {
        if (proxy) {
            info("use following proxy -> " + ProxyServer + ":" + base::write_int(ProxyPort));
        } else {
            info("use a direct connection to server");
        }
    }

    // The comparison is with the peer the socket was connected to, which is the proxy when there
    // is one. Requests to two different servers through the same proxy can therefore share a
    // connection.
    if (UseKeepAliveConnection && port == last_port_ && base::to_lower(host) == last_host_ &&
        socket_.State == net::CSocket::kStateConnected) {
        info("use open keep-alive connection");
        reused_connection_ = true;
        // The connection is already up, so the step that OnConnect triggers on a new one is called
        // directly.
        on_connected();
    } else {
        info("connect to server");
        reused_connection_ = false;
        socket_.Disconnect();
        // Connect may report a failure at once, through a handler that may destroy this client;
        // nothing of it is touched afterwards.
        connect_target();
    }
    if (infos) diag::WriteProcessInfo("End");
}

void WebClient::connect_target() {
    const bool proxy = !ProxyServer.empty();
    const std::string& host = proxy ? ProxyServer : myServer;
    // The target is recorded before Connect, since nothing of the client may be touched after that
    // call.
    last_port_ = proxy ? ProxyPort : myPort;
    last_host_ = base::to_lower(host);
    socket_.Connect(host, last_port_);
}

void WebClient::on_connected() {
    // The request goes out from a timer, not from here. While that timer runs, on_closed can tell
    // that the request was not sent yet.
    SendRequestTimer.Delay = kSendDelayMs;
    SendRequestTimer.StartTimer();
}

void WebClient::send_request() {
    SendRequestTimer.StoppTimer();
    // The connection may have ended during the delay.
    if (socket_.State != net::CSocket::kStateConnected) return;
    const std::string_view crlf = base::kNewLine;
    const bool proxy = !ProxyServer.empty();

    // Each line goes to the socket as its own piece; the socket joins them into one write.
    std::string line;
    line.reserve(256);
    auto send_line = [&](std::initializer_list<std::string_view> parts) {
        line.clear();
        for (std::string_view p : parts) line += p;
        line += crlf;
        socket_.SendData(line);
    };
    // A proxy needs the whole address to find the server; the server itself gets only the page.
    send_line({myCommand, " ", proxy ? myAddress : myPage, " ", myHTTPVersion});
    if (!myReferer.empty()) send_line({"Referer: ", myReferer});
    send_line({"Accept: */*"});
    if (base::equals_ignore_case(myHTTPVersion, "HTTP/1.1")) {
        // The Host line names the target server, also when the request goes through a proxy.
        if (myPort == 80) {
            send_line({"Host: ", myServer});
        } else {
            send_line({"Host: ", myServer, ":", base::write_int(myPort)});
        }
    }
    send_line({"User-Agent: ", myUserAgent});
    send_line({"Accept-Language: de"});
    // Both lines depend on there being content, so a request with empty content announces no
    // length.
    if (!myContent.empty()) {
        send_line({"Content-Length: ", base::write_int(static_cast<long long>(myContent.size()))});
        send_line({"Content-Type: ", myContentType});
    }
    if (!myCookies.empty()) send_line({"Cookie: ", myCookies});
    if (!myOtherHeaders.empty()) socket_.SendData(myOtherHeaders);
    send_line({keep_alive_wish_ ? "Connection: Keep-Alive" : "Connection: Close"});
    // The empty line ends the headers, so it has to follow the last of them and precede the
    // content.
    socket_.SendData(crlf);
    if (!myContent.empty()) socket_.SendData(myContent);
}

void WebClient::on_data(std::string_view bytes) {
    // Taken before any event, so that it belongs to the request this delivery answers.
    const base::Lifetime::Token request = request_.token();
    if (!bytes.empty()) {
        // From the first byte on, resend_on_fresh_connection refuses: the server has evidently
        // received the request.
        answer_begun_ = true;
        // A stream that has begun may stay quiet for as long as it likes.
        if (AnswerIsStream) answer_timer_.StoppTimer();
    }
    // The delivery may be handled on while `request` is alive: the client lives and no handler
    // started, repeated or stopped a request.
    const base::Lifetime::Token life = life_.token();

    parser_.feed(bytes);
    for (;;) {
        AnswerParser::Item item = parser_.next();
        switch (item.step) {
            case AnswerParser::Step::NeedData:
            case AnswerParser::Step::Stopped:
                return;
            case AnswerParser::Step::Failed:
                report_error(0, std::string(item.failure));
                return;
            case AnswerParser::Step::StatusLine: {
                // Copied into members before the event, because the item's views end with the next
                // call into the parser.
                answer_Version = std::string(item.version);
                answer_Number = item.number;
                answer_Message = std::string(item.message);
                info_url();
                if (OnGetAnswer)
                    base::raise_profiled_event("Event WebClient_GetAnswer", OnGetAnswer);
                // A dead token means that the request was replaced or stopped, or that the client
                // is gone, so not even the parser may be touched.
                if (!request.alive()) return;
                break;
            }
            case AnswerParser::Step::Header: {
                std::string name_upper = base::to_upper(item.name);
                if (name_upper == "CONTENT-LENGTH") {
                    std::optional<int32_t> length = read_content_length(item.value);
                    if (!length) {
                        report_error(0, std::string(kContentLengthTooLarge));
                        return;
                    }
                    answer_ContentLength = *length;
                } else if (name_upper == "CONNECTION") {
                    // Case and surrounding blanks do not matter; any other value, such as "close",
                    // turns keep-alive off for this answer.
                    answer_CanKeepAlive =
                        base::to_upper(base::trim_view(item.value)) == "KEEP-ALIVE";
                }
                // The handler gets its own copy: it may start a new request, which empties
                // answer_Headers.
                OneHeader header = MakeHeader(std::string(item.name), std::string(item.value));
                answer_Headers.NewHeader(header);
                info_url();
                info(header.theName);
                if (OnNewHeader) {
                    base::raise_profiled_event("Event WebClient_NewHeader", OnNewHeader, header);
                }
                // Two checks in a row: the first asks whether the client still exists, which the
                // info call needs, the second whether this request is still the current one.
                if (!life.alive()) return;
                info("Ende");
                if (!request.alive()) return;
                break;
            }
            case AnswerParser::Step::BodyStart: {
                info_url();
                if (OnStartOfDataArrival) {
                    base::raise_profiled_event("Event WebClient_StartOfDataArrival",
                                               OnStartOfDataArrival);
                }
                if (!request.alive()) return;
                // Called even when the rest of the delivery is empty: with "Content-Length: 0" the
                // end is raised here, as no further byte may come.
                body_piece(item.body);
                // The item took all that was left of the delivery, so there is nothing more to ask
                // the parser for.
                return;
            }
            case AnswerParser::Step::Body:
                body_piece(item.body);
                return;
        }
    }
}

// Takes one piece of body (possibly empty, at the end of the headers). Returns false when the
// client is gone or a handler moved on to another request.
bool WebClient::body_piece(std::string_view piece) {
    const base::Lifetime::Token request = request_.token();
    if (!piece.empty()) {
        // Data collects the whole body, while the handler gets only the new piece.
        Data.append(piece);
        info_url();
        if (OnDataArrival) {
            base::raise_profiled_event("Event WebClient_DataArrival", OnDataArrival, piece);
            if (!request.alive()) return false;
        }
    }
    // With a length of 10 and pieces of 4 and 6 bytes, the first leaves 4 and goes on, the second
    // reaches 10 and raises the end. A length of -1 never ends here; on_closed does that.
    if (answer_ContentLength >= 0 && static_cast<int64_t>(Data.size()) >= answer_ContentLength) {
        answer_timer_.StoppTimer();
        base::raise_event("Event WebClient_EndOfDataArrival", OnEndOfDataArrival);
    }
    return request.alive();
}

void WebClient::on_closed() {
    // Tried before any event, so the users of the client do not notice that a kept connection had
    // gone stale.
    if (resend_on_fresh_connection()) return;
    if (SendRequestTimer.IsRunning()) {
        // The server closed before the request went out.
        SendRequestTimer.StoppTimer();
        report_error(0, "Server cancelled");
        return;
    }
    // Taken only after the resend was ruled out, because a resend renews request_.
    const base::Lifetime::Token request = request_.token();
    info_url();
    if (OnClosed) {
        base::raise_profiled_event("Event WebClient_Closed", OnClosed);
        if (!request.alive()) return;
    }
    if (parser_.state() != AnswerParser::kBody) {
        // Closed before the answer's headers were complete: no answer arrived, which must not
        // look like an answer that ended.
        report_error(0, "Server disconnected");
    } else if (answer_ContentLength < 0) {
        // Without an announced length, the close is the regular end of the body.
        answer_timer_.StoppTimer();
        base::raise_event("Event WebClient_EndOfDataArrival", OnEndOfDataArrival);
    } else if (static_cast<int64_t>(Data.size()) < answer_ContentLength) {
        report_error(0, "Server disconnected");
    }
}

void WebClient::on_socket_error(int32_t number, const std::string& description) {
    if (resend_on_fresh_connection()) return;
    report_error(number, description);
}

bool WebClient::resend_on_fresh_connection() {
    // Only a connection that served an earlier request may have been closed by the server while
    // it was idle; that the request never reached it is then all that can be told from the
    // outside, as long as no byte of an answer came.
    if (!reused_connection_ || resent_ || answer_begun_ || myTimer.IsRunning()) return false;
    resent_ = true;
    reused_connection_ = false;
    info("kept connection ended before an answer; the request goes out again on a new one");
    SendRequestTimer.StoppTimer();
    request_.renew();
    // The stored request and keep_alive_wish_ stay as they are. The answer timer is not restarted,
    // so one limit spans both attempts.
    reset_answer();
    socket_.Disconnect();
    connect_target();
    // A constant, since connect_target may have led to the client's destruction.
    return true;
}

void WebClient::start_answer_timer() {
    // Cleared before the early return, because the resend decision needs it even when no limit is
    // set.
    answer_begun_ = false;
    answer_timer_.StoppTimer();
    if (AnswerTimeoutMs <= 0) return;
    answer_timer_.Delay = AnswerTimeoutMs;
    answer_timer_.StartTimer();
}

void WebClient::on_answer_timeout() {
    answer_timer_.StoppTimer();
    SendRequestTimer.StoppTimer();
    // Ends the request, so code holding a token of it does not carry on after the timeout.
    request_.renew();
    // Dividing by 1000.0 keeps the fraction: 2500 ms is reported as 2.5.
    const std::string seconds = base::write_number(AnswerTimeoutMs / 1000.0);
    report_error(kAnswerTimeoutNumber,
                 (AnswerIsStream ? "no byte of the answer within " : "no answer within ") +
                     seconds + " s from " + myAddress);
}

void WebClient::report_error(int32_t number, const std::string& description) {
    // Timer and connection are shut down before OnError, so a handler can call GetPage or Again at
    // once. The event comes last because the handler may destroy the client.
    answer_timer_.StoppTimer();
    socket_.Disconnect();
    if (diag::g_hooks_active) {
        info_url();
        info("Nr: " + base::write_int(number));
        info("Description: " + description);
    }
    if (OnError) base::raise_profiled_event("Event WebClient_Error", OnError, number, description);
}

void WebClient::Again(int32_t WaitTime) {
    // This only sets the delay; on_retry later repeats the request from the stored fields.
    myTimer.Delay = WaitTime;
    myTimer.StartTimer();
}

void WebClient::on_retry() {
    myTimer.StoppTimer();
    request_.renew();
    reset_answer();
    // A repetition uses a new connection, so the silent resend for kept connections does not apply
    // to it.
    reused_connection_ = false;
    resent_ = false;
    // The repeated request gets the full time limit again; the waiting time before it does not
    // count.
    start_answer_timer();
    socket_.Disconnect();
    connect_target();
}

void WebClient::Cancel() {
    // Renewed first, so an on_data further up the call stack stops once the handler that called
    // Cancel returns.
    request_.renew();
    myTimer.StoppTimer();
    SendRequestTimer.StoppTimer();
    answer_timer_.StoppTimer();
    socket_.Cancel();
}

void WebClient::SetProxy(std::string_view TheAddress) {
    // "proxy:3128" gives server "proxy" and port 3128; without a colon the port is 8080. Empty
    // text leaves ProxyServer empty, which means a direct connection. Only this client is
    // affected, from its next connection on.
    size_t colon = TheAddress.find(':');
    if (colon == std::string_view::npos) {
        ProxyServer = std::string(TheAddress);
        ProxyPort = 8080;
    } else {
        ProxyServer = std::string(TheAddress.substr(0, colon));
        ProxyPort = to_port(TheAddress.substr(colon + 1));
    }
}

void WebClient::Disconnect() {
    // As in Cancel, the rest of a delivery being handled is dropped once the calling handler
    // returns.
    request_.renew();
    // A repetition scheduled through Again is given up as well; otherwise it would connect again
    // later.
    myTimer.StoppTimer();
    answer_timer_.StoppTimer();
    socket_.Disconnect();
}

}  // namespace http
