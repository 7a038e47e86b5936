#include "relay/user_channel.h"

#include "relay/hosted_game.h"

namespace relay {

Vintor_RS_UserInterface::Vintor_RS_UserInterface(net::EventLoop& loop, StreamCloser* closer)
    : loop_(loop), closer_(closer), SendDataTimer(std::make_unique<net::ATimer>(loop)) {
    SendDataTimer->Delay = 0;
    SendDataTimer->OnTimer = [this] { SendDataTimer_Timer(); };
}

Vintor_RS_UserInterface::~Vintor_RS_UserInterface() {
    Cancel();
}

void Vintor_RS_UserInterface::Add_Change(const model::ChangePtr& theChange) {
    queue_.append(theChange);
    if (!SendDataTimer || !SendDataTimer->IsRunning()) SendQueuedChanges();
}

void Vintor_RS_UserInterface::Cancel() {
    drop_connection();
    if (SendDataTimer) {
        SendDataTimer->StoppTimer();
        SendDataTimer.reset();
    }
}

void Vintor_RS_UserInterface::Set_WebClient(std::shared_ptr<http::WebServerClient> theWebClient,
                                            int32_t Interval) {
    if (SendDataTimer) SendDataTimer->StoppTimer();
    cancelled_ = false;
    drop_connection();
    myWebClient = std::move(theWebClient);
    client_ip_ = myWebClient->GetClientIP();
    take_over_stream(
        *myWebClient, [this] { myWebClient_ClientCancelled(); },
        [this](int32_t number, const std::string& description) {
            myWebClient_Error(number, description);
        });
    if (Interval < 1 || !SendDataTimer) {
        SendQueuedChanges();
        return;
    }
    SendDataTimer->Delay = Interval;
    SendDataTimer->StartTimer();
}

void Vintor_RS_UserInterface::Set_MainInterface(Vintor_RS_AGame* theMainInterface) {
    game_ = theMainInterface;
    queue_.assign(model::ParseChanges(game_->Get_AreaString()));
}

bool Vintor_RS_UserInterface::CanUnload() {
    if (cancelled_) {
        drop_connection();
        if (SendDataTimer) SendDataTimer->StoppTimer();
    }
    return !myWebClient;
}

void Vintor_RS_UserInterface::SendQueuedChanges() {
    if (!myWebClient) return;  // never attached: the queue waits for the first DATA request
    std::string text;
    queue_.take_lines(text);
    // Nothing pending writes nothing, so an empty tick can never hold a later piece back.
    if (!text.empty()) myWebClient->SendData(text);
}

void Vintor_RS_UserInterface::drop_connection() {
    if (!myWebClient) return;
    release_stream(std::move(myWebClient), closer_, loop_.now_ms());
}

}  // namespace relay
