// Host names resolved to IPv4 addresses: the two-hour cache of resolved names and the lookup the
// outgoing socket uses, which never blocks the event loop.
#pragma once

#include "base/diagnostics.h"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// An IPv4 address as one 32-bit number: a.b.c.d is (a << 24) | (b << 16) | (c << 8) | d.
using IPv4 = uint32_t;

// Remembers resolved host names for two hours. One program-wide instance (instance()); tests
// may make their own with a clock they step.
class ADomainCache {
  public:
    // How long a resolved name is trusted.
    static constexpr int64_t kLifetimeMs = 7200000;

    struct Entry {
        std::string HostName;  // lower case
        IPv4 IP = 0;
        int64_t LastResolved = 0;  // clock reading when added or refreshed
    };

    explicit ADomainCache(std::function<int64_t()> clock = {});

    // The program-wide cache, created on first use.
    static ADomainCache& instance();

    // The cached address of a name (any letter case), nullopt when none; expires old entries first.
    std::optional<IPv4> GetDomainIP(std::string_view HostName);
    // Forgets a name, e.g. after a failed connection to it.
    void RemoveBadDomain(std::string_view HostName);
    // Remembers a name; a name already cached keeps its address and only has its time refreshed.
    void AddDomain(std::string_view HostName, IPv4 IP);

    // Every entry, in no particular order.
    const std::vector<Entry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

  private:
    void expire(int64_t now);
    void remove_at(size_t index);
    int64_t now() const;

    std::function<int64_t()> clock_;
    std::vector<Entry> entries_;
    diag::InstanceCount count_{"ADomainCache"};
};

namespace SocketModule {

// The address a dotted decimal IPv4 text names (exactly four parts of 0 to 255);
// 255.255.255.255 does not count as an address.
std::optional<IPv4> ParseDottedAddress(std::string_view text);

// The address of a name known without asking the network: a dotted address, or a cached name.
std::optional<IPv4> KnownHostAddress(std::string_view name);

// Resolves a host name to its first IPv4 address without blocking the loop: a dotted address or a
// cached name completes at once (from the loop, after the caller returns); any other name is
// looked up and, when found, cached. `done` gets nullopt when the name cannot be resolved, and is
// not called at all when the resolver is cancelled or destroyed first.
void ResolveHost(asio::ip::tcp::resolver& resolver, const std::string& name,
                 std::function<void(std::optional<IPv4>)> done);

// Dotted decimal form of an address.
std::string FormatAddress(IPv4 ip);

}  // namespace SocketModule

}  // namespace net
