#include "gameserver/change_poster.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "gameserver/current_game.h"
#include "metrics/counts.h"

namespace gameserver {

namespace {

constexpr const char* kBodyType = "application/x-www-form-urlencoded";

// The relay reads a request's header block and, when the announced body is longer than it takes,
// closes the connection without an answer; a server or proxy in between may answer this status.
constexpr int32_t kBodyTooLargeStatus = http::RequestParser::kErrBodyTooLarge;
constexpr size_t kRelayBodyBytes = static_cast<size_t>(http::RequestParser::kMaxContentLength);

// Object and value names in a log line are cut to this many bytes: a script may make them long.
constexpr size_t kLoggedNameBytes = 64;

std::string logged_name(const model::VintorArea_AChange& c) {
    std::string name = c.ObjectName;
    if (c.ObjectFunction == model::kValueChange) name += "." + c.ValueName;
    if (name.size() > kLoggedNameBytes) name = name.substr(0, kLoggedNameBytes) + "...";
    return name;
}

// The failures of a connection that was made and then ended under the request: closed before
// the answer (0), reset or aborted by the peer, or shut down.
bool ended_before_answer(int32_t number) {
    return number == 0 || number == 10053 || number == 10054 || number == 10058;
}

std::string bytes_text(size_t n) {
    return base::write_int(static_cast<long long>(n)) + " bytes";
}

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
    request_.renew();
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

void Vintor_GS_SendDataInterface::New_GameAgain(std::string_view GameName) {
    if (cancelled_) return;
    if (myRequestPending) myWebClient->Disconnect();
    myRequestPending = false;
    myChangeQueue.clear();
    posted_.clear();
    New_Game(GameName);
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
    posted_.clear();
    myLastCommand = "REMOVEGAME";
    myRequestPending = true;
    send("/removegame", "GET", {}, game_headers());
}

void Vintor_GS_SendDataInterface::Add_Change(model::ChangePtr theChange) {
    if (cancelled_) return;
    // Told at once, inside the script call that made it; the changes queued before it stay, as
    // it never reaches the relay to replace them.
    const size_t bytes = theChange->line().size() + base::kNewLine.size();
    if (bytes > post_limit()) {
        drop_too_large(theChange, bytes);
        return;
    }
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
    // The changes from the front of the queue that fit one post go out; the rest wait in the
    // queue for the next post.
    const size_t limit = post_limit();
    model::ChangeQueue post;
    // Changes that fitted a post when they were queued but not the smaller one the relay
    // takes; told once the queue is in order again, as a handler may call back.
    std::vector<std::pair<model::ChangePtr, size_t>> too_large;
    size_t bytes = 0;
    size_t taken = 0;
    for (; taken < myChangeQueue.size(); ++taken) {
        const model::ChangePtr& c = myChangeQueue[taken];
        const size_t n = c->line().size() + base::kNewLine.size();
        if (n > limit) {
            too_large.emplace_back(c, n);
            continue;
        }
        if (bytes + n > limit) break;
        bytes += n;
        post.push_back(c);
    }
    myChangeQueue.erase(myChangeQueue.begin(),
                        myChangeQueue.begin() + static_cast<std::ptrdiff_t>(taken));
    const base::Lifetime::Token request = request_.token();
    for (const auto& [c, n] : too_large) drop_too_large(c, n);
    if (post.empty() || !request.alive() || cancelled_) {
        // Nothing fits, or a handler of the drops moved the poster on: what is left is queued.
        myChangeQueue.insert(myChangeQueue.begin(), post.begin(), post.end());
        return;
    }
    std::string body;
    model::append_change_lines(post, body);
    posted_ = std::move(post);
    posted_bytes_ = body.size();
    myLastCommand = "POSTDATA";
    myLastPostTime = now_ms();
    myRequestPending = true;
    // The client keeps the body and the headers with the request, so a repetition after a
    // failure posts the very same changes under the same number again.
    http::WebClient_Header headers = game_headers();
    headers.NewHeader("Post_Number", base::write_int(++post_number_));
    ++metrics::gameserver.posts;
    send("/data", "POST", std::move(body), headers);
}

void Vintor_GS_SendDataInterface::drop_too_large(const model::ChangePtr& theChange, size_t bytes) {
    if (OnChangeTooLarge) {
        base::raise_event("Event Vintor_GS_SendDataInterface_ChangeTooLarge", OnChangeTooLarge,
                          "change of " + logged_name(*theChange) + " not posted: its line is " +
                              bytes_text(bytes) + ", more than a post to the relay may hold (" +
                              bytes_text(post_limit()) + ")");
    }
}

bool Vintor_GS_SendDataInterface::refused_for_size(bool answered, int32_t number) const {
    if (myLastCommand != "POSTDATA") return false;
    if (answered) return myWebClient->answer_Number == kBodyTooLargeStatus;
    // The connection ended before an answer to a body longer than the relay takes: that is
    // how the relay refuses it. A connection that could not be made at all is not.
    return posted_bytes_ > kRelayBodyBytes && ended_before_answer(number);
}

void Vintor_GS_SendDataInterface::post_again_smaller() {
    refused_limit_ = std::max<size_t>(posted_bytes_ / 2, 1);
    // Back in front of what was queued meanwhile, before a handler may post anything.
    myChangeQueue.insert(myChangeQueue.begin(), posted_.begin(), posted_.end());
    posted_.clear();
    if (OnError) {
        base::raise_event("Event Vintor_GS_SendDataInterface_Error", OnError,
                          "the relay refused a post of " + bytes_text(posted_bytes_) +
                              " for its size; its changes go out again in posts of at most " +
                              bytes_text(post_limit()));
    }
    SendDataTimer_Timer();
}

void Vintor_GS_SendDataInterface::Take_Over(int32_t GameIndex, std::string_view GameID) {
    myGameIndex = GameIndex;
    myGameID = GameID;
    post_number_ = 0;
}

bool Vintor_GS_SendDataInterface::renumber_after(int64_t relay_number) {
    // The relay has seen every post up to this one; a higher number is not ours.
    if (relay_number <= post_number_) return false;
    const int64_t sent = post_number_;
    post_number_ = relay_number;
    myChangeQueue.insert(myChangeQueue.begin(), posted_.begin(), posted_.end());
    posted_.clear();
    if (OnError) {
        base::raise_event(
            "Event Vintor_GS_SendDataInterface_Error", OnError,
            "the relay took post " + base::write_int(sent) +
                " for a repetition: it has applied posts up to " + base::write_int(relay_number) +
                " of an earlier game server of this game; posting goes on from there");
    }
    // At once, whatever the interval: the changes are already late.
    if (!cancelled_ && !myRequestPending && myLastCommand == "POSTDATA") Post_Changes();
    return true;
}

void Vintor_GS_SendDataInterface::retry_after(const base::Lifetime::Token& request) {
    if (!request.alive() || cancelled_) return;
    myRequestPending = true;
    ++metrics::gameserver.repeats;
    myWebClient->Again(retry_delay_ms);
}

void Vintor_GS_SendDataInterface::myWebClient_EndOfDataArrival() {
    // Only the answer of the request that is out counts; a connection that ends later (the
    // relay closing a kept connection) repeats nothing.
    if (cancelled_ || !myRequestPending) return;
    myRequestPending = false;
    metrics::note_relay_answer();
    const base::Lifetime::Token request = request_.token();
    if (refused_for_size(true, 0)) {
        post_again_smaller();
        return;
    }
    if (myLastCommand != "NEWGAME" && is_game_lost_answer(myWebClient->answer_Message) &&
        OnGameLost) {
        base::raise_event("Event Vintor_GS_SendDataInterface_GameLost", OnGameLost,
                          myWebClient->answer_Message);
        return;
    }
    if (base::upper_trim(myWebClient->answer_Message) != "OK") {
        base::raise_event("Event Vintor_GS_SendDataInterface_Error", OnError,
                          "Server-Response: " + myWebClient->answer_Message);
        retry_after(request);
        return;
    }
    if (myLastCommand == "NEWGAME") {
        const http::WebClient_Header& answer = myWebClient->answer_Headers;
        long long index = base::read_whole_number(answer.GetHeaderValue("Index", true));
        myGameIndex = base::to_int32(static_cast<double>(index)).value_or(0);
        myGameID = answer.GetHeaderValue("ID", true);
        // A new game: its posts are numbered from 1.
        post_number_ = 0;
        base::raise_event("Event Vintor_GS_SendDataInterface_NewGame", OnNewGame, myGameIndex,
                          myGameID);
    } else if (myLastCommand == "REMOVEGAME") {
        base::raise_event("Event Vintor_GS_SendDataInterface_GameRemoved", OnGameRemoved);
    } else if (myLastCommand == "POSTDATA") {
        const std::string relay_number =
            myWebClient->answer_Headers.GetHeaderValue("Post_Number", true);
        if (!relay_number.empty() && renumber_after(base::read_whole_number(relay_number))) {
            return;
        }
        posted_.clear();
        SendDataTimer_Timer();
    }
}

void Vintor_GS_SendDataInterface::myWebClient_Error(int32_t Number,
                                                    const std::string& Description) {
    if (cancelled_ || !myRequestPending) return;
    myRequestPending = false;
    const base::Lifetime::Token request = request_.token();
    if (refused_for_size(false, Number)) {
        post_again_smaller();
        return;
    }
    base::raise_event("Event Vintor_GS_SendDataInterface_Error", OnError,
                      base::write_int(Number) + " - " + Description);
    retry_after(request);
}

}  // namespace gameserver
