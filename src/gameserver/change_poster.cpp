#include "gameserver/change_poster.h"

#include "base/clock.h"
#include "base/number.h"
#include "base/text.h"

namespace gameserver {

namespace {

constexpr const char* kBodyType = "application/x-www-form-urlencoded";

}  // namespace

Vintor_GS_SendDataInterface::Vintor_GS_SendDataInterface(net::EventLoop& loop)
    : loop_(loop),
      myWebClient(std::make_unique<http::WebClient>(loop)),
      SendDataTimer(std::make_unique<net::ATimer>(loop)) {
    now_ms = [] { return base::tick_count_ms(); };
    SendDataTimer->Delay = 0;
    SendDataTimer->OnTimer = [this] { SendDataTimer_Timer(); };
    myWebClient->OnEndOfDataArrival = [this] { myWebClient_EndOfDataArrival(); };
    myWebClient->OnError = [this](int32_t number, const std::string& description) {
        myWebClient_Error(number, description);
    };
}

Vintor_GS_SendDataInterface::~Vintor_GS_SendDataInterface() {
    Cancel();
}

void Vintor_GS_SendDataInterface::Cancel() {
    cancelled_ = true;
    if (SendDataTimer) SendDataTimer->StoppTimer();
    if (myWebClient) myWebClient->Cancel();
}

http::WebClient_Header Vintor_GS_SendDataInterface::game_headers() const {
    http::WebClient_Header headers;
    headers.NewHeader("Index", base::write_int(myGameIndex));
    headers.NewHeader("ID", myGameID);
    return headers;
}

void Vintor_GS_SendDataInterface::send(const char* page, const char* method, std::string body,
                                       const http::WebClient_Header& headers) {
    ++request_serial_;
    myWebClient->GetPage("http://" + myRelayServer + page, method, "HTTP/1.1", "", "",
                         std::move(body), kBodyType, headers, nullptr, true);
}

void Vintor_GS_SendDataInterface::New_Game(std::string_view GameName) {
    if (cancelled_) return;
    myLastCommand = "NEWGAME";
    myRequestPending = true;
    http::WebClient_Header headers;
    headers.NewHeader("Game_Name", std::string(GameName));
    send("/newgame", "GET", {}, headers);
}

void Vintor_GS_SendDataInterface::Start_PostingData(int32_t Interval) {
    if (cancelled_) return;
    if (Interval < 0) Interval = 0;
    SendDataTimer->StoppTimer();
    SendDataTimer->Delay = Interval;
    myPostInterval = Interval;
    if (Interval < 1) {
        Post_Changes();
    } else {
        SendDataTimer->StartTimer();
    }
}

void Vintor_GS_SendDataInterface::Stop_PostingData() {
    SendDataTimer->StoppTimer();
    myPostInterval = -1;
}

void Vintor_GS_SendDataInterface::Remove_Game() {
    if (cancelled_) return;
    if (myRequestPending) myWebClient->Disconnect();
    myLastCommand = "REMOVEGAME";
    myRequestPending = true;
    send("/removegame", "GET", {}, game_headers());
}

void Vintor_GS_SendDataInterface::Add_Change(model::ChangePtr theChange) {
    if (cancelled_) return;
    model::append_compacted(myChangeQueue, std::move(theChange));
    if (!SendDataTimer->IsRunning()) SendDataTimer_Timer();
}

void Vintor_GS_SendDataInterface::SendDataTimer_Timer() {
    if (cancelled_ || myPostInterval < 0 || myRequestPending) return;
    // The tick wraps at 32 bits; the difference of two readings modulo 2^32 is the elapsed time.
    uint32_t elapsed = static_cast<uint32_t>(now_ms()) - static_cast<uint32_t>(myLastPostTime);
    if (elapsed >= static_cast<uint32_t>(myPostInterval)) Post_Changes();
}

void Vintor_GS_SendDataInterface::Post_Changes() {
    if (myChangeQueue.empty()) return;
    std::string body;
    model::append_change_lines(myChangeQueue, body);
    myChangeQueue.clear();
    myLastCommand = "POSTDATA";
    myLastPostTime = now_ms();
    myRequestPending = true;
    // The client keeps the body with the request, so a repetition after a failure posts the
    // very same changes again.
    send("/data", "POST", std::move(body), game_headers());
}

void Vintor_GS_SendDataInterface::retry_after(uint64_t serial) {
    if (cancelled_ || serial != request_serial_) return;
    myRequestPending = true;
    myWebClient->Again(retry_delay_ms);
}

void Vintor_GS_SendDataInterface::myWebClient_EndOfDataArrival() {
    // Only the answer of the request that is out counts; a connection that ends later (the
    // relay closing a kept connection) repeats nothing.
    if (cancelled_ || !myRequestPending) return;
    myRequestPending = false;
    const uint64_t serial = request_serial_;
    if (base::upper_trim(myWebClient->answer_Message) != "OK") {
        if (OnError) OnError("Server-Response: " + myWebClient->answer_Message);
        retry_after(serial);
        return;
    }
    if (myLastCommand == "NEWGAME") {
        const http::WebClient_Header& answer = myWebClient->answer_Headers;
        long long index = base::read_whole_number(answer.GetHeaderValue("Index", true));
        myGameIndex = base::to_int32(static_cast<double>(index)).value_or(0);
        myGameID = answer.GetHeaderValue("ID", true);
        if (OnNewGame) OnNewGame(myGameIndex, myGameID);
    } else if (myLastCommand == "REMOVEGAME") {
        if (OnGameRemoved) OnGameRemoved();
    } else if (myLastCommand == "POSTDATA") {
        SendDataTimer_Timer();
    }
}

void Vintor_GS_SendDataInterface::myWebClient_Error(int32_t Number,
                                                    const std::string& Description) {
    if (cancelled_ || !myRequestPending) return;
    myRequestPending = false;
    const uint64_t serial = request_serial_;
    if (OnError) OnError(base::write_int(Number) + " - " + Description);
    retry_after(serial);
}

}  // namespace gameserver
