// The relay server's core: the HTTP listener, the request handlers of the open connections,
// the hosted games, the release of handlers that no longer hold a connection and the
// once-a-second housekeeping.
// It carries out the relay commands for the request handlers; each returns an error text that
// is empty on success.
#pragma once

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "base/memory.h"
#include "http/server.h"
#include "net/event_loop.h"
#include "net/timer.h"
#include "relay/game_list.h"
#include "relay/hosted_game.h"
#include "relay/indexed_list.h"
#include "relay/shared_games.h"
#include "relay/journal.h"
#include "relay/stream_bounds.h"
#include "relay/stream_head.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

class Vintor_RS_ClientInterface;

// What the relay needs to know of its program.
struct RelayProgram {
    std::string ProgramName = "Vintor_RelayServer";
    std::string ProgramVersion = "0.1";
    // The setting data.maxgamescount, asked at every NEWGAME; 0 means no limit.
    std::function<int32_t()> MaxGamesCount = [] { return 100; };
    // What a party that does not read, or users waiting for a game server, can make it hold.
    RelayBounds bounds;
    // How long a request may take to arrive.
    http::RequestDeadlines deadlines;
    // The setting data.listenaddress: the one address to listen on; empty is every interface.
    std::string ListenAddress;
    // This relay's place among the relays of a cluster: relay ClusterRelay (1 to ClusterSize)
    // hands out the game indexes ClusterRelay, ClusterRelay + ClusterSize, ... so that the front
    // tells by the index alone which relay holds a game. 0: a relay on its own (1, 2, 3, ...).
    int32_t ClusterRelay = 0;
    int32_t ClusterSize = 0;
    // The address players use ("host:port", a cluster's front) in the game list's links; empty:
    // the address and port the GAMELIST request came in on.
    std::string FrontAddress;
    // What the relays of a cluster share (game list, game limit); none: this relay's games
    // only. Not owned; it outlives the relay.
    SharedGames* Shared = nullptr;
    // An HTTP/1.1 connection stays open after an answer unless its request said "close", as
    // HTTP/1.1 has it, besides one that asked for keep-alive: a front such as HAProxy keeps its
    // connections to the relays without ever saying so. Off: only a request that asks for
    // keep-alive keeps its connection.
    bool PersistentHttp11 = false;
    // The setting data.corsorigin: the origins whose pages may read the relay's answers ("*"
    // every one, else a list separated by blanks or commas; empty: none, no cross-origin
    // headers at all).
    std::string CrossOrigins = "*";
    // The setting data.webfolder: the folder whose files are served under /web/; empty: none.
    std::string WebFolder = {};
    // The program folder (ending in "/") whose journal the relay keeps and reads at its start
    // (see Journal); empty: no journal, the games live in memory only.
    std::string JournalFolder;
    // The setting data.journalsync, and the file size below which the journal is not rewritten.
    JournalSync journal_sync = JournalSync::everysec;
    size_t journal_min_rewrite_bytes = Journal::kDefaultMinRewriteBytes;
};

class Vintor_RS_MainInterface {
  public:
    // How often the housekeeping tick runs.
    static constexpr int32_t kUnloadClientsDelayMs = 1000;

    Vintor_RS_MainInterface(net::EventLoop& loop, RelayProgram program = {});
    ~Vintor_RS_MainInterface();
    Vintor_RS_MainInterface(const Vintor_RS_MainInterface&) = delete;
    Vintor_RS_MainInterface& operator=(const Vintor_RS_MainInterface&) = delete;

