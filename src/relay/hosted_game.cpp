#include "relay/hosted_game.h"

#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"
#include "model/list_ops.h"
#include "relay/identifiers.h"
#include "relay/protocol.h"
#include "net/send_batch.h"
#include "net/timer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>

namespace relay {
namespace {

constexpr std::string_view kGlobals = "GLOBALS";

// Objects noted as changed before the kept texts are dropped altogether (see
// forget_object_text): the list stays short however long no one joins.
constexpr size_t kMostChangedObjects = 4096;

// How many changes ahead of the one applied a post's value lookups are started: enough to cover
// a wait for memory (about the time of applying this many changes).
constexpr size_t kLookAheadChanges = 8;

// Room of the pending changes kept between requests; a large post gives the rest back.
constexpr size_t kKeepPendingBytes = 64 * 1024;

// A pass over the channels writes to every stream that can take its changes in one turn,
// unless requests wait to be read: then it yields, and a game server's next post joins what the
// channels not yet visited are still due, so that a stream of posts costs each user one write
// per pass rather than one per post. Whether requests wait is looked at after this many
// streams written (a system call, against about 5-20 us of kernel time per stream write).
constexpr size_t kLookEvery = 8;

// Longest a pass (or a round of flushes) runs in one turn while no request waits, in
// microseconds: the loop hears its timers and new connections only between turns.
constexpr int64_t kMostTurnUs = 10000;

// Changes a periodic stream may leave waiting in the game for its tick; one further behind (its
// ticks fail to come, or come far apart against the rate of changes) is handed them in the pass.
constexpr uint64_t kMostWaitingChanges = 4096;

// Users a game being removed lets go of in one turn of the loop (each is announced to the
// game server and its stream closed; 20 to 40 microseconds apiece).
constexpr size_t kRemovalSlice = 64;

// How often ticks alone (no new changes) start a pass that lets go of what the periodic
// streams have taken, in milliseconds.
constexpr int64_t kTrimEveryMs = 100;

// With batched sends, streams written between two looks while the looks keep finding nothing
// waiting: the gap doubles from kLookEvery up to this (a ring's worth), so that a pass with
// nothing else to do makes a few large submissions, and one among posts coming back to back
// still looks (and merges) as often as without the batch.
constexpr size_t kMostLookEvery = net::SendBatch::kRingEntries;

// The work one turn of the loop may still do: told of each piece done, it says when the turn
// should end.
class TurnBudget {
  public:
    explicit TurnBudget(net::EventLoop& loop)
        : loop_(loop), start_(std::chrono::steady_clock::now()) {}
    bool spent() {
        if (++done_ < next_look_) return false;
        net::SendBatch* batch = loop_.send_batch();
        // The sends held so far go first: a look while they wait could learn nothing new.
        if (batch) batch->submit();
        if (loop_.input_waiting() ||
            std::chrono::steady_clock::now() - start_ > std::chrono::microseconds(kMostTurnUs))
            return true;
        gap_ = batch ? std::min(2 * gap_, kMostLookEvery) : kLookEvery;
        next_look_ = done_ + gap_;
        return false;
    }

