// The change poster of the relay link (Vintor_GS_SendDataInterface): creates the game on the
// relay, posts the game's changes in batches at most once per send-data interval, and removes the
// game at the end. One request at a time; a failed request is repeated until it succeeds, except
// a post the relay refused for its size, whose changes go out again in smaller posts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "http/client.h"
#include "http/request_parser.h"
#include "model/change.h"
#include "net/event_loop.h"
#include "net/timer.h"

namespace gameserver {

class Vintor_GS_SendDataInterface {
  public:
    // Wait before a failed request is sent again.
    static constexpr int32_t kRetryDelayMs = 5000;
    // Largest body of one post: the relay refuses a longer request body, so a batch goes out
    // in posts of whole change lines up to this.
    static constexpr size_t kMaxPostBytes =
        static_cast<size_t>(http::RequestParser::kMaxContentLength);

    explicit Vintor_GS_SendDataInterface(net::EventLoop& loop);
    ~Vintor_GS_SendDataInterface();
    Vintor_GS_SendDataInterface(const Vintor_GS_SendDataInterface&) = delete;
    Vintor_GS_SendDataInterface& operator=(const Vintor_GS_SendDataInterface&) = delete;

    // The relay confirmed the game.
    std::function<void(int32_t GameIndex, const std::string& GameID)> OnNewGame;
    // The relay confirmed the removal of the game.
    std::function<void()> OnGameRemoved;
    // A request failed (it is repeated after the retry delay, or, refused for its size, its
    // changes go out again in smaller posts).
    std::function<void(const std::string& Description)> OnError;
    // A change was dropped because its line alone is longer than a post may be: the script
    // made a value (or name) too long for the relay.
    std::function<void(const std::string& Description)> OnChangeTooLarge;
    // The relay no longer holds the game (it answered a post or the removal with "game not
    // found" or "invalid game-data": it restarted, say); the request is not repeated.
    std::function<void(const std::string& Message)> OnGameLost;

    // Stops the timer and the connection for good; no event follows.
    void Cancel();
    // Asks the relay to create the game.
    void New_Game(std::string_view GameName);
    // Goes on with a game this game server created before its restart (its record was in the
    // program folder): no NEWGAME; the posts go on above the relay's number.
    void Take_Over(int32_t GameIndex, std::string_view GameID);
    // Asks the relay to create the game again after it lost it: what waits to be posted and a
    // request still out are dropped (the game's whole state goes out anew), then as New_Game.
    void New_GameAgain(std::string_view GameName);
    // The relay as host, colon, port.
    void Set_myRelayServer(std::string_view theRelayServer) { myRelayServer = theRelayServer; }
    // Posts queued changes at most once per Interval ms (below 1: each as soon as possible).
    void Start_PostingData(int32_t Interval);
    void Stop_PostingData();
    // Asks the relay to remove the game; a request still out is dropped for it.
    void Remove_Game();
    // Queues one change, dropping the queued changes it makes unnecessary.
    void Add_Change(model::ChangePtr theChange);

    // The repetition delay (tests shorten it) and the millisecond tick (tests step it).
    int32_t retry_delay_ms = kRetryDelayMs;
    // The longest body of one post (tests change it).
    size_t max_post_bytes = kMaxPostBytes;
    std::function<int32_t()> now_ms;

    // State, for the core and for tests.
    const std::string& LastCommand() const { return myLastCommand; }
    bool RequestPending() const { return myRequestPending; }
    int32_t PostInterval() const { return myPostInterval; }
    const model::ChangeQueue& ChangeQueue() const { return myChangeQueue; }
    int32_t GameIndex() const { return myGameIndex; }
    // The number of the last post sent for the game (0: none since the game was created). Each
    // post carries its number, and a repetition the same one, so that the relay applies a post
    // once even when its answer was lost.
    int64_t PostNumber() const { return post_number_; }
    // The longest body the next post may have: max_post_bytes, or less once the relay refused
    // a post for its size.
    size_t post_limit() const { return std::min(max_post_bytes, refused_limit_); }

  private:
    void Post_Changes();
    void SendDataTimer_Timer();
    void myWebClient_EndOfDataArrival();
    void myWebClient_Error(int32_t Number, const std::string& Description);
    // Sends a request of the poster; `body` empty for GET requests.
    void send(const char* page, const char* method, std::string body,
              const http::WebClient_Header& headers);
    http::WebClient_Header game_headers() const;
    // The relay answered a numbered post with a higher number than it carried: the game's posts
    // were numbered by an earlier game server, so the post was taken for a repetition. Posts
    // go on above that number, beginning with this one again; true when so.
    bool renumber_after(int64_t relay_number);
    // After a failure event: repeat the request unless the handler already sent another one.
    void retry_after(const base::Lifetime::Token& request);
    // True when the post that is out failed because of its size: `answered` tells an answer
    // that was not OK from a connection that failed.
    bool refused_for_size(bool answered, int32_t number) const;
    // Puts the refused post's changes back in front of the queue and posts them in smaller
    // posts.
    void post_again_smaller();
    // Reports a change whose line alone does not fit a post.
    void drop_too_large(const model::ChangePtr& theChange, size_t bytes);

    net::EventLoop& loop_;
    std::unique_ptr<http::WebClient> myWebClient;
    std::unique_ptr<net::ATimer> SendDataTimer;
    std::string myRelayServer;
    int32_t myGameIndex = 0;
    std::string myGameID;
    std::string myLastCommand;
    bool myRequestPending = false;
    int32_t myLastPostTime = 0;
    int32_t myPostInterval = -1;
    model::ChangeQueue myChangeQueue;
    // The changes of the post that is out, and its body's length.
    model::ChangeQueue posted_;
    size_t posted_bytes_ = 0;
    // Below the body length of the smallest post the relay refused for its size.
    size_t refused_limit_ = static_cast<size_t>(-1);
    base::Lifetime request_;   // renewed by every request sent
    int64_t post_number_ = 0;  // of the last post sent (header Post_Number)
    bool cancelled_ = false;
    diag::InstanceCount count_{"Vintor_GS_SendDataInterface"};
};

}  // namespace gameserver
