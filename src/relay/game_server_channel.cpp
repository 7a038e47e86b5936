#include "relay/game_server_channel.h"

#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"
#include "model/list_ops.h"
#include "relay/hosted_game.h"

#include <cmath>
#include <limits>

namespace relay {
namespace {

// The key of a line that no user index can equal: its first element reads as no whole number.
constexpr int32_t kNoUser = std::numeric_limits<int32_t>::min();

// The user index a pending line belongs to: the numeric value of its first element.
int32_t line_owner(std::string_view line) {
    const double value = base::read_number(model::ListElement(line, 1));
    if (value != std::floor(value) || value <= kNoUser ||
        value > std::numeric_limits<int32_t>::max())
        return kNoUser;
    return static_cast<int32_t>(value);
}

}  // namespace

Vintor_RS_GameServerInterface::~Vintor_RS_GameServerInterface() {
    Cancel();
}

void Vintor_RS_GameServerInterface::Add_DataToSend(int32_t User_Index,
                                                   std::string_view theActions,
                                                   bool announcement) {
    if (myWebClient && cancelled_) {
        // The game server has gone until its next ACTIONS request: what it would be written now
        // is lost, but for the relay's own announcements.
        if (announcement) kept_.emplace_back(User_Index, std::string(theActions));
        return;
    }
    if (announcement) pending_announcements_.emplace_back(User_Index, std::string(theActions));
    queue_line(User_Index, theActions);
    SendQueuedActions();
}

void Vintor_RS_GameServerInterface::queue_line(int32_t User_Index, std::string_view theActions) {
    if (std::optional<size_t> position = lines_.find(User_Index)) {
        std::string& line = lines_.at(*position);
        bytes_ -= line.size();
        line = model::ListJoin(line, theActions);
        bytes_ += line.size();
        lines_.rekey(*position, line_owner(line));
    } else {
        std::string line(1, '|');
        line += base::write_int(User_Index);
        line += theActions;
        const int32_t owner = line_owner(line);
        bytes_ += line.size() + base::kNewLine.size();
        lines_.append(std::make_unique<std::string>(std::move(line)), owner);
    }
}

void Vintor_RS_GameServerInterface::Cancel() {
    drop_connection();
}

void Vintor_RS_GameServerInterface::Set_WebClient(
    std::shared_ptr<http::WebServerClient> theWebClient) {
    cancelled_ = false;
    drop_connection();
    myWebClient = std::move(theWebClient);
    client_ip_ = myWebClient->GetClientIP();
    holding_ = false;
    hold_told_ = false;
    take_over_stream(
        *myWebClient, [this] { myWebClient_ClientCancelled(); },
        [this](int32_t number, const std::string& description) {
            myWebClient_Error(number, description);
        });
    myWebClient->set_drain_mark(bounds_.stream_hold_bytes);
    myWebClient->OnDrained = [this] {
        if (holding_) SendQueuedActions();
    };
    // Announcements of the time the game server was away come first, in their order.
    std::vector<std::pair<int32_t, std::string>> kept = std::move(kept_);
    kept_.clear();
    for (auto& [user_index, text] : kept) {
        queue_line(user_index, text);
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

bool Vintor_RS_GameServerInterface::CanUnload() {
    if (cancelled_) drop_connection();
    return !myWebClient;
}

bool Vintor_RS_GameServerInterface::has_room_for(int32_t User_Index, size_t action_bytes) const {
    if (std::optional<size_t> position = lines_.find(User_Index)) {
        if (lines_.at(*position).size() + action_bytes > bounds_.user_action_bytes) return false;
    } else if (action_bytes > bounds_.user_action_bytes) {
        return false;
    }
    return myWebClient || bytes_ + action_bytes <= bounds_.waiting_action_bytes;
}

void Vintor_RS_GameServerInterface::SendQueuedActions() {
    if (!myWebClient) return;  // before the first ACTIONS request the lines wait
    if (myWebClient->unsent_bytes() >= bounds_.stream_hold_bytes) {
        hold();
        return;
    }
    holding_ = false;
    const std::string text = Get_DataToSend();
    metrics::relay.stream_lines[static_cast<size_t>(metrics::Stream::action)] += lines_.size();
    metrics::relay.stream_bytes[static_cast<size_t>(metrics::Stream::action)] += text.size();
    lines_.take_all();
    bytes_ = 0;
    pending_announcements_.clear();
    if (!text.empty()) myWebClient->SendData(text);
}

void Vintor_RS_GameServerInterface::hold() {
    holding_ = true;
    const int32_t index = game_ ? game_->Get_Index() : 0;
    if (!hold_told_) {
        hold_told_ = true;
        ++metrics::relay.streams_held[static_cast<size_t>(metrics::Stream::action)];
        if (game_) game_->RaiseEvent_LogMessage(log_lines::action_stream_held(client_ip_, index));
    }
    if (bytes_ <= bounds_.stream_queue_bytes) return;
    ++metrics::relay.streams_closed[static_cast<size_t>(metrics::Stream::action)];
    // The game server is treated as gone: its connection is closed at once and stays attached,
    // so that, as after it closed it, actions until its next ACTIONS request are not kept.
    holding_ = false;
    lines_.take_all();
    bytes_ = 0;
    // The users' actions go with the stream; the relay's own announcements wait for the next.
    for (auto& kept : pending_announcements_) kept_.push_back(std::move(kept));
    pending_announcements_.clear();
    cancelled_ = true;
    myWebClient->Cancel();
    if (game_) {
        game_->RaiseEvent_LogMessage(
            log_lines::action_stream_closed(client_ip_, index, bounds_.stream_queue_bytes));
    }
}

void Vintor_RS_GameServerInterface::drop_connection() {
    if (!myWebClient) return;
    release_stream(std::move(myWebClient), closer_, loop_.now_ms());
}

}  // namespace relay
