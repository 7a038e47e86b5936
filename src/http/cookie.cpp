/*
 * Keeps cookies in a list and turns those that fit a URL into the text of a request header.
 * NewCookie holds the list to one entry per identity as SameCookie defines it, and GetString walks
 * the URL's path upwards over that list. Constructors and destructors report to diag, so copies
 * and temporaries enter the object counts too.
 */
#include "http/cookie.h"

#include <utility>

#include "base/diagnostics.h"
#include "base/text.h"
#include "http/url.h"

namespace http {

httpCookieVariable::httpCookieVariable() {
    diag::ClassCreated("httpCookieVariable");
}
httpCookieVariable::httpCookieVariable(const httpCookieVariable& other)
    : myName(other.myName),
      myValue(other.myValue),
      Path(other.Path),
      Domain(other.Domain),
      Expires(other.Expires),
      Secure(other.Secure) {
    diag::ClassCreated("httpCookieVariable");
}
// The moved-from object still reports its own destruction, so a move has to count as a creation as
// well.
httpCookieVariable::httpCookieVariable(httpCookieVariable&& other) noexcept
    : myName(std::move(other.myName)),
      myValue(std::move(other.myValue)),
      Path(std::move(other.Path)),
      Domain(std::move(other.Domain)),
      Expires(std::move(other.Expires)),
      Secure(other.Secure) {
    diag::ClassCreated("httpCookieVariable");
}
httpCookieVariable::~httpCookieVariable() {
    diag::ClassDestroyed("httpCookieVariable");
}

// Paths "/Shop" and "/shop" give the same cookie, names "id" and "ID" two different ones.
bool SameCookie(const httpCookieVariable& a, const httpCookieVariable& b) {
    return base::equals_ignore_case(a.Domain, b.Domain) &&
           base::equals_ignore_case(a.Path, b.Path) && a.myName == b.myName;
}

httpCookie::httpCookie() {
    diag::ClassCreated("httpCookie");
}
httpCookie::httpCookie(const httpCookie& other) : cookies_(other.cookies_) {
    diag::ClassCreated("httpCookie");
}
httpCookie::httpCookie(httpCookie&& other) noexcept : cookies_(std::move(other.cookies_)) {
    other.cookies_.clear();
    diag::ClassCreated("httpCookie");
}
httpCookie::~httpCookie() {
    diag::ClassDestroyed("httpCookie");
}

// Replacing in place keeps the entry's position, and with it the order in which GetString writes
// cookies of one path.
void httpCookie::NewCookie(httpCookieVariable theCookie) {
    for (auto& stored : cookies_) {
        if (SameCookie(stored, theCookie)) {
            stored = std::move(theCookie);
            return;
        }
    }
    cookies_.push_back(std::move(theCookie));
}

// The pointer leads into the vector; a NewCookie that appends may invalidate it.
const httpCookieVariable* httpCookie::GetCookie(int32_t Index) const {
    if (Index < 1 || Index > GetAnzahlCookies()) return nullptr;
    return &cookies_[static_cast<size_t>(Index - 1)];
}

std::string httpCookie::GetString(std::string_view URL) const {
    const UrlParts parts = SplitUrl(URL);
    std::string result;
    std::string candidate = parts.Page;
    for (;;) {
        for (const auto& c : cookies_) {
            if (!base::equals_ignore_case(c.Domain, parts.HostPort)) continue;
            if (!base::equals_ignore_case(c.Path, candidate)) continue;
            if (!result.empty()) result += "; ";
            result += c.myName;
            result += '=';
            result += c.myValue;
        }
        // The root is the last candidate. The exception for "/" below lets an empty page still
        // reach it, although "/" is the longer text.
        if (candidate == "/") break;
        std::string parent = GetDirectoryPart(candidate);
        std::string next = parent.empty() ? std::string("/") : parent + "/";
        // Each parent is shorter than its child; the check only guards the walk's end.
        if (next.size() >= candidate.size() && next != "/") break;
        candidate = std::move(next);
    }
    return result;
}

}  // namespace http