  private:
    net::EventLoop& loop_;
    std::chrono::steady_clock::time_point start_;
    size_t done_ = 0;
    size_t gap_ = kLookEvery;
    size_t next_look_ = kLookEvery;
};

}  // namespace

std::optional<int32_t> user_index_of_object(std::string_view object_name) {
    const std::string name = base::to_upper(object_name);
    if (name.size() <= 4 || name.compare(0, 4, "USER") != 0) return std::nullopt;
    // Only the exact decimal form names the user: USER05 is not USER5.
    return read_user_index(std::string_view(name).substr(4));
}

std::string user_object_name(int32_t User_Index) {
    return "User" + base::write_int(User_Index);
}

Vintor_RS_AGame::Vintor_RS_AGame(net::EventLoop& loop, StreamCloser* closer,
                                 const RelayBounds& bounds)
    : loop_(loop),
      closer_(closer),
      bounds_(bounds),
      game_server_channel_(std::make_unique<Vintor_RS_GameServerInterface>(loop, closer, bounds)) {
    game_server_channel_->Set_MainInterface(this);
    game_server_seen_ms_ = loop_.now_ms();
    myArea = std::make_unique<model::VintorArea>(model::ModelFlavor::relay);
    myArea->OnChange = [this](const model::ChangePtr& change) { myArea_Change(change); };
    globals_ = myArea->NewObject("Globals");
    globals_->SetValue("User_IndexCounter", "0", model::kSet, "");
    globals_->SetValue("User_List", "|", model::kSet, "");
}

Vintor_RS_AGame::~Vintor_RS_AGame() {
    Cancel();
}

void Vintor_RS_AGame::Cancel() {
    if (cancelled_) return;
    RemoveAllUsers();
    if (game_server_channel_) {
        game_server_channel_->Cancel();
        game_server_channel_.reset();
    }
    cancelled_ = true;
    pending_.clear();
    pending_audience_.clear();
    sight_.clear();
    pending_text_.clear();
    pending_line_at_.assign(1, 0);
    pass_active_ = false;
    globals_ = nullptr;
    myArea->Clear();
    myArea.reset();
}

void Vintor_RS_AGame::cancel_in_slices(std::function<void()> ended) {
    on_cancelled_ = std::move(ended);
    cancel_slice();
}

void Vintor_RS_AGame::cancel_slice() {
    for (size_t removed = 0; !channels_.empty() && removed < kRemovalSlice; ++removed) {
        Remove_User(channels_.at(0).User_Index);
        RemoveChannelAt(0);
    }
    if (!channels_.empty()) {
        asio::post(loop_.context(), [this, life = life_.token()] {
            if (life.alive() && !cancelled_) cancel_slice();
        });
        return;
    }
    Cancel();
    const std::function<void()> ended = std::move(on_cancelled_);
    base::raise_event("Event Vintor_RS_AGame_Cancelled", ended);
}

void Vintor_RS_AGame::Remove_User(int32_t User_Index) {
    Add_Action(User_Index, kRemoveAction, true);
}

std::string Vintor_RS_AGame::globals_value(std::string_view name) const {
    if (!globals_) return {};
    const std::string* value = globals_->find_value(name);
    return value ? *value : std::string();
}

void Vintor_RS_AGame::Set_GameName(std::string_view theName) {
    if (globals_) globals_->SetValue("Game_Name", theName, model::kSet, "");
}

std::string Vintor_RS_AGame::Get_GameName() const {
    return globals_value("GAME_NAME");
}

void Vintor_RS_AGame::Set_ID(std::string_view theID) {
    if (globals_) globals_->SetValue("Game_ID", theID, model::kSet, "");
}

std::string Vintor_RS_AGame::Get_ID() const {
    return globals_value("GAME_ID");
}

void Vintor_RS_AGame::Set_Index(int32_t theIndex) {
    if (globals_) globals_->SetValue("Game_Index", base::write_int(theIndex), model::kSet, "");
}

void Vintor_RS_AGame::refresh_index() {
    const std::optional<double> value = base::read_number_strict(globals_value("GAME_INDEX"));
    if (!value || *value != std::floor(*value)) return;
    const std::optional<int32_t> index = base::to_int32(*value);
    if (!index || *index == index_) return;
    const int32_t old_index = index_;
    index_ = *index;
    base::raise_event("Event Vintor_RS_AGame_IndexChange", OnIndexChange, old_index);
}

std::optional<int32_t> Vintor_RS_AGame::NextUserIndex() {
    const long long counter = base::read_whole_number(globals_value("USER_INDEXCOUNTER"));
    if (counter >= std::numeric_limits<int32_t>::max()) return std::nullopt;
    long long next = counter + 1;
    // An object or channel the game server made for a later index keeps that index taken.
    while (next <= std::numeric_limits<int32_t>::max() &&
           (channels_.find(static_cast<int32_t>(next)) ||
            myArea->GetObject(user_object_name(static_cast<int32_t>(next)))))
        ++next;
    if (next > std::numeric_limits<int32_t>::max() || next < std::numeric_limits<int32_t>::min())
        return std::nullopt;
    const int32_t n = static_cast<int32_t>(next);
    globals_->SetValue("User_IndexCounter", base::write_int(n), model::kSet, "");
    return n;
}

std::optional<int32_t> Vintor_RS_AGame::New_User(std::string_view User_Name,
                                                 std::string_view User_ID) {
    if (cancelled_) return std::nullopt;
    const std::optional<int32_t> n = NextUserIndex();
    if (!n) return std::nullopt;
    model::VintorObject* user = myArea->NewObject(user_object_name(*n));
    user->SetValue("User_Name", User_Name, model::kSet, "");
    user->SetValue("User_ID", User_ID, model::kSet, "");
    user->SetValue("Camera_x", "0", model::kSet, "");
    user->SetValue("Camera_y", "0", model::kSet, "");
    AddChannel(*n);
    globals_->SetValue("User_List", base::write_int(*n), model::kAdd, "");
    Add_Action(*n, join_action(User_Name, User_ID), true);
    return n;
}

void Vintor_RS_AGame::AddChannel(int32_t User_Index) {
    auto channel = std::make_unique<Vintor_RS_UserInterface>(loop_, closer_, bounds_);
    channel->User_Index = User_Index;
    // Its first piece is the area as it is then, pending changes included.
    channel->handed_through = pending_base_ + pending_.size();
    Vintor_RS_UserInterface& added = *channel;
    channels_.append(std::move(channel), User_Index);
    if (journal_) journal_->channel_added(journal_key_, User_Index);
    // Within the bound a user's first piece is exactly its joined state and what came since;
    // beyond it (a wave of users who do not open their stream) it is the state of then.
    added.Set_MainInterface(this, waiting_state_bytes_ < bounds_.waiting_state_bytes);
    if (!added.waits_with_queue()) return;
    if (waiting_state_bytes_ + added.queue_memory() > bounds_.waiting_state_bytes)
        added.wait_for_state();
    else
        waiting_state_bytes_ += added.queue_memory();
}

void Vintor_RS_AGame::let_wait_for_state(Vintor_RS_UserInterface& channel) {
    if (!channel.waits_with_queue()) return;
    waiting_state_bytes_ -= std::min(waiting_state_bytes_, channel.queue_memory());
    channel.wait_for_state();
}

void Vintor_RS_AGame::RemoveChannelAt(size_t position) {
    catch_up(channels_.at(position));
    if (pass_active_ && position < pass_position_) pass_disturbed_ = true;
    std::unique_ptr<Vintor_RS_UserInterface> channel = channels_.remove_at(position);
    if (journal_) journal_->channel_removed(journal_key_, channel->User_Index);
    let_wait_for_state(*channel);
    channel->Cancel();
}

void Vintor_RS_AGame::RemoveAllUsers() {
    while (!channels_.empty()) {
        Remove_User(channels_.at(0).User_Index);
        RemoveChannelAt(0);
    }
}

Vintor_RS_UserInterface* Vintor_RS_AGame::channel(int32_t User_Index) const {
    const std::optional<size_t> position = channels_.find(User_Index);
    return position ? &channels_.at(*position) : nullptr;
}

bool Vintor_RS_AGame::Set_UserInterfaceWebClient(
    int32_t User_Index, std::shared_ptr<http::WebServerClient> theWebClient, int32_t Interval,
    bool resync) {
    Vintor_RS_UserInterface* user = channel(User_Index);
    if (!user) return false;
    catch_up(*user);
    if (user->waits_with_queue())
        waiting_state_bytes_ -= std::min(waiting_state_bytes_, user->queue_memory());
    user->Set_WebClient(std::move(theWebClient), Interval, resync);
    return true;
}

void Vintor_RS_AGame::end_users_away(int64_t now_ms) {
    if (bounds_.user_away_ms <= 0 || cancelled_) return;
    std::vector<int32_t> away;
    for (size_t i = 0; i < channels_.size(); ++i) {
        const std::optional<int64_t> since = channels_.at(i).away_since_ms();
        if (since && now_ms - *since >= bounds_.user_away_ms)
            away.push_back(channels_.at(i).User_Index);
    }
    for (int32_t n : away) {
        if (!channel(n)) continue;
        RaiseEvent_LogMessage(log_lines::user_ended_away(index_, n, bounds_.user_away_ms));
        Remove_User(n);
        remove_object(user_object_name(n));
    }
}

bool Vintor_RS_AGame::orphaned(int64_t now_ms) {
    if (bounds_.orphaned_game_ms <= 0 || cancelled_) return false;
    const Vintor_RS_GameServerInterface* stream = game_server_channel_.get();
    if (stream && stream->attached() && !stream->cancelled()) game_server_seen_ms_ = now_ms;
    return now_ms - game_server_seen_ms_ >= bounds_.orphaned_game_ms;
}

void Vintor_RS_AGame::Set_GameServerInterfaceWebClient(
    std::shared_ptr<http::WebServerClient> theWebClient, std::optional<uint64_t> handled,
    bool announce_users) {
    game_server_seen_ms_ = loop_.now_ms();
    if (!game_server_channel_) return;
    if (announce_users) {
        std::vector<std::pair<int32_t, std::string>> joins;
        for (size_t i = 0; i < channels_.size(); ++i) {
            const int32_t n = channels_.at(i).User_Index;
            const model::VintorObject* user = myArea->GetObject(user_object_name(n));
            const std::string* name = user ? user->find_value("USER_NAME") : nullptr;
            const std::string* digest = user ? user->find_value("USER_ID") : nullptr;
            if (name && digest) joins.emplace_back(n, join_action(*name, *digest));
        }
        game_server_channel_->announce_first(joins);
    }
    game_server_channel_->Set_WebClient(std::move(theWebClient), handled);
}

void Vintor_RS_AGame::Add_Action(int32_t User_Index, std::string_view theActions,
                                 bool announcement) {
    if (game_server_channel_)
        game_server_channel_->Add_DataToSend(User_Index, theActions, announcement);
}

bool Vintor_RS_AGame::IsUserDataOK(int32_t User_Index, std::string_view User_ID) const {
    if (!myArea) return false;
    const model::VintorObject* user = myArea->GetObject(user_object_name(User_Index), true);
    if (!user) return false;
    const std::string* digest = user->find_value("USER_ID");
    return digest && digests_match(*digest, User_ID);
}

void Vintor_RS_AGame::myArea_Change(const model::ChangePtr& theChange) {
    // A nested change (below) acts on another object.
    const model::VintorObject* const acted_on = std::exchange(acting_on_, nullptr);
    // First: a nested change (the USER_LIST removal) follows the change that caused it.
    if (journal_) journal_->area_change(journal_key_, *theChange);
    if (theChange->ObjectFunction == model::kObjectRemoved) {
        if (std::optional<int32_t> n = user_index_of_object(theChange->ObjectName)) {
            if (std::optional<size_t> position = channels_.find(*n)) {
                // Nested change: every channel, the leaving user's too, gets it first.
                globals_->SetValue("User_List", base::write_int(*n), model::kRemove, "");
                RemoveChannelAt(*position);
            }
        }
    }
    forget_object_text(*theChange);
    joined_state_.reset();
    // Only games that hide objects pay for visibility; a change that hides one starts it.
    if (uses_visibility_ || born_sight_ ||
        (theChange->ObjectFunction == model::kValueChange && theChange->ValueName == kVisibleTo))
        pend_seen(theChange, acted_on);
    else
        pending_.push_back(theChange);
    // Handed out once the current turn of the loop is done, so that all the requests that
    // arrived together (a wave of joins, several posts) cost one pass over the channels.
    if (!pass_active_) post_hand_out();
    if (theChange->ObjectFunction == model::kValueChange && theChange->ObjectName == kGlobals &&
        theChange->ValueName == "GAME_INDEX")
        refresh_index();
}

void Vintor_RS_AGame::post_once(bool& posted, void (Vintor_RS_AGame::*step)()) {
    if (posted) return;
    posted = true;
    asio::post(loop_.context(), [this, &posted, step, life = life_.token()] {
        if (!life.alive()) return;
        posted = false;
        (this->*step)();
    });
}

void Vintor_RS_AGame::post_hand_out() {
    post_once(hand_out_posted_, &Vintor_RS_AGame::hand_out);
}

void Vintor_RS_AGame::hand_out() {
    const uint64_t end = pending_base_ + pending_.size();
    if (!pass_active_) {
        if (pending_.empty()) return;
        pass_active_ = true;
        pass_position_ = 0;
        pass_start_end_ = end;
        pass_keep_from_ = end;
        pass_disturbed_ = false;
    }
    // Only channels that write at once count: the others (everything handed already, no
    // stream yet) cost next to nothing here. A periodic stream takes its changes at its flush
    // tick, so that they wait once, here, for all such streams, rather than in every stream's
    // own queue for up to an interval; unless it has fallen too far behind.
    TurnBudget turn(loop_);
    {
        // The streams' sends of this turn go to the kernel together (see net::SendBatch).
        net::SendBatch::Scope sends(loop_);
        while (pass_position_ < channels_.size()) {
            Vintor_RS_UserInterface& channel = channels_.at(pass_position_);
            ++pass_position_;
            if (channel.flushes_periodically() &&
                end - channel.handed_through <= kMostWaitingChanges) {
                pass_keep_from_ = std::min(pass_keep_from_, channel.handed_through);
                continue;
            }
            if (catch_up(channel) && channel.attached() && !channel.flushes_periodically() &&
                turn.spent())
                break;
        }
    }
    if (pass_position_ < channels_.size()) {
        post_hand_out();
        return;
    }
    pass_active_ = false;
    // Every channel has what was pending when the pass began, but for what periodic streams
    // take at their ticks, unless a channel moved into a position the pass had left behind.
    const uint64_t taken = std::min(pass_start_end_, pass_keep_from_);
    if (!pass_disturbed_ && taken > pending_base_) drop_pending_before(taken);
    // Changes that came during the pass (or the moved channel) need another one.
    if (pass_disturbed_ || pending_base_ + pending_.size() > pass_start_end_) post_hand_out();
}

// The periodic streams of one interval in the order their ticks come due; as every one of them
// moves on by the same interval, a tick re-arms by appending. A stream that leaves only lets go
// of its member, whose entry is dropped when reached.
struct Vintor_RS_AGame::FlushGroup {
    explicit FlushGroup(net::EventLoop& loop) : timer(loop.context()) {}
    struct Member {
        Vintor_RS_UserInterface* channel;  // null once it left
        // The game's count of changes when the stream was last found with nothing to flush:
        // until that count moves, nothing can have come for it (kNotIdle: not known).
        uint64_t idle_at;
    };
    static constexpr uint64_t kNotIdle = ~uint64_t{0};
    struct Entry {
        std::chrono::steady_clock::time_point due;
        uint32_t member;
    };
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds step{1};  // of the grid the first ticks are put on
    // Waits for the earliest entry only: a step of the grid without a stream due wakes nothing.
    asio::steady_timer timer;
    bool armed = false;
    std::chrono::steady_clock::time_point armed_for{};
    uint64_t wait = 0;  // the number of the latest wait; an earlier one was replaced
    base::Lifetime life;  // ends with the group
    std::deque<Entry> order;
    std::vector<Member> members;
    std::vector<uint32_t> free_members;
    size_t count = 0;  // streams in the group
};

void Vintor_RS_AGame::join_flush_group(Vintor_RS_UserInterface& channel, int32_t interval) {
    std::unique_ptr<FlushGroup>& slot = flush_groups_[interval];
    if (!slot) {
        slot = std::make_unique<FlushGroup>(loop_);
        FlushGroup& group = *slot;
        group.interval = std::chrono::milliseconds(interval);
        group.step = std::chrono::milliseconds(
            std::max(1, interval / net::Timer_Modul::kSharedPhaseSteps));
    }
    FlushGroup& group = *slot;
    // The first tick is the first step of the grid at least an interval from now.
    const auto step = group.step;
    auto due = std::chrono::steady_clock::now() + group.interval;
    const auto into = due.time_since_epoch() % step;
    if (into.count() != 0) due += step - into;
    uint32_t member;
    if (!group.free_members.empty()) {
        member = group.free_members.back();
        group.free_members.pop_back();
        group.members[member] = {&channel, FlushGroup::kNotIdle};
    } else {
        member = static_cast<uint32_t>(group.members.size());
        group.members.push_back({&channel, FlushGroup::kNotIdle});
    }
    channel.flush_member = member;
    channel.in_flush_group = true;
    ++group.count;
    // Almost always the latest due time: streams join in the order of their first ticks.
    auto at = group.order.end();
    while (at != group.order.begin() && std::prev(at)->due > due) --at;
    group.order.insert(at, FlushGroup::Entry{due, member});
    arm_flush_group(group);
}

void Vintor_RS_AGame::arm_flush_group(FlushGroup& group) {
    if (group.order.empty()) return;
    const auto first = group.order.front().due;
    if (group.armed && group.armed_for == first) return;
    group.armed = true;
    group.armed_for = first;
    group.timer.expires_at(first);  // replaces a wait for a later entry
    // A wait that had ended already when it was replaced still completes without an error: its
    // number is outdated then, and it does nothing.
    const uint64_t wait = ++group.wait;
    group.timer.async_wait(
        [this, &group, wait, life = group.life.token()](const std::error_code& ec) {
            if (ec || !life.alive() || group.wait != wait) return;
            group.armed = false;
            flush_group_tick(group);
        });
}

void Vintor_RS_AGame::leave_flush_group(Vintor_RS_UserInterface& channel, int32_t interval) {
    if (!channel.in_flush_group) return;
    channel.in_flush_group = false;
    auto it = flush_groups_.find(interval);
    if (it == flush_groups_.end()) return;
    FlushGroup& group = *it->second;
    group.members[channel.flush_member].channel = nullptr;
    if (--group.count == 0) flush_groups_.erase(it);
}

void Vintor_RS_AGame::flush_group_tick(FlushGroup& group) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t end = pending_base_ + pending_.size();
    // Entries re-armed in this tick go behind the others: the order stays by due time.
    size_t left = group.order.size();
    bool ticked = false, flushed = false;
    while (left > 0 && group.order.front().due <= now) {
        FlushGroup::Entry e = group.order.front();
        group.order.pop_front();
        --left;
        FlushGroup::Member& member = group.members[e.member];
        if (!member.channel) {
            group.free_members.push_back(e.member);
            continue;
        }
        // The next tick on the stream's cadence; ticks the loop was too busy for are skipped.
        e.due += group.interval;
        if (e.due <= now) e.due += (now - e.due) / group.interval * group.interval + group.interval;
        group.order.push_back(e);
        ticked = true;
        if (member.idle_at == end) continue;
        if (member.channel->flush_would_do_nothing(end)) {
            member.idle_at = end;
            continue;
        }
        member.idle_at = FlushGroup::kNotIdle;
        member.channel->flush_tick();
        flushed = true;
    }
    arm_flush_group(group);
    // Flushes end in a trim of their own (run_due_flushes).
    if (ticked && !flushed) trim_after_ticks();
}

