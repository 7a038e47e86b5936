// One game hosted by the relay: its copy of the game's area (with the relay's own bookkeeping in
// the object GLOBALS and one object USERn per user), one channel per user and the channel to
// its game server. Every modification of the area is handed to every user channel.
#pragma once

#include "base/diagnostics.h"
#include "base/event.h"
#include "base/lifetime.h"
#include "http/server.h"
#include "model/area.h"
#include "model/change.h"
#include "net/event_loop.h"
#include "relay/game_server_channel.h"
#include "relay/indexed_list.h"
#include "relay/journal.h"
#include "relay/journal_records.h"
#include "relay/stream_bounds.h"
#include "relay/user_channel.h"
#include "relay/visibility.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace relay {

class Vintor_RS_AGame {
  public:
    // The game's connections are ended through closer when it is given. Its channels are held
    // to bounds (kept by the caller for the game's life).
    explicit Vintor_RS_AGame(net::EventLoop& loop, StreamCloser* closer = nullptr,
                             const RelayBounds& bounds = kDefaultRelayBounds);
    ~Vintor_RS_AGame();
    Vintor_RS_AGame(const Vintor_RS_AGame&) = delete;
    Vintor_RS_AGame& operator=(const Vintor_RS_AGame&) = delete;

    // Ends the game: every user is announced as removed to the game server, every connection
    // is closed, the state is dropped. Nothing works afterwards.
    void Cancel();
    // The same as Cancel, over several turns of the loop so that a game of thousands of users
    // does not hold up the others: a slice of its users in each turn, in Cancel's order, then
    // the rest. ended is called once it is done (the game may then be released, but not inside
    // that call).
    void cancel_in_slices(std::function<void()> ended);
    // Asks the game server to remove a user; the user stays until its object is removed.
    void Remove_User(int32_t User_Index);
    // GLOBALS.GAME_NAME.
    void Set_GameName(std::string_view theName);
    std::string Get_GameName() const;
    // GLOBALS.GAME_ID: the digest of the game identifier, never the identifier.
    void Set_ID(std::string_view theID);
    std::string Get_ID() const;
    // GLOBALS.GAME_INDEX. A value the game server posts that reads as no whole number (or does
    // not fit 32 bits) leaves the game under the index it had.
    void Set_Index(int32_t theIndex);
    int32_t Get_Index() const { return index_; }
    // Adds a user (object USERn, a channel, n in USER_LIST) and announces it to the game server;
    // User_ID is the digest of its identifier. The user index skips numbers whose object or
    // channel the game server has taken already. None when no index fits 32 bits any more.
    std::optional<int32_t> New_User(std::string_view User_Name, std::string_view User_ID);
    // Gives the user's channel the connection of its DATA request; false (and nothing changes)
    // when the user has no channel, as for an object the game server made itself. With resync
    // the stream begins with the whole state as it is now (see Vintor_RS_UserInterface).
    bool Set_UserInterfaceWebClient(int32_t User_Index,
                                    std::shared_ptr<http::WebServerClient> theWebClient,
                                    int32_t Interval, bool resync = false);
    // Gives the game server channel the connection of an ACTIONS request; handled: the last
    // line number the game server confirms, when it asked for numbered lines.
    // announce_users: the game server started again and knows no user; every user is announced
    // to it again first (see Vintor_RS_GameServerInterface::announce_first).
    void Set_GameServerInterfaceWebClient(std::shared_ptr<http::WebServerClient> theWebClient,
                                          std::optional<uint64_t> handled = std::nullopt,
                                          bool announce_users = false);
    // Queues actions of a user for the game server. The relay's own announcements (a join, a
    // removal) are never lost: if the game server's stream has ended they wait for its next one.
    void Add_Action(int32_t User_Index, std::string_view theActions, bool announcement = false);
    // Whether a user's actions of this many bytes may be queued (see RelayBounds).
    bool has_room_for_actions(int32_t User_Index, size_t action_bytes) const {
        return game_server_channel_ && game_server_channel_->has_room_for(User_Index, action_bytes);
    }
    // True when the object USERn exists and its USER_ID equals the digest User_ID.
    bool IsUserDataOK(int32_t User_Index, std::string_view User_ID) const;
    // Handler of the area's Change event.
    void myArea_Change(const model::ChangePtr& theChange);
    // The number of user channels.
    int32_t Get_UserCount() const { return static_cast<int32_t>(channels_.size()); }
    // The whole area as change lines.
    std::string Get_AreaString() const;
    // The whole area as a new user's queue starts with it, shared by every user who joins
    // before the next change; none once the kept object texts were given up (a rename): the
    // queue then reads Get_AreaString.
    std::shared_ptr<const JoinedState> joined_state() const;
    // The same as one user sees it: without the objects hidden from that user (see
    // kVisibleTo).
    std::shared_ptr<const JoinedState> joined_state(int32_t User_Index) const;
    std::string area_text(int32_t User_Index) const;
    // Whether the user sees the object (GLOBALS: every user).
    bool sees(int32_t User_Index, const model::VintorObject& object) const;
    // Applies a change posted by the game server. The relay's own object GLOBALS can neither
    // be removed nor renamed this way: without it the game could take no user and could not
    // be found or removed.
    void Make_Change(const model::VintorArea_AChange& theChange);
    void Make_Changes(const model::ChangeQueue& theChanges);
    // The number of the last numbered post of the game server that was applied (0: none yet).
    // A post numbered no higher repeats one that was applied (its answer was lost) and is
    // answered without being applied again.
    int64_t last_post_number() const { return last_post_number_; }
    void set_last_post_number(int64_t number) {
        last_post_number_ = number;
        if (journal_) journal_->post_number(journal_key_, number);
    }

