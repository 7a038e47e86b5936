/*
 * Serves a program's metrics and status pages from an HTTP server on the program's own event loop,
 * and measures how late that loop runs its timers. open_endpoint turns a setting into a listening
 * Endpoint; Listen hooks up each new connection and starts the lag timer. A page is rendered when
 * a request for it arrives, from the program's callbacks and the process figures read at that
 * moment. Connections and the timer call back into the Endpoint, so its destructor detaches them
 * before its members go.
 */
#include "metrics/endpoint.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>

#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"

namespace metrics {

// Splits at the last colon, so that "[::1]:9101" gives the host "[::1]", brackets included, and
// port 9101. An empty host, an empty port or anything but digits in the port gives none.
std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    const std::string t = base::trim(text);
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size()) return std::nullopt;
    std::string host = t.substr(0, colon);
    const std::string port_text = t.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits reach std::stoi, which would throw on a number too large for int; 99999
    // still gets through here and is refused by the range check.
    if (port_text.size() > 5) return std::nullopt;
    const int port = std::stoi(port_text);
    if (port > 65535) return std::nullopt;
    // An IPv6 address without brackets ("::1:9101") would read two ways.
    if (host.front() != '[' && host.find(':') != std::string::npos) return std::nullopt;
    return ListenAddress{std::move(host), port};
}

// Lives apart from the Endpoint because the pending wait shares ownership of it: a handler that
// runs after the Endpoint is gone still finds a valid object and sees that owner is null.
struct Endpoint::LagTimer {
    explicit LagTimer(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Endpoint* owner = nullptr;  // cleared when the endpoint ends
};

Endpoint::Endpoint(net::EventLoop& loop, Pages pages) : loop_(loop), pages_(std::move(pages)) {}

Endpoint::~Endpoint() {
    // Cancelling does not recall a handler that is already queued with success, so owner is
    // cleared as well.
    if (lag_timer_) {
        lag_timer_->owner = nullptr;
        lag_timer_->timer.cancel();
    }
    // The callbacks are cleared before Cancel, so that closing a connection cannot lead back into
    // an Endpoint that is being destroyed.
    for (auto& c : clients_) {
        c->OnReadyForData = nullptr;
        c->OnSendComplete = nullptr;
        c->Cancel();
    }
    if (server_) server_->Cancel();
}

bool Endpoint::Listen(const ListenAddress& address) {
    server_ = std::make_unique<http::WebServer>(loop_);
    server_->listener().max_connections = kMaxConnections;
    server_->OnNewClient = [this](std::shared_ptr<http::WebServerClient> c) {
        new_client(std::move(c));
    };
    server_->OnLimitReached = [this](const std::string& text) { log("metrics: " + text); };
    if (!server_->Listen(address.port, address.host)) {
        // Without a server port() reports 0, and the lag timer is not started by a failed call.
        server_.reset();
        return false;
    }
    // The timer is made once; a later successful Listen keeps the running one instead of starting
    // a second chain of waits.
    if (!lag_timer_) {
        lag_timer_ = std::make_shared<LagTimer>(loop_.context());
        lag_timer_->owner = this;
        arm_lag_timer();
    }
    return true;
}

int32_t Endpoint::port() {
    return server_ ? server_->GetPort() : 0;
}

// Starts one wait; its handler records the lag, sweeps and arms the next. The handler captures the
// shared timer and not this, and reaches the Endpoint only through owner.
void Endpoint::arm_lag_timer() {
    std::shared_ptr<LagTimer> t = lag_timer_;
    t->timer.expires_after(std::chrono::milliseconds(kLagIntervalMs));
    t->timer.async_wait([t](const std::error_code& ec) {
        if (ec || t->owner == nullptr) return;
        // expiry() is still the moment this wait was due, since the timer is armed again only
        // below. A wait due at 250 ms that runs at 262 ms is observed as 0.012 seconds.
        const auto late = std::chrono::steady_clock::now() - t->timer.expiry();
        t->owner->lag_.observe(std::max(0.0, std::chrono::duration<double>(late).count()));
        t->owner->sweep();
        // The next interval counts from now, not from the missed due time, so one long delay is
        // not carried into the following measurements.
        t->owner->arm_lag_timer();
    });
}

void Endpoint::sweep() {
    // Connections that ended are let go between events, never inside one of their own.
    std::erase_if(clients_,
                  [](const std::shared_ptr<http::WebServerClient>& c) { return !c->bound(); });
}

void Endpoint::new_client(std::shared_ptr<http::WebServerClient> client) {
    sweep();
    // The callbacks hold a plain pointer: a shared one stored inside the client would make it own
    // itself and never be freed. The entry in clients_ keeps it alive meanwhile.
    http::WebServerClient* c = client.get();
    client->OnReadyForData = [this, c] { answer(*c); };
    client->OnSendComplete = [c] {
        if (c->ClientWantKeepAlive) {
            c->ResetKeepAliveConnection();
        } else {
            c->Cancel();
        }
    };
    clients_.push_back(std::move(client));
}

// Chooses status, type and body first and sends them in one place at the end, so the error answers
// take the same path as the pages.
void Endpoint::answer(http::WebServerClient& client) {
    const std::string method = base::upper_trim(client.ClientCommand);
    std::string page = client.ClientPage;
    const size_t query = page.find('?');
    // Only the path chooses the page: "/metrics?x=1" is answered as "/metrics".
    if (query != std::string::npos) page.resize(query);
    std::string body;
    std::string type;
    double status = 200;
    std::string reason = "OK";
    if (method != "GET" && method != "HEAD") {
        status = 405;
        reason = "Method Not Allowed";
        type = "text/plain";
        body = "only GET\n";
    } else if (page == "/metrics") {
        TextWriter out;
        if (pages_.metrics) pages_.metrics(out);
        // The process families follow the program's own, and are written even when no metrics
        // callback is set.
        write_process_families(out);
        body = out.take();
        type = "text/plain; version=0.0.4; charset=utf-8";
    } else if (page == "/status" || page == "/") {
        body = pages_.status ? pages_.status() : status_page("status", "");
        type = "text/html; charset=windows-1252";
    } else {
        status = 404;
        reason = "Not Found";
        type = "text/plain";
        body = "not found\n";
    }
    client.SendAnswer("HTTP/1.1", status, reason, type, static_cast<int32_t>(body.size()), "",
                      nullptr, true);
    // The connection may have ended while the head was sent. HEAD gets the head with the length of
    // the full body, but not the body itself.
    if (!client.bound() || method == "HEAD" || body.empty()) return;
    client.SendData(body);
}

// A figure that cannot be read is left out altogether, so that it does not show up as a false 0.
void Endpoint::write_process_families(TextWriter& out) const {
    if (const auto rss = resident_bytes())
        out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                  static_cast<double>(*rss));
    if (const auto fds = open_descriptors())
        out.gauge("process_open_fds", "Number of open file descriptors.",
                  static_cast<double>(*fds));
    out.counter("vintor_refused_connections_total",
                "Connections refused by the program's listeners at their connection bound.",
                listener.refused);
    lag_.write(out, "vintor_event_loop_lag_seconds",
               "How late the event loop ran a timer that was due, in seconds.");
}