void Vintor_RS_AGame::flush_soon(Vintor_RS_UserInterface& channel) {
    if (channel.flush_due) return;
    channel.flush_due = true;
    due_flushes_.push_back(channel.User_Index);
    post_due_flushes();
}

void Vintor_RS_AGame::post_due_flushes() {
    post_once(due_flushes_posted_, &Vintor_RS_AGame::run_due_flushes);
}

void Vintor_RS_AGame::run_due_flushes() {
    TurnBudget turn(loop_);
    {
        net::SendBatch::Scope sends(loop_);
        while (due_next_ < due_flushes_.size()) {
            // A user who left meanwhile has no channel any more.
            Vintor_RS_UserInterface* due = channel(due_flushes_[due_next_++]);
            if (due && due->flush_due) {
                due->run_due_flush();
                if (turn.spent()) break;
            }
        }
    }
    if (due_next_ < due_flushes_.size()) {
        post_due_flushes();
        return;
    }
    due_flushes_.clear();
    due_next_ = 0;
    trim_after_ticks();
}

void Vintor_RS_AGame::trim_after_ticks() {
    // What the streams that ticked have taken need not wait any longer; a game that gets no
    // more changes lets it go in a pass now and then, not after every round of ticks.
    if (pending_.empty() || pass_active_) return;
    const int64_t now = loop_.now_ms();
    if (now - last_trim_ms_ < kTrimEveryMs) return;
    last_trim_ms_ = now;
    post_hand_out();
}

