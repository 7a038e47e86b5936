// Address helpers: splitting an http address into host, port and page, and the parent part of a
// path written with "/" or "\" separators.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The parts of an address as SplitUrl finds them.
struct UrlParts {
    std::string HostPort;  // host:port as written, or host + ":80" when no port is named
    std::string Port;      // the port in decimal, "80" when absent
    std::string Host;      // the host without port
    std::string Page;      // from the first "/" on, "/" when there is none
    std::string Url;       // "http://" + HostPort + Page
};

// Splits an address with or without its "http://" prefix (any letter case).
UrlParts SplitUrl(std::string_view address);

// The parent of a path: /a/b/c.html gives /a/b, /a/b/ gives /a, /a gives empty text, a\b\c gives
// a\b. Its separators and leading separators stay as written.
std::string GetDirectoryPart(std::string_view path);

}  // namespace http
