#include "relay/user_channel.h"

#include "metrics/counts.h"
#include "relay/hosted_game.h"

namespace relay {

Vintor_RS_UserInterface::Vintor_RS_UserInterface(net::EventLoop& loop, StreamCloser* closer,
                                                 const RelayBounds& bounds)
    : loop_(loop), closer_(closer), bounds_(bounds) {}

Vintor_RS_UserInterface::~Vintor_RS_UserInterface() {
    Cancel();
}

void Vintor_RS_UserInterface::Add_Change(const model::ChangePtr& theChange) {
    queue_.append(theChange);
    if (flush_interval_ == 0) {
        SendQueuedChanges();
    } else if (holding_) {
        hold();
    }
}

bool Vintor_RS_UserInterface::write_through(std::string_view lines) {
    if (!may_write_through()) return false;
    // Below the mark before the last line, each line on its own would have been written too.
    if (myWebClient->unsent_bytes() + lines.size() >= bounds_.stream_hold_bytes) return false;
    all_sent_ = myWebClient->SendNow(lines);
    metrics::relay.stream_bytes[static_cast<size_t>(metrics::Stream::user)] += lines.size();
    return true;
}

void Vintor_RS_UserInterface::flush_tick() {
    // Many streams tick together; the game spreads their flushes over the loop's turns.
    if (game_) {
        game_->flush_soon(*this);
        return;
    }
    settle();
    SendQueuedChanges();
}

void Vintor_RS_UserInterface::stop_flushing() {
    if (flush_interval_ == 0) return;
    const int32_t interval = flush_interval_;
    flush_interval_ = 0;
    if (game_) game_->leave_flush_group(*this, interval);
}

void Vintor_RS_UserInterface::run_due_flush() {
    if (!flush_due) return;
    flush_due = false;
    settle();
    SendQueuedChanges();
}

void Vintor_RS_UserInterface::Cancel() {
    flush_due = false;
    drop_connection();
    stop_flushing();
}

void Vintor_RS_UserInterface::Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient,
                                            int32_t Interval, bool resync) {
    stop_flushing();
    // A tick still waiting belonged to the older connection; its changes stay queued.
    flush_due = false;
    cancelled_ = false;
    holding_ = false;
    hold_told_ = false;
    drop_connection();
    // The game has handed this channel everything so far (see Vintor_RS_AGame::catch_up); its
    // copy of the area holds all of it.
    if ((state_due_ || resync) && game_) take_whole_state();
    state_due_ = false;
    opened_ = true;
    myWebClient = std::move(theWebClient);
    client_ip_ = myWebClient->GetClientIP();
    http::WebClient_Header head;
    if (resync) head.NewHeader(std::string(kResyncHeader), "1");
    take_over_stream(
        *myWebClient, [this] { myWebClient_ClientCancelled(); },
        [this](int32_t number, const std::string& description) {
            myWebClient_Error(number, description);
        },
        resync ? &head : nullptr);
    myWebClient->set_drain_mark(bounds_.stream_hold_bytes);
    myWebClient->OnDrained = [this] { myWebClient_Drained(); };
    all_sent_ = false;
    if (Interval < 1 || !game_) {
        SendQueuedChanges();
        return;
    }
    flush_interval_ = Interval;
    game_->join_flush_group(*this, Interval);
}

void Vintor_RS_UserInterface::Set_MainInterface(Vintor_RS_AGame* theMainInterface,
                                                bool keep_state) {
    game_ = theMainInterface;
    away_since_ms_ = loop_.now_ms();
    if (keep_state) {
        take_whole_state();
    } else {
        wait_for_state();
    }
}

void Vintor_RS_UserInterface::take_whole_state() {
    if (std::shared_ptr<const JoinedState> state = game_->joined_state(User_Index))
        queue_.assign_joined(std::move(state));
    else
        queue_.assign_state(game_->area_text(User_Index));
}

void Vintor_RS_UserInterface::wait_for_state() {
    queue_.release();
    state_due_ = true;
}

model::ChangeQueue Vintor_RS_UserInterface::queued() {
    settle();
    // What the first stream will begin with.
    if (state_due_ && game_) return model::ParseChanges(game_->area_text(User_Index));
    return queue_.changes();
}

std::optional<int64_t> Vintor_RS_UserInterface::away_since_ms() {
    if (myWebClient && !cancelled()) return std::nullopt;
    return away_since_ms_;
}

void Vintor_RS_UserInterface::stream_ended() {
    if (!cancelled_) away_since_ms_ = loop_.now_ms();
    cancelled_ = true;
}

void Vintor_RS_UserInterface::settle() {
    if (game_) game_->catch_up(*this);
}

bool Vintor_RS_UserInterface::CanUnload() {
    settle();
    if (cancelled_) {
        drop_connection();
        stop_flushing();
    }
    return !myWebClient;
}

void Vintor_RS_UserInterface::SendQueuedChanges() {
    if (!myWebClient) return;  // never attached: the queue waits for the first DATA request
    const size_t unsent = myWebClient->unsent_bytes();
    if (unsent >= bounds_.stream_hold_bytes) {
        all_sent_ = false;
        hold();
        return;
    }
    all_sent_ = unsent == 0;
    holding_ = false;
    std::string text;
    metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::user)] += queue_.size();
    queue_.take_lines(text);
    metrics::relay.stream_bytes[static_cast<size_t>(metrics::Stream::user)] += text.size();
    // Nothing pending writes nothing, so an empty tick can never hold a later piece back.
    if (!text.empty()) all_sent_ = myWebClient->SendNow(text) && all_sent_;
}

void Vintor_RS_UserInterface::hold() {
    // Memory stays bounded by the game's state, not by its history: newer changes replace the
    // queued ones they make unnecessary.
    if (!holding_) holding_since_ms_ = loop_.now_ms();
    holding_ = true;
    const int32_t index = game_ ? game_->Get_Index() : 0;
    if (!hold_told_) {
        hold_told_ = true;
        ++metrics::relay.streams_held[static_cast<size_t>(metrics::Stream::user)];
        if (game_)
            game_->RaiseEvent_LogMessage(
                log_lines::user_stream_held(client_ip_, index, User_Index));
    }
    const size_t held = queue_.memory_bytes();
    if (held <= bounds_.stream_queue_bytes) return;
    if (loop_.now_ms() - holding_since_ms_ < bounds_.stream_hold_grace_ms &&
        held <= RelayBounds::kMostQueueFactor * bounds_.stream_queue_bytes)
        return;
    // Even the queue is too long: the user is treated as gone. The connection is closed at
    // once (what it holds unsent is dropped) and stays attached, so that, as for a user who
    // closed it, what comes until the next DATA request is not kept.
    holding_ = false;
    queue_.clear();
    ++metrics::relay.streams_closed[static_cast<size_t>(metrics::Stream::user)];
    stream_ended();
    myWebClient->Cancel();
    if (game_)
        game_->RaiseEvent_LogMessage(log_lines::user_stream_closed(client_ip_, index, User_Index,
                                                                   bounds_.stream_queue_bytes));
}

void Vintor_RS_UserInterface::myWebClient_Drained() {
    settle();
    if (holding_) SendQueuedChanges();
}

void Vintor_RS_UserInterface::drop_connection() {
    if (!myWebClient) return;
    release_stream(std::move(myWebClient), closer_, loop_.now_ms());
}

}  // namespace relay
