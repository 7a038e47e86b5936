/*
 * Runs one game on the server side by joining four parts: the game state, the stream of user
 * actions, the posting of changes to the relay, and the script. Actions change the game or call
 * the script, the script changes the game through game commands, and the resulting changes are
 * queued for the relay. state_ goes from idle to starting, running and removing, and most relay
 * events are accepted only in the state that expects them. The parts are replaced as a set:
 * Release_All detaches them and frees them in a later turn, since it can be called from inside
 * their own events.
 */
#include "gameserver/game_server_core.h"

#include "gameserver/game_commands.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"
#include "model/object.h"
#include "script/failure.h"
#include "script/loader.h"
#include "script/place.h"

namespace gameserver {

Vintor_GS_MainInterface::Vintor_GS_MainInterface(net::EventLoop& loop, std::string program_folder,
                                                 std::function<int32_t()> send_data_interval)
    : loop_(loop),
      program_folder_(std::move(program_folder)),
      send_data_interval_(std::move(send_data_interval)) {}

Vintor_GS_MainInterface::~Vintor_GS_MainInterface() {
    // Ended first: turns already queued then find the token dead, and Release_All posts no new
    // one, so the parts are freed directly below.
    life_.end();
    Release_All();
    released_.clear();
}

// The object comes in upper case and the command in lower case, as in "object DOOR not found on
// setvalue". Game commands use this text too.
std::string Vintor_GS_MainInterface::object_not_found(std::string_view upper_object,
                                                      std::string_view command) {
    return "object " + std::string(upper_object) + " not found on " + std::string(command);
}

// Drops everything at once without raising the game-removed event and without asking the relay to
// remove the game. The record file stays, so the next start finds that game again.
void Vintor_GS_MainInterface::Cancel() {
    Release_All();
}

void Vintor_GS_MainInterface::Start_Server(const shell::ServerStart& start) {
    // Checked while nothing has been built yet, so a missing script is reported as a failed start
    // and leaves the state idle. The folder is joined without a separator and so must end with
    // one: "/srv/" and "main" give "/srv/skript/main.VintorSkript".
    if (start.must_succeed && state_ == State::idle) {
        const std::string path = script::platform_path(program_folder_ + "skript/" +
                                                       start.skript_name + ".VintorSkript");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            const std::string why = "skript-file \"" + path + "\" not found";
            raise_log_message("cannot start the game: " + why);
            raise_start_failed(why);
            return;
        }
    }
    Start_Server(start.relay_server, start.skript_name, start.game_name);
}

void Vintor_GS_MainInterface::Start_Server(std::string_view theRelayServer,
                                           std::string_view theSkriptName,
                                           std::string_view theGameName) {
    // A second start is ignored until Release_All has brought the state back to idle.
    if (state_ != State::idle) return;
    diag::ProcedureScope scope("Vintor_GS_MainInterface_Start_Server");
    myRelayServer = theRelayServer;
    mySkriptName = theSkriptName;
    myGameName = theGameName;
    myGameCreated = false;
    state_ = State::starting;

    myGame = std::make_unique<Vintor_GS_AGame>();
    myGame->OnNewChange = [this](const model::ChangePtr& c) { myGame_NewChange(c); };
    myGame->OnNewUser = [this](int32_t n, const std::string& name) { myGame_NewUser(n, name); };
    myGame->OnRemoveUser = [this](int32_t n) { myGame_RemoveUser(n); };

    myActionsInterface = std::make_unique<Vintor_GS_ActionsInterface>(loop_);
    myActionsInterface->retry_delay_ms = retry_delay_ms;
    myActionsInterface->OnNewAction = [this](int32_t n, const std::string& action) {
        myActionsInterface_NewAction(n, action);
    };
    myActionsInterface->OnLineSkipped = [this](const std::string& d) {
        raise_log_message("Error in ActionsInterface: " + d);
    };
    myActionsInterface->OnStreamStalled = [this](const std::string& d) {
        raise_log_message("Error in ActionsInterface: " + d + "; the stream is opened again");
    };
    myActionsInterface->Set_myRelayServer(myRelayServer);

    mySendDataInterface = std::make_unique<Vintor_GS_SendDataInterface>(loop_);
    mySendDataInterface->retry_delay_ms = retry_delay_ms;
    mySendDataInterface->OnNewGame = [this](int32_t index, const std::string& id) {
        mySendDataInterface_NewGame(index, id);
    };
    mySendDataInterface->OnGameRemoved = [this] { mySendDataInterface_GameRemoved(); };
    mySendDataInterface->OnError = [this](const std::string& d) { mySendDataInterface_Error(d); };
    mySendDataInterface->OnChangeTooLarge = [this](const std::string& d) { script_error(d); };
    mySendDataInterface->OnGameLost = [this](const std::string& m) { game_lost(m); };
    // Both parts can report the same loss. game_lost acts on the first report and leaves the
    // running state, so the second finds nothing to do.
    myActionsInterface->OnGameLost = [this](const std::string& m) { game_lost(m); };
    mySendDataInterface->Set_myRelayServer(myRelayServer);
    // The script part does not exist yet at this point, which is why create_game posts a take-over
    // to a later turn instead of running the script here.
    create_game();

    mySkriptInterface = std::make_unique<script::Skript_MainInterface>(loop_);
    // A missing callback and a negative budget both give 0.
    mySkriptInterface->max_steps = skript_step_budget ? std::max(skript_step_budget(), 0) : 0;
    mySkriptInterface->OnError = [this](std::string_view d) { mySkriptInterface_Error(d); };
    mySkriptInterface->OnRuntimeFailure = [this](std::string_view d) {
        metrics::count_script_failure(d);
        script_error(d);
    };
    mySkriptInterface->OnExecuteCommand = [this](std::string_view command,
                                                 script::Skript_Parameter& parameters,
                                                 std::string& result) {
        mySkriptInterface_ExecuteCommand(command, parameters, result);
    };
    // Set before loading, because the name given to Load_ByFile carries no extension.
    mySkriptInterface->Set_StandardFileExtension("VintorSkript");
    mySkriptInterface->Load_ByFile(program_folder_ + "skript/" + mySkriptName);

    raise_log_message("server started");
}

