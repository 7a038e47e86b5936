// A user's long-poll channel: the queue of game-state changes meant for one user, written into
// the user's open DATA answer at once or every Interval milliseconds.
#pragma once

#include "base/diagnostics.h"
#include "http/server.h"
#include "model/change.h"
#include "net/event_loop.h"
#include "relay/change_queue.h"
#include "relay/stream_bounds.h"
#include "relay/stream_head.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

class Vintor_RS_AGame;

// The header of a DATA request whose stream is to begin with the whole state (any number but
// 0); the stream's head answers with it when it does.
inline constexpr std::string_view kResyncHeader = "Resync";

class Vintor_RS_UserInterface {
  public:
    // Connections it lets go of are ended through closer (none: closed at once). A user who
    // does not read is held to bounds (kept by the caller for the channel's life).
    Vintor_RS_UserInterface(net::EventLoop& loop, StreamCloser* closer = nullptr,
                            const RelayBounds& bounds = kDefaultRelayBounds);
    ~Vintor_RS_UserInterface();
    Vintor_RS_UserInterface(const Vintor_RS_UserInterface&) = delete;
    Vintor_RS_UserInterface& operator=(const Vintor_RS_UserInterface&) = delete;

    // The user index of this channel's user; set by the game right after creation.
    int32_t User_Index = 0;
    // The game's count of changes it had handed out when it last handed this channel its due
    // (changes numbered below it reached this channel, or came before it).
    uint64_t handed_through = 0;

    // Queues a change after dropping the queued ones it makes unnecessary; written at once
    // unless the channel flushes periodically.
    void Add_Change(const model::ChangePtr& theChange);
    // Writes the lines of several changes (each with CR LF) at once where Add_Change of each in
    // turn would have written each at once: a connection attached, no periodic flushing,
    // nothing queued or held back, and the connection far enough from its hold mark. False,
    // with nothing written, otherwise.
    bool write_through(std::string_view lines);
    // Whether write_through could take lines at all (its every test but the size's), so that
    // the lines need not be put together for a channel that will not take them.
    bool may_write_through() const {
        return myWebClient && flush_interval_ == 0 && !holding_ && queue_.empty();
    }
    // True while a tick of the flush timer waits for its flush (see Vintor_RS_AGame::flush_soon).
    bool flush_due = false;
    // The flush of a tick that waited for its turn; nothing when the wait was called off.
    void run_due_flush();
    // Its place among the game's periodic streams (see Vintor_RS_AGame::join_flush_group).
    bool in_flush_group = false;
    uint32_t flush_member = 0;
    // A tick of the stream's interval: its flush is due.
    void flush_tick();
    // Whether a flush now would write nothing and change nothing: nothing queued or held back,
    // nothing the game still holds for it, and everything written before taken by the socket.
    bool flush_would_do_nothing(uint64_t game_end) const {
        return queue_.empty() && !holding_ && all_sent_ && handed_through >= game_end;
    }
    // Closes the attached connection and stops the flush timer; the channel is being dropped.
    void Cancel();
    // Attaches the connection of a new DATA request, closing the older one; writes the stream
    // head, then flushes at once (Interval below 1) or every Interval milliseconds. With resync
    // the queue is dropped and the stream begins with the whole state as it is now, then every
    // change after it, as for a user's first stream: a party that lost what was written, or
    // started again, can rebuild its copy. Without it the stream goes on from the queue.
    void Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient, int32_t Interval,
                       bool resync = false);
    // Sets the game; the queue becomes the game's whole current state. Without keep_state the
    // channel holds nothing until its first stream (see waits_for_state).
    void Set_MainInterface(Vintor_RS_AGame* theMainInterface, bool keep_state = true);
    // True while the user has not opened a stream and keeps no queue: its first piece will be
    // the whole state as it is then, taken from the game's own copy, which is what the joined
    // state and every change after it come to. The game lets users who wait long, or too many
    // of them, wait this way, so that what they hold is bounded by the state, not by its
    // history nor by their number.
    bool waits_for_state() const { return state_due_; }
    // True while the user has not opened a stream and keeps its queue (the joined state and
    // what came since, compacted).
    bool waits_with_queue() const { return !opened_ && !state_due_; }
    // What the queue holds in memory bytes.
    size_t queue_memory() const { return queue_.memory_bytes(); }
    // Lets go of the queue of a user who has not opened a stream: it waits for the state.
    void wait_for_state();
    // Since when the user has had no open stream (joined and never opened one, or its
    // connection ended); none while a stream is open.
    std::optional<int64_t> away_since_ms();
    // The client address of the attached connection.
    const std::string& Get_ClientIP() const { return client_ip_; }
    // Drops a connection that ended; true when none is attached.
    bool CanUnload();

    // The accessors below that are not const first take the changes the game still holds for
    // this channel, so what they tell is up to date.
    // The changes waiting for the next flush.
    model::ChangeQueue queued();
    // True while a connection is attached (also one that has ended since).
    bool attached() const { return static_cast<bool>(myWebClient); }
    // True once the attached connection reported that it ended.
    bool cancelled() { return settle(), cancelled_; }
    // True while the stream flushes every Interval milliseconds.
    bool flushes_periodically() const { return flush_interval_ > 0; }
    // True while changes wait because the connection has not sent what it was given.
    bool holding() { return settle(), holding_; }
    // Bytes the queue holds as text.
    size_t queued_bytes() { return settle(), queue_.bytes(); }
    // Bytes the attached connection has not sent yet.
    size_t unsent_bytes() { return settle(), myWebClient ? myWebClient->unsent_bytes() : 0; }

  private:
    void myWebClient_ClientCancelled() { stream_ended(); }
    void myWebClient_Error(int32_t, const std::string&) { stream_ended(); }
    // The attached connection ended (or was closed for a bound): the user is away from now on.
    void stream_ended();
    // Stops the periodic flushes.
    void stop_flushing();
    // Takes the changes the game still holds for this channel (see Vintor_RS_AGame::catch_up).
    void settle();
    // Writes everything queued as one piece and empties the queue.
    void SendQueuedChanges();
    // The queue becomes the game's whole current state.
    void take_whole_state();
    // Closes the attached connection and lets go of it.
    void drop_connection();
    // The connection is behind: the changes wait, unless there are too many of them.
    void hold();
    void myWebClient_Drained();

    net::EventLoop& loop_;
    StreamCloser* closer_;
    const RelayBounds& bounds_;
    Vintor_RS_AGame* game_ = nullptr;
    std::shared_ptr<http::WebServerClient> myWebClient;
    // The Interval of the periodic flushes, 0 while stopped. The flush timer of each stream is
    // its game's: the periodic streams of one interval tick together (see
    // Vintor_RS_AGame::join_flush_group).
    int32_t flush_interval_ = 0;
    // Everything handed to the connection was taken by its socket at once, as far as this
    // channel knows (it asks the connection when not).
    bool all_sent_ = false;
    UserChangeQueue queue_;
    std::string client_ip_;
    bool cancelled_ = false;
    bool holding_ = false;
    bool hold_told_ = false;  // the attached connection's holding was logged
    int64_t holding_since_ms_ = 0;  // meaningful while holding_
    bool state_due_ = false;  // no stream yet: the first one begins with the whole state
    bool opened_ = false;     // a stream was opened once
    int64_t away_since_ms_ = 0;  // meaningful while no stream is open
    diag::InstanceCount count_{"Vintor_RS_UserInterface"};
};

}  // namespace relay
