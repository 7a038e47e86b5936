/*
 * Checks the text side of the game list: how the requested content type selects a format, and what
 * the plain and HTML writers make of the same entries. Entries are built by hand as index, user
 * count and name, and the returned strings are compared without any server.
 */
#include "relay/game_list.h"

#include <gtest/gtest.h>

namespace {

TEST(GameList, FormatsByContentType) {
    using relay::GameListFormat;
    struct Case {
        const char* asked;
        GameListFormat format;
    };
    // Outer spaces and letter case are ignored, but the rest must match whole, so a charset
    // parameter makes text/plain invalid. An empty request means HTML.
    const Case cases[] = {
        {"", GameListFormat::Html},
        {"html", GameListFormat::Html},
        {" Text/HTML ", GameListFormat::Html},
        {"simplelist", GameListFormat::Plain},
        {"LIST", GameListFormat::Plain},
        {"plain", GameListFormat::Plain},
        {"  tExT/pLaIn ", GameListFormat::Plain},
        {"xml", GameListFormat::Invalid},
        {"text/plain;charset=x", GameListFormat::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(relay::game_list_format(c.asked), c.format) << c.asked;
}

TEST(GameList, PlainAndHtmlTexts) {
    const std::vector<relay::GameListEntry> games{{1, 0, "A"}, {2, 2, "B"}};
    EXPECT_EQ(relay::plain_game_list(games), "1|0|A\r\n2|2|B\r\n");
    EXPECT_EQ(relay::plain_game_list({}), "");
    EXPECT_EQ(relay::html_game_list(games, "127.0.0.1", 10101),
              "<html><head><title>Gamelist</title></head><body><font face=\"Verdana\" "
              "size=\"2\"><a href=\"vintor://127.0.0.1:10101/1\">A</a> (0 User)<br><a "
              "href=\"vintor://127.0.0.1:10101/2\">B</a> (2 User)<br></font></body></html>");
}

TEST(GameList, AnIPv6AddressIsBracketedInTheLinks) {
    const std::vector<relay::GameListEntry> games{{4, 0, "A"}};
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_NE(relay::html_game_list(games, "::1", 10101).find("href=\"vintor://[::1]:10101/4\""),
              std::string::npos);
    EXPECT_NE(relay::html_game_list(games, "fe80::1", 7).find("\"vintor://[fe80::1]:7/4\""),
              std::string::npos);
}

TEST(GameList, HtmlEscapesNamesPlainKeepsThem) {
    const std::vector<relay::GameListEntry> games{{3, 1, "<b>\"Tom\" & 'Jerry'</b>"}};
    const std::string page = relay::html_game_list(games, "10.0.0.1", 1);
    EXPECT_NE(page.find(">&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;</a>"),
              std::string::npos);
    // The page's own <body> and <br> do not contain this text, so a match could only come from an
    // unescaped name.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(relay::plain_game_list(games), "3|1|<b>\"Tom\" & 'Jerry'</b>\r\n");
}

}  // namespace
