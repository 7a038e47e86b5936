// Handing a connection over to a channel for a long-lived answer (the user stream or the action
// stream), and ending such an answer so that what was written to it still reaches the party.
#pragma once

#include "http/server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace relay {

// Closes connections once everything written to them has gone out. A party that stops reading
// does not keep its connection: after kGraceMs it is closed all the same.
class StreamCloser {
  public:
    static constexpr int64_t kGraceMs = 5000;

    StreamCloser() = default;
    ~StreamCloser() { close_all(); }
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;

    // Closes the connection now when nothing is on its way, else once the last piece is out.
    void close(std::shared_ptr<http::WebServerClient> client, int64_t now_ms);
    // Forgets connections that have closed and closes those past their grace time.
    void sweep(int64_t now_ms);
    // Closes every connection still waiting.
    void close_all();
    size_t waiting() const { return waiting_.size(); }

  private:
    struct Waiting {
        std::shared_ptr<http::WebServerClient> client;
        int64_t deadline_ms;
    };
    std::vector<Waiting> waiting_;
};

// Writes the head of a long-lived answer (no length, "Connection: Close") and routes the
// connection's end and failure to the channel; completed sends need nothing, the answer stays
// open after every piece. What only reading the request needed is given back (its headers and
// texts are not to be read after this). headers: answer headers of the head, none by default.
void take_over_stream(http::WebServerClient& client, std::function<void()> on_cancelled,
                      std::function<void(int32_t, const std::string&)> on_error,
                      const http::WebClient_Header* headers = nullptr);

// Detaches the channel from the connection's events and ends the answer: through closer when
// there is one, otherwise at once.
void release_stream(std::shared_ptr<http::WebServerClient> client, StreamCloser* closer,
                    int64_t now_ms);

}  // namespace relay
