/*
 * Checks by table how an address is cut into host with port, port, host, page and a rebuilt URL
 * that starts with a lower-case prefix, and how a path loses its last component. The rows do not
 * depend on one another. A mismatch prints the input, so the failing row can be told from the
 * output.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(SplitUrl, Table) {
    const struct {
        const char* address;
        const char* host_port;
        const char* port;
        const char* host;
        const char* page;
        const char* url;
    } cases[] = {
        {"HTTP://host:8080/x/y", "host:8080", "8080", "host", "/x/y", "http://host:8080/x/y"},
        {"host", "host:80", "80", "host", "/", "http://host:80/"},
        {"http://example.org/", "example.org:80", "80", "example.org", "/",
         "http://example.org:80/"},
        {"hTtP://a.b:10101/newgame?x", "a.b:10101", "10101", "a.b", "/newgame?x",
         "http://a.b:10101/newgame?x"},
        // The port is the number its text begins with, written back; the host part stays as
        // written.
        {"host:abc/p", "host:abc", "0", "host", "/p", "http://host:abc/p"},
        {"host:81x/p", "host:81x", "81", "host", "/p", "http://host:81x/p"},
        {"host:/p", "host:", "0", "host", "/p", "http://host:/p"},
        {"", ":80", "80", "", "/", "http://:80/"},
        {"/only/page", ":80", "80", "", "/only/page", "http://:80/only/page"},
        // Only the first seven characters are looked at for the prefix.
        {"https://h/p", "https:", "0", "https", "//h/p", "http://https://h/p"},
        {"host/a:b", "host:80", "80", "host", "/a:b", "http://host:80/a:b"},
    };
    for (const auto& c : cases) {
        // An address without a colon before its page gets ":80" added to HostPort and Url. A bare
        // colon counts as a port that is present: "host:" is kept and its port reads as "0".
        const UrlParts p = SplitUrl(c.address);
        EXPECT_EQ(p.HostPort, c.host_port) << c.address;
        EXPECT_EQ(p.Port, c.port) << c.address;
        EXPECT_EQ(p.Host, c.host) << c.address;
        EXPECT_EQ(p.Page, c.page) << c.address;
        EXPECT_EQ(p.Url, c.url) << c.address;
    }
}

TEST(GetDirectoryPart, Table) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/b/c.html", "/a/b"},
        {"/a/b/", "/a"},
        {"/a", ""},
        {"a\\b\\c", "a\\b"},
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"a", ""},
        {"a/b", "a"},
        {"//a//b//", "//a/"},
        {"\\a/b\\c", "\\a/b"},
        {"/a\\b/", "/a"},
        {"c:\\games\\x.txt", "c:\\games"},
    };
    // The rows fit dropping the trailing separators of either kind and then cutting at the last
    // one left: "//a//b//" becomes "//a//b" and then "//a/".
    for (const auto& c : cases) EXPECT_EQ(GetDirectoryPart(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace http
