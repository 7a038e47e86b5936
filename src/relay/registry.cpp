/*
 * Carries out the relay's commands on its list of games and owns what they need: the web server,
 * one handler per connection, the timer, the journal and the index bookkeeping. A command finds
 * its game by index, compares the digest of the identifier it was given with the stored one, and
 * then changes the game; an empty returned string means success. With a shared store, creating and
 * listing games finish in callbacks, which do nothing if the object or the run that started them
 * has ended. Games and handlers leave their lists before they are cancelled, and some are
 * destroyed in a later turn of the event loop.
 */
#include "relay/registry.h"

#include "base/event.h"
#include "base/number.h"
#include "model/change.h"
#include "relay/game_list.h"
#include "relay/identifiers.h"
#include "relay/protocol.h"
#include "relay/request_handler.h"

#include <asio/post.hpp>

#include <algorithm>
#include <limits>

namespace relay {

// The error page is built once, from program_ and not from the parameter, which has been moved
// from by then.
Vintor_RS_MainInterface::Vintor_RS_MainInterface(net::EventLoop& loop, RelayProgram program)
    : loop_(loop),
      program_(std::move(program)),
      error_page_(relay::error_page(program_.ProgramName, program_.ProgramVersion)) {}

// Handlers hold a pointer to this object, so they are cancelled while its members still exist.
Vintor_RS_MainInterface::~Vintor_RS_MainInterface() {
    Cancel();
}

// Returns true at once when already running, leaving the games and the counter alone. Otherwise
// the index bookkeeping starts empty before the journal, if a folder is set, is opened.
bool Vintor_RS_MainInterface::Start_Server(int32_t Port) {
    if (running()) return true;
    // Callbacks from the shared store remember the run they were started in; a new number makes
    // those of an earlier run do nothing.
    ++run_;
    game_index_counter_ = 0;
    index_owner_.clear();
    start_failure_.clear();
    // Done before the web server exists, so no request can reach the games until the journal is
    // open, and a failure here leaves no timer or listener behind.
    if (!program_.JournalFolder.empty() && !open_journal()) return false;
    UnloadClientsTimer = std::make_unique<net::ATimer>(loop_);
    UnloadClientsTimer->Delay = kUnloadClientsDelayMs;
    UnloadClientsTimer->Resolution = 30000;
    UnloadClientsTimer->OnTimer = [this] { UnloadClientsTimer_Timer(); };
    UnloadClientsTimer->StartTimer();
    myWebServer = std::make_unique<http::WebServer>(loop_);
    myWebServer->deadlines = program_.deadlines;
    // The callbacks are set before Listen, so the first client already gets a handler.
    myWebServer->OnNewClient = [this](std::shared_ptr<http::WebServerClient> client) {
        myWebServer_NewClient(std::move(client));
    };
    myWebServer->OnLimitReached = [this](const std::string& text) { RaiseEvent_LogMessage(text); };
    if (myWebServer->Listen(Port, program_.ListenAddress)) return true;
    start_failure_ = "cannot listen on port " + base::write_int(Port);
    RaiseEvent_LogMessage(start_failure_);
    return false;
}

// The order matters: the journal first, then the source of new clients, the timer, the handlers
// and the games, and the closer at the end, because games are built with a pointer to it.
void Vintor_RS_MainInterface::Stop_Server() {
    // The games end with the program, not for the journal: a relay started again has them.
    close_journal();
    if (myWebServer) {
        myWebServer->Cancel();
        myWebServer.reset();
    }
    if (UnloadClientsTimer) {
        UnloadClientsTimer->StoppTimer();
        UnloadClientsTimer.reset();
    }
    // These are plain pointers to handlers that are destroyed just below. A release pass already
    // posted then finds an empty list.
    releasing_.clear();
    // The list is moved to a local and the member emptied before any Cancel, so code called back
    // from there finds no half-destroyed handlers. The games below are treated the same way.
    std::vector<std::unique_ptr<Vintor_RS_ClientInterface>> handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& handler : handlers) handler->Cancel();
    handlers.clear();
    std::vector<std::unique_ptr<Vintor_RS_AGame>> games = games_.take_all();
    for (auto& game : games) game->Cancel();
    std::vector<std::unique_ptr<Vintor_RS_AGame>> ending = std::move(ending_games_);
    ending_games_.clear();
    for (auto& game : ending) game->Cancel();
    closer_.close_all();
}

