// The game server's core (Vintor_GS_MainInterface): binds the server-side game, the relay link
// and the game's script together, starts and stops the game, turns the users' joins, departures
// and actions into script calls, and offers the script the game commands on the game state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "gameserver/action_poller.h"
#include "gameserver/change_poster.h"
#include "gameserver/current_game.h"
#include "gameserver/server_game.h"
#include "net/event_loop.h"
#include "script/program.h"
#include "shell/server_core.h"

namespace gameserver {

class Vintor_GS_MainInterface : public shell::ServerCore {
  public:
    enum class State {
        idle,      // no parts
        starting,  // game requested from the relay, script loaded
        running,   // relay confirmed: polling, posting, script running
        removing,  // waiting for the relay to confirm the removal
    };

    // `program_folder` ends in "/" and holds the folder skript/ with the script files;
    // `send_data_interval` gives the send-data setting (ms) when the relay confirms a game.
    Vintor_GS_MainInterface(net::EventLoop& loop, std::string program_folder,
                            std::function<int32_t()> send_data_interval);
    ~Vintor_GS_MainInterface() override;
    Vintor_GS_MainInterface(const Vintor_GS_MainInterface&) = delete;
    Vintor_GS_MainInterface& operator=(const Vintor_GS_MainInterface&) = delete;

    // Releases everything without removing the game from the relay and without GameRemoved.
    void Cancel() override;
    // Creates the game on the relay and loads the script; the script's main runs once the relay
    // confirmed the game. Ignored while a game is not idle.
    void Start_Server(std::string_view theRelayServer, std::string_view theSkriptName,
                      std::string_view theGameName);
    // A start that must succeed (ServerStart::must_succeed) with no script file to load is
    // given up with OnStartFailed: no game is created.
    void Start_Server(const shell::ServerStart& start) override;
    // Stops polling, posting and the script's timers; a game the relay confirmed is removed from
    // it (GameRemoved follows its answer), any other ends at once with GameRemoved.
    void Stop_Server() override;
    // Gives up waiting for the relay: releases everything and raises GameRemoved.
    void Cancel_RemovingGame() override;

    const std::string& Get_myRelayServer() const { return myRelayServer; }
    const std::string& Get_mySkriptName() const { return mySkriptName; }
    State state() const { return state_; }
    bool GameCreated() const { return myGameCreated; }
    // True while the game is created again on a relay that lost it.
    bool recreating() const { return recreating_; }
    // The file that records the game on the relay (data.currentgame in the program folder).
    std::string current_game_path() const { return program_folder_ + kCurrentGameFile; }

    // The parts while a game is under way (nullptr when idle), for tests and diagnostics.
    Vintor_GS_AGame* game() const { return myGame.get(); }
    Vintor_GS_SendDataInterface* poster() const { return mySendDataInterface.get(); }
    Vintor_GS_ActionsInterface* poller() const { return myActionsInterface.get(); }
    script::Skript_MainInterface* skript() const { return mySkriptInterface.get(); }

    // The relay link's repetition delay, given to both parts at each start (tests shorten it).
    int32_t retry_delay_ms = Vintor_GS_SendDataInterface::kRetryDelayMs;
    // The setting data.skriptstepbudget, asked at each start: the steps one script invocation
    // may take (0 or none: no limit).
    std::function<int32_t()> skript_step_budget;

    // A game command's reference names an object the area does not hold: the script error of a
    // writing command, e.g. "object BOARD not found on setvalue".
    static std::string object_not_found(std::string_view upper_object, std::string_view command);

  private:
    struct Parts {
        std::unique_ptr<Vintor_GS_AGame> game;
        std::unique_ptr<Vintor_GS_ActionsInterface> poller;
        std::unique_ptr<Vintor_GS_SendDataInterface> poster;
        std::unique_ptr<script::Skript_MainInterface> skript;
    };

    void Release_All();
    void myActionsInterface_NewAction(int32_t UserIndex, const std::string& theAction);
    void myGame_NewChange(const model::ChangePtr& theChange);
    void myGame_NewUser(int32_t UserIndex, const std::string& UserName);
    void myGame_RemoveUser(int32_t UserIndex);
    void mySendDataInterface_Error(const std::string& Description);
    void mySendDataInterface_GameRemoved();
    void mySendDataInterface_NewGame(int32_t GameIndex, const std::string& GameID);
    void mySkriptInterface_Error(std::string_view Description);
    void mySkriptInterface_ExecuteCommand(std::string_view theCommand,
                                          script::Skript_Parameter& theParameter,
                                          std::string& ReturnData);

    // Runs a script command for a game event; a run-time failure ends only that invocation and
    // is logged as a script error.
    void run_script(const char* name,
                    std::initializer_list<std::pair<const char*, std::string>> parameters);
    // NEWGAME, once an earlier game recorded in the program folder has been removed.
    void create_game();
    void earlier_game_done(bool removed, const std::string& text);
    // Goes on with the earlier game on the same relay: the script starts afresh and its whole
    // area is the first post; the users are announced again. A relay that no longer holds the
    // game answers "game not found" and the game is created again (game_lost).
    void take_over_game(const CurrentGame& earlier);
    // The relay answered "game not found" (or "invalid game-data"): the game is created again
    // under its name, its users (gone with the relay's game) are removed, and the whole area
    // goes out as the first post of the new game.
    void game_lost(const std::string& message);
    // Queues the whole area, as changes that build it on a new game of the relay.
    void queue_whole_area();
    void script_error(std::string_view message) {
        raise_log_message("Skript-Error: " + std::string(message));
    }

    net::EventLoop& loop_;
    std::string program_folder_;
    std::function<int32_t()> send_data_interval_;

    std::unique_ptr<Vintor_GS_AGame> myGame;
    std::unique_ptr<Vintor_GS_ActionsInterface> myActionsInterface;
    std::unique_ptr<Vintor_GS_SendDataInterface> mySendDataInterface;
    std::unique_ptr<script::Skript_MainInterface> mySkriptInterface;

    std::string myRelayServer;
    std::string mySkriptName;
    std::string myGameName;
    bool myGameCreated = false;
    bool recreating_ = false;
    std::unique_ptr<EarlierGameRemoval> earlier_;
    State state_ = State::idle;

    // Released parts wait here until the event that released them has returned: a part is
    // never destroyed inside one of its own events.
    std::vector<Parts> released_;
    base::Lifetime life_;  // ends as the core begins to go
    diag::InstanceCount count_{"Vintor_GS_MainInterface"};
};

}  // namespace gameserver