void Vintor_RS_AGame::drop_pending_before(uint64_t end) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(end - pending_base_, pending_.size()));
    pending_base_ += count;
    if (uses_visibility_)
        pending_audience_.erase(pending_audience_.begin(),
                                pending_audience_.begin() + static_cast<std::ptrdiff_t>(count));
    if (count == pending_.size()) {
        pending_.clear();
        if (pending_text_.capacity() > kKeepPendingBytes) {
            std::string().swap(pending_text_);
            model::ChangeQueue().swap(pending_);
            std::vector<size_t>(1, 0).swap(pending_line_at_);
        } else {
            pending_text_.clear();
            pending_line_at_.assign(1, 0);
        }
        return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    const size_t built = pending_line_at_.size() - 1;
    if (built <= count) {
        pending_text_.clear();
        pending_line_at_.assign(1, 0);
        return;
    }
    const size_t cut = pending_line_at_[count];
    pending_text_.erase(0, cut);
    pending_line_at_.erase(pending_line_at_.begin(),
                           pending_line_at_.begin() + static_cast<std::ptrdiff_t>(count));
    for (size_t& at : pending_line_at_) at -= cut;
}

std::string_view Vintor_RS_AGame::pending_lines(size_t from) {
    // Written straight into the text: most changes go out in it alone, and a kept line would
    // cost each of them an allocation.
    for (size_t i = pending_line_at_.size() - 1; i < pending_.size(); ++i) {
        pending_[i]->append_line(pending_text_);
        pending_text_ += base::kNewLine;
        pending_line_at_.push_back(pending_text_.size());
    }
    return std::string_view(pending_text_).substr(pending_line_at_[from]);
}

