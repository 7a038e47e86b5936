/*
 * Keeps resolved IPv4 addresses in an unsorted vector searched by lower-cased name, and turns host
 * text into an address. ResolveHost first asks KnownHostAddress, which tries the dotted form and
 * then the shared cache; a miss starts an asynchronous lookup, whose first IPv4 result enters the
 * cache before the callback runs. Lookups and additions drop expired entries first, so no timer is
 * needed. Nothing here locks, so one cache must be used from one thread at a time.
 */
#include "net/domain_cache.h"

#include "base/clock.h"
#include "base/text.h"

#include <asio/post.hpp>

#include <memory>

namespace net {

ADomainCache::ADomainCache(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

ADomainCache& ADomainCache::instance() {
    // Never destroyed: sockets may still use it while the program's statics go away.
    static ADomainCache* cache = new ADomainCache();
    return *cache;
}

int64_t ADomainCache::now() const {
    return clock_ ? clock_() : base::monotonic_ms();
}

void ADomainCache::remove_at(size_t index) {
    // The last entry fills the gap, so removal moves at most one entry and order is lost. The test
    // keeps the last entry from being moved onto itself.
    if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
    entries_.pop_back();
}

void ADomainCache::expire(int64_t now) {
    for (size_t i = 0; i < entries_.size();) {
        // An entry aged exactly 7200000 ms stays; at 7200001 it goes.
        if (now - entries_[i].LastResolved > kLifetimeMs) {
            remove_at(i);  // the last entry moved here is looked at next
        } else {
            ++i;
        }
    }
}

std::optional<IPv4> ADomainCache::GetDomainIP(std::string_view HostName) {
    std::string name = base::to_lower(HostName);
    expire(now());
    for (const Entry& e : entries_) {
        if (e.HostName == name) return e.IP;
    }
    return std::nullopt;
}

void ADomainCache::AddDomain(std::string_view HostName, IPv4 IP) {
    std::string name = base::to_lower(HostName);
    int64_t t = now();
    expire(t);
    for (Entry& e : entries_) {
        if (e.HostName == name) {
            // A differing IP is ignored here, so a new address gets in only after the entry
            // expires or RemoveBadDomain drops it.
            e.LastResolved = t;
            return;
        }
    }
    entries_.push_back(Entry{std::move(name), IP, t});
}

void ADomainCache::RemoveBadDomain(std::string_view HostName) {
    std::string name = base::to_lower(HostName);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].HostName == name) {
            remove_at(i);
            // One match is enough, since AddDomain never stores a name twice.
            return;
        }
    }
}

namespace SocketModule {

std::optional<IPv4> ParseDottedAddress(std::string_view text) {
    IPv4 ip = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 or less; a fourth, as in "1234.0.0.1", is
        // left for the separator check, which rejects it.
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255) return std::nullopt;
        ip = (ip << 8) | value;
    }
    if (pos != text.size() || ip == 0xFFFFFFFFu) return std::nullopt;
    return ip;
}

std::optional<IPv4> KnownHostAddress(std::string_view name) {
    if (auto ip = ParseDottedAddress(name)) return ip;
    return ADomainCache::instance().GetDomainIP(name);
}

void ResolveHost(asio::ip::tcp::resolver& resolver, const std::string& name,
                 std::function<void(std::optional<IPv4>)> done) {
    if (auto ip = KnownHostAddress(name)) {
        asio::post(resolver.get_executor(), [done = std::move(done), ip] { done(ip); });
        return;
    }
    // The lookup runs on asio's resolver thread; its completion comes back on the loop.
    resolver.async_resolve(
        asio::ip::tcp::v4(), name, "0", asio::ip::resolver_base::numeric_service,
        [name, done = std::move(done)](const std::error_code& ec,
                                       asio::ip::tcp::resolver::results_type results) {
            if (ec == asio::error::operation_aborted) return;
            std::optional<IPv4> found;
            if (!ec) {
                for (const auto& entry : results) {
                    asio::ip::address address = entry.endpoint().address();
                    if (address.is_v4()) {
                        found = address.to_v4().to_uint();
                        break;
                    }
                }
            }
            // Failures are not cached, so the next call for that name looks it up again.
            if (found) ADomainCache::instance().AddDomain(name, *found);
            done(found);
        });
}

std::string FormatAddress(IPv4 ip) {
    return asio::ip::address_v4(ip).to_string();
}

}  // namespace SocketModule

}  // namespace net