    // Records every change of the game's state, users and numbered posts and actions in the
    // journal under key from now on (nullptr: no longer).
    void set_journal(Journal* journal, int32_t key);
    int32_t journal_key() const { return journal_key_; }
    // Appends the game's whole state to out as one journal record.
    void write_snapshot(std::string& out) const;
    // Takes the state a journal kept: the area, the users (each user's queue was lost with the
    // relay: its next stream begins with the whole state), the numbered posts and actions.
    // False, and nothing taken, when the state holds no GLOBALS.
    bool restore(journal::GameState&& state);

    // Raised when the game's index changed (posted by its game server), with the old index.
    std::function<void(int32_t old_index)> OnIndexChange;
    // Asked before a posted change gives the game another index or identifier digest: an index
    // or digest belongs to one game only, so one that another game holds (or, for an index, was
    // ever handed out to) is refused and the change dropped. None: everything is allowed.
    std::function<bool(int32_t index)> MayTakeIndex;
    std::function<bool(std::string_view digest)> MayTakeID;
    // A line for the relay's log (a bound on a channel bit).
    std::function<void(const std::string& Text)> OnLogMessage;
    void RaiseEvent_LogMessage(const std::string& Text) {
        base::raise_event("Event Vintor_RS_AGame_LogMessage", OnLogMessage, Text);
    }

    // The user's channel, nullptr when there is none.
    Vintor_RS_UserInterface* channel(int32_t User_Index) const;
    Vintor_RS_GameServerInterface* game_server_channel() const {
        return game_server_channel_.get();
    }
    const model::VintorArea* area() const { return myArea.get(); }

    // Hands a channel the changes pending for it; false when it had them all. Changes wait in
    // the game until the current turn of the event loop is done and then reach the channels in
    // a pass over them, those of periodic streams at their flush ticks (they wait in the game
    // meanwhile); whatever looks at or acts on a channel first lets it catch up, so each
    // channel sees the same changes in the same order, and in the same state, as if each had
    // been handed to it at once.
    bool catch_up(Vintor_RS_UserInterface& channel);