bool Vintor_RS_AGame::catch_up(Vintor_RS_UserInterface& channel) {
    const uint64_t end = pending_base_ + pending_.size();
    if (channel.handed_through >= end) return false;
    // A user without a stream yet takes the state as it is when the stream opens.
    if (channel.waits_for_state()) {
        channel.handed_through = end;
        return false;
    }
    const size_t from =
        channel.handed_through > pending_base_ ? channel.handed_through - pending_base_ : 0;
    channel.handed_through = end;
    if (uses_visibility_) return catch_up_seen(channel, from);
    // Most channels take what is due as one piece, written through; the lines are put
    // together only for those (periodic streams take each change into their queue).
    if (channel.may_write_through() && channel.write_through(pending_lines(from))) {
        metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::user)] +=
            pending_.size() - from;
        return true;
    }
    hand_each(channel, pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end());
    return true;
}

bool Vintor_RS_AGame::catch_up_seen(Vintor_RS_UserInterface& channel, size_t from) {
    // One look per change at whether the user sees it; a user who misses none takes the
    // shared lines as everyone does.
    const int32_t user = channel.User_Index;
    size_t first_hidden = from;
    while (first_hidden < pending_.size() && pending_audience_[first_hidden].includes(user))
        ++first_hidden;
    if (first_hidden == pending_.size()) {
        if (channel.may_write_through() && channel.write_through(pending_lines(from))) {
            metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::user)] +=
                pending_.size() - from;
            return true;
        }
        hand_each(channel, pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end());
        return true;
    }
    model::ChangeQueue seen(pending_.begin() + static_cast<std::ptrdiff_t>(from),
                            pending_.begin() + static_cast<std::ptrdiff_t>(first_hidden));
    for (size_t i = first_hidden + 1; i < pending_.size(); ++i)
        if (pending_audience_[i].includes(user)) seen.push_back(pending_[i]);
    if (seen.empty()) return true;
    if (channel.may_write_through()) {
        std::string lines;
        model::append_change_lines(seen, lines);
        if (channel.write_through(lines)) {
            metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::user)] += seen.size();
            return true;
        }
    }
    hand_each(channel, seen.begin(), seen.end());
    return true;
}

