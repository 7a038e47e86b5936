#include "http/server.h"

#include "base/event.h"
#include "base/lifetime.h"
#include "base/number.h"
#include "base/text.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace http {

// The timer of a connection's request deadline, or of its send deadline. One wait is out at a
// time and is not moved for every request or every byte sent: a deadline that lies further out
// is looked at when the wait ends, so a busy keep-alive connection costs a timer operation per
// deadline length, not per request.
struct WebServerClient::Deadline {
    Deadline(asio::io_context& io, WebServerClient* owner, void (WebServerClient::*reached)())
        : io(&io), timer(io), owner(owner), reached(reached) {}
    asio::io_context* io;
    asio::steady_timer timer;
    WebServerClient* owner;  // null once the connection object is gone
    void (WebServerClient::*reached)();
    std::chrono::steady_clock::time_point due{};
    base::Lifetime wait;  // of the wait that counts, renewed for each: earlier ones are stale
    bool waiting = false;
};

WebServerClient::WebServerClient() = default;

WebServerClient::~WebServerClient() {
    if (server_ != nullptr) server_->unbind_slot(index_, this);
    release_answer_charge();
    if (deadline_) {
        deadline_->owner = nullptr;
        deadline_->timer.cancel();
    }
    drop_send_deadline();
}

void WebServerClient::AcceptClient(net::CSocket_Server& Server, int32_t Index) {
    Disconnect();
    reset_parser();
    sending_ = false;
    if (!Server.bind_slot(Index, this)) return;  // no connection there: stays unbound
    server_ = &Server;
    index_ = Index;
    client_address_ = Server.GetClientIP(Index);
    request_begun_ = false;
    start_deadline(Phase::Head);
}

void WebServerClient::reset_parser() {
    if (parser_) {
        parser_->reset();
    } else {
        parser_ = std::make_unique<RequestParser>(*this);
    }
}

void WebServerClient::ResetKeepAliveConnection() {
    reset_parser();
    release_body_charge();
    ClientHeaders.DeleteHeaders();
    extra_answer_headers.DeleteHeaders();
    request_begun_ = false;
    next_may_come_ = false;
    start_deadline(Phase::Head);
    if (early_.empty()) return;
    // Read in a later turn: the caller is inside an event of this connection.
    asio::post(server_->loop().context(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->server_ == nullptr || self->early_.empty()) return;
        std::string early = std::move(self->early_);
        self->early_.clear();
        self->slot_data_arrival(self->index_, early);
    });
}

void WebServerClient::release_request() {
    if (parse_state() != RequestParser::kComplete) return;
    release_body_charge();
    parser_.reset();
    if (server_ != nullptr) server_->keep_no_room(index_);
    ClientHeaders = WebClient_Header();
    std::string().swap(ClientCommand);
    std::string().swap(ClientPage);
    std::string().swap(ClientHTTPVersion);
    std::string().swap(ClientPostData);
    if (deadline_) {
        // A wait still out holds the timer until it has ended; it finds no owner then.
        deadline_->owner = nullptr;
        if (deadline_->waiting) deadline_->timer.cancel();
        deadline_.reset();
    }
}

std::shared_ptr<WebServerClient::Deadline> WebServerClient::make_deadline(
    void (WebServerClient::*reached)()) {
    return std::make_shared<Deadline>(server_->loop().context(), this, reached);
}

void WebServerClient::start_deadline(Phase phase) {
    phase_ = Phase::None;
    if (phase == Phase::None || server_ == nullptr) return;
    const int32_t ms = phase == Phase::Head ? deadlines.head_ms : deadlines.body_ms;
    if (ms <= 0) return;
    if (!deadline_ || deadline_->io != &server_->loop().context()) {
        if (deadline_) {
            deadline_->owner = nullptr;
            deadline_->timer.cancel();
        }
        deadline_ = make_deadline(&WebServerClient::deadline_reached);
    }
    phase_ = phase;
    deadline_->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!deadline_->waiting || deadline_->due < deadline_->timer.expiry()) {
        wait_until_due(deadline_);
    }
}

void WebServerClient::wait_until_due(const std::shared_ptr<Deadline>& d) {
    d->waiting = true;
    d->wait.renew();
    d->timer.expires_at(d->due);
    d->timer.async_wait([d, wait = d->wait.token()](const std::error_code& ec) {
        if (!wait.alive()) return;
        d->waiting = false;
        if (ec || d->owner == nullptr) return;
        (d->owner->*d->reached)();
    });
}

