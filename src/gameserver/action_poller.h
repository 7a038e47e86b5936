// The action poller of the relay link (Vintor_GS_ActionsInterface): keeps the relay's action
// stream open and turns every user event on it (join, departure, action) into a NewAction. The
// stream is reopened whenever it ends, for as long as the poller lives. It asks for numbered
// lines and tells each new stream the last line it handed on, so that the relay writes again
// what a broken stream did not bring, and a line that comes twice is handed on once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "gameserver/action_stream.h"
#include "http/client.h"
#include "net/event_loop.h"
#include "net/timer.h"

namespace gameserver {

class Vintor_GS_ActionsInterface {
  public:
    // Wait before the stream is opened again after it ended or failed.
    static constexpr int32_t kRetryDelayMs = 5000;
    // The request header asking for numbered lines, with the last number handed on (0 before
    // any); the relay's stream head answers with it when its lines are numbered.
    static constexpr std::string_view kActionsHandledHeader = "Actions_Handled";
    // Asks the relay to announce every user of the game again (a game server that took over
    // its game after its own restart knows none of them).
    static constexpr std::string_view kAnnounceUsersHeader = "Announce_Users";

    // `max_line`: the longest stream line read (tests shorten it).
    explicit Vintor_GS_ActionsInterface(net::EventLoop& loop,
                                        size_t max_line = ActionStream::kMaxPendingLine);
    ~Vintor_GS_ActionsInterface();
    Vintor_GS_ActionsInterface(const Vintor_GS_ActionsInterface&) = delete;
    Vintor_GS_ActionsInterface& operator=(const Vintor_GS_ActionsInterface&) = delete;

    // One action of one user, as the relay wrote it ("new;name;digest;", "remove;", or what the
    // user posted).
    std::function<void(int32_t UserIndex, const std::string& theAction)> OnNewAction;
    // A line of the stream was longer than the reader's bound and was skipped whole; the text
    // says whose line it was, for the log.
    std::function<void(const std::string& Description)> OnLineSkipped;
    // The stream brought nothing, not even its head, within the client's answer time-out; it is
    // reopened as after any failure. The text says so, for the log.
    std::function<void(const std::string& Description)> OnStreamStalled;

    // The relay answered the stream with "game not found" or "invalid game-data": it no longer
    // holds the game. The stream is not reopened until Get_Actions.
    std::function<void(const std::string& Message)> OnGameLost;

    // Stops the connection for good; no event follows.
    void Cancel();
    void Set_myRelayServer(std::string_view theRelayServer) { myRelayServer = theRelayServer; }
    void Set_GameData(int32_t GameIndex, std::string_view GameID);
    // Opens the action stream.
    void Get_Actions();
    // Closes the stream and stops a pending reopening.
    void Stop_Getting();

    // Set before the first Get_Actions of a game taken over: the streams ask for every user to
    // be announced again until one has opened.
    bool announce_users = false;

    // The reopening delay (tests shorten it).
    int32_t retry_delay_ms = kRetryDelayMs;

    // Received text not yet split into lines.
    const std::string& ActionBuffer() const { return myStream.pending(); }
    // The number of the last numbered line handed on for the current game (0: none). Only
    // this process knows it; a restarted game server begins at 0.
    uint64_t actions_handled() const { return handled_; }

  private:
    void Parse_Actions(std::string_view piece);
    void myWebClient_DataArrival(std::string_view NewData);
    void myWebClient_EndOfDataArrival();
    void myWebClient_Closed();
    void myWebClient_Error(int32_t Number, const std::string& Description);
    void reopen_later();
    void reopen_timer_Timer();
    bool answer_ok() const;
    // Whether the stream's head says its lines are numbered.
    bool stream_numbered() const;
    // Hands on the actions of [from, to) unless their line (number, 0: a plain line) was handed
    // on before; false when a handler moved the poller on meanwhile.
    bool hand_on(const std::vector<UserAction>& actions, size_t from, size_t to, uint64_t number,
                 const base::Lifetime::Token& stream);

    std::unique_ptr<http::WebClient> myWebClient;
    std::string myRelayServer;
    int32_t myGameIndex = 0;
    std::string myGameID;
    ActionStream myStream;
    uint64_t handled_ = 0;
    net::ATimer reopen_timer_;
    // Renewed by every open, stop and cancel, so that actions of a delivery are not raised once
    // a handler has moved the poller on.
    base::Lifetime stream_;
    bool cancelled_ = false;
    diag::InstanceCount count_{"Vintor_GS_ActionsInterface"};
};

}  // namespace gameserver