void Vintor_RS_AGame::hand_each(Vintor_RS_UserInterface& channel,
                                model::ChangeQueue::const_iterator first,
                                model::ChangeQueue::const_iterator last) {
    if (!channel.waits_with_queue()) {
        for (auto it = first; it != last; ++it) channel.Add_Change(*it);
        return;
    }
    const size_t before = channel.queue_memory();
    for (auto it = first; it != last; ++it) channel.Add_Change(*it);
    waiting_state_bytes_ += channel.queue_memory();
    waiting_state_bytes_ -= std::min(waiting_state_bytes_, before);
    // Users without a stream whom the game's history makes hold too much let their queues go.
    if (waiting_state_bytes_ > bounds_.waiting_state_bytes) let_wait_for_state(channel);
}

void Vintor_RS_AGame::refresh_object_texts() const {
    const size_t count = myArea->object_count();
    object_text_.resize(count);
    object_text_owner_.resize(count, nullptr);
    std::sort(changed_objects_.begin(), changed_objects_.end());
    for (size_t i = 0; i < count; ++i) {
        const model::VintorObject* object = &myArea->object_at(i);
        std::shared_ptr<const StatePiece>& piece = object_text_[i];
        if (!piece || object_text_owner_[i] != object ||
            std::binary_search(changed_objects_.begin(), changed_objects_.end(), object)) {
            piece = std::make_shared<const StatePiece>(object->ToString(true));
            object_text_owner_[i] = object;
        }
    }
    changed_objects_.clear();
}

std::string Vintor_RS_AGame::Get_AreaString() const {
    if (!myArea) return "";
    if (!object_text_kept_) return myArea->ToString();
    refresh_object_texts();
    size_t total = 0;
    for (const auto& piece : object_text_) total += piece->text().size();
    std::string out;
    out.reserve(total);
    for (const auto& piece : object_text_) out += piece->text();
    return out;
}

std::shared_ptr<const JoinedState> Vintor_RS_AGame::joined_state() const {
    if (!myArea || !object_text_kept_) return nullptr;
    if (!joined_state_) {
        refresh_object_texts();
        joined_state_ = std::make_shared<const JoinedState>(object_text_);
    }
    return joined_state_;
}

