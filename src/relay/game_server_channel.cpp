/*
 * Carries users' actions to a game server over its ACTIONS stream, as one pending line per user in
 * lines_. Add_DataToSend merges text into a line, and SendQueuedActions writes out everything
 * pending unless no stream can take it or too much is still unsent, when hold() keeps the lines or
 * closes the stream. On a numbered stream a written line also goes into written_, so that
 * Set_WebClient can write it again to a game server that has not handled it. Changes to these
 * lists are recorded in a journal, and action_state and restore carry the lists out and in. bytes_
 * and written_bytes_ must follow every change to lines_ and written_.
 */
#include "relay/game_server_channel.h"

#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"
#include "model/list_ops.h"
#include "relay/hosted_game.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace relay {
namespace {

// The key of a line that no user index can equal: its first element reads as no whole number.
constexpr int32_t kNoUser = std::numeric_limits<int32_t>::min();

// The user index a pending line belongs to: the numeric value of its first element.
int32_t line_owner(std::string_view line) {
    const double value = base::read_number(model::ListElement(line, 1));
    // A NaN differs from its own floor and so ends up here too. The range has to be checked before
    // the cast, which is undefined for a double that does not fit; the lower bound also refuses
    // kNoUser itself.
    if (value != std::floor(value) || value <= kNoUser ||
        value > std::numeric_limits<int32_t>::max())
        return kNoUser;
    return static_cast<int32_t>(value);
}

}  // namespace

// Reads the leading digits after blanks: "12x" gives 12, while empty text, "x" and "-5" give 0.
// Only a number too large for 64 bits gives nullopt, so a caller can tell it from 0.
std::optional<uint64_t> read_line_number(std::string_view text) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    text.remove_prefix(start);
    uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    return ec == std::errc() ? number : 0;
}

std::string numbered_line(std::string_view line, uint64_t number) {
    std::string out(line);
    out += kLineNumberMark;
    out += std::to_string(number);
    return out;
}

namespace log_lines {

std::string unconfirmed_actions_let_go(std::string_view address, int32_t index, uint64_t last,
                                       size_t bound) {
    return std::string(address) + " has not confirmed action lines up to " + std::to_string(last) +
           " within the bound of " + base::write_int(static_cast<long long>(bound)) +
           " bytes: they are not written again if its stream breaks (Index=" +
           base::write_int(index) + ")";
}

}  // namespace log_lines

Vintor_RS_GameServerInterface::~Vintor_RS_GameServerInterface() {
    Cancel();
}

// Announcements are noted in pending_announcements_ beside their line, because a line mixes them
// with the user's actions and hold() must be able to save them alone when it drops the lines.
void Vintor_RS_GameServerInterface::Add_DataToSend(int32_t User_Index,
                                                   std::string_view theActions,
                                                   bool announcement) {
    if (myWebClient && cancelled_ && !numbered_) {
        // The game server has gone until its next ACTIONS request: what it would be written now
        // is lost, but for the relay's own announcements.
        if (announcement) {
            kept_.emplace_back(User_Index, std::string(theActions));
            record_pair(journal::ActionOp::kept_pushed, User_Index, theActions);
        }
        return;
    }
    if (announcement) {
        pending_announcements_.emplace_back(User_Index, std::string(theActions));
        record_pair(journal::ActionOp::announcement_pushed, User_Index, theActions);
    }
    queue_line(User_Index, theActions);
    SendQueuedActions();
}

void Vintor_RS_GameServerInterface::queue_line(int32_t User_Index, std::string_view theActions) {
    // A user has one pending line at most, and new actions are joined to it. Its CR LF was counted
    // in bytes_ when the line was made, so only the change in its length is counted here.
    if (std::optional<size_t> position = lines_.find(User_Index)) {
        std::string& line = lines_.at(*position);
        bytes_ -= line.size();
        const std::string before = journal_ ? line : std::string();
        line = model::ListJoin(line, theActions);
        bytes_ += line.size();
        // The joined text is read anew for its key, so that the index agrees with the line's first
        // element.
        lines_.rekey(*position, line_owner(line));
        if (journal_) {
            // The journal gets only what follows the common start: when "|7|A|" becomes "|7|A|B|",
            // it records 5 kept bytes and "B|".
            size_t kept = 0;
            while (kept < before.size() && kept < line.size() && before[kept] == line[kept]) ++kept;
            record(journal::ActionOp::line_extended, [&](journal::RecordWriter& w) {
                w.put_u32(static_cast<uint32_t>(*position));
                w.put_i32(lines_.key_at(*position));
                w.put_u32(static_cast<uint32_t>(kept));
                w.put_str(std::string_view(line).substr(kept));
            });
        }
    } else {
        std::string line(1, '|');
        line += base::write_int(User_Index);
        line += theActions;
        // The key comes from the finished line, not from User_Index. For user 7 and "|A|" the line
        // is "|7|A|" with key 7, and bytes_ grows by 5 and the line end.
        const int32_t owner = line_owner(line);
        bytes_ += line.size() + base::kNewLine.size();
        // Recorded before the append below, which moves the text out of line.
        if (journal_) {
            record(journal::ActionOp::line_appended, [&](journal::RecordWriter& w) {
                w.put_i32(owner);
                w.put_str(line);
            });
        }
        lines_.append(std::make_unique<std::string>(std::move(line)), owner);
    }
}