// Cancels the parts, sets the state back to idle, detaches the callbacks and only then hands the
// parts over for later freeing. Afterwards the four pointers are null, which other methods test to
// notice that a script call or an event stopped the game. Calling it again with nothing left is
// harmless, as it returns early.
void Vintor_GS_MainInterface::Release_All() {
    if (myGame) myGame->Cancel();
    if (myActionsInterface) myActionsInterface->Cancel();
    if (mySendDataInterface) mySendDataInterface->Cancel();
    if (mySkriptInterface) mySkriptInterface->Cancel();
    state_ = State::idle;
    myGameCreated = false;
    recreating_ = false;
    if (earlier_) {
        // Cleared first, so that no late result of the removal starts a new game.
        earlier_->OnDone = nullptr;
        earlier_->Cancel();
        // Not inside its own event: released in a later turn.
        loop_.post([e = std::shared_ptr<EarlierGameRemoval>(std::move(earlier_))] {});
    }
    if (!myGame && !myActionsInterface && !mySendDataInterface && !mySkriptInterface) return;

    // No event of a released part may reach the core any more.
    if (myGame) {
        myGame->OnNewChange = nullptr;
        myGame->OnNewUser = nullptr;
        myGame->OnRemoveUser = nullptr;
    }
    if (myActionsInterface) {
        myActionsInterface->OnNewAction = nullptr;
        myActionsInterface->OnLineSkipped = nullptr;
        myActionsInterface->OnGameLost = nullptr;
        myActionsInterface->OnStreamStalled = nullptr;
    }
    if (mySendDataInterface) {
        mySendDataInterface->OnNewGame = nullptr;
        mySendDataInterface->OnGameRemoved = nullptr;
        mySendDataInterface->OnError = nullptr;
        mySendDataInterface->OnChangeTooLarge = nullptr;
        mySendDataInterface->OnGameLost = nullptr;
    }
    if (mySkriptInterface) {
        mySkriptInterface->OnError = nullptr;
        mySkriptInterface->OnRuntimeFailure = nullptr;
        mySkriptInterface->OnExecuteCommand = nullptr;
    }
    // The caller may be running inside an event of one of these parts, or inside a script call, so
    // they stay alive here until the posted turn clears them.
    released_.push_back(Parts{std::move(myGame), std::move(myActionsInterface),
                              std::move(mySendDataInterface), std::move(mySkriptInterface)});
    if (!life_.ended()) {
        loop_.post([this, life = life_.token()] {
            if (life.alive()) released_.clear();
        });
    }
}