void Vintor_RS_AGame::forget_object_text(const model::VintorArea_AChange& change) {
    if (!object_text_kept_) return;
    if (change.ObjectFunction == model::kValueChange && change.renames_object()) {
        object_text_kept_ = false;
        StatePieces().swap(object_text_);
        std::vector<const model::VintorObject*>().swap(object_text_owner_);
        changed_objects_.clear();
        return;
    }
    if (object_text_.empty() || change.ObjectFunction == model::kObjectCreated) return;
    if (change.ObjectFunction == model::kValueChange) {
        // Names are unique while nothing was renamed: the change's name is its object's.
        if (const model::VintorObject* object = myArea->GetObject(change.ObjectName))
            changed_objects_.push_back(object);
        // Many changes and no join: the next join may as well write every object again.
        if (changed_objects_.size() < kMostChangedObjects) return;
    }
    // A removal moves the last object into the gap and frees one whose address may come back.
    object_text_.clear();
    object_text_owner_.clear();
    changed_objects_.clear();
}

void Vintor_RS_AGame::Make_Change(const model::VintorArea_AChange& theChange) {
    if (cancelled_) return;
    if (base::equals_ignore_case(base::trim_view(theChange.ObjectName), kGlobals)) {
        if (theChange.ObjectFunction == model::kObjectRemoved) return;
        if (theChange.ObjectFunction == model::kValueChange) {
            const std::string value_name = base::upper_trim(theChange.ValueName);
            if (value_name == "NAME") return;
            if (!globals_change_allowed(theChange, value_name)) return;
        }
    }
    // The object a removal or rename acts on cannot be found by name once it is applied.
    if (uses_visibility_ &&
        (theChange.ObjectFunction == model::kObjectRemoved ||
         (theChange.ObjectFunction == model::kValueChange && theChange.renames_object())))
        acting_on_ = myArea->GetObject(theChange.ObjectName);
    myArea->Make_Change(theChange);
    acting_on_ = nullptr;
}

void Vintor_RS_AGame::remove_object(std::string_view name) {
    if (uses_visibility_) acting_on_ = myArea->GetObject(name);
    myArea->RemoveObject(name);
    acting_on_ = nullptr;
}

bool Vintor_RS_AGame::globals_change_allowed(const model::VintorArea_AChange& change,
                                             std::string_view value_name) {
    if (value_name != "GAME_INDEX" && value_name != "GAME_ID" && value_name != "GAME_NAME")
        return true;
    // The value as the change would leave it (the game's own values always exist).
    std::string value = globals_value(value_name);
    switch (change.SetType) {
        case model::kSet:
            value = change.theValue;
            break;
        case model::kAdd:
            model::list_add_in_place(value, change.theValue);
            break;
        case model::kRemove:
            model::list_remove_in_place(value, change.theValue);
            break;
        case model::kSetEnd:
            model::list_set_end_in_place(value, change.theValue, change.theRestOfValue, true);
            break;
        default:
            return true;
    }
    if (value_name == "GAME_NAME") {
        if (value.size() <= bounds_.game_name_chars) return true;
        RaiseEvent_LogMessage(log_lines::game_change_refused(
            index_, "a name longer than " + std::to_string(bounds_.game_name_chars) +
                        " characters"));
        return false;
    }
    if (value_name == "GAME_ID") {
        if (!MayTakeID || value == Get_ID() || MayTakeID(value)) return true;
        RaiseEvent_LogMessage(
            log_lines::game_change_refused(index_, "the identifier digest of another game"));
        return false;
    }
    const std::optional<double> number = base::read_number_strict(value);
    if (!number || *number != std::floor(*number)) return true;  // no index: it stays as it is
    const std::optional<int32_t> index = base::to_int32(*number);
    if (!index || *index == index_ || !MayTakeIndex || MayTakeIndex(*index)) return true;
    RaiseEvent_LogMessage(log_lines::game_change_refused(
        index_, "index " + base::write_int(*index) + ", which belongs to another game"));
    return false;
}

void Vintor_RS_AGame::Make_Changes(const model::ChangeQueue& theChanges) {
    game_server_seen_ms_ = loop_.now_ms();  // only its game server posts changes
    const std::vector<std::pair<size_t, SightList>> born = born_hidden(theChanges);
    size_t next_born = 0;
    // Each change looks up its value in memory the changes before it have not touched (a post
    // of thousands of lines sets as many values): the lookups are started a few changes ahead.
    const size_t count = theChanges.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + kLookAheadChanges < count && myArea && !cancelled_)
            myArea->look_ahead(*theChanges[i + kLookAheadChanges]);
        if (next_born < born.size() && born[next_born].first == i)
            born_sight_ = born[next_born++].second;
        Make_Change(*theChanges[i]);
        born_sight_.reset();
    }
}