// Lets go of the stream only: pending, written and kept lines stay for the next Set_WebClient.
void Vintor_RS_GameServerInterface::Cancel() {
    drop_connection();
}

// Attaches a new stream, which must not be null. A value in handled makes it a numbered stream and
// names the last line the game server has dealt with; nullopt makes it a plain one, for which
// nothing is written again. Lines go out in a fixed order: unconfirmed ones first, then those
// still pending, with kept announcements joined to them.
void Vintor_RS_GameServerInterface::Set_WebClient(
    std::shared_ptr<http::WebServerClient> theWebClient, std::optional<uint64_t> handled) {
    cancelled_ = false;
    drop_connection();
    myWebClient = std::move(theWebClient);
    client_ip_ = myWebClient->GetClientIP();
    holding_ = false;
    hold_told_ = false;
    numbered_ = handled.has_value();
    http::WebClient_Header head;
    std::string again;
    if (numbered_) {
        while (!written_.empty() && written_.front().number <= *handled) forget_written();
        // A game server that counts further than this game ever did (it numbered another
        // game's lines) must not skip the lines to come.
        if (*handled >= next_number_ && *handled < std::numeric_limits<uint64_t>::max()) {
            next_number_ = *handled + 1;
            record(journal::ActionOp::next_number,
                   [&](journal::RecordWriter& w) { w.put_u64(next_number_); });
        }
        // These lines keep their old numbers, and SendQueuedActions comes later, so the numbers on
        // the stream keep rising.
        for (const WrittenLine& line : written_) {
            again += numbered_line(line.text, line.number);
            again += base::kNewLine;
        }
        let_go_told_ = false;
        head.NewHeader(std::string(kActionsHandledHeader), std::to_string(*handled));
    } else {
        written_.clear();
        written_bytes_ = 0;
        record(journal::ActionOp::written_cleared);
    }
    take_over_stream(
        *myWebClient, [this] { myWebClient_ClientCancelled(); },
        [this](int32_t number, const std::string& description) {
            myWebClient_Error(number, description);
        },
        numbered_ ? &head : nullptr);
    metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::action)] += written_.size();
    metrics::relay.stream_bytes[static_cast<size_t>(metrics::Stream::action)] += again.size();
    if (!again.empty()) myWebClient->SendData(again);
    myWebClient->set_drain_mark(bounds_.stream_hold_bytes);
    // A held queue is not retried by a timer here: it goes out when the client reports that it has
    // drained, or with the next call of SendQueuedActions.
    myWebClient->OnDrained = [this] {
        if (holding_) SendQueuedActions();
    };
    // Announcements of the time the game server was away come first, in their order.
    std::vector<std::pair<int32_t, std::string>> kept = std::move(kept_);
    kept_.clear();
    if (!kept.empty()) record(journal::ActionOp::kept_cleared);
    // They are noted as pending announcements again, since this stream too may be closed by hold()
    // before they are written.
    for (auto& [user_index, text] : kept) {
        queue_line(user_index, text);
        record_pair(journal::ActionOp::announcement_pushed, user_index, text);
        pending_announcements_.emplace_back(user_index, std::move(text));
    }
    SendQueuedActions();
}

std::string Vintor_RS_GameServerInterface::Get_DataToSend() const {
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
        text += lines_.at(i);
        text += base::kNewLine;
    }
    return text;
}

// Not a mere query: a stream already marked as cancelled is let go here, and only without any
// connection is the answer true.
bool Vintor_RS_GameServerInterface::CanUnload() {
    if (cancelled_) drop_connection();
    return !myWebClient;
}

// Checks two bounds: the user's own line always, and the total only while lines are kept for a
// later stream. With an open stream the total is bounded by hold() instead. Reaching a bound
// exactly is allowed: a line of 900 bytes takes 100 more under a bound of 1000, but not 101.
bool Vintor_RS_GameServerInterface::has_room_for(int32_t User_Index, size_t action_bytes) const {
    if (std::optional<size_t> position = lines_.find(User_Index)) {
        if (lines_.at(*position).size() + action_bytes > bounds_.user_action_bytes) return false;
    } else if (action_bytes > bounds_.user_action_bytes) {
        return false;
    }
    return !keeps_for_later() || bytes_ + action_bytes <= bounds_.waiting_action_bytes;
}

