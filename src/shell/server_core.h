// The server core as the main window drives it: the relay's Vintor_RS_MainInterface or the game
// server's Vintor_GS_MainInterface, each adapted to this interface by its program.
#pragma once

#include "base/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {
class EventLoop;
}

namespace shell {

struct Program;

// What the main window's start command hands to the core, already filled from the settings.
struct ServerStart {
    int32_t port = 0;          // relay: the port to listen on (ServerPort)
    std::string relay_server;  // game server: "host:port" of the relay (RelayServer)
    std::string skript_name;   // game server: the script to load (SkriptName)
    std::string game_name;     // game server: the game's name on the relay (GameName)
    // A start nobody could see fail (a console program's STARTSERVER): what cannot work (a
    // port in use, a script missing) is given up with OnStartFailed instead of going on.
    bool must_succeed = false;
};

class ServerCore {
  public:
    virtual ~ServerCore() = default;

    // Starts serving (relay: listening; game server: loading the script, creating the game).
    virtual void Start_Server(const ServerStart& start) = 0;
    // Stops serving. The game server removes its game from the relay first and raises
    // OnGameRemoved when that is done (or given up).
    virtual void Stop_Server() = 0;
    // Game server: stop waiting for the relay to confirm the removal and raise OnGameRemoved.
    virtual void Cancel_RemovingGame() {}
    // Shutdown: drop every connection and timer at once; no event is raised afterwards.
    virtual void Cancel() = 0;

    // A line for the main window's log (the core's LogMessage event).
    std::function<void(const std::string& text)> OnLogMessage;
    // Game server: the game is gone from the relay; the menu offers "start game" again.
    std::function<void()> OnGameRemoved;
    // Start_Server could not do what it was asked; the text says why (it is logged, too).
    std::function<void(const std::string& why)> OnStartFailed;

  protected:
    void raise_log_message(const std::string& text) {
        base::raise_event("Event ServerCore_LogMessage", OnLogMessage, text);
    }
    void raise_game_removed() { base::raise_event("Event ServerCore_GameRemoved", OnGameRemoved); }
    void raise_start_failed(const std::string& why) {
        base::raise_event("Event ServerCore_StartFailed", OnStartFailed, why);
    }
};

// How a program creates its core; called once when the main window loads. The loop and the
// program outlive the core.
using ServerCoreFactory = std::function<std::unique_ptr<ServerCore>(net::EventLoop&, Program&)>;

// Each program defines this in its own file (apps/relay/relay_core.cpp,
// apps/gameserver/gameserver_core.cpp) and hands it to Main.
std::unique_ptr<ServerCore> make_server_core(net::EventLoop& loop, Program& program);

}  // namespace shell