// Gives 0 while there is no web server.
int32_t Vintor_RS_MainInterface::Get_ServerPort() {
    return myWebServer ? myWebServer->GetPort() : 0;
}

void Vintor_RS_MainInterface::Cancel() {
    Stop_Server();
}

void Vintor_RS_MainInterface::myWebServer_NewClient(
    std::shared_ptr<http::WebServerClient> TheClient) {
    auto handler = std::make_unique<Vintor_RS_ClientInterface>();
    handler->Set_MainInterface(this);
    handler->Set_WebClient(std::move(TheClient));
    // The handler knows its own place in handlers_, which lets RemoveClientAt take it out without
    // a search. Whoever moves a handler within the list must update position_.
    handler->position_ = handlers_.size();
    handlers_.push_back(std::move(handler));
}

void Vintor_RS_MainInterface::RaiseEvent_LogMessage(const std::string& Text) {
    base::raise_event("Event Vintor_RS_MainInterface_LogMessage", OnLogMessage, Text);
}

// The periodic upkeep. A bound of zero or less switches its check off. The journal's tick comes
// last, after the removals that may have added records to it.
void Vintor_RS_MainInterface::UnloadClientsTimer_Timer() {
    if (program_.bounds.user_away_ms > 0) {
        const int64_t now = loop_.now_ms();
        for (size_t i = 0; i < games_.size(); ++i) games_.at(i).end_users_away(now);
    }
    if (program_.bounds.orphaned_game_ms > 0) remove_orphaned_games(loop_.now_ms());
    closer_.sweep(loop_.now_ms());
    model::release_spare_changes();
    free_memory_.tick();
    if (journal_) journal_->tick();
}

// Asks for a handler to be destroyed in a later turn, since the call may come from the handler
// itself. release_asked_ keeps a handler from being listed twice, and release_posted_ keeps the
// passes to one at a time: three handlers asking in the same turn cause one posted pass.
void Vintor_RS_MainInterface::release_later(Vintor_RS_ClientInterface& handler) {
    if (handler.release_asked_) return;
    handler.release_asked_ = true;
    releasing_.push_back(&handler);
    if (release_posted_) return;
    release_posted_ = true;
    loop_.post([this, life = life_.token()] {
        // The token is checked before any member is touched, as the object may be gone when the
        // loop gets here.
        if (!life.alive()) return;
        release_posted_ = false;
        UnloadFinishedClients();
    });
}

void Vintor_RS_MainInterface::UnloadFinishedClients() {
    // Only the handlers that asked: nothing else can have let go of its connection.
    std::vector<Vintor_RS_ClientInterface*> asked = std::move(releasing_);
    // Requests made while the taken list is worked through gather in the emptied member and wait
    // for the next pass.
    releasing_.clear();
    for (Vintor_RS_ClientInterface* handler : asked) {
        // Cleared before the test, so a handler that cannot be unloaded yet stays in the list and
        // is able to ask again.
        handler->release_asked_ = false;
        if (handler->CanUnload()) RemoveClientAt(handler->position_);
    }
}

// Fills the gap with the last handler instead of shifting the rest: removing position 1 of four
// moves the handler at 3 to 1 and sets its position_ to 1. The order of handlers_ is therefore not
// kept.
void Vintor_RS_MainInterface::RemoveClientAt(size_t position) {
    std::unique_ptr<Vintor_RS_ClientInterface> handler = std::move(handlers_[position]);
    if (position + 1 != handlers_.size()) {
        handlers_[position] = std::move(handlers_.back());
        handlers_[position]->position_ = position;
    }
    handlers_.pop_back();
    // Cancelled only after the list is consistent again; the handler is destroyed when this
    // function returns.
    handler->Cancel();
}