    // Starts the relay on Port (0: any free port). With a journal the games it kept are back
    // first; without one game indexes start again at 1. False, with a log line, when the port
    // cannot be listened on or the journal may not be used (see start_failure). Does nothing
    // while running.
    bool Start_Server(int32_t Port);
    // Stops it: closes the listener and every connection, drops every game and handler.
    void Stop_Server();
    // The port the listener is bound to; 0 while stopped.
    int32_t Get_ServerPort();
    // The same as Stop_Server; for the owner letting go of the relay.
    void Cancel();
    // Handler of the listener's NewClient: a request handler takes the connection.
    void myWebServer_NewClient(std::shared_ptr<http::WebServerClient> TheClient);
    // Raises LogMessage; the request handlers call it for every log line.
    void RaiseEvent_LogMessage(const std::string& Text);
    // The housekeeping tick: users away, orphaned games, closing streams, free memory.
    void UnloadClientsTimer_Timer();
    // A handler that may have let go of its connection, or whose connection ended, is looked at
    // once the current turn of the loop is done, and released when it holds no connection; so
    // it is never released inside one of its own events. Called by the handlers.
    void release_later(Vintor_RS_ClientInterface& handler);

    // The commands. Index is a game index, User_Index a user index within that game; ID and
    // User_ID are identifiers as the client sent them. Out-parameters are meaningful only when
    // the returned error text is empty. A command that fails changes nothing.
    std::string cmd_NewGame(std::string_view Game_Name, int32_t& Index, std::string& ID);
    // The name of the game with that index (empty text when there is none).
    std::string Get_GameName(int32_t GameIndex);
    std::string cmd_NewUser(int32_t Index, std::string_view User_Name, int32_t& User_Index,
                            std::string& User_ID);
    // Resync: the stream begins with the whole state as it is now, whatever was queued.
    std::string cmd_GetData(int32_t Index, int32_t User_Index, std::string_view User_ID,
                            int32_t Interval, std::shared_ptr<http::WebServerClient> theWebClient,
                            bool Resync = false);
    // A post with a number (Post_Number) is applied only when the number is above the last one
    // applied for the game; a repetition is answered as if applied, and logged.
    std::string cmd_PostData(int32_t Index, std::string_view ID, std::string_view theData,
                             std::optional<int64_t> Post_Number = std::nullopt);
    // Actions_Handled: the game server asks for numbered lines, having handed on those up to
    // this number (see Vintor_RS_GameServerInterface::Set_WebClient).
    std::string cmd_GetActions(int32_t Index, std::string_view ID,
                               std::shared_ptr<http::WebServerClient> theWebClient,
                               std::optional<uint64_t> Actions_Handled = std::nullopt,
                               bool Announce_Users = false);
    std::string cmd_PostAction(int32_t Index, int32_t User_Index, std::string_view User_ID,
                               std::string_view theData);
    std::string cmd_RemoveGame(int32_t Index, std::string_view ID);
    int32_t Get_GamesCount() const { return static_cast<int32_t>(games_.size()); }
    std::string cmd_RemoveUser(int32_t Index, int32_t User_Index, std::string_view User_ID);
    std::string cmd_GetGameList(std::string_view ResponseContentType, std::string_view ServerIP,
                                std::string& Data, std::string& ContentType);

    // NEWGAME and GAMELIST as the request handler asks for them: with a shared store the game
    // limit and the list are the whole cluster's and done runs once the store has answered;
    // without one (or while it is away) they are cmd_NewGame and cmd_GetGameList, done at once.
    // done is not called when the relay stops first.
    using NewGameDone =
        std::function<void(const std::string& error, int32_t index, const std::string& id)>;
    void new_game(std::string_view Game_Name, NewGameDone done);
    using GameListDone = std::function<void(const std::string& error, const std::string& data,
                                            const std::string& content_type)>;
    void game_list(std::string_view ResponseContentType, std::string_view ServerIP,
                   GameListDone done);
    // The games of the game list as it shows them, in its order.
    std::vector<GameListEntry> game_entries() const;

    // A line for the main window's log.
    std::function<void(const std::string& Text)> OnLogMessage;

    // The page sent with every error answer.
    const std::string& error_page() const { return error_page_; }
    bool persistent_http11() const { return program_.PersistentHttp11; }
    // What the relay was started with.
    const RelayProgram& program() const { return program_; }
    bool running() const { return static_cast<bool>(myWebServer); }
    size_t handler_count() const { return handlers_.size(); }
    // The game with that index, nullptr when there is none.
    Vintor_RS_AGame* game(int32_t Index) const;
    // The game at a position of the game list (0-based).
    Vintor_RS_AGame& game_at(size_t position) const { return games_.at(position); }
    // Why the last Start_Server failed, for the operator; empty when it did not.
    const std::string& start_failure() const { return start_failure_; }
    // The journal while the relay runs with one.
    Journal* journal() const { return journal_.get(); }

