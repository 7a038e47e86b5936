// The game's channel to its game server: the queue of pending actions, one line per user,
// written into the game server's open ACTIONS answer as soon as they arrive. A game server that
// asks for it gets numbered lines, and the lines it has not confirmed are written again to its
// next stream, so that no action is lost or doubled when a stream breaks.
#pragma once

#include "base/diagnostics.h"
#include "http/server.h"
#include "net/event_loop.h"
#include "relay/indexed_list.h"
#include "relay/journal.h"
#include "relay/journal_records.h"
#include "relay/stream_bounds.h"
#include "relay/stream_head.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

class Vintor_RS_AGame;

// The header of an ACTIONS request that asks for numbered lines, giving the number of the last
// line the game server has handed on (0 before it has any); the stream's head answers with it.
inline constexpr std::string_view kActionsHandledHeader = "Actions_Handled";
// Ends the text of a numbered line, before its number. The number stands after the line's last
// "|", where a reader of plain lines takes nothing as an action.
inline constexpr char kLineNumberMark = '#';

// The number an Actions_Handled header gives: the whole number its text begins with after
// blanks (none: 0); none when that number does not fit 64 bits.
std::optional<uint64_t> read_line_number(std::string_view text);
// The header of an ACTIONS request from a game server that has started again and knows none of
// the game's users (any number but 0): every user is announced to it again, ahead of the
// actions that wait.
inline constexpr std::string_view kAnnounceUsersHeader = "Announce_Users";
// A line as a numbered stream carries it, without the line end.
std::string numbered_line(std::string_view line, uint64_t number);

class Vintor_RS_GameServerInterface {
  public:
    // Connections it lets go of are ended through closer (none: closed at once). A game server
    // that does not read, and users posting before it came, are held to bounds (kept by the
    // caller for the channel's life).
    explicit Vintor_RS_GameServerInterface(net::EventLoop& loop, StreamCloser* closer = nullptr,
                                           const RelayBounds& bounds = kDefaultRelayBounds)
        : loop_(loop), closer_(closer), bounds_(bounds) {}
    ~Vintor_RS_GameServerInterface();
    Vintor_RS_GameServerInterface(const Vintor_RS_GameServerInterface&) = delete;
    Vintor_RS_GameServerInterface& operator=(const Vintor_RS_GameServerInterface&) = delete;