// Silences the incoming actions, the posting and the script timers before the game is removed.
// With a game on the relay the stop ends later, in mySendDataInterface_GameRemoved or in
// game_lost; without one it ends at once.
void Vintor_GS_MainInterface::Stop_Server() {
    diag::ProcedureScope scope("Vintor_GS_MainInterface_Stop_Server");
    if (myActionsInterface) myActionsInterface->Stop_Getting();
    if (mySendDataInterface) mySendDataInterface->Stop_PostingData();
    if (mySkriptInterface) mySkriptInterface->Stop_AllTimers();
    if (myGameCreated && mySendDataInterface) {
        state_ = State::removing;
        mySendDataInterface->Remove_Game();
    } else {
        Cancel_RemovingGame();
    }
}

// Ends a stop without waiting for the relay. Unlike Cancel it raises the game-removed event; the
// record file stays here as well.
void Vintor_GS_MainInterface::Cancel_RemovingGame() {
    Release_All();
    raise_game_removed();
}

void Vintor_GS_MainInterface::mySendDataInterface_NewGame(int32_t GameIndex,
                                                          const std::string& GameID) {
    // An answer that comes after a stop, or a second one, is dropped here, before it can overwrite
    // the record.
    if (state_ != State::starting) return;
    // Kept for a start after a crash, which removes this game first; written before anything
    // else can happen.
    const bool recorded =
        write_current_game(current_game_path(), {GameIndex, GameID, myRelayServer});
    raise_log_message("game created");
    myGameCreated = true;
    state_ = State::running;
    raise_log_message("Game-Data: " + base::write_int(GameIndex));
    if (!recorded) raise_log_message("cannot write " + current_game_path());
    // The stream needs the index and identifier before it can be opened.
    myActionsInterface->Set_GameData(GameIndex, GameID);
    myActionsInterface->Get_Actions();
    if (recreating_) {
        // The script goes on where it was; the new game gets the whole state first.
        recreating_ = false;
        // Queued before posting starts. The script's main part is not run again on this path,
        // since the script kept its state while the relay lost the game.
        queue_whole_area();
        mySendDataInterface->Start_PostingData(send_data_interval_ ? send_data_interval_() : 100);
        return;
    }
    // Posting is started before the main part runs, so the changes the script makes are sent while
    // it works. Without a callback the interval is 100.
    mySendDataInterface->Start_PostingData(send_data_interval_ ? send_data_interval_() : 100);
    try {
        mySkriptInterface->Execute_Main();
    } catch (const std::exception& failure) {
        metrics::count_script_failure(failure.what());
        script_error(failure.what());
    }
}

void Vintor_GS_MainInterface::mySendDataInterface_GameRemoved() {
    if (state_ != State::removing) return;
    raise_log_message("game removed from relayserver");
    // Deleted only once the relay has confirmed the removal, so a crash before that still leaves
    // the record for the next start.
    remove_current_game(current_game_path());
    Release_All();
    raise_game_removed();
}

void Vintor_GS_MainInterface::mySendDataInterface_Error(const std::string& Description) {
    raise_log_message("Error in SendDataInterface: " + Description);
}

void Vintor_GS_MainInterface::mySkriptInterface_Error(std::string_view Description) {
    script_error(Description);
}

// Takes one action of the form word ";" rest. NEW and REMOVE change the game, which calls the
// script through its own events; another word goes straight to the script's "action" command. An
// action without ";" is ignored, as is one that arrives outside the running state.
void Vintor_GS_MainInterface::myActionsInterface_NewAction(int32_t UserIndex,
                                                           const std::string& theAction) {
    if (!myGame || state_ != State::running) return;
    size_t first = theAction.find(';');
    if (first == std::string::npos) return;
    std::string word = base::upper_trim(std::string_view(theAction).substr(0, first));
    if (word == "NEW") {
        // "new;" name ";" digest ";": a missing ";" gives empty text.
        std::string_view rest = std::string_view(theAction).substr(first + 1);
        // "new;Ann;ab12;" gives the name "Ann" and the digest "ab12". In "new;Ann;ab12" the digest
        // stays empty, and in "new;Ann" both do.
        std::string_view name, digest;
        size_t second = rest.find(';');
        if (second != std::string_view::npos) {
            name = rest.substr(0, second);
            std::string_view tail = rest.substr(second + 1);
            size_t third = tail.find(';');
            if (third != std::string_view::npos) digest = tail.substr(0, third);
        }
        myGame->New_User(UserIndex, name, digest);
    } else if (word == "REMOVE") {
        myGame->Remove_User(UserIndex);
    } else {
        run_script("action", {{"user_index", base::write_int(UserIndex)}, {"data", word}});
    }
}

