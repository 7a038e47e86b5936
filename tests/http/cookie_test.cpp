/*
 * Checks how cookies are matched, stored and turned into a request string. A small builder fills
 * the four fields that matter here. The tests then compare pairs directly, add cookies to a list
 * to see whether they replace or append, and query the list by URL, where the cookie's host with
 * port and its path decide what is returned and in which order.
 */
#include "http/cookie.h"

#include "base/restrict_warning.h"

#include <gtest/gtest.h>

namespace http {
namespace {

httpCookieVariable cookie(const char* name, const char* value, const char* domain,
                          const char* path) {
    httpCookieVariable c;
    c.myName = name;
    c.myValue = value;
    c.Domain = domain;
    VINTOR_BOGUS_RESTRICT_BEGIN
    c.Path = path;
    VINTOR_BOGUS_RESTRICT_END
    return c;
}

TEST(SameCookie, DomainAndPathIgnoreCaseNameExact) {
    // The values "1" and "2" differ on purpose: a value is no part of a cookie's identity,
    // otherwise an update could not find the cookie it replaces.
    EXPECT_TRUE(SameCookie(cookie("s", "1", "Host:80", "/A/"), cookie("s", "2", "host:80", "/a/")));
    EXPECT_FALSE(SameCookie(cookie("s", "1", "host:80", "/"), cookie("S", "1", "host:80", "/")));
    EXPECT_FALSE(SameCookie(cookie("s", "1", "host:80", "/"), cookie("s", "1", "host:81", "/")));
    EXPECT_FALSE(SameCookie(cookie("s", "1", "host:80", "/a/"), cookie("s", "1", "host:80", "/")));
}

TEST(HttpCookie, NewCookieReplacesInPlaceOrAppends) {
    httpCookie list;
    list.NewCookie(cookie("a", "1", "h:80", "/"));
    list.NewCookie(cookie("b", "2", "h:80", "/"));
    list.NewCookie(cookie("a", "3", "H:80", "/"));  // same cookie: replaced where it stood
    ASSERT_EQ(list.GetAnzahlCookies(), 2);
    EXPECT_EQ(list.GetCookie(1)->myValue, "3");
    EXPECT_EQ(list.GetCookie(1)->Domain, "H:80");
    EXPECT_EQ(list.GetCookie(2)->myName, "b");
    list.NewCookie(cookie("A", "4", "h:80", "/"));  // name differs in case: a second cookie
    EXPECT_EQ(list.GetAnzahlCookies(), 3);
    // Positions run from 1 to the count, so with three cookies 0 and 4 lie just outside and give
    // nullptr.
    EXPECT_EQ(list.GetCookie(0), nullptr);
    EXPECT_EQ(list.GetCookie(4), nullptr);
}

TEST(HttpCookie, GetStringWalksFromMostSpecificPath) {
    httpCookie list;
    list.NewCookie(cookie("root", "r", "host:80", "/"));
    list.NewCookie(cookie("page", "p", "host:80", "/a/b/c.html"));
    list.NewCookie(cookie("ab", "x", "HOST:80", "/A/B/"));
    list.NewCookie(cookie("a", "y", "host:80", "/a/"));
    list.NewCookie(cookie("other", "o", "other:80", "/"));
    list.NewCookie(cookie("port", "q", "host:8080", "/"));
    list.NewCookie(cookie("nodir", "n", "host:80", "/a"));
    // The full path is tried first, then each parent directory with its closing slash:
    // /a/b/c.html, /a/b/, /a/, /. The cookie at "/a" has no such slash, so it is passed over here.
    EXPECT_EQ(list.GetString("http://host/a/b/c.html"), "page=p; ab=x; a=y; root=r");
    EXPECT_EQ(list.GetString("host/"), "root=r");
    EXPECT_EQ(list.GetString("host:8080/a/b/c.html"), "port=q");
    EXPECT_EQ(list.GetString("nowhere/a/"), "");
    EXPECT_EQ(list.GetString("host/a"), "nodir=n; root=r");
}

TEST(HttpCookie, GetStringEndsOnOddPaths) {
    httpCookie list;
    list.NewCookie(cookie("root", "r", "h:80", "/"));
    for (const char* url : {"h//", "h///x//", "h/\\", "h/a\\b\\", "h/\\\\a"})
        EXPECT_EQ(list.GetString(url), "root=r") << url;
    EXPECT_EQ(httpCookie().GetString("h/x"), "");
}

}  // namespace
}  // namespace http