std::vector<std::pair<size_t, SightList>> Vintor_RS_AGame::born_hidden(
    const model::ChangeQueue& post) {
    std::vector<std::pair<size_t, SightList>> born;
    const auto sets_sight = [](const model::VintorArea_AChange& c) {
        return c.ObjectFunction == model::kValueChange && c.ValueName.size() >= kVisibleTo.size() &&
               base::equals_ignore_case(base::trim_view(c.ValueName), kVisibleTo);
    };
    if (std::none_of(post.begin(), post.end(),
                     [&](const model::ChangePtr& c) { return sets_sight(*c); }))
        return born;
    // From the end: the first VISIBLETO set after each creation, before the object is removed
    // or created again.
    std::unordered_map<std::string, const std::string*> next_sight;
    for (size_t i = post.size(); i-- > 0;) {
        const model::VintorArea_AChange& c = *post[i];
        const std::string name = base::upper_trim(c.ObjectName);
        if (c.ObjectFunction == model::kValueChange) {
            if (c.SetType == model::kSet && sets_sight(c)) next_sight[name] = &c.theValue;
            continue;
        }
        const auto it = next_sight.find(name);
        if (it == next_sight.end()) continue;
        if (c.ObjectFunction == model::kObjectCreated) {
            if (SightList sight = read_sight(it->second)) born.emplace_back(i, std::move(sight));
        }
        next_sight.erase(it);
    }
    std::reverse(born.begin(), born.end());
    return born;
}

void Vintor_RS_AGame::enable_visibility() {
    if (uses_visibility_) return;
    uses_visibility_ = true;
    pending_audience_.assign(pending_.size(), Audience{});
}

SightList Vintor_RS_AGame::sight_of(const model::VintorObject* object) const {
    if (!object) return nullptr;
    const auto it = sight_.find(object);
    return it == sight_.end() ? nullptr : it->second;
}

bool Vintor_RS_AGame::sees(int32_t User_Index, const model::VintorObject& object) const {
    return Audience{sight_of(&object)}.includes(User_Index);
}

void Vintor_RS_AGame::pend(const model::ChangePtr& change, Audience audience) {
    if (audience.nobody()) return;
    pending_.push_back(change);
    pending_audience_.push_back(std::move(audience));
}

void Vintor_RS_AGame::pend_seen(const model::ChangePtr& change,
                                const model::VintorObject* acted_on) {
    enable_visibility();
    switch (change->ObjectFunction) {
        case model::kObjectCreated: {
            SightList sight;
            if (born_sight_) {
                const model::VintorObject* object = myArea->GetObject(change->ObjectName);
                if (object && object != globals_) {
                    sight = *born_sight_;
                    sight_[object] = sight;
                }
                born_sight_.reset();
            }
            pend(change, {sight});
            return;
        }
        case model::kObjectRemoved: {
            SightList sight;
            if (acted_on) {
                sight = sight_of(acted_on);
                sight_.erase(acted_on);
            }
            pend(change, {sight});
            return;
        }
        default:
            break;
    }
    const model::VintorObject* object =
        change->renames_object() && acted_on ? acted_on : myArea->GetObject(change->ObjectName);
    const SightList before = sight_of(object);
    if (!object || object == globals_ || change->ValueName != kVisibleTo) {
        pend(change, {before});
        return;
    }
    const SightList after = read_sight(object->find_value(kVisibleTo));
    if (after)
        sight_[object] = after;
    else
        sight_.erase(object);
    pend(change, still_seeing(before, after));
    // Who gains sight receives the object whole, as in a joined state; who loses it, its
    // removal.
    const Audience gained = gaining(before, after);
    if (!gained.nobody())
        for (const model::ChangePtr& c : model::ParseChanges(object->ToString(true)))
            pend(c, gained);
    const Audience lost = losing(before, after);
    if (!lost.nobody()) {
        auto removal = std::make_shared<model::VintorArea_AChange>();
        removal->ObjectFunction = model::kObjectRemoved;
        removal->ObjectName = object->name();
        pend(removal, lost);
    }
}

void Vintor_RS_AGame::read_all_sight() {
    sight_.clear();
    for (size_t i = 0; i < myArea->object_count(); ++i) {
        const model::VintorObject& object = myArea->object_at(i);
        if (&object == globals_) continue;
        if (SightList sight = read_sight(object.find_value(kVisibleTo))) {
            sight_[&object] = std::move(sight);
            enable_visibility();
        }
    }
}

std::shared_ptr<const JoinedState> Vintor_RS_AGame::joined_state(int32_t User_Index) const {
    std::shared_ptr<const JoinedState> whole = joined_state();
    if (!whole || sight_.empty()) return whole;
    std::vector<const model::VintorObject*> hidden;
    for (const auto& [object, sight] : sight_)
        if (!Audience{sight}.includes(User_Index)) hidden.push_back(object);
    if (hidden.empty()) return whole;
    std::sort(hidden.begin(), hidden.end());
    StatePieces seen;
    seen.reserve(object_text_.size() - std::min(object_text_.size(), hidden.size()));
    for (size_t i = 0; i < object_text_.size(); ++i)
        if (!std::binary_search(hidden.begin(), hidden.end(), object_text_owner_[i]))
            seen.push_back(object_text_[i]);
    return std::make_shared<const JoinedState>(std::move(seen));
}

std::string Vintor_RS_AGame::area_text(int32_t User_Index) const {
    if (!myArea) return "";
    if (sight_.empty()) return Get_AreaString();
    std::string out;
    for (size_t i = 0; i < myArea->object_count(); ++i) {
        const model::VintorObject& object = myArea->object_at(i);
        if (sees(User_Index, object)) object.append_lines(true, out);
    }
    return out;
}

}  // namespace relay