void Vintor_GS_MainInterface::myGame_NewUser(int32_t UserIndex, const std::string& UserName) {
    run_script("newuser", {{"user_index", base::write_int(UserIndex)}, {"user_name", UserName}});
}

void Vintor_GS_MainInterface::myGame_RemoveUser(int32_t UserIndex) {
    run_script("removeuser", {{"user_index", base::write_int(UserIndex)}});
}

void Vintor_GS_MainInterface::myGame_NewChange(const model::ChangePtr& theChange) {
    // Changes made while the game is created again are in the area, which goes out whole.
    if (recreating_) return;
    if (mySendDataInterface) mySendDataInterface->Add_Change(theChange);
}

// Chooses among three starts by the record file. A game on the same relay is taken over, one on
// another relay is removed first, and without a record a new game is asked for. The file holds a
// single game, so the earlier one has to be dealt with before a new one is recorded.
void Vintor_GS_MainInterface::create_game() {
    if (!mySendDataInterface) return;
    std::optional<CurrentGame> earlier = read_current_game(current_game_path());
    // The relay texts are compared as written, so another spelling of the same address counts as
    // another relay.
    if (earlier && earlier->relay == myRelayServer) {
        // After the script has loaded, which follows in this call.
        loop_.post([this, game = *earlier, life = life_.token()] {
            if (life.alive()) take_over_game(game);
        });
        return;
    }
    if (earlier) {
        earlier_ = std::make_unique<EarlierGameRemoval>(loop_, std::move(*earlier), retry_delay_ms);
        earlier_->OnDone = [this](bool removed, const std::string& text) {
            earlier_game_done(removed, text);
        };
        // New_Game is not called here but in earlier_game_done, whichever way the removal ends.
        earlier_->Start();
        return;
    }
    mySendDataInterface->New_Game(myGameName);
}

void Vintor_GS_MainInterface::take_over_game(const CurrentGame& earlier) {
    // This runs in a later turn, so the server may have been stopped since it was posted.
    if (state_ != State::starting || !mySendDataInterface || !myActionsInterface ||
        !mySkriptInterface)
        return;
    const std::string index = base::write_int(earlier.index);
    raise_log_message("game " + index + " taken over on relayserver " + earlier.relay +
                      ": the script starts afresh and its area is posted whole");
    // No new record is written, as the file already names this game. Should the relay answer that
    // it no longer holds it, game_lost creates it again, which works because the state is running
    // from here on.
    myGameCreated = true;
    state_ = State::running;
    raise_log_message("Game-Data: " + index);
    mySendDataInterface->Take_Over(earlier.index, earlier.id);
    myActionsInterface->Set_GameData(earlier.index, earlier.id);
    // Set before the stream is opened, as the game built here starts without the users the relay
    // may still have.
    myActionsInterface->announce_users = true;
    myActionsInterface->Get_Actions();
    mySendDataInterface->Start_PostingData(send_data_interval_ ? send_data_interval_() : 100);
    try {
        mySkriptInterface->Execute_Main();
    } catch (const std::exception& failure) {
        metrics::count_script_failure(failure.what());
        script_error(failure.what());
    }
}

// Success and giving up are treated alike: the text is logged, the record is dropped and the new
// game is created. An unreachable old relay therefore delays a start but does not prevent it.
void Vintor_GS_MainInterface::earlier_game_done(bool, const std::string& text) {
    raise_log_message(text);
    remove_current_game(current_game_path());
    if (earlier_) {
        earlier_->OnDone = nullptr;
        // This call comes from inside the removal's own event, so the object is kept alive until a
        // later turn.
        loop_.post([e = std::shared_ptr<EarlierGameRemoval>(std::move(earlier_))] {});
    }
    if (state_ == State::starting && mySendDataInterface) mySendDataInterface->New_Game(myGameName);
}

