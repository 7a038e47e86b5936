#include "http/server.h"

#include "base/number.h"
#include "base/text.h"

#include <utility>

namespace http {

namespace {

// Raises an event through a copy of its handler, so that the handler may replace or clear
// itself (or destroy its owner) while it runs.
template <typename Event, typename... Args>
void raise_event(const Event& event, Args&&... args) {
    if (!event) return;
    Event handler = event;
    handler(std::forward<Args>(args)...);
}

}  // namespace

WebServerClient::WebServerClient() = default;

WebServerClient::~WebServerClient() {
    if (server_ != nullptr) server_->unbind_slot(index_, this);
}

void WebServerClient::AcceptClient(net::CSocket_Server& Server, int32_t Index) {
    Disconnect();
    parser_.reset();
    sending_ = false;
    if (!Server.bind_slot(Index, this)) return;  // no connection there: stays unbound
    server_ = &Server;
    index_ = Index;
    client_address_ = Server.GetClientIP(Index);
}

void WebServerClient::ResetKeepAliveConnection() {
    parser_.reset();
    ClientHeaders.DeleteHeaders();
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
    server_ = nullptr;
    index_ = 0;
}

void WebServerClient::SendAnswer(std::string_view HTTPVersion, double Number,
                                 std::string_view Message, std::string_view ContentType,
                                 int32_t ContentLength, std::string_view ServerName,
                                 const WebClient_Header* Headers, bool SupportKeepAliveConnection) {
    diag::ProcedureScope scope("WebServerClient_SendAnswer");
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
    line("Content-Type: ", ContentType);
    if (ContentLength >= 0) line("Content-Length: ", base::write_int(ContentLength));
    line(SupportKeepAliveConnection && ContentLength >= 0 ? "Connection: Keep-Alive"
                                                          : "Connection: Close");
    line({});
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

std::string WebServerClient::GetClientIP() {
    return server_ ? server_->GetClientIP(index_) : std::string();
}

std::string WebServerClient::GetServerIP() {
    return server_ ? server_->GetServerIP(index_) : std::string();
}

void WebServerClient::slot_data_arrival(int32_t index, std::string_view data) {
    if (index != index_) return;
    auto self = weak_from_this().lock();  // a handler may drop the last reference
    parser_.feed(data);
    parse_received();
}

void WebServerClient::parse_received() {
    while (server_ != nullptr) {
        RequestParser::Item item = parser_.next();
        switch (item.step) {
            case RequestParser::Step::NeedData:
                return;
            case RequestParser::Step::RequestLine: {
                diag::ProcedureScope scope("Event WebServerClient_GetAnswer");
                raise_event(OnGetAnswer);
                break;
            }
            case RequestParser::Step::Header: {
                ClientHeaders.NewHeader(std::string(item.name), std::string(item.value));
                diag::ProcedureScope scope("Event WebServerClient_NewHeader");
                if (OnNewHeader) {
                    // A copy: the handler may reset the list the entry lives in.
                    OneHeader header = *ClientHeaders.GetLastHeader();
                    raise_event(OnNewHeader, header);
                }
                break;
            }
            case RequestParser::Step::Complete:
                raise_event(OnReadyForData);
                break;
            case RequestParser::Step::Failed: {
                int32_t number = item.number;
                std::string description(item.description);
                Disconnect();
                diag::ProcedureScope scope("Event WebServerClient_Error");
                raise_event(OnError, number, description);
                return;
            }
        }
    }
}

void WebServerClient::slot_send_complete(int32_t index) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    sending_ = false;
    diag::ProcedureScope scope("Event WebServerClient_SendComplete");
    raise_event(OnSendComplete);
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
    diag::ProcedureScope scope("Event WebServerClient_ClientCancelled");
    raise_event(OnClientCancelled);
}

void WebServerClient::slot_error(int32_t index, int16_t number, const std::string& description) {
    if (index != index_) return;
    auto self = weak_from_this().lock();
    detach();
    diag::ProcedureScope scope("Event WebServerClient_Error");
    raise_event(OnError, number, description);
}

void WebServerClient::slot_detached(int32_t index) {
    if (index == index_) detach();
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
}

WebServer::~WebServer() = default;

bool WebServer::Listen(int32_t Port) {
    return server_->Listen(Port);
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

void WebServer::on_new_client(int32_t index) {
    auto client = std::make_shared<WebServerClient>();
    client->AcceptClient(*server_, index);
    if (diag::g_hooks_active) {
        diag::WriteProcessInfo("myPort=" + base::write_int(GetPort()));
        diag::WriteProcessInfo("IP=" + client->GetClientIP());
    }
    diag::ProcedureScope scope("Event WebServer_NewClient");
    raise_event(OnNewClient, std::move(client));
}

}  // namespace http