    // What the queues of users without a stream hold, in memory bytes (see RelayBounds).
    size_t waiting_state_bytes() const { return waiting_state_bytes_; }
    // Ends the users who have had no open stream for bounds.user_away_ms or longer: each is
    // removed as the game server's removal of its object would, and the game server is asked
    // to remove it too. Nothing when that bound is 0.
    void end_users_away(int64_t now_ms);
    // True when the game server has had no action stream open and made no post for
    // bounds.orphaned_game_ms or longer (never when that bound is 0); an open stream counts as
    // seen now.
    bool orphaned(int64_t now_ms);
    // Changes the game still keeps for channels that have not taken them all.
    size_t pending_changes() const { return pending_.size(); }

    // A channel's flush timer ticked: its flush runs in a later turn, together with the other
    // due flushes, until requests wait to be read, so that thousands of streams ticking
    // together do not keep them (the game server's posts) waiting. To the channel it is a tick
    // that came late.
    void flush_soon(Vintor_RS_UserInterface& channel);

    // The channel's stream flushes every interval milliseconds from now on, the first time no
    // sooner than interval milliseconds from now. The periodic streams of one interval tick on
    // a shared grid of a tenth of it, so that a thousand of them cost the loop at most one
    // wake-up per step of the grid instead of one per stream and tick, and a tick whose stream
    // has nothing to write costs next to nothing.
    void join_flush_group(Vintor_RS_UserInterface& channel, int32_t interval);
    void leave_flush_group(Vintor_RS_UserInterface& channel, int32_t interval);

  private:
    struct FlushGroup;
    void arm_flush_group(FlushGroup& group);
    void flush_group_tick(FlushGroup& group);
    // Runs step in a later turn of the loop, once however often it is asked for before then;
    // posted is the flag that says it is asked for.
    void post_once(bool& posted, void (Vintor_RS_AGame::*step)());
    void post_due_flushes();
    void run_due_flushes();
    // What the periodic streams have taken since the last pass is let go of in a pass now and
    // then, not after every round of ticks.
    void trim_after_ticks();
    // The pass over the channels for one turn of the loop, until requests wait to be read; the
    // rest follows in later turns.
    void hand_out();
    void post_hand_out();
    // The lines of pending_ from position from on, each with CR LF.
    std::string_view pending_lines(size_t from);
    // catch_up for a game that hides objects: the channel takes what its user sees.
    bool catch_up_seen(Vintor_RS_UserInterface& channel, size_t from);
    // Hands the channel these changes one by one (into its queue or written at once).
    void hand_each(Vintor_RS_UserInterface& channel, model::ChangeQueue::const_iterator first,
                   model::ChangeQueue::const_iterator last);
    // Forgets the pending changes numbered below end, which every channel has taken.
    void drop_pending_before(uint64_t end);
    // Removes an object of the area (as the game server's removal of it would).
    void remove_object(std::string_view name);
    // Visibility (see kVisibleTo), kept from the first object that is hidden from anyone on:
    // queues change for the users who see its object, and the sight of an object whose
    // VISIBLETO it changes follows (users who gain sight are handed the object whole, those
    // who lose it its removal).
    void enable_visibility();
    void pend_seen(const model::ChangePtr& change, const model::VintorObject* acted_on);
    void pend(const model::ChangePtr& change, Audience audience);
    SightList sight_of(const model::VintorObject* object) const;
    // Reads every object's sight from the area (after a restore).
    void read_all_sight();
    // The creations of a post that the same post later gives a VISIBLETO: each object is
    // hidden from its creation on from the users the value leaves out.
    static std::vector<std::pair<size_t, SightList>> born_hidden(const model::ChangeQueue& post);
    // Drops the kept text of what a change altered.
    void forget_object_text(const model::VintorArea_AChange& change);

    // The channel stops keeping its queue until its first stream (see
    // Vintor_RS_UserInterface::waits_for_state).
    void let_wait_for_state(Vintor_RS_UserInterface& channel);
    std::optional<int32_t> NextUserIndex();
    void AddChannel(int32_t User_Index);
    void RemoveChannelAt(size_t position);
    void RemoveAllUsers();
    void cancel_slice();
    std::string globals_value(std::string_view name) const;
    // Re-reads GAME_INDEX after the game server changed it.
    void refresh_index();
    // Whether a posted change of GLOBALS may be applied: it gives the game no index or digest
    // that belongs to another game, and no name longer than the bound.
    bool globals_change_allowed(const model::VintorArea_AChange& change, std::string_view value_name);