// Gives null when no game has the index. The game stays owned by games_, so the pointer must not
// be kept past its removal.
Vintor_RS_AGame* Vintor_RS_MainInterface::game(int32_t Index) const {
    const std::optional<size_t> position = FindGame(Index);
    return position ? &games_.at(*position) : nullptr;
}

// Passes the owner of the old index on to the new one. If the game created as 5 takes 9, the entry
// 9 to 5 is added and 5 to 5 stays, so neither is handed out to another game. An entry that exists
// is not overwritten or journalled again. The emplace stands before the journal test because it is
// needed without a journal too.
void Vintor_RS_MainInterface::game_index_changed(Vintor_RS_AGame* game, int32_t old_index) {
    const auto first = index_owner_.find(old_index);
    if (first != index_owner_.end() && index_owner_.emplace(game->Get_Index(), first->second).second &&
        journal_)
        journal_->index_owner(game->Get_Index(), first->second);
    // The list still has the game under its old index here, so it is looked up by that one and
    // then rekeyed.
    if (std::optional<size_t> position = games_.position_of(old_index, game))
        games_.rekey(*position, game->Get_Index());
}

// A limit of zero or less, or no limit function, means no limit. With a limit of 3, a third game
// fits and a fourth does not. The sum is made in 64 bits so that it cannot overflow.
bool Vintor_RS_MainInterface::room_for_game() const {
    const int32_t limit = program_.MaxGamesCount ? program_.MaxGamesCount() : 0;
    return limit <= 0 || static_cast<int64_t>(limit) >= static_cast<int64_t>(Get_GamesCount()) + 1;
}

// Without a cluster the indexes run 1, 2, 3. With ClusterSize 4 and ClusterRelay 2 they run 2, 6,
// 10, so relays with different numbers do not hand out the same one. The counter moves on even if
// the caller then drops the index.
std::optional<int32_t> Vintor_RS_MainInterface::take_game_index() {
    const bool clustered = program_.ClusterSize > 0;
    const int32_t step = clustered ? program_.ClusterSize : 1;
    const int32_t first = clustered ? program_.ClusterRelay : 1;
    // An index a game took by a post is skipped: it belongs to that game.
    do {
        // Tested before the addition, since signed overflow is undefined. It is repeated in each
        // round, because skipping owned indexes can also reach the end.
        if (game_index_counter_ > std::numeric_limits<int32_t>::max() - step) return std::nullopt;
        game_index_counter_ = game_index_counter_ == 0 ? first : game_index_counter_ + step;
    } while (index_owner_.count(game_index_counter_));
    return game_index_counter_;
}

// The limit and the name are checked before an index is taken, so a refusal for either uses none
// up. Index and ID are meaningful only when the returned text is empty.
std::string Vintor_RS_MainInterface::cmd_NewGame(std::string_view Game_Name, int32_t& Index,
                                                 std::string& ID) {
    JournalCommit commit(journal_.get());
    if (!room_for_game()) return std::string(errors::kNoMoreGames);
    if (Game_Name.size() > program_.bounds.game_name_chars)
        return std::string(errors::kGameNameTooLong);
    const std::optional<int32_t> index = take_game_index();
    if (!index) return std::string(errors::kNoGameIndexLeft);
    Index = *index;
    create_game(Game_Name, Index, ID);
    return {};
}

// Expects that the index is already reserved and the limit checked; it has no way to fail. The
// ownership entry makes the game the owner of its own first index, on which may_take_index and
// game_index_changed rely.
void Vintor_RS_MainInterface::create_game(std::string_view Game_Name, int32_t Index,
                                          std::string& ID) {
    auto game = std::make_unique<Vintor_RS_AGame>(loop_, &closer_, program_.bounds);
    game->Set_GameName(Game_Name);
    index_owner_.emplace(Index, Index);
    if (journal_) {
        journal_->counter(game_index_counter_);
        journal_->index_owner(Index, Index);
    }
    game->Set_Index(Index);
    ID = CreateID();
    // The game keeps the digest, while the identifier itself goes back to the caller. Later
    // commands digest what they are sent and compare the two.
    game->Set_ID(identifier_digest(ID));
    // Taken before the move, after which game may no longer be used to reach the object.
    Vintor_RS_AGame* added = game.get();
    games_.append(std::move(game), added->Get_Index());
    wire_game(added, Index);
    // Comes last, when the name, index, digest and wiring are in place.
    if (journal_) journal_->game_added(Index);
}