void Vintor_RS_GameServerInterface::SendQueuedActions() {
    // Before the first ACTIONS request, and after a numbered stream ended, the lines wait.
    if (keeps_for_later()) return;
    // The test looks at what the client has not sent yet, not at the size of the pending lines, so
    // a single write may go beyond the bound.
    if (myWebClient->unsent_bytes() >= bounds_.stream_hold_bytes) {
        hold();
        return;
    }
    holding_ = false;
    // The text has to be built, and the lines counted, before take_all empties lines_.
    const std::string text = numbered_ ? number_pending() : Get_DataToSend();
    metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::action)] += lines_.size();
    metrics::relay.stream_bytes[static_cast<size_t>(metrics::Stream::action)] += text.size();
    lines_.take_all();
    bytes_ = 0;
    pending_announcements_.clear();
    if (!text.empty()) {
        record(journal::ActionOp::lines_cleared);
        record(journal::ActionOp::announcements_cleared);
    }
    if (!text.empty()) myWebClient->SendData(text);
}

// Gives the pending lines their numbers and returns them as text; the caller empties lines_
// afterwards. With next_number_ at 7, two lines get 7 and 8, and 9 is next.
std::string Vintor_RS_GameServerInterface::number_pending() {
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const size_t from = text.size();
        text += numbered_line(lines_.at(i), next_number_);
        text += base::kNewLine;
        written_bytes_ += text.size() - from;
        // The text is stored without its number, but the size includes number and line end, as
        // that is what written_bytes_ adds up.
        written_.push_back({next_number_, lines_.at(i), text.size() - from});
        if (journal_) {
            const WrittenLine& pushed = written_.back();
            record(journal::ActionOp::written_pushed, [&](journal::RecordWriter& w) {
                w.put_u64(pushed.number);
                w.put_str(pushed.text);
                w.put_u64(pushed.bytes);
            });
        }
        // At the largest value the number stays: after a wrap to 0, new lines would count as
        // handled already.
        if (next_number_ < std::numeric_limits<uint64_t>::max()) ++next_number_;
        record(journal::ActionOp::next_number,
               [&](journal::RecordWriter& w) { w.put_u64(next_number_); });
    }
    uint64_t let_go = 0;
    // The oldest lines go first. Even a line numbered just now can be let go; it is still in text
    // and gets written, but cannot be repeated.
    while (written_bytes_ > bounds_.waiting_action_bytes && !written_.empty()) {
        let_go = written_.front().number;
        forget_written();
    }
    // Logged once per stream, as Set_WebClient resets the flag for each numbered one.
    if (let_go && !let_go_told_) {
        let_go_told_ = true;
        if (game_) {
            game_->RaiseEvent_LogMessage(log_lines::unconfirmed_actions_let_go(
                client_ip_, game_->Get_Index(), let_go, bounds_.waiting_action_bytes));
        }
    }
    return text;
}

// Needs a non-empty written_. The size is taken off before the pop, which destroys the entry.
void Vintor_RS_GameServerInterface::forget_written() {
    written_bytes_ -= written_.front().bytes;
    written_.pop_front();
    record(journal::ActionOp::written_popped);
}

// Called when the client is too far behind. Up to stream_queue_bytes the lines simply wait for it
// to drain; beyond that the stream is closed. The log message and the count of held streams come
// once per stream, however often it is held.
void Vintor_RS_GameServerInterface::hold() {
    holding_ = true;
    const int32_t index = game_ ? game_->Get_Index() : 0;
    if (!hold_told_) {
        hold_told_ = true;
        ++metrics::relay.streams_held[static_cast<size_t>(metrics::Stream::action)];
        if (game_) game_->RaiseEvent_LogMessage(log_lines::action_stream_held(client_ip_, index));
    }
    if (bytes_ <= bounds_.stream_queue_bytes) return;
    // Cleared so that a late drain of the closed stream does not start another write.
    holding_ = false;
    ++metrics::relay.streams_closed[static_cast<size_t>(metrics::Stream::action)];
    if (numbered_) {
        // Closed as gone, but a numbered stream's actions wait for the next one, within the
        // bound on waiting actions from now on.
        cancelled_ = true;
        myWebClient->Cancel();
        if (game_) {
            game_->RaiseEvent_LogMessage(
                log_lines::action_stream_closed(client_ip_, index, bounds_.stream_queue_bytes));
        }
        return;
    }
    // The game server is treated as gone: its connection is closed at once and stays attached,
    // so that, as after it closed it, actions until its next ACTIONS request are not kept.
    lines_.take_all();
    bytes_ = 0;
    // The users' actions go with the stream; the relay's own announcements wait for the next.
    record(journal::ActionOp::lines_cleared);
    for (auto& kept : pending_announcements_) {
        // Recorded before the move below, which empties the text.
        record_pair(journal::ActionOp::kept_pushed, kept.first, kept.second);
        kept_.push_back(std::move(kept));
    }
    pending_announcements_.clear();
    record(journal::ActionOp::announcements_cleared);
    cancelled_ = true;
    myWebClient->Cancel();
    if (game_) {
        game_->RaiseEvent_LogMessage(
            log_lines::action_stream_closed(client_ip_, index, bounds_.stream_queue_bytes));
    }
}