  private:
    // Position of the first game in the game list with that index.
    std::optional<size_t> FindGame(int32_t Index) const { return games_.find(Index); }
    void RemoveClientAt(size_t position);
    // Releases the handlers that asked to be looked at and hold no connection.
    void UnloadFinishedClients();
    // Removes, with a log line, every game whose game server has been gone for
    // bounds.orphaned_game_ms.
    void remove_orphaned_games(int64_t now_ms);
    // Takes the game out of the game list and lets go of it as REMOVEGAME does.
    void remove_game_at(size_t position);
    // A game's game server gave it another index: the lookup follows.
    void game_index_changed(Vintor_RS_AGame* game, int32_t old_index);
    // Whether one more game stays within this relay's own count of the limit.
    bool room_for_game() const;
    // The next game index this relay hands out; none when no index is left.
    std::optional<int32_t> take_game_index();
    // The store's answer to a NEWGAME that took Index (see SharedGames::add_game).
    void game_entered(const std::string& Game_Name, int32_t Index, std::optional<int32_t> entered,
                      const NewGameDone& done);
    // Appends a new game under index; ID is its identifier.
    void create_game(std::string_view Game_Name, int32_t Index, std::string& ID);
    // The list text in a format, with links to the front when one is set.
    std::string game_list_text(GameListFormat format, const std::vector<GameListEntry>& entries,
                               std::string_view ServerIP);
    // A list without the other relays' games, said once until a whole list goes out again.
    void note_partial_list(std::string_view why);

    net::EventLoop& loop_;
    RelayProgram program_;
    std::string error_page_;
    std::unique_ptr<http::WebServer> myWebServer;
    std::unique_ptr<net::ATimer> UnloadClientsTimer;
    // Ends long-lived answers once what was written to them has gone out.
    StreamCloser closer_;
    // Gives back what bursts of joins (whole states written to new users) freed.
    base::FreeMemoryReturner free_memory_;
    // Order carries no meaning; removal moves the last handler into the gap. Each handler knows
    // its position.
    std::vector<std::unique_ptr<Vintor_RS_ClientInterface>> handlers_;
    // The handlers to look at once the current turn is done (see release_later).
    std::vector<Vintor_RS_ClientInterface*> releasing_;
    bool release_posted_ = false;
    // The game list in its order, found by game index.
    IndexedList<Vintor_RS_AGame> games_;
    // Removed games still letting go of their users (see Vintor_RS_AGame::cancel_in_slices);
    // no longer found nor listed.
    std::vector<std::unique_ptr<Vintor_RS_AGame>> ending_games_;
    base::Lifetime life_;  // ends with the relay
    int32_t game_index_counter_ = 0;
    // Counts the starts, so that an answer of the store meant for an earlier run is dropped.
    uint64_t run_ = 0;
    bool partial_list_said_ = false;
    // Every index a game was ever given (handed out, or taken by a post), with the index the game
    // was handed out first: an index belongs to that one game for as long as the relay runs.
    std::unordered_map<int32_t, int32_t> index_owner_;
    // Whether the game first handed out as owner may take index.
    bool may_take_index(int32_t owner, int32_t index) const;
    // Whether no game other than the one first handed out as owner holds digest.
    bool may_take_id(int32_t owner, std::string_view digest) const;
    // The journal: opened, read and the games it kept restored; false when it may not be used.
    bool open_journal();
    // Gives a game the journal and its callbacks; key names it in the journal.
    void wire_game(Vintor_RS_AGame* game, int32_t key);
    void close_journal();
    std::unique_ptr<Journal> journal_;
    // The games by journal key (the index each was first handed out under).
    std::unordered_map<int32_t, Vintor_RS_AGame*> journal_games_;
    std::string start_failure_;
    diag::InstanceCount count_{"Vintor_RS_MainInterface"};
};

}  // namespace relay