// Without an available store, done is called before this returns; otherwise it is called from the
// store's callback. The name is copied into the callback because the view may not outlive this
// call.
void Vintor_RS_MainInterface::new_game(std::string_view Game_Name, NewGameDone done) {
    SharedGames* shared = program_.Shared;
    if (!shared || !shared->available()) {
        int32_t index = 0;
        std::string id;
        const std::string error = cmd_NewGame(Game_Name, index, id);
        return done(error, index, id);
    }
    if (Game_Name.size() > program_.bounds.game_name_chars)
        return done(std::string(errors::kGameNameTooLong), 0, {});
    // Taken now, so that no other NEWGAME of this relay gets it while the store answers; one the
    // store refuses is never handed out.
    const std::optional<int32_t> index = take_game_index();
    if (!index) return done(std::string(errors::kNoGameIndexLeft), 0, {});
    const int32_t limit = program_.MaxGamesCount ? program_.MaxGamesCount() : 0;
    shared->add_game(limit, {*index, 0, std::string(Game_Name)},
                     [this, life = life_.token(), run = run_, name = std::string(Game_Name),
                      index = *index, done = std::move(done)](std::optional<int32_t> entered) {
                         // After a stop or restart the answer belongs to games that are gone, so
                         // no game is created and done is not called.
                         if (!life.alive() || run != run_ || !running()) return;
                         game_entered(name, index, entered, done);
                     });
}

// Turns the store's answer into a game or an error: none means no answer, 0 no room, a negative
// number no index left, and any other number the index entered. If 3 was asked for and 9 comes
// back, the counter rises to at least 9 and the game gets 9, unless 9 has an owner here; then it
// keeps 3.
void Vintor_RS_MainInterface::game_entered(const std::string& Game_Name, int32_t Index,
                                           std::optional<int32_t> entered,
                                           const NewGameDone& done) {
    int32_t given = Index;
    if (!entered) {
        // The store gave no answer: the limit holds for this relay's own games.
        if (!room_for_game()) return done(std::string(errors::kNoMoreGames), 0, {});
    } else if (*entered == 0) {
        return done(std::string(errors::kNoMoreGames), 0, {});
    } else if (*entered < 0) {
        return done(std::string(errors::kNoGameIndexLeft), 0, {});
    } else if (*entered != Index) {
        // Above what this relay handed out before it started (again): it goes on from there.
        // One a game took by a post stays that game's.
        game_index_counter_ = std::max(game_index_counter_, *entered);
        if (!index_owner_.count(*entered)) given = *entered;
    }
    std::string id;
    {
        // In the journal before the answer goes out.
        JournalCommit commit(journal_.get());
        create_game(Game_Name, given, id);
    }
    done({}, given, id);
}

// Only answers the question; the entry is made later by game_index_changed. A game may go back to
// an index it had before, as the owner is the same. With ClusterSize 4 and ClusterRelay 2, index 6
// passes and 7 does not. Both sides are reduced, so relay 4 of 4 matches 8, and the test for zero
// or less stops -4 from matching as well.
bool Vintor_RS_MainInterface::may_take_index(int32_t owner, int32_t index) const {
    // The front finds a game by its index: one of another relay's would lead it elsewhere.
    if (program_.ClusterSize > 0 &&
        (index <= 0 ||
         index % program_.ClusterSize != program_.ClusterRelay % program_.ClusterSize))
        return false;
    const auto found = index_owner_.find(index);
    return found == index_owner_.end() || found->second == owner;
}