// What a loss means depends on the state. During a removal it completes the stop; while running it
// starts the game again with the same script and area; in other states it is ignored.
void Vintor_GS_MainInterface::game_lost(const std::string& message) {
    if (state_ == State::removing) {
        // The game to be removed is gone already.
        raise_log_message("game no longer on relayserver (" + message + ")");
        remove_current_game(current_game_path());
        Release_All();
        raise_game_removed();
        return;
    }
    if (state_ != State::running || !myGame || !mySendDataInterface || !myActionsInterface) return;
    raise_log_message("relayserver lost game " + base::write_int(mySendDataInterface->GameIndex()) +
                      " (" + message + "): the game is created again, its users join again");
    state_ = State::starting;
    // With this false, a stop during the re-creation does not ask the relay to remove a game it no
    // longer has.
    myGameCreated = false;
    // Set before the users are removed, so that their changes are not queued one by one;
    // queue_whole_area sends the resulting state later.
    recreating_ = true;
    myActionsInterface->Stop_Getting();
    mySendDataInterface->Stop_PostingData();
    // The users went with the relay's game: their identifiers are void there.
    std::vector<int32_t> users;
    const std::string list =
        myGame->Get_Area().GetObject("GLOBALS")
            ? myGame->Get_Area().GetObject("GLOBALS")->GetValue("User_List", model::kReadValue, "")
            : std::string();
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) {
            int32_t n = 0;
            if (whole_int32(std::string_view(list).substr(start, end - start), n))
                users.push_back(n);
        }
        start = end + 1;
    }
    for (int32_t n : users) {
        if (!myGame || !recreating_) return;  // a script call stopped the game
        myGame->Remove_User(n);
    }
    // Tested once more, since the script call for the last user can also have stopped the game.
    if (recreating_ && mySendDataInterface) mySendDataInterface->New_GameAgain(myGameName);
}

// Turns the present area into changes that rebuild it in an empty game. Each object is created
// before its values are set: "Door" with a name and a colour gives one creation and one value
// change. The changes go to the sender directly and do not pass through myGame_NewChange.
void Vintor_GS_MainInterface::queue_whole_area() {
    if (!myGame || !mySendDataInterface) return;
    const model::VintorArea& area = myGame->Get_Area();
    for (size_t i = 0; i < area.object_count(); ++i) {
        const model::VintorObject& object = area.object_at(i);
        const std::string upper = base::upper_trim(object.name());
        // The relay's game keeps its own GLOBALS with its own user bookkeeping.
        const bool globals = upper == "GLOBALS";
        if (!globals) {
            auto created = std::make_shared<model::VintorArea_AChange>();
            created->ObjectFunction = model::kObjectCreated;
            created->ObjectName = object.name();
            mySendDataInterface->Add_Change(std::move(created));
        }
        for (const auto& value : object.values()) {
            const std::string name = base::upper_trim(value.theName);
            // The name already travels as ObjectName in the creation.
            if (name == "NAME") continue;
            if (globals &&
                (name == "INVISIBLE" || name == "USER_INDEXCOUNTER" || name == "USER_LIST"))
                continue;
            auto set = std::make_shared<model::VintorArea_AChange>();
            set->ObjectFunction = model::kValueChange;
            set->ObjectName = object.name();
            set->ValueName = value.theName;
            set->SetType = model::kSet;
            set->theValue = value.theValue;
            mySendDataInterface->Add_Change(std::move(set));
        }
    }
}

// Calls a named script command with the given parameters and keeps its exceptions from reaching
// the event that led here. The script may stop the server during the call; the local pointer stays
// valid, because Release_All frees the parts only in a later turn.
void Vintor_GS_MainInterface::run_script(
    const char* name, std::initializer_list<std::pair<const char*, std::string>> parameters) {
    script::Skript_MainInterface* skript = mySkriptInterface.get();
    if (skript == nullptr) return;
    script::Skript_Parameter list;
    for (const auto& [n, v] : parameters)
        list.Add_Parameter(script::Skript_Modul::New_Variable(n, v));
    try {
        skript->Execute_Command(name, list);
    } catch (const std::exception& failure) {
        metrics::count_script_failure(failure.what());
        script_error(failure.what());
    }
}

void Vintor_GS_MainInterface::mySkriptInterface_ExecuteCommand(
    std::string_view theCommand, script::Skript_Parameter& theParameter, std::string& ReturnData) {
    // A game command's error names the place of the script statement that gave it.
    if (!Execute_GameCommand(
            myGame.get(), theCommand, theParameter, ReturnData,
            [this](const std::string& text) { raise_log_message(text); },
            [this](std::string_view message) { script_error(script::with_place(message)); }))
        script_error(script::with_place("unknown command " + std::string(theCommand)));
}

}  // namespace gameserver