// The title is escaped, but body goes in as markup: the caller must escape any text it puts there.
// The charset named here matches the one in the answer's content type.
std::string status_page(std::string_view title, std::string_view body) {
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"windows-1252\"><title>";
    page += escape_html(title);
    page +=
        "</title><style>body{font-family:sans-serif}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style></head><body>\n<h1>";
    page += escape_html(title);
    page += "</h1>\n";
    page += body;
    page += "</body></html>\n";
    return page;
}

std::optional<uint64_t> resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    // statm counts in pages and its second number is the resident part: 2560 pages of 4096 bytes
    // give 10485760.
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (read != 2) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

std::optional<uint64_t> open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    uint64_t n = 0;
    // Skips "." and "..", leaving one entry for each open descriptor.
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    // The directory's own descriptor is not one of the program's.
    return n > 0 ? n - 1 : 0;
}

}  // namespace metrics

namespace metrics {

std::unique_ptr<Endpoint> open_endpoint(net::EventLoop& loop, std::string_view address_text,
                                        Endpoint::Pages pages,
                                        const std::function<void(const std::string&)>& log) {
    const std::string text = base::trim(address_text);
    if (text.empty()) return nullptr;
    const std::optional<ListenAddress> address = parse_listen_address(text);
    if (!address) {
        if (log) log("metrics address " + text + " is no host:port: no metrics page");
        return nullptr;
    }
    auto endpoint = std::make_unique<Endpoint>(loop, std::move(pages));
    // Set before Listen, so that what the server reports from the start on reaches the log.
    endpoint->OnLogMessage = log;
    if (!endpoint->Listen(*address)) {
        if (log) log("cannot listen on metrics address " + text + ": no metrics page");
        return nullptr;
    }
    if (log)
        log("metrics on http://" + address->host + ":" + std::to_string(endpoint->port()) +
            "/metrics, status on /status");
    // The caller owns the endpoint and must keep it for as long as the pages are to be served; the
    // loop must outlive it.
    return endpoint;
}

}  // namespace metrics