// Goes through all games and refuses a digest that another one has. The asking game is recognised
// by the owner of its current index, not by the index itself, which may have changed; otherwise it
// would collide with itself.
bool Vintor_RS_MainInterface::may_take_id(int32_t owner, std::string_view digest) const {
    for (size_t i = 0; i < games_.size(); ++i) {
        const Vintor_RS_AGame& other = games_.at(i);
        const auto first = index_owner_.find(other.Get_Index());
        if (first != index_owner_.end() && first->second == owner) continue;
        if (digests_match(digest, other.Get_ID())) return false;
    }
    return true;
}

// An unknown index gives an empty text, the same as a game with an empty name.
std::string Vintor_RS_MainInterface::Get_GameName(int32_t GameIndex) {
    Vintor_RS_AGame* found = game(GameIndex);
    return found ? found->Get_GameName() : std::string();
}

// User_Index and User_ID are written only on success. As with games, the identifier goes to the
// caller and its digest to the game.
std::string Vintor_RS_MainInterface::cmd_NewUser(int32_t Index, std::string_view User_Name,
                                                 int32_t& User_Index, std::string& User_ID) {
    JournalCommit commit(journal_.get());
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    // The name travels inside the join announcement, whose fields these characters separate.
    if (!is_valid_user_name(User_Name)) return std::string(errors::kInvalidUserName);
    std::string id = CreateID();
    const std::optional<int32_t> n = found->New_User(User_Name, identifier_digest(id));
    // The game server may have set the user counter to the last index.
    if (!n) return std::string(errors::kNoUserIndexLeft);
    User_Index = *n;
    User_ID = std::move(id);
    return {};
}

// The connection is passed on only after the game and the user's digest have been checked. A wrong
// identifier and a user without a channel give the same error text.
std::string Vintor_RS_MainInterface::cmd_GetData(
    int32_t Index, int32_t User_Index, std::string_view User_ID, int32_t Interval,
    std::shared_ptr<http::WebServerClient> theWebClient, bool Resync) {
    const std::string digest = identifier_digest(User_ID);
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    if (!found->IsUserDataOK(User_Index, digest)) return std::string(errors::kInvalidUserData);
    // A user object the game server made itself has no channel: no one joined as that user.
    if (!found->Set_UserInterfaceWebClient(User_Index, std::move(theWebClient), Interval, Resync))
        return std::string(errors::kInvalidUserData);
    return {};
}

// Applies a game server's changes, at most once per number when posts are numbered. After number
// 7, a post with 7 or 5 is skipped and one with 8 or 10 is applied, so gaps are allowed. A post
// without a number is applied each time.
std::string Vintor_RS_MainInterface::cmd_PostData(int32_t Index, std::string_view ID,
                                                  std::string_view theData,
                                                  std::optional<int64_t> Post_Number) {
    JournalCommit commit(journal_.get());
    const std::string digest = identifier_digest(ID);
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    if (!digests_match(digest, found->Get_ID())) return std::string(errors::kInvalidGameData);
    if (Post_Number) {
        if (*Post_Number <= found->last_post_number()) {
            RaiseEvent_LogMessage("post number " + base::write_int(*Post_Number) + " of game " +
                                  base::write_int(Index) + " repeats one applied (last " +
                                  base::write_int(found->last_post_number()) +
                                  "): answered, not applied again");
            // A repeat counts as success, so a sender that missed the first answer is not told of
            // an error.
            return {};
        }
        // The number and the changes it stands for fall within the same JournalCommit scope.
        found->set_last_post_number(*Post_Number);
    }
    found->Make_Changes(model::ParseChanges(theData));
    return {};
}

// Checked against the game's identifier, not a user's, since the whole game's actions are asked
// for.
std::string Vintor_RS_MainInterface::cmd_GetActions(
    int32_t Index, std::string_view ID, std::shared_ptr<http::WebServerClient> theWebClient,
    std::optional<uint64_t> Actions_Handled, bool Announce_Users) {
    JournalCommit commit(journal_.get());
    const std::string digest = identifier_digest(ID);
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    if (!digests_match(digest, found->Get_ID())) return std::string(errors::kInvalidGameData);
    found->Set_GameServerInterfaceWebClient(std::move(theWebClient), Actions_Handled,
                                            Announce_Users);
    return {};
}