void WebServerClient::deadline_reached() {
    if (phase_ == Phase::None) return;
    if (std::chrono::steady_clock::now() < deadline_->due) {
        wait_until_due(deadline_);
        return;
    }
    const Phase phase = phase_;
    phase_ = Phase::None;
    auto self = weak_from_this().lock();  // a handler may drop the last reference
    Disconnect();
    if (phase == Phase::Head && !request_begun_) {
        // Nothing of a request came: an idle connection ends as quietly as a peer's close.
        base::raise_profiled_event("Event WebServerClient_ClientCancelled", OnClientCancelled);
        return;
    }
    base::raise_profiled_event(
        "Event WebServerClient_Error", OnError, kErrRequestTimeout,
        std::string(phase == Phase::Body ? "request body timed out" : "request timed out"));
}

void WebServerClient::slot_send_blocked(int32_t index) {
    if (index != index_) return;
    // A piece SendNow said was taken may have been batched and only partly taken since: the
    // rest is under way, and SendComplete follows.
    sending_ = true;
    if (deadlines.send_ms <= 0) return;
    // A wait that is out looks at the write when it ends.
    if (send_deadline_ && send_deadline_->waiting) return;
    const auto since = server_->send_stalled_since(index_);
    if (!since) return;
    if (!send_deadline_) send_deadline_ = make_deadline(&WebServerClient::send_deadline_reached);
    send_deadline_->due = *since + std::chrono::milliseconds(deadlines.send_ms);
    wait_until_due(send_deadline_);
}

void WebServerClient::send_deadline_reached() {
    const auto since = server_ ? server_->send_stalled_since(index_) : std::nullopt;
    if (!since || deadlines.send_ms <= 0) {
        // Everything went, or goes: the timer is given back until a write blocks again.
        drop_send_deadline();
        return;
    }
    send_deadline_->due = *since + std::chrono::milliseconds(deadlines.send_ms);
    if (std::chrono::steady_clock::now() < send_deadline_->due) {
        wait_until_due(send_deadline_);
        return;
    }
    auto self = weak_from_this().lock();  // a handler may drop the last reference
    WebServer* web_server = web_server_;
    const std::string text = client_address_ + " has taken no byte of its answer for " +
                             base::write_int(deadlines.send_ms) + " ms: connection closed";
    Disconnect();
    if (web_server != nullptr) {
        web_server->report_limit(text);
    } else {
        diag::WriteLog(text);
    }
    base::raise_profiled_event("Event WebServerClient_ClientCancelled", OnClientCancelled);
}

void WebServerClient::drop_send_deadline() {
    if (!send_deadline_) return;
    // A wait still out holds the timer until it has ended; it finds no owner then.
    send_deadline_->owner = nullptr;
    if (send_deadline_->waiting) send_deadline_->timer.cancel();
    send_deadline_.reset();
}

namespace {

// Counts size bytes of one connection (its charge) against what all of a server's connections
// hold together; false, with nothing counted, when they would pass bound. A small size always
// fits: peers holding large amounts must not lock everyone's small requests and answers out
// (the connection bound bounds those).
bool take_room(size_t& held, size_t& charge, size_t bound, size_t size, bool may_refuse) {
    if (may_refuse && size > WebServer::kAlwaysAnsweredBytes &&
        (size > bound || held > bound - size))
        return false;
    held += size;
    charge += size;
    return true;
}

// Gives a connection's charge back to what its server holds (none once it is let go).
void give_back(size_t* held, size_t& charge) {
    if (held != nullptr) *held -= charge;
    charge = 0;
}

}  // namespace

bool WebServerClient::charge_answer(size_t size) {
    WebServer& web = *web_server_;
    return take_room(web.answer_bytes_held_, answer_charge_, web.answer_hold_bytes, size, true);
}

bool WebServerClient::charge_body(size_t size, bool may_refuse) {
    if (web_server_ == nullptr || size == 0) return true;
    WebServer& web = *web_server_;
    return take_room(web.body_bytes_held_, body_charge_, web.body_hold_bytes, size, may_refuse);
}

void WebServerClient::release_body_charge() {
    if (body_charge_ == 0) return;
    give_back(web_server_ ? &web_server_->body_bytes_held_ : nullptr, body_charge_);
}

void WebServerClient::refuse_body(size_t size) {
    WebServer& web = *web_server_;
    const std::string text =
        client_address_ + " announced a request body of " +
        base::write_int(static_cast<long long>(size)) + " bytes, but bodies of " +
        base::write_int(static_cast<long long>(web.body_bytes_held_)) +
        " bytes are held and at most " +
        base::write_int(static_cast<long long>(web.body_hold_bytes)) + " may: connection closed";
    Disconnect();
    web.report_limit(text);
    base::raise_profiled_event("Event WebServerClient_ClientCancelled", OnClientCancelled);
}

void WebServerClient::release_answer_charge() {
    if (answer_charge_ == 0) return;
    give_back(web_server_ ? &web_server_->answer_bytes_held_ : nullptr, answer_charge_);
}

