// The metrics and status address of a program: a second HTTP server of its own, off unless an
// address is set, that answers GET /metrics (the Prometheus text format) and GET /status (a
// read-only HTML page) with what the program renders at that moment, and that measures how late
// the event loop runs its timers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "http/server.h"
#include "metrics/exposition.h"
#include "net/event_loop.h"

namespace metrics {

// A listen address "host:port" ("127.0.0.1:9101", "[::1]:9101"); the host is required, so that
// nothing listens on every interface by accident unless "*" or "0.0.0.0" says so.
struct ListenAddress {
    std::string host;
    int32_t port = 0;
};
std::optional<ListenAddress> parse_listen_address(std::string_view text);

class Endpoint {
  public:
    // Scrapers are few: a handful of connections is plenty, and the relay's own descriptors
    // are not to be taken by them.
    static constexpr int32_t kMaxConnections = 64;
    // How often the loop's lag is measured, in milliseconds.
    static constexpr int32_t kLagIntervalMs = 250;

    // Renders the text of GET /metrics (the program's own families; the process's and the
    // loop's are added here) and the body of GET /status.
    struct Pages {
        std::function<void(TextWriter&)> metrics;
        std::function<std::string()> status;
    };

    Endpoint(net::EventLoop& loop, Pages pages);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Starts listening; false when the address is no address or cannot be listened on.
    bool Listen(const ListenAddress& address);
    int32_t port();
    // A line for the program's log (listening, a refusal at the connection bound).
    std::function<void(const std::string& Text)> OnLogMessage;

    // The families every program has: memory, descriptors, the loop's lag.
    void write_process_families(TextWriter& out) const;
    const Histogram& loop_lag() const { return lag_; }

  private:
    void new_client(std::shared_ptr<http::WebServerClient> client);
    void answer(http::WebServerClient& client);
    void arm_lag_timer();
    void sweep();
    void log(const std::string& text) {
        base::raise_event("Event Endpoint_LogMessage", OnLogMessage, text);
    }

    net::EventLoop& loop_;
    Pages pages_;
    std::unique_ptr<http::WebServer> server_;
    std::vector<std::shared_ptr<http::WebServerClient>> clients_;
    Histogram lag_;
    struct LagTimer;
    std::shared_ptr<LagTimer> lag_timer_;
};

// The page around a status body: title, a little style, the time of the page.
std::string status_page(std::string_view title, std::string_view body);

// Resident memory in bytes (from /proc/self/statm) and open descriptors (/proc/self/fd);
// none where they cannot be read.
std::optional<uint64_t> resident_bytes();
std::optional<uint64_t> open_descriptors();

}  // namespace metrics

namespace metrics {

// Opens the metrics address named by a setting's text: none when the text is empty (nothing
// listens), and none with a line told to log when it is no address or cannot be listened on.
// A line says where the pages are once they are.
std::unique_ptr<Endpoint> open_endpoint(net::EventLoop& loop, std::string_view address_text,
                                        Endpoint::Pages pages,
                                        const std::function<void(const std::string&)>& log);

}  // namespace metrics