std::string Vintor_RS_MainInterface::cmd_PostAction(int32_t Index, int32_t User_Index,
                                                    std::string_view User_ID,
                                                    std::string_view theData) {
    JournalCommit commit(journal_.get());
    const std::string digest = identifier_digest(User_ID);
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    if (!found->IsUserDataOK(User_Index, digest)) return std::string(errors::kInvalidUserData);
    // The posted size is tested before the text is copied and scanned, which bounds that work.
    if (theData.size() > program_.bounds.action_bytes) {
        RaiseEvent_LogMessage(log_lines::action_refused(Index, User_Index, theData.size(),
                                                        program_.bounds.action_bytes));
        return std::string(errors::kActionTooLong);
    }
    // Cleaning can change the length: "move" has 4 bytes and "|move" 5. The queue check below
    // therefore uses the cleaned size, the one that is really added.
    const std::optional<std::string> actions = clean_action_text(theData);
    if (!actions) return std::string(errors::kInvalidActionData);
    // What waits for the game server is bounded per user, and per game before it came.
    if (!found->has_room_for_actions(User_Index, actions->size()))
        return std::string(errors::kActionQueueFull);
    found->Add_Action(User_Index, *actions);
    return {};
}

std::string Vintor_RS_MainInterface::cmd_RemoveGame(int32_t Index, std::string_view ID) {
    JournalCommit commit(journal_.get());
    const std::string digest = identifier_digest(ID);
    const std::optional<size_t> position = FindGame(Index);
    if (!position) return std::string(errors::kGameNotFound);
    Vintor_RS_AGame& found = games_.at(*position);
    if (!digests_match(digest, found.Get_ID())) return std::string(errors::kInvalidGameData);
    // The reference found must not be used after this, as the game leaves the list.
    remove_game_at(*position);
    return {};
}

// Collects indexes first and removes afterwards, because each removal can shift the positions the
// first loop runs over. Every index is looked up again, and one that is no longer there is
// skipped.
void Vintor_RS_MainInterface::remove_orphaned_games(int64_t now_ms) {
    std::vector<int32_t> orphaned;
    for (size_t i = 0; i < games_.size(); ++i) {
        if (games_.at(i).orphaned(now_ms)) orphaned.push_back(games_.at(i).Get_Index());
    }
    for (int32_t index : orphaned) {
        const std::optional<size_t> position = FindGame(index);
        if (!position) continue;
        // Logged before the removal, while the name can still be read from the list.
        RaiseEvent_LogMessage(log_lines::game_orphaned(index, games_.at(*position).Get_GameName(),
                                                       program_.bounds.orphaned_game_ms));
        remove_game_at(*position);
    }
}

// Takes the game out of the list first, so no command finds it while it ends. The shared store
// knows it by its current index, the journal by its key, and the two may differ.
void Vintor_RS_MainInterface::remove_game_at(size_t position) {
    std::unique_ptr<Vintor_RS_AGame> game = games_.remove_at(position);
    if (program_.Shared) program_.Shared->remove_game(game->Get_Index());
    Vintor_RS_AGame* ending = game.get();
    if (journal_) {
        journal_->game_removed(ending->journal_key());
        journal_games_.erase(ending->journal_key());
    }
    // Detached before the cancellation, so that what happens to the game while it ends is not
    // journalled after its removal.
    ending->set_journal(nullptr, ending->journal_key());
    // Ownership moves here before the cancellation starts, because the game has to outlive it and
    // its callback looks for the game in this list.
    ending_games_.push_back(std::move(game));
    ending->cancel_in_slices([this, ending, life = life_.token()] {
        // Released in a later turn: this runs inside the game's own call.
        asio::post(loop_.context(), [this, ending, life] {
            if (!life.alive()) return;
            // The pointer is only compared, not followed. If Stop_Server has emptied the list in
            // the meantime, nothing matches.
            std::erase_if(ending_games_, [ending](const auto& g) { return g.get() == ending; });
        });
    });
}

