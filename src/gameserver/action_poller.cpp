#include "gameserver/action_poller.h"

#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"

namespace gameserver {

Vintor_GS_ActionsInterface::Vintor_GS_ActionsInterface(net::EventLoop& loop, size_t max_line)
    : myWebClient(std::make_unique<http::WebClient>(loop)), myStream(max_line) {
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
    ++generation_;
    if (myWebClient) myWebClient->Cancel();
}

void Vintor_GS_ActionsInterface::Set_GameData(int32_t GameIndex, std::string_view GameID) {
    myGameIndex = GameIndex;
    myGameID = GameID;
}

void Vintor_GS_ActionsInterface::Get_Actions() {
    if (cancelled_) return;
    ++generation_;
    myStream.clear();
    http::WebClient_Header headers;
    headers.NewHeader("Index", base::write_int(myGameIndex));
    headers.NewHeader("ID", myGameID);
    myWebClient->GetPage("http://" + myRelayServer + "/actions", "GET", "HTTP/1.1", "", "", {},
                         "application/x-www-form-urlencoded", headers, nullptr, true);
}

void Vintor_GS_ActionsInterface::Stop_Getting() {
    ++generation_;
    myWebClient->Disconnect();
    myStream.clear();
}

bool Vintor_GS_ActionsInterface::answer_ok() const {
    return base::upper_trim(myWebClient->answer_Message) == "OK";
}

void Vintor_GS_ActionsInterface::reopen_later() {
    if (cancelled_) return;
    ++generation_;
    myStream.clear();
    myWebClient->Again(retry_delay_ms);
}

void Vintor_GS_ActionsInterface::myWebClient_DataArrival(std::string_view NewData) {
    // An error answer keeps its (announced, bounded) body so that its end is seen.
    if (cancelled_ || !answer_ok()) return;
    metrics::note_relay_answer();
    // The stream never ends on its own, so its body must not pile up in the client.
    std::string piece(NewData);
    myWebClient->Data.clear();
    Parse_Actions(piece);
}

void Vintor_GS_ActionsInterface::Parse_Actions(std::string_view piece) {
    std::vector<UserAction> actions;
    std::vector<OverlongLine> overlong;
    myStream.feed(piece, actions, overlong);
    const uint64_t generation = generation_;
    auto skipped = overlong.begin();
    // Each skipped line is told in its place among the actions.
    for (size_t i = 0; i <= actions.size(); ++i) {
        for (; skipped != overlong.end() && skipped->actions_before == i; ++skipped) {
            if (cancelled_ || generation != generation_) return;
            if (OnLineSkipped) OnLineSkipped(ActionStream::describe(*skipped, myStream.max_line()));
        }
        if (i == actions.size()) break;
        if (cancelled_ || generation != generation_) return;
        ++metrics::gameserver.action_lines;
        if (OnNewAction) OnNewAction(actions[i].user_index, actions[i].action);
    }
}

void Vintor_GS_ActionsInterface::myWebClient_EndOfDataArrival() {
    // An error answer (the relay lost the game, say) is complete but leaves the connection
    // open; waiting on it would stop the stream for good, so it counts as an ended stream.
    if (cancelled_ || answer_ok()) return;
    myWebClient->Disconnect();
    reopen_later();
}

void Vintor_GS_ActionsInterface::myWebClient_Closed() {
    reopen_later();
}

void Vintor_GS_ActionsInterface::myWebClient_Error(int32_t Number,
                                                   const std::string& Description) {
    if (Number == http::WebClient::kAnswerTimeoutNumber && OnStreamStalled && !cancelled_) {
        OnStreamStalled(Description);
    }
    reopen_later();
}

}  // namespace gameserver