void WebServerClient::refuse_answer(size_t size) {
    WebServer& web = *web_server_;
    const std::string text =
        client_address_ + " asked for an answer of " +
        base::write_int(static_cast<long long>(size)) + " bytes, but answers of " +
        base::write_int(static_cast<long long>(web.answer_bytes_held_)) +
        " bytes wait to go out and at most " +
        base::write_int(static_cast<long long>(web.answer_hold_bytes)) + " may: connection closed";
    asio::io_context& io = server_->loop().context();
    Disconnect();
    web.report_limit(text);
    // Told on a later turn, never from inside the caller's SendAnswer.
    asio::post(io, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->bound()) return;
        base::raise_profiled_event("Event WebServerClient_ClientCancelled",
                                   self->OnClientCancelled);
    });
}

void WebServerClient::Cancel() {
    Disconnect();
}

void WebServerClient::Disconnect() {
    if (server_ == nullptr) return;
    net::CSocket_Server* server = server_;
    int32_t index = index_;
    detach();
    if (index != 0) {
        server->unbind_slot(index, this);
        server->Disconnect(index);
    }
}

void WebServerClient::detach() {
    release_answer_charge();
    release_body_charge();
    web_server_ = nullptr;
    server_ = nullptr;
    index_ = 0;
    phase_ = Phase::None;
    if (deadline_ && deadline_->waiting) deadline_->timer.cancel();
    drop_send_deadline();
}

size_t WebServerClient::unsent_bytes() const {
    return server_ ? server_->unsent_bytes(index_) : 0;
}

void WebServerClient::set_drain_mark(size_t mark) {
    if (server_ != nullptr) server_->set_drain_mark(index_, mark);
}

void WebServerClient::SendAnswer(std::string_view HTTPVersion, double Number,
                                 std::string_view Message, std::string_view ContentType,
                                 int32_t ContentLength, std::string_view ServerName,
                                 const WebClient_Header* Headers, bool SupportKeepAliveConnection) {
    diag::ProcedureScope scope("WebServerClient_SendAnswer");
    next_may_come_ = ContentLength >= 0 && SupportKeepAliveConnection &&
                     parse_state() == RequestParser::kComplete;
    // The head is built in one reused buffer and handed over as one piece; the listener would
    // join the lines into one write anyway.
    static thread_local std::string head;
    head.clear();
    auto line = [](std::string_view a, std::string_view b = {}) {
        head.append(a);
        head.append(b);
        head.append(base::kNewLine);
    };
    head.append(HTTPVersion);
    head.push_back(' ');
    head.append(base::write_number(Number));
    head.push_back(' ');
    line(Message);
    line("Server: ", ServerName.empty() ? std::string_view(DefaultServerName) : ServerName);
    if (Headers != nullptr) {
        for (const OneHeader& h : *Headers) {
            head.append(h.theName);
            line(": ", h.theValue);
        }
    }
    for (const OneHeader& h : extra_answer_headers) {
        head.append(h.theName);
        line(": ", h.theValue);
    }
    extra_answer_headers.DeleteHeaders();
    line("Content-Type: ", ContentType);
    if (ContentLength >= 0) line("Content-Length: ", base::write_int(ContentLength));
    line(SupportKeepAliveConnection && ContentLength >= 0 ? "Connection: Keep-Alive"
                                                          : "Connection: Close");
    line({});
    if (ContentLength >= 0 && web_server_ != nullptr) {
        const size_t size = head.size() + static_cast<size_t>(ContentLength);
        if (!charge_answer(size)) {
            refuse_answer(size);
            return;
        }
    }
    SendData(head);
}

void WebServerClient::SendData(std::string_view TheData) {
    if (server_ == nullptr) {
        sending_ = false;
        index_ = 0;
        return;
    }
    sending_ = true;
    server_->SendData(index_, TheData);
}

bool WebServerClient::SendNow(std::string_view TheData) {
    if (server_ == nullptr) {
        sending_ = false;
        index_ = 0;
        return false;
    }
    // All taken at once: nothing is under way, as before the call.
    if (server_->SendNow(index_, TheData)) return true;
    sending_ = true;
    return false;
}

std::string WebServerClient::GetClientIP() {
    // Taken when the connection was accepted; the peer's address does not change.
    return server_ ? client_address_ : std::string();
}

std::string WebServerClient::GetServerIP() {
    return server_ ? server_->GetServerIP(index_) : std::string();
}

void WebServerClient::slot_data_arrival(int32_t index, std::string_view data) {
    if (index != index_) return;
    auto self = weak_from_this().lock();  // a handler may drop the last reference
    if (parse_state() == RequestParser::kComplete) {
        // A client that waited for the answer may send its next request before this
        // connection has heard that the answer went out; that request must not be lost.
        if (next_may_come_ && early_.size() + data.size() <= kMostEarlyBytes) early_.append(data);
        return;
    }
    if (phase_ == Phase::Head && !data.empty()) request_begun_ = true;
    parser_->feed(data);
    parse_received();
}