    // Queues actions of one user, merged into that user's pending line, and writes what is
    // pending when a connection is attached. An announcement (the relay's own join or removal
    // action) is never lost: while the attached connection has ended, or when the stream is
    // closed for its bound, announcements wait for the next connection; other actions are
    // lost then, as for a party that has gone.
    void Add_DataToSend(int32_t User_Index, std::string_view theActions,
                        bool announcement = false);
    // Closes the attached connection and lets go of it.
    void Cancel();
    // Attaches the connection of a new ACTIONS request, closing the older one; writes the
    // stream head and everything pending. With handled (the game server asked for numbered
    // lines, giving the last number it handed on) the lines written before and numbered after
    // handled go first, again, and every line carries its number; while such a stream has
    // ended, actions wait for the next one within the bound on waiting actions. Without it the
    // stream is plain, as it always was.
    void Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient,
                       std::optional<uint64_t> handled = std::nullopt);
    // Puts the join announcements (user index, action text) of a game server that knows no
    // user in front: the pending lines follow them, each user's actions in their order, to be
    // written as new lines; the lines written to the earlier game server are let go.
    void announce_first(const std::vector<std::pair<int32_t, std::string>>& announcements);
    // Every pending line followed by CR LF, in queue order.
    std::string Get_DataToSend() const;
    void Set_MainInterface(Vintor_RS_AGame* theMainInterface) { game_ = theMainInterface; }
    const std::string& Get_ClientIP() const { return client_ip_; }
    // Drops a connection that ended; true when none is attached.
    bool CanUnload();

    // Number of pending lines.
    size_t pending_lines() const { return lines_.size(); }
    // Bytes the pending lines take as text, CR LF included.
    size_t pending_bytes() const { return bytes_; }
    // Whether a user's actions of this many bytes may still be queued: the user's own waiting
    // actions stay within their bound, and before a game server has opened its action stream
    // all waiting actions stay within theirs.
    bool has_room_for(int32_t User_Index, size_t action_bytes) const;
    // Announcements waiting for the next connection.
    size_t kept_announcements() const { return kept_.size(); }
    // True while actions wait because the connection has not sent what it was given.
    bool holding() const { return holding_; }
    size_t unsent_bytes() const { return myWebClient ? myWebClient->unsent_bytes() : 0; }
    bool attached() const { return static_cast<bool>(myWebClient); }
    bool cancelled() const { return cancelled_; }
    // True while the attached stream carries numbered lines.
    bool numbered() const { return numbered_; }
    // Lines written to numbered streams and not yet confirmed, and their bytes as written.
    size_t unconfirmed_lines() const { return written_.size(); }
    size_t unconfirmed_bytes() const { return written_bytes_; }
    // The number the next line written will carry.
    uint64_t next_line_number() const { return next_number_; }

    // Records every change of the queues in the journal under the game's key (nullptr: none).
    void set_journal(Journal* journal, int32_t key) {
        journal_ = journal;
        journal_key_ = key;
    }
    // The queues as plain data, and back: what a relay started again had waiting.
    journal::ActionState action_state() const;
    void restore(journal::ActionState state);

  private:
    void myWebClient_ClientCancelled() { cancelled_ = true; }
    void myWebClient_Error(int32_t, const std::string&) { cancelled_ = true; }
    void SendQueuedActions();
    void drop_connection();
    // The connection is behind: the actions wait, unless there are too many of them.
    void hold();
    // Whether actions are queued for a later stream (none attached yet, or a numbered one
    // ended) rather than written or lost.
    bool keeps_for_later() const { return !myWebClient || (numbered_ && cancelled_); }
    // The pending lines as a numbered stream carries them; each is kept until confirmed.
    std::string number_pending();

    net::EventLoop& loop_;
    StreamCloser* closer_;
    const RelayBounds& bounds_;
    Vintor_RS_AGame* game_ = nullptr;
    std::shared_ptr<http::WebServerClient> myWebClient;
    // Merges actions into the user's pending line.
    void queue_line(int32_t User_Index, std::string_view theActions);
    // Pending lines, filed under the user index their first element reads as.
    IndexedList<std::string> lines_;
    // The announcements among the pending lines, and those waiting for the next connection.
    std::vector<std::pair<int32_t, std::string>> pending_announcements_;
    std::vector<std::pair<int32_t, std::string>> kept_;
    size_t bytes_ = 0;  // of lines_, as text
    // Numbered streams: the lines written and not yet confirmed by a later ACTIONS request,
    // oldest first, kept within the bound on waiting actions.
    struct WrittenLine {
        uint64_t number = 0;
        std::string text;  // without its number
        size_t bytes = 0;  // as written
    };
    // Forgets the oldest unconfirmed line.
    void forget_written();
    bool numbered_ = false;
    uint64_t next_number_ = 1;
    std::deque<WrittenLine> written_;
    size_t written_bytes_ = 0;  // as written, numbers and CR LF included
    bool let_go_told_ = false;  // the attached stream's letting go of unconfirmed lines was logged
    std::string client_ip_;
    bool cancelled_ = false;
    bool holding_ = false;
    bool hold_told_ = false;  // the attached connection's holding was logged
    Journal* journal_ = nullptr;
    int32_t journal_key_ = 0;
    void record(journal::ActionOp op,
                const std::function<void(journal::RecordWriter&)>& fields = nullptr) {
        if (journal_) journal_->action(journal_key_, op, fields);
    }
    // Records an announcement or kept pair pushed.
    void record_pair(journal::ActionOp op, int32_t user, std::string_view text) {
        if (journal_) record(op, [&](journal::RecordWriter& w) {
            w.put_i32(user);
            w.put_str(text);
        });
    }
    diag::InstanceCount count_{"Vintor_RS_GameServerInterface"};
};

namespace log_lines {
// Lines written to a numbered action stream and not confirmed were let go for the bound; those
// up to last are no longer written again if the stream breaks.
std::string unconfirmed_actions_let_go(std::string_view address, int32_t index, uint64_t last,
                                       size_t bound);
}  // namespace log_lines

}  // namespace relay
