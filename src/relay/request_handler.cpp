#include "relay/request_handler.h"

#include "base/number.h"
#include "metrics/counts.h"
#include "base/text.h"
#include "relay/cross_origin.h"
#include "relay/protocol.h"
#include "relay/registry.h"
#include "relay/web_files.h"

#include <exception>
#include <optional>

namespace relay {
namespace {

// Ends the handling of a request without an answer.
struct RequestFailed : std::exception {
    const char* what() const noexcept override { return "request failed"; }
};

int32_t number_header(const http::WebClient_Header& headers, std::string_view name) {
    const std::optional<int32_t> value = header_number(headers.GetHeaderValue(name));
    if (!value) throw RequestFailed();
    return *value;
}

// The number a game server gives each post of a game, in decimal; more digits than this do not
// fit the 64 bits it is kept in.
constexpr size_t kMaxPostNumberDigits = 18;

// The header "Post_Number": none when absent (empty), 0 when it is no number from 1 up.
std::optional<int64_t> post_number(const http::WebClient_Header& headers) {
    const std::string value = headers.GetHeaderValue("Post_Number");
    const std::string_view text = base::trim_view(value);
    if (text.empty()) return std::nullopt;
    if (text.size() > kMaxPostNumberDigits) return 0;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

Vintor_RS_ClientInterface::~Vintor_RS_ClientInterface() {
    Cancel();
}

void Vintor_RS_ClientInterface::Cancel() {
    if (!myWebClient) return;
    myWebClient->Cancel();
    unhook();
    myWebClient.reset();
}

void Vintor_RS_ClientInterface::unhook() {
    myWebClient->OnReadyForData = nullptr;
    myWebClient->OnSendComplete = nullptr;
    myWebClient->OnClientCancelled = nullptr;
    myWebClient->OnError = nullptr;
}

void Vintor_RS_ClientInterface::Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient) {
    request_handled_ = false;
    cancelled_ = false;
    Cancel();
    myWebClient = std::move(theWebClient);
    client_ip_ = myWebClient->GetClientIP();
    // The connection may outlive this handler (a channel holds it after a hand-over, and its
    // running ReadyForData cannot be replaced from inside); the token makes a late call a no-op.
    const base::Lifetime::Token life = life_.token();
    myWebClient->OnReadyForData = [this, life] {
        if (!life.alive()) return;
        myWebClient_ReadyForData();
        if (life.alive()) ask_release_if_done();
    };
    myWebClient->OnSendComplete = [this, life] {
        if (!life.alive()) return;
        myWebClient_SendComplete();
        if (life.alive()) ask_release_if_done();
    };
    myWebClient->OnClientCancelled = [this, life] {
        if (!life.alive()) return;
        myWebClient_ClientCancelled();
        if (life.alive()) ask_release_if_done();
    };
    myWebClient->OnError = [this, life](int32_t number, const std::string& description) {
        if (!life.alive()) return;
        myWebClient_Error(number, description);
        if (life.alive()) ask_release_if_done();
    };
}

void Vintor_RS_ClientInterface::ask_release_if_done() {
    if (main_ != nullptr && (cancelled_ || !myWebClient)) main_->release_later(*this);
}

bool Vintor_RS_ClientInterface::CanUnload() {
    if (cancelled_) Cancel();
    return !myWebClient;
}

void Vintor_RS_ClientInterface::myWebClient_Error(int32_t Number, const std::string& Description) {
    main_->RaiseEvent_LogMessage(log_lines::connection_error(client_ip_, Number, Description));
    cancelled_ = true;
}

void Vintor_RS_ClientInterface::hand_over() {
    // The channel has bound the connection's events to itself; only the pointer goes.
    myWebClient.reset();
}

void Vintor_RS_ClientInterface::myWebClient_ReadyForData() {
    if (!myWebClient) return;
    // Keeps the connection alive through the handling, whoever ends up holding it.
    std::shared_ptr<http::WebServerClient> client = myWebClient;
    // Only made when the debug log takes it: every request passes here.
    if (diag::g_hooks_active) diag::WriteLog(log_lines::request(client_ip_, client->ClientPage));
    request_handled_ = false;
    answer_sent_ = false;
    allowed_origin_ = allowed_origin(main_->program().CrossOrigins,
                                     client->ClientHeaders.GetHeaderValue("Origin"));
    if (!allowed_origin_.empty())
        add_cross_origin_headers(client->extra_answer_headers, allowed_origin_);
    try {
        handle_request(*client);
    } catch (const std::exception&) {
        // What was not yet written stays unwritten, and the connection is closed: nothing would
        // ever answer or end it, so every such request would hold a connection for good.
        if (myWebClient == client) {
            // Inside the connection's own event, as in myWebClient_SendComplete.
            client->Cancel();
            myWebClient.reset();
        }
        return;
    }
    request_handled_ = true;
}

void Vintor_RS_ClientInterface::handle_request(http::WebServerClient& client) {
    if (!main_->program().WebFolder.empty() && is_web_target(client.ClientPage))
        return send_web_file(client);
    const Route route = resolve_route(client.ClientPage, client.ClientCommand);
    ++metrics::relay.requests[route.page ? static_cast<size_t>(*route.page)
                                         : metrics::RelayCounts::kPageSlots - 1];
    if (!route.page) return SendErrorPage(errors::kBadCommand);
    const http::WebClient_Header& in = client.ClientHeaders;
    http::WebClient_Header out;
    // A browser asks before it sends a protocol page's headers from a page of another origin;
    // without an allowed origin the question is answered as any other wrong method.
    if (!allowed_origin_.empty() && is_preflight(client.ClientCommand, in)) {
        add_preflight_headers(out);
        return send_fixed_answer(client, out);
    }
    if (!route.method_ok) return SendErrorPage(errors::kInvalidHeader);
    std::string error;
    switch (*route.page) {
        case Page::NewGame: {
            // Answered once the cluster's store has had its say, on this connection if it is
            // still this handler's.
            main_->new_game(in.GetHeaderValue("Game_Name"),
                            [this, life = life_.token(), client = myWebClient,
                             name = in.GetHeaderValue("Game_Name")](
                                const std::string& error, int32_t index, const std::string& id) {
                                if (!life.alive() || myWebClient != client) return;
                                answer_new_game(*client, name, error, index, id);
                            });
            return;
        }
        case Page::NewUser: {
            const int32_t index = number_header(in, "Index");
            const std::string name = in.GetHeaderValue("User_Name");
            int32_t user_index = 0;
            std::string user_id;
            error = main_->cmd_NewUser(index, name, user_index, user_id);
            if (!error.empty()) return SendErrorPage(error);
            out.NewHeader("User_Index", base::write_int(user_index));
            out.NewHeader("User_ID", user_id);
            send_fixed_answer(client, out);
            ++metrics::relay.users_joined;
            main_->RaiseEvent_LogMessage(log_lines::user_created(client_ip_, name, user_index,
                                                                 main_->Get_GameName(index),
                                                                 in.GetHeaderValue("Index")));
            return;
        }
        case Page::Data: {
            const int32_t index = number_header(in, "Index");
            if (route.is_post) {
                const std::optional<int64_t> number = post_number(in);
                if (number && *number < 1) return SendErrorPage(errors::kInvalidHeader);
                error = main_->cmd_PostData(index, in.GetHeaderValue("ID"), client.ClientPostData,
                                            number);
                if (!error.empty()) return SendErrorPage(error);
                // Tells a numbered post's sender where the game's numbers stand: above its own
                // number, they are an earlier game server's of the same game.
                if (number) {
                    // A game that is not under the index any more was given another by this
                    // very post, which was applied: its number is the last.
                    const Vintor_RS_AGame* game = main_->game(index);
                    out.NewHeader("Post_Number",
                                  base::write_int(game ? game->last_post_number() : *number));
                }
                return send_fixed_answer(client, out);
            }
            const int32_t user_index = number_header(in, "User_Index");
            const int32_t interval = number_header(in, "Interval");
            const bool resync = number_header(in, kResyncHeader) != 0;
            error = main_->cmd_GetData(index, user_index, in.GetHeaderValue("User_ID"), interval,
                                       myWebClient, resync);
            if (!error.empty()) return SendErrorPage(error);
            return hand_over();
        }
        case Page::Actions: {
            const int32_t index = number_header(in, "Index");
            // Without the header the stream is plain, as for every older game server.
            std::optional<uint64_t> handled;
            const std::string handled_text = in.GetHeaderValue(kActionsHandledHeader);
            if (!base::trim_view(handled_text).empty()) {
                handled = read_line_number(handled_text);
                if (!handled) throw RequestFailed();
            }
            const bool announce = number_header(in, kAnnounceUsersHeader) != 0;
            error = main_->cmd_GetActions(index, in.GetHeaderValue("ID"), myWebClient, handled,
                                          announce);
            if (!error.empty()) return SendErrorPage(error);
            return hand_over();
        }
        case Page::Action: {
            const int32_t index = number_header(in, "Index");
            const int32_t user_index = number_header(in, "User_Index");
            error = main_->cmd_PostAction(index, user_index, in.GetHeaderValue("User_ID"),
                                          client.ClientPostData);
            if (!error.empty()) return SendErrorPage(error);
            return send_fixed_answer(client, out);
        }
        case Page::RemoveGame: {
            const int32_t index = number_header(in, "Index");
            error = main_->cmd_RemoveGame(index, in.GetHeaderValue("ID"));
            if (!error.empty()) return SendErrorPage(error);
            send_fixed_answer(client, out);
            main_->RaiseEvent_LogMessage(
                log_lines::game_removed(client_ip_, in.GetHeaderValue("Index")));
            return;
        }
        case Page::RemoveUser: {
            const int32_t index = number_header(in, "Index");
            const int32_t user_index = number_header(in, "User_Index");
            error = main_->cmd_RemoveUser(index, user_index, in.GetHeaderValue("User_ID"));
            if (!error.empty()) return SendErrorPage(error);
            send_fixed_answer(client, out);
            main_->RaiseEvent_LogMessage(
                log_lines::user_removed(client_ip_, in.GetHeaderValue("User_Index"),
                                        main_->Get_GameName(index), in.GetHeaderValue("Index")));
            return;
        }
        case Page::GameList: {
            main_->game_list(in.GetHeaderValue("ResponseContentType"), client.GetServerIP(),
                             [this, life = life_.token(), client = myWebClient](
                                 const std::string& error, const std::string& data,
                                 const std::string& content_type) {
                                 if (!life.alive() || myWebClient != client) return;
                                 answer_game_list(*client, error, data, content_type);
                             });
            return;
        }
        case Page::Ping: {
            const std::string& body = client.ClientPostData;
            client.SendAnswer("HTTP/1.1", 200, "OK", "text/plain",
                              static_cast<int32_t>(body.size()), "", nullptr, true);
            if (!client.bound()) return;
            client.SendData(body);
            answer_sent_ = true;
            main_->RaiseEvent_LogMessage(log_lines::ping_answered(client_ip_));
            return;
        }
    }
}

void Vintor_RS_ClientInterface::answer_new_game(http::WebServerClient& client,
                                                const std::string& name, const std::string& error,
                                                int32_t index, const std::string& id) {
    if (!error.empty()) return SendErrorPage(error);
    http::WebClient_Header out;
    out.NewHeader("Index", base::write_int(index));
    out.NewHeader("ID", id);
    send_fixed_answer(client, out);
    ++metrics::relay.games_created;
    main_->RaiseEvent_LogMessage(log_lines::game_created(client_ip_, name, index));
}

void Vintor_RS_ClientInterface::answer_game_list(http::WebServerClient& client,
                                                 const std::string& error, const std::string& data,
                                                 const std::string& content_type) {
    if (!error.empty()) return SendErrorPage(error);
    http::WebClient_Header out;
    client.SendAnswer("HTTP/1.1", 200, "OK", content_type, static_cast<int32_t>(data.size()), "",
                      &out, true);
    // Not written for the server's bound on unsent answers (that is logged): not sent.
    if (!client.bound()) return;
    client.SendData(data);
    answer_sent_ = true;
    main_->RaiseEvent_LogMessage(log_lines::game_list_sent(client_ip_));
}

void Vintor_RS_ClientInterface::send_web_file(http::WebServerClient& client) {
    const WebAnswer answer =
        answer_web_request(main_->program().WebFolder, client.ClientCommand, client.ClientPage);
    if (!answer.log_line.empty()) main_->RaiseEvent_LogMessage(answer.log_line);
    http::WebClient_Header out;
    // A browser is not to read a file as another type than the one it is sent as.
    out.NewHeader("X-Content-Type-Options", "nosniff");
    if (!answer.location.empty()) out.NewHeader("Location", answer.location);
    if (answer.status == 405) out.NewHeader("Allow", "GET");
    client.SendAnswer("HTTP/1.1", answer.status, answer.reason, answer.content_type,
                      static_cast<int32_t>(answer.body.size()), "", &out, true);
    if (!client.bound()) return;
    client.SendData(answer.body);
    answer_sent_ = true;
}

void Vintor_RS_ClientInterface::send_fixed_answer(http::WebServerClient& client,
                                                  const http::WebClient_Header& headers) {
    client.SendAnswer("HTTP/1.1", 200, "OK", "text/plain", 0, "", &headers, true);
    answer_sent_ = true;
}

void Vintor_RS_ClientInterface::SendErrorPage(std::string_view Text) {
    metrics::relay.error_answers.add(Text);
    const std::string& page = main_->error_page();
    myWebClient->SendAnswer("HTTP/1.1", 200, Text, "text/html", static_cast<int32_t>(page.size()),
                            "", nullptr, true);
    if (!myWebClient->bound()) return;
    myWebClient->SendData(page);
    answer_sent_ = true;
    main_->RaiseEvent_LogMessage(log_lines::error_sent(client_ip_, Text));
}

bool Vintor_RS_ClientInterface::keeps_connection() const {
    if (myWebClient->ClientWantKeepAlive) return true;
    if (!main_->persistent_http11()) return false;
    return base::upper_trim(myWebClient->ClientHTTPVersion) == "HTTP/1.1" &&
           base::upper_trim(myWebClient->ClientHeaders.GetHeaderValue("Connection"))
                   .find("CLOSE") == std::string::npos;
}

void Vintor_RS_ClientInterface::myWebClient_SendComplete() {
    if (!request_handled_ || !myWebClient) return;
    if (answer_sent_ && keeps_connection()) {
        myWebClient->ResetKeepAliveConnection();
        return;
    }
    // Inside the connection's own event: it keeps itself alive until the event returns, and
    // once cancelled raises nothing more, so its handlers may stay as they are.
    myWebClient->Cancel();
    myWebClient.reset();
}

}  // namespace relay