void WebServerClient::parse_received() {
    // A handler may hand the connection over (release_request) or close it.
    while (server_ != nullptr && parser_) {
        RequestParser::Item item = parser_->next();
        switch (item.step) {
            case RequestParser::Step::NeedData:
                if (parser_->state() == RequestParser::kBody && phase_ == Phase::Head) {
                    const size_t size = static_cast<size_t>(std::max(ClientContentLength, 0));
                    if (body_charge_ == 0 && !charge_body(size, true)) {
                        refuse_body(size);
                        return;
                    }
                    start_deadline(Phase::Body);
                }
                return;
            case RequestParser::Step::RequestLine: {
                base::raise_profiled_event("Event WebServerClient_GetAnswer", OnGetAnswer);
                break;
            }
            case RequestParser::Step::Header: {
                ClientHeaders.NewHeader(std::string(item.name), std::string(item.value));
                diag::ProcedureScope scope("Event WebServerClient_NewHeader");
                if (OnNewHeader) {
                    // A copy: the handler may reset the list the entry lives in.
                    OneHeader header = *ClientHeaders.GetLastHeader();
                    base::raise_event("Event WebServerClient_NewHeader", OnNewHeader, header);
                }
                break;
            }
            case RequestParser::Step::Complete:
                // A body that came with its head in one delivery is counted now.
                if (body_charge_ == 0)
                    charge_body(static_cast<size_t>(std::max(ClientContentLength, 0)), false);
                phase_ = Phase::None;  // the handler may begin the next request's
                base::raise_event("Event WebServerClient_ReadyForData", OnReadyForData);
                break;
            case RequestParser::Step::Failed: {
                int32_t number = item.number;
                std::string description(item.description);
                Disconnect();
                base::raise_profiled_event("Event WebServerClient_Error", OnError, number,
                                           description);
                return;
            }
        }
    }
}

void WebServerClient::slot_send_complete(int32_t index) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    sending_ = false;
    release_answer_charge();  // everything of the answers has gone
    base::raise_profiled_event("Event WebServerClient_SendComplete", OnSendComplete);
}

void WebServerClient::slot_closed(int32_t index) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    if (diag::g_hooks_active) {
        diag::WriteProcessInfo(server_ == nullptr
                                   ? std::string("Socket-instanz not available")
                                   : "myPort=" + base::write_int(server_->GetPort(0)));
        diag::WriteProcessInfo("IP=" + client_address_);
    }
    detach();
    base::raise_profiled_event("Event WebServerClient_ClientCancelled", OnClientCancelled);
}

void WebServerClient::slot_error(int32_t index, int16_t number, const std::string& description) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    detach();
    base::raise_profiled_event("Event WebServerClient_Error", OnError, number, description);
}

void WebServerClient::slot_detached(int32_t index) {
    if (index == index_) detach();
}

void WebServerClient::slot_drained(int32_t index) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    base::raise_event("Event WebServerClient_Drained", OnDrained);
}

WebServer::WebServer(net::EventLoop& loop) : server_(std::make_unique<net::CSocket_Server>(loop)) {
    server_->OnNewClient = [this](int32_t index) { on_new_client(index); };
    server_->OnClosed = [](int32_t index) {
        if (index == 0) diag::WriteLog("Server_Closed");
    };
    server_->OnError = [](int32_t index, int16_t number, const std::string& description) {
        if (index != 0) return;
        diag::WriteLog("Server_Error(" + base::write_int(number) + ", \"" + description + "\")");
    };
    server_->OnLimitReached = [this](const std::string& text) { report_limit(text); };
}

WebServer::~WebServer() = default;

bool WebServer::Listen(int32_t Port, std::string_view Address) {
    return server_->Listen(Port, Address);
}

int32_t WebServer::GetPort() {
    return server_->GetPort(0);
}

void WebServer::Disconnect() {
    server_->Disconnect(0);
}

void WebServer::Cancel() {
    server_->Cancel();
}

void WebServer::report_limit(const std::string& text) {
    diag::WriteLog(text);
    base::raise_event("Event WebServer_LimitReached", OnLimitReached, text);
}

void WebServer::on_new_client(int32_t index) {
    auto client = std::make_shared<WebServerClient>();
    client->deadlines = deadlines;
    client->AcceptClient(*server_, index);
    if (client->bound()) client->web_server_ = this;
    if (diag::g_hooks_active) {
        diag::WriteProcessInfo("myPort=" + base::write_int(GetPort()));
        diag::WriteProcessInfo("IP=" + client->GetClientIP());
    }
    base::raise_profiled_event("Event WebServer_NewClient", OnNewClient, std::move(client));
}

}  // namespace http
