// The game's channel to its game server: the queue of pending actions, one line per user,
// written into the game server's open ACTIONS answer as soon as they arrive.
#pragma once

#include "base/diagnostics.h"
#include "http/server.h"
#include "net/event_loop.h"
#include "relay/indexed_list.h"
#include "relay/stream_head.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

class Vintor_RS_AGame;

class Vintor_RS_GameServerInterface {
  public:
    // Connections it lets go of are ended through closer (none: closed at once).
    explicit Vintor_RS_GameServerInterface(net::EventLoop& loop, StreamCloser* closer = nullptr)
        : loop_(loop), closer_(closer) {}
    ~Vintor_RS_GameServerInterface();
    Vintor_RS_GameServerInterface(const Vintor_RS_GameServerInterface&) = delete;
    Vintor_RS_GameServerInterface& operator=(const Vintor_RS_GameServerInterface&) = delete;

    // Queues actions of one user, merged into that user's pending line, and writes what is
    // pending when a connection is attached.
    void Add_DataToSend(int32_t User_Index, std::string_view theActions);
    // Closes the attached connection and lets go of it.
    void Cancel();
    // Attaches the connection of a new ACTIONS request, closing the older one; writes the
    // stream head and everything pending.
    void Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient);
    // Every pending line followed by CR LF, in queue order.
    std::string Get_DataToSend() const;
    void Set_MainInterface(Vintor_RS_AGame* theMainInterface) { game_ = theMainInterface; }
    const std::string& Get_ClientIP() const { return client_ip_; }
    // Drops a connection that ended; true when none is attached.
    bool CanUnload();

    // Number of pending lines.
    size_t pending_lines() const { return lines_.size(); }
    bool attached() const { return static_cast<bool>(myWebClient); }
    bool cancelled() const { return cancelled_; }

  private:
    void myWebClient_ClientCancelled() { cancelled_ = true; }
    void myWebClient_Error(int32_t, const std::string&) { cancelled_ = true; }
    void SendQueuedActions();
    void drop_connection();

    net::EventLoop& loop_;
    StreamCloser* closer_;
    Vintor_RS_AGame* game_ = nullptr;
    std::shared_ptr<http::WebServerClient> myWebClient;
    // Pending lines, filed under the user index their first element reads as.
    IndexedList<std::string> lines_;
    std::string client_ip_;
    bool cancelled_ = false;
    diag::InstanceCount count_{"Vintor_RS_GameServerInterface"};
};

}  // namespace relay