    net::EventLoop& loop_;
    StreamCloser* closer_;
    const RelayBounds& bounds_;
    std::unique_ptr<model::VintorArea> myArea;
    model::VintorObject* globals_ = nullptr;  // owned by myArea; lives as long as the area
    IndexedList<Vintor_RS_UserInterface> channels_;
    std::unique_ptr<Vintor_RS_GameServerInterface> game_server_channel_;
    int32_t index_ = 0;
    int64_t last_post_number_ = 0;
    Journal* journal_ = nullptr;
    int32_t journal_key_ = 0;
    // When the game server was last seen: the game's creation, an action stream, a post.
    int64_t game_server_seen_ms_ = 0;
    bool cancelled_ = false;
    std::function<void()> on_cancelled_;  // of cancel_in_slices
    model::ChangeQueue pending_;
    uint64_t pending_base_ = 0;  // the number of pending_[0]; changes are numbered from 0
    // The lines of the first pending_line_at_.size() - 1 pending changes, built when first
    // needed; pending_line_at_[i] is where the line of pending_[i] begins.
    std::string pending_text_;
    std::vector<size_t> pending_line_at_{0};
    bool hand_out_posted_ = false;
    // The pass over the channels under way: the next position, the end of what was pending when
    // it began, and whether a channel left from a position it had passed (the last channel then
    // moved there unvisited).
    bool pass_active_ = false;
    size_t pass_position_ = 0;
    uint64_t pass_start_end_ = 0;
    uint64_t pass_keep_from_ = 0;  // the first change a periodic stream passed over still needs
    int64_t last_trim_ms_ = 0;     // when ticks alone last started a pass
    bool pass_disturbed_ = false;
    // The periodic streams by interval.
    std::map<int32_t, std::unique_ptr<FlushGroup>> flush_groups_;
    // User indexes of channels whose tick waits for its flush, in tick order, from due_next_ on.
    std::vector<int32_t> due_flushes_;
    size_t due_next_ = 0;
    bool due_flushes_posted_ = false;
    // The text form of each object, kept between joins: a new user's queue starts with the
    // whole area as text, and from one join to the next most objects stay as they were. An
    // entry goes when its object changes; all go when an object is removed (its address may
    // come back), and the cache is given up for good once an object is renamed (two objects
    // may then share a name, and a change no longer tells which one it was).
    // Kept by position in the area, with the object each text belongs to; objects changed since
    // are listed in changed_objects_ until the next look.
    mutable StatePieces object_text_;
    mutable std::vector<const model::VintorObject*> object_text_owner_;
    mutable std::vector<const model::VintorObject*> changed_objects_;
    bool object_text_kept_ = true;
    // The joined state of the area as it is; dropped at every change.
    mutable std::shared_ptr<const JoinedState> joined_state_;
    // Brings object_text_ up to date with the area.
    void refresh_object_texts() const;
    // Visibility is kept once any object carried a VISIBLETO; pending_audience_ then says who
    // receives each pending change.
    bool uses_visibility_ = false;
    std::vector<Audience> pending_audience_;
    // The objects not every user sees.
    std::unordered_map<const model::VintorObject*, SightList> sight_;
    // The object a removal or rename being applied acts on (its change tells its old name only).
    const model::VintorObject* acting_on_ = nullptr;
    // The sight of the object the creation being applied makes, when its post hides it.
    std::optional<SightList> born_sight_;
    // The joined states that the channels of users without a stream keep (their joined_bytes).
    size_t waiting_state_bytes_ = 0;
    base::Lifetime life_;  // ends with the game
    diag::InstanceCount count_{"Vintor_RS_AGame"};
};

// The user index an object name stands for ("USER" followed by the index in decimal), none for
// any other name. Compared upper-cased.
std::optional<int32_t> user_index_of_object(std::string_view object_name);

// "User" followed by the index in decimal.
std::string user_object_name(int32_t User_Index);

}  // namespace relay