// Puts announcements ahead of everything pending, for a game server that starts afresh.
// next_number_ is not reset, so numbering goes on from where it was. Nothing is sent here: the
// lines wait for the next SendQueuedActions.
void Vintor_RS_GameServerInterface::announce_first(
    const std::vector<std::pair<int32_t, std::string>>& announcements) {
    // The lines written to the earlier game server are let go: their effects were part of the
    // state the fresh script starts without. What it was never written goes on to the new one.
    std::vector<std::string> earlier;
    written_.clear();
    written_bytes_ = 0;
    record(journal::ActionOp::written_cleared);
    for (std::unique_ptr<std::string>& line : lines_.take_all()) earlier.push_back(std::move(*line));
    bytes_ = 0;
    record(journal::ActionOp::lines_cleared);
    for (const auto& [user_index, text] : announcements) {
        queue_line(user_index, text);
        pending_announcements_.emplace_back(user_index, text);
        record_pair(journal::ActionOp::announcement_pushed, user_index, text);
    }
    for (std::string& line : earlier) {
        const int32_t owner = line_owner(line);
        std::string prefix(1, '|');
        prefix += model::ListElement(line, 1);
        // Cutting off the prefix by its length is right only if the line really starts with "|"
        // and its first element, so this is checked before any element is read.
        if (owner == kNoUser || line.compare(0, prefix.size(), prefix) != 0) {
            // A line no user index reads from goes on as it was.
            bytes_ += line.size() + base::kNewLine.size();
            record(journal::ActionOp::line_appended, [&](journal::RecordWriter& w) {
                w.put_i32(owner);
                w.put_str(line);
            });
            lines_.append(std::make_unique<std::string>(std::move(line)), owner);
            continue;
        }
        // The users' earlier joins are in the announcements already.
        std::string rest;
        std::string_view elements = std::string_view(line).substr(prefix.size());
        // Copies all elements but the empty ones and those whose part before ";" is NEW. From
        // "|7|NEW;x|A|" this leaves "|A", which is queued for user 7 as "|A|" and joins the
        // announcement line if there is one. A line with nothing but NEW vanishes.
        while (!elements.empty()) {
            if (elements.front() == '|') elements.remove_prefix(1);
            const size_t end = std::min(elements.find('|'), elements.size());
            const std::string_view element = elements.substr(0, end);
            elements.remove_prefix(end);
            if (element.empty() || base::upper_trim(element.substr(0, element.find(';'))) == "NEW")
                continue;
            rest += '|';
            rest += element;
        }
        if (!rest.empty()) queue_line(owner, rest + "|");
    }
}

// Copies the lists and leaves the queue as it is. The byte total of the pending lines is not
// included, since restore works it out from the lines.
journal::ActionState Vintor_RS_GameServerInterface::action_state() const {
    journal::ActionState state;
    for (size_t i = 0; i < lines_.size(); ++i) state.lines.push_back({lines_.key_at(i), lines_.at(i)});
    for (const WrittenLine& line : written_) state.written.push_back({line.number, line.text, line.bytes});
    state.next_number = next_number_;
    state.kept = kept_;
    state.announcements = pending_announcements_;
    return state;
}

// Replaces the lists without recording anything or sending anything. Pending lines are counted as
// in queue_line, text and line end; written ones bring their size along, because their text lacks
// the number that was written with it.
void Vintor_RS_GameServerInterface::restore(journal::ActionState state) {
    lines_.take_all();
    bytes_ = 0;
    for (auto& line : state.lines) {
        bytes_ += line.text.size() + base::kNewLine.size();
        lines_.append(std::make_unique<std::string>(std::move(line.text)), line.owner);
    }
    written_.clear();
    written_bytes_ = 0;
    for (auto& line : state.written) {
        written_bytes_ += static_cast<size_t>(line.bytes);
        written_.push_back({line.number, std::move(line.text), static_cast<size_t>(line.bytes)});
    }
    next_number_ = state.next_number;
    kept_ = std::move(state.kept);
    pending_announcements_ = std::move(state.announcements);
}

void Vintor_RS_GameServerInterface::drop_connection() {
    // Makes repeated calls harmless, such as the destructor's after an earlier Cancel.
    if (!myWebClient) return;
    release_stream(std::move(myWebClient), closer_, loop_.now_ms());
}

}  // namespace relay
