#include "gameserver/action_poller.h"

#include <vector>

#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "gameserver/current_game.h"
#include "metrics/counts.h"

namespace gameserver {

Vintor_GS_ActionsInterface::Vintor_GS_ActionsInterface(net::EventLoop& loop, size_t max_line)
    : myWebClient(std::make_unique<http::WebClient>(loop)),
      myStream(max_line),
      reopen_timer_(loop) {
    reopen_timer_.OnTimer = [this] { reopen_timer_Timer(); };
    // The stream stays open for good; only one that brings nothing at all is given up.
    myWebClient->AnswerIsStream = true;
    myWebClient->OnDataArrival = [this](std::string_view data) { myWebClient_DataArrival(data); };
    myWebClient->OnEndOfDataArrival = [this] { myWebClient_EndOfDataArrival(); };
    myWebClient->OnClosed = [this] { myWebClient_Closed(); };
    myWebClient->OnError = [this](int32_t number, const std::string& description) {
        myWebClient_Error(number, description);
    };
}

Vintor_GS_ActionsInterface::~Vintor_GS_ActionsInterface() {
    Cancel();
}

void Vintor_GS_ActionsInterface::Cancel() {
    cancelled_ = true;
    stream_.renew();
    reopen_timer_.StoppTimer();
    if (myWebClient) myWebClient->Cancel();
}

void Vintor_GS_ActionsInterface::Set_GameData(int32_t GameIndex, std::string_view GameID) {
    // Line numbers belong to one game: another game's lines begin again at 1.
    if (GameIndex != myGameIndex || GameID != myGameID) handled_ = 0;
    myGameIndex = GameIndex;
    myGameID = GameID;
}

void Vintor_GS_ActionsInterface::Get_Actions() {
    if (cancelled_) return;
    stream_.renew();
    myStream.clear();
    http::WebClient_Header headers;
    headers.NewHeader("Index", base::write_int(myGameIndex));
    headers.NewHeader("ID", myGameID);
    headers.NewHeader(std::string(kActionsHandledHeader), std::to_string(handled_));
    if (announce_users) headers.NewHeader(std::string(kAnnounceUsersHeader), "1");
    myWebClient->GetPage("http://" + myRelayServer + "/actions", "GET", "HTTP/1.1", "", "", {},
                         "application/x-www-form-urlencoded", headers, nullptr, true);
}

void Vintor_GS_ActionsInterface::Stop_Getting() {
    stream_.renew();
    reopen_timer_.StoppTimer();
    myWebClient->Disconnect();
    myStream.clear();
}

bool Vintor_GS_ActionsInterface::answer_ok() const {
    return base::upper_trim(myWebClient->answer_Message) == "OK";
}

void Vintor_GS_ActionsInterface::reopen_later() {
    if (cancelled_) return;
    stream_.renew();
    myStream.clear();
    // Not the client's own repetition: the next request must say what was handled since.
    myWebClient->Disconnect();
    if (reopen_timer_.IsRunning()) return;
    reopen_timer_.Delay = retry_delay_ms;
    reopen_timer_.StartTimer();
}

void Vintor_GS_ActionsInterface::reopen_timer_Timer() {
    reopen_timer_.StoppTimer();
    Get_Actions();
}

bool Vintor_GS_ActionsInterface::stream_numbered() const {
    return !base::trim_view(myWebClient->answer_Headers.GetHeaderValue(kActionsHandledHeader))
                .empty();
}

void Vintor_GS_ActionsInterface::myWebClient_DataArrival(std::string_view NewData) {
    // An error answer keeps its (announced, bounded) body so that its end is seen.
    if (cancelled_ || !answer_ok()) return;
    metrics::note_relay_answer();
    announce_users = false;
    // The stream never ends on its own, so its body must not pile up in the client.
    std::string piece(NewData);
    myWebClient->Data.clear();
    Parse_Actions(piece);
}

void Vintor_GS_ActionsInterface::Parse_Actions(std::string_view piece) {
    std::vector<UserAction> actions;
    std::vector<OverlongLine> overlong;
    std::vector<NumberedLine> numbered;
    if (stream_numbered()) {
        myStream.feed(piece, actions, overlong, numbered);
    } else {
        myStream.feed(piece, actions, overlong);
    }
    const base::Lifetime::Token stream = stream_.token();
    auto skipped = overlong.begin();
    auto line = numbered.begin();
    // Each skipped line is told in its place among the actions; the actions of a numbered
    // line go on together, or not at all when the line came before.
    for (size_t i = 0; i <= actions.size();) {
        for (; skipped != overlong.end() && skipped->actions_before == i; ++skipped) {
            if (!stream.alive() || cancelled_) return;
            base::raise_event("Event Vintor_GS_ActionsInterface_LineSkipped", OnLineSkipped,
                              ActionStream::describe(*skipped, myStream.max_line()));
        }
        if (line != numbered.end() && line->actions_begin == i) {
            if (!hand_on(actions, i, line->actions_end, line->number, stream)) return;
            i = line->actions_end;
            ++line;
            continue;
        }
        if (i == actions.size()) break;
        if (!hand_on(actions, i, i + 1, 0, stream)) return;
        ++i;
    }
}

bool Vintor_GS_ActionsInterface::hand_on(const std::vector<UserAction>& actions, size_t from,
                                         size_t to, uint64_t number,
                                         const base::Lifetime::Token& stream) {
    if (number != 0) {
        if (number <= handled_) return true;  // written again after a broken stream
        if (handled_ != 0 && number > handled_ + 1 && OnLineSkipped) {
            base::raise_event("Event Vintor_GS_ActionsInterface_LineSkipped", OnLineSkipped,
                              "action lines " + std::to_string(handled_ + 1) + " to " +
                                  std::to_string(number - 1) +
                                  " did not come: the relay no longer kept them");
            if (!stream.alive() || cancelled_) return false;
        }
        // Counted as handed on from its first action, so that no part of it goes twice.
        handled_ = number;
    }
    for (size_t i = from; i < to; ++i) {
        if (!stream.alive() || cancelled_) return false;
        ++metrics::gameserver.action_lines;
        base::raise_event("Event Vintor_GS_ActionsInterface_NewAction", OnNewAction,
                          actions[i].user_index, actions[i].action);
    }
    return stream.alive() && !cancelled_;
}

void Vintor_GS_ActionsInterface::myWebClient_EndOfDataArrival() {
    // An error answer (the relay lost the game, say) is complete but leaves the connection
    // open; waiting on it would stop the stream for good, so it counts as an ended stream.
    if (cancelled_ || answer_ok()) return;
    const std::string message = myWebClient->answer_Message;
    myWebClient->Disconnect();
    if (OnGameLost && is_game_lost_answer(message)) {
        stream_.renew();
        myStream.clear();
        base::raise_event("Event Vintor_GS_ActionsInterface_GameLost", OnGameLost, message);
        return;
    }
    reopen_later();
}

void Vintor_GS_ActionsInterface::myWebClient_Closed() {
    reopen_later();
}

void Vintor_GS_ActionsInterface::myWebClient_Error(int32_t Number,
                                                   const std::string& Description) {
    if (Number == http::WebClient::kAnswerTimeoutNumber && OnStreamStalled && !cancelled_) {
        base::raise_event("Event Vintor_GS_ActionsInterface_StreamStalled", OnStreamStalled,
                          Description);
    }
    reopen_later();
}

}  // namespace gameserver