std::string Vintor_RS_MainInterface::cmd_RemoveUser(int32_t Index, int32_t User_Index,
                                                    std::string_view User_ID) {
    JournalCommit commit(journal_.get());
    const std::string digest = identifier_digest(User_ID);
    Vintor_RS_AGame* found = game(Index);
    if (!found) return std::string(errors::kGameNotFound);
    if (!found->IsUserDataOK(User_Index, digest)) return std::string(errors::kInvalidUserData);
    found->Remove_User(User_Index);
    return {};
}

// Lists this relay's own games. Data and ContentType are left untouched when the content type is
// not accepted.
std::string Vintor_RS_MainInterface::cmd_GetGameList(std::string_view ResponseContentType,
                                                     std::string_view ServerIP, std::string& Data,
                                                     std::string& ContentType) {
    const GameListFormat format = game_list_format(ResponseContentType);
    if (format == GameListFormat::Invalid) return std::string(errors::kInvalidContentType);
    ContentType = game_list_content_type(format);
    Data = game_list_text(format, game_entries(), ServerIP);
    return {};
}

std::vector<GameListEntry> Vintor_RS_MainInterface::game_entries() const {
    std::vector<GameListEntry> entries;
    entries.reserve(games_.size());
    for (size_t i = 0; i < games_.size(); ++i) {
        const Vintor_RS_AGame& g = games_.at(i);
        entries.push_back({g.Get_Index(), g.Get_UserCount(), g.Get_GameName()});
    }
    return entries;
}

// The HTML form needs an address for its links: the front's if one is set, otherwise this relay's
// own address and port. The plain form needs none.
std::string Vintor_RS_MainInterface::game_list_text(GameListFormat format,
                                                    const std::vector<GameListEntry>& entries,
                                                    std::string_view ServerIP) {
    if (format == GameListFormat::Plain) return plain_game_list(entries);
    if (!program_.FrontAddress.empty()) return html_game_list(entries, program_.FrontAddress);
    return html_game_list(entries, ServerIP, Get_ServerPort());
}

// Logs the first partial list and stays silent until game_list gets a full answer and clears the
// flag, so a long outage gives one line instead of one per request.
void Vintor_RS_MainInterface::note_partial_list(std::string_view why) {
    if (partial_list_said_) return;
    partial_list_said_ = true;
    RaiseEvent_LogMessage("the game list is partial, this relay's own games only: " +
                          std::string(why));
}

// Answers at once with the relay's own games when no store is available, and otherwise from the
// store's callback. An unaccepted content type also takes the direct way, where cmd_GetGameList
// supplies the error.
void Vintor_RS_MainInterface::game_list(std::string_view ResponseContentType,
                                        std::string_view ServerIP, GameListDone done) {
    const GameListFormat format = game_list_format(ResponseContentType);
    SharedGames* shared = program_.Shared;
    if (format == GameListFormat::Invalid || !shared || !shared->available()) {
        // A relay with no store and no cluster has no other games to miss, so its list is not
        // reported as partial.
        if (format != GameListFormat::Invalid && (shared || program_.ClusterSize > 1))
            note_partial_list(shared ? "the store does not answer" : "no store is set");
        std::string data;
        std::string content_type;
        const std::string error =
            cmd_GetGameList(ResponseContentType, ServerIP, data, content_type);
        return done(error, data, content_type);
    }
    shared->other_games([this, life = life_.token(), run = run_, format,
                         ip = std::string(ServerIP),
                         done = std::move(done)](std::optional<std::vector<GameListEntry>> others) {
        // As in new_game, an answer for an ended run is dropped without calling done.
        if (!life.alive() || run != run_ || !running()) return;
        // This relay's own games as they are now, then the others'.
        std::vector<GameListEntry> entries = game_entries();
        if (others) {
            partial_list_said_ = false;
            entries.insert(entries.end(), std::make_move_iterator(others->begin()),
                           std::make_move_iterator(others->end()));
        } else {
            // The request still succeeds, with this relay's own games alone.
            note_partial_list("the store does not answer");
        }
        done({}, game_list_text(format, entries, ip), std::string(game_list_content_type(format)));
    });
}

}  // namespace relay
