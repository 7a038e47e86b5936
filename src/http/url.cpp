/*
 * Takes addresses and paths apart by searching their text, with no state kept between calls.
 * SplitUrl cuts at the first slash and then looks for a port only in front of it, so a colon
 * inside the page is not taken for one.
 */
#include "http/url.h"

#include "base/number.h"
#include "base/restrict_warning.h"
#include "base/text.h"

namespace http {

UrlParts SplitUrl(std::string_view address) {
    constexpr std::string_view kPrefix = "HTTP://";
    if (address.size() >= kPrefix.size() &&
        base::equals_ignore_case(address.substr(0, kPrefix.size()), kPrefix))
        address.remove_prefix(kPrefix.size());

    UrlParts parts;
    std::string_view host_part = address;
    const size_t slash = address.find('/');
    if (slash != std::string_view::npos) {
        parts.Page = std::string(address.substr(slash));
        host_part = address.substr(0, slash);
    } else {
        VINTOR_BOGUS_RESTRICT_BEGIN
        parts.Page = "/";
        VINTOR_BOGUS_RESTRICT_END
    }

    const size_t colon = host_part.find(':');
    if (colon != std::string_view::npos) {
        // Port is the number read and written out again, while HostPort, and Url with it, keeps
        // the text as written.
        parts.Port = base::write_int(base::read_whole_number(host_part.substr(colon + 1)));
        parts.Host = std::string(host_part.substr(0, colon));
        parts.HostPort = std::string(host_part);
    } else {
        parts.Port = "80";
        parts.Host = std::string(host_part);
        parts.HostPort = parts.Host + ":80";
    }
    parts.Url = "http://" + parts.HostPort + parts.Page;
    return parts;
}

std::string GetDirectoryPart(std::string_view path) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    size_t leading = 0;
    while (leading < path.size() && is_sep(path[leading])) ++leading;
    // Trailing separators go first, so that /a/b/ and /a/b have the same parent. For "/a/b/"
    // leading is 1 and end drops to 4; the separator at index 2 gives "/a".
    size_t end = path.size();
    while (end > leading && is_sep(path[end - 1])) --end;
    // The last separator inside what is left; the parent ends just before it.
    for (size_t i = end; i > leading; --i)
        if (is_sep(path[i - 1])) return std::string(path.substr(0, i - 1));
    return std::string();
}

}  // namespace http
