#include "relay/stream_head.h"

#include <algorithm>

namespace relay {

void StreamCloser::close(std::shared_ptr<http::WebServerClient> client, int64_t now_ms) {
    if (!client->bound() || !client->sending()) {
        client->Cancel();
        return;
    }
    std::weak_ptr<http::WebServerClient> weak = client;
    // Cancel inside the client's own event is safe: it keeps itself alive meanwhile, and the
    // handler itself is not replaced; the entry is forgotten at the next sweep.
    client->OnSendComplete = [weak] {
        if (auto c = weak.lock()) c->Cancel();
    };
    waiting_.push_back({std::move(client), now_ms + kGraceMs});
}

void StreamCloser::sweep(int64_t now_ms) {
    std::erase_if(waiting_, [now_ms](Waiting& w) {
        if (!w.client->bound()) return true;
        if (now_ms < w.deadline_ms) return false;
        w.client->Cancel();
        return true;
    });
}

void StreamCloser::close_all() {
    std::vector<Waiting> all = std::move(waiting_);
    waiting_.clear();
    for (Waiting& w : all) w.client->Cancel();
}

void take_over_stream(http::WebServerClient& client, std::function<void()> on_cancelled,
                      std::function<void(int32_t, const std::string&)> on_error,
                      const http::WebClient_Header* headers) {
    client.OnSendComplete = nullptr;
    client.OnClientCancelled = std::move(on_cancelled);
    client.OnError = std::move(on_error);
    client.SendAnswer("HTTP/1.1", 200, "OK", "text/plain", -1, "", headers, false);
    // The stream lasts for hours and never reads another request.
    client.release_request();
}

void release_stream(std::shared_ptr<http::WebServerClient> client, StreamCloser* closer,
                    int64_t now_ms) {
    client->OnReadyForData = nullptr;
    client->OnSendComplete = nullptr;
    client->OnClientCancelled = nullptr;
    client->OnError = nullptr;
    client->OnDrained = nullptr;
    client->set_drain_mark(0);
    if (closer)
        closer->close(std::move(client), now_ms);
    else
        client->Cancel();
}

}  // namespace relay
