// Cookies and the cookie list from which the HTTP client builds its "Cookie: " request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One cookie. Expires and Secure are carried only.
struct httpCookieVariable {
    std::string myName;
    std::string myValue;
    std::string Path;
    std::string Domain;
    std::string Expires;
    bool Secure = false;

    httpCookieVariable();
    httpCookieVariable(const httpCookieVariable& other);
    httpCookieVariable(httpCookieVariable&& other) noexcept;
    httpCookieVariable& operator=(const httpCookieVariable& other) = default;
    httpCookieVariable& operator=(httpCookieVariable&& other) noexcept = default;
    ~httpCookieVariable();
};

// True when Domain and Path are equal ignoring case and myName is equal exactly.
bool SameCookie(const httpCookieVariable& a, const httpCookieVariable& b);

// An ordered, 1-based list of cookies.
class httpCookie {
  public:
    httpCookie();
    httpCookie(const httpCookie& other);
    httpCookie(httpCookie&& other) noexcept;
    httpCookie& operator=(const httpCookie& other) = default;
    httpCookie& operator=(httpCookie&& other) noexcept = default;
    ~httpCookie();

    // Replaces the entry holding the same cookie in its place, or appends theCookie.
    void NewCookie(httpCookieVariable theCookie);
    int32_t GetAnzahlCookies() const { return static_cast<int32_t>(cookies_.size()); }
    // The entry at Index (1..count); nullptr outside.
    const httpCookieVariable* GetCookie(int32_t Index) const;
    // The value of a "Cookie: " header for URL: name=value pairs joined by "; ", the cookies of
    // the most specific path first; empty text when none applies.
    std::string GetString(std::string_view URL) const;

  private:
    std::vector<httpCookieVariable> cookies_;
};

}  // namespace http
