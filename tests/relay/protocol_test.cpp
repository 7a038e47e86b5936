/*
 * Checks the relay's protocol helpers by calling them directly, with no server, event loop or
 * connection. The tests cover the way of a request's text: the target and method become a route,
 * header text becomes a number, and posted actions and user names are checked before they could
 * reach a game server's stream. Others pin the texts the relay produces, namely the welcome page,
 * the log lines and the identifier digests. Tables of cases print their input on failure, and the
 * tests share no state, so their order does not matter.
 */
#include "relay/protocol.h"

#include "relay/identifiers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using relay::Page;

// One leading slash may be missing, and case and blanks around the method are ignored. A second
// slash, a trailing slash or a query makes the page unknown.
TEST(Route, PagesAndMethods) {
    struct Case {
        const char* target;
        const char* method;
        std::optional<Page> page;
        // Stays set when just the method is wrong, as for POST on /newgame, so a caller can tell a
        // wrong method from an unknown page, which gives nullopt and method_ok false.
        bool method_ok;
    };
    const Case cases[] = {
        {"/newgame", "GET", Page::NewGame, true},
        {"/NewGame", "get", Page::NewGame, true},
        {"newgame", " GET ", Page::NewGame, true},
        {"/newgame/", "GET", std::nullopt, false},
        {"/newgame?x=1", "GET", std::nullopt, false},
        {"//newgame", "GET", std::nullopt, false},
        {"/", "GET", std::nullopt, false},
        {"", "GET", std::nullopt, false},
        {"/newgame", "POST", Page::NewGame, false},
        {"/data", "GET", Page::Data, true},
        {"/data", "POST", Page::Data, true},
        {"/data", "PUT", Page::Data, false},
        {"/actions", "GET", Page::Actions, true},
        {"/action", "POST", Page::Action, true},
        {"/action", "GET", Page::Action, false},
        {"/removegame", "GET", Page::RemoveGame, true},
        {"/removeuser", "GET", Page::RemoveUser, true},
        {"/gamelist", "GET", Page::GameList, true},
        {"/ping", "POST", Page::Ping, true},
        {"/ping", "GET", Page::Ping, false},
        {"/newuser", "GET", Page::NewUser, true},
    };
    for (const Case& c : cases) {
        const relay::Route route = relay::resolve_route(c.target, c.method);
        EXPECT_EQ(route.page, c.page) << c.target << " " << c.method;
        EXPECT_EQ(route.method_ok, c.method_ok) << c.target << " " << c.method;
    }
    // /data takes both methods, so the page alone does not tell which one came; is_post does,
    // whatever the case of the method.
    EXPECT_TRUE(relay::resolve_route("/data", "post").is_post);
    EXPECT_FALSE(relay::resolve_route("/data", "GET").is_post);
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Text without a leading number
// gives 0, while a number beyond 32 bits gives nullopt, so the two cases stay distinct.
TEST(HeaderNumber, LeadingNumberRoundedAndRangeChecked) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    const Case cases[] = {
        {"1", 1},
        {"1x", 1},
        {"  7", 7},
        {"", 0},
        {"abc", 0},
        {"2.5", 2},
        {"3.5", 4},
        {"-4", -4},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
        {"1e400", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(relay::header_number(c.text), c.value) << c.text;
}

// A missing leading "|" is added and line breaks are taken out, so one post stays one line:
// "|a|\r\n|7|jump;|" becomes "|a||7|jump;|" and cannot start a line in the name of user 7.
TEST(ActionText, LinesAndReservedWordCannotBeForged) {
    struct Case {
        const char* posted;
        std::optional<std::string> forwarded;
    };
    // The reserved word is looked for after the line breaks are gone, otherwise "ne\r\nw" would
    // pass and then join up to "new". It counts as the whole first field after a "|", with case
    // and blanks ignored; "newer" and a later field such as "x;new" pass.
    const Case cases[] = {
        {"|jump;left|", "|jump;left|"},
        {"jump;", "|jump;"},
        {"3|jump;|", "|3|jump;|"},
        {"", "|"},
        {"|a|\r\n|7|jump;|", "|a||7|jump;|"},
        {"|ne\r\nw;Bob;x;|", std::nullopt},
        {"|new;Bob;x;|", std::nullopt},
        {"|jump;|NEW;Bob;x;|", std::nullopt},
        {"| New ;x|", std::nullopt},
        {"new", std::nullopt},
        {"|new|", std::nullopt},
        {"|newer;x|", "|newer;x|"},
        {"|renew;|", "|renew;|"},
        {"|x;new;|", "|x;new;|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay::clean_action_text(c.posted), c.forwarded) << c.posted;
}

// "|" and ";" separate the parts of an action line. A name "Bob;x" would turn the join line into
// "|new;Bob;x;ab12;|", with x where the digest belongs. An empty name is accepted.
TEST(UserName, SeparatorsRejected) {
    EXPECT_TRUE(relay::is_valid_user_name("Bob"));
    EXPECT_TRUE(relay::is_valid_user_name(""));
    EXPECT_TRUE(relay::is_valid_user_name("Bob der Baumeister"));
    EXPECT_FALSE(relay::is_valid_user_name("Bob|1"));
    EXPECT_FALSE(relay::is_valid_user_name("Bob;x"));
    EXPECT_EQ(relay::join_action("Bob", "ab12"), "|new;Bob;ab12;|");
}

TEST(ErrorPage, WelcomePageWithHomeAndGameListLinks) {
    EXPECT_EQ(relay::host_of_address("https://www.example.org/"), "www.example.org");
    EXPECT_EQ(relay::host_of_address("http://host:8080/x/"), "host");
    EXPECT_EQ(relay::error_page("Vintor_RelayServer", "0.1", "http://h.example/"),
              "<html><head><title>Vintor_RelayServer 0.1</title></head><body><font "
              "face=\"Verdana\" size=\"2\">Dies ist der HTTP-Server des Relay-Servers von "
              "<b>Vintor</b>.<br>Laden Sie sich die Original-Programme jetzt auf der Homepage "
              "<b><a href=\"http://h.example/\">h.example</a></b> herunter.<br><a "
              "href=\"gamelist\">Hier</a> gelangen Sie zu einer Liste der laufenden "
              "Spiele.</font></body></html>");
}

// A newly given index is passed as a number, but an index from a request is text and is logged as
// it came, hence "Index=1x" and "Index= 2".
TEST(LogLines, ExactTexts) {
    namespace l = relay::log_lines;
    EXPECT_EQ(l::game_created("1.2.3.4", "Chess", 1),
              "1.2.3.4 has created game \"Chess\" (Index=1)");
    EXPECT_EQ(l::user_created("1.2.3.4", "Bob", 3, "Chess", "1x"),
              "1.2.3.4 has created user \"Bob\" (Index=3) in game \"Chess\" (Index=1x)");
    EXPECT_EQ(l::game_removed("1.2.3.4", " 2"), "1.2.3.4 has removed game (Index= 2)");
    EXPECT_EQ(l::user_removed("1.2.3.4", "3", "Chess", "1"),
              "1.2.3.4 has removed user (Index=3) in game \"Chess\" (Index=1)");
    EXPECT_EQ(l::game_list_sent("1.2.3.4"), "1.2.3.4 has get gamelist");
    EXPECT_EQ(l::ping_answered("1.2.3.4"), "1.2.3.4 has sent a ping");
    EXPECT_EQ(l::error_sent("1.2.3.4", "bad command"),
              "1.2.3.4 creates the following error: bad command");
    EXPECT_EQ(l::connection_error("1.2.3.4", 10054, "reset"),
              "1.2.3.4 creates the following error: 10054 - reset");
    EXPECT_EQ(l::request("1.2.3.4", "/newgame"), "1.2.3.4_Request(\"/newgame\")");
}

TEST(Identifiers, AlphabetLengthAndDigest) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = relay::CreateID();
        ASSERT_EQ(id.size(), relay::kIdentifierLength);
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The digests are written out in full, as 64 lower-case hex digits, so a change of the hash or
    // of its notation fails here.
    EXPECT_EQ(relay::identifier_digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(relay::identifier_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string d = relay::identifier_digest("AbCdEfGhIjKlMnOpQrSt");
    EXPECT_TRUE(relay::digests_match(d, relay::identifier_digest("AbCdEfGhIjKlMnOpQrSt")));
    // Identifiers are case-sensitive: the same letters in lower case give another digest. An empty
    // digest matches no real one.
    EXPECT_FALSE(relay::digests_match(d, relay::identifier_digest("abcdefghijklmnopqrst")));
    EXPECT_FALSE(relay::digests_match(d, ""));
}

}  // namespace
