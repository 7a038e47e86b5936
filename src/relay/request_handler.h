// The relay's request handler: one per accepted connection, it answers every request on it one
// after the other and then keeps the connection (keep-alive), closes it, or hands it to a game
// as the connection of a long-lived answer.
#pragma once

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "http/header_list.h"
#include "http/server.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

class Vintor_RS_MainInterface;

class Vintor_RS_ClientInterface {
  public:
    Vintor_RS_ClientInterface() = default;
    ~Vintor_RS_ClientInterface();
    Vintor_RS_ClientInterface(const Vintor_RS_ClientInterface&) = delete;
    Vintor_RS_ClientInterface& operator=(const Vintor_RS_ClientInterface&) = delete;

    void Set_MainInterface(Vintor_RS_MainInterface* theMainInterface) { main_ = theMainInterface; }
    // Closes the connection it holds and lets go of it.
    void Cancel();
    // The client's address taken when the connection was given.
    const std::string& Get_ClientIP() const { return client_ip_; }
    // Takes the connection whose requests this handler answers.
    void Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient);
    // Handles one complete request.
    void myWebClient_ReadyForData();
    // The answer has gone out: keep the connection for the next request or close it.
    void myWebClient_SendComplete();
    // Lets go of a connection that ended; true when it holds none, so it can be released.
    bool CanUnload();
    void myWebClient_ClientCancelled() { cancelled_ = true; }
    void myWebClient_Error(int32_t Number, const std::string& Description);

    bool holds_connection() const { return static_cast<bool>(myWebClient); }

  private:
    friend class Vintor_RS_MainInterface;
    // After each event of the connection: one that let go of it, or ended it, asks the registry
    // to release this handler once the event is over.
    void ask_release_if_done();
    void handle_request(http::WebServerClient& client);
    // The answer of fixed length without body, with the page's answer headers.
    void send_fixed_answer(http::WebServerClient& client, const http::WebClient_Header& headers);
    void SendErrorPage(std::string_view Text);
    // The answers of NEWGAME and GAMELIST, which may come after the request's own turn.
    void answer_new_game(http::WebServerClient& client, const std::string& name,
                         const std::string& error, int32_t index, const std::string& id);
    void answer_game_list(http::WebServerClient& client, const std::string& error,
                          const std::string& data, const std::string& content_type);
    // A file of the web folder, or the reason it is not sent.
    void send_web_file(http::WebServerClient& client);
    // Lets go of the connection without closing it: a game's channel owns it now.
    void hand_over();
    void unhook();
    // Whether the connection stays open for the next request once the answer is out.
    bool keeps_connection() const;

    Vintor_RS_MainInterface* main_ = nullptr;
    std::shared_ptr<http::WebServerClient> myWebClient;
    std::string client_ip_;
    bool request_handled_ = false;
    bool cancelled_ = false;
    bool answer_sent_ = false;
    // The origin the answers to the current request name for the browser; empty: none.
    std::string allowed_origin_;
    size_t position_ = 0;         // in the registry's handler list
    bool release_asked_ = false;  // waits in the registry's release queue
    base::Lifetime life_;
    diag::InstanceCount count_{"Vintor_RS_ClientInterface"};
};

}  // namespace relay
