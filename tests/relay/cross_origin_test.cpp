// Answers for pages of other origins, over real loopback sockets: the preflight, the headers
// every answer to an allowed origin carries (streams and error answers too), and nothing at all
// for a request without Origin or from an origin the setting does not list.
#include "relay/cross_origin.h"

#include "relay/loopback_client.h"
#include "relay/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;

// The result is the value for the allow header: * for any origin, the matching origin when it is
// listed, or empty when no header is to be sent.
TEST(AllowedOrigin, SettingAgainstTheRequestsOrigin) {
    struct Case {
        const char* setting;
        const char* origin;
        const char* allowed;
    };
    // Letter case and a trailing slash in the setting do not matter, and commas or spaces separate
    // entries. The whole origin has to match: another port, or a longer host name that merely
    // begins with a listed one, is not allowed.
    const std::vector<Case> cases = {
        {"*", "https://play.example.org", "*"},
        {"*", "", ""},
        {"", "https://play.example.org", ""},
        {"https://play.example.org", "https://play.example.org", "https://play.example.org"},
        {"https://play.example.org/", "https://play.example.org", "https://play.example.org"},
        {"HTTPS://Play.Example.org", "https://play.example.org", "https://play.example.org"},
        {"http://a.example, http://b.example:8000", "http://b.example:8000",
         "http://b.example:8000"},
        {"http://a.example http://b.example:8000", "http://a.example", "http://a.example"},
        {"http://a.example", "http://a.example:8000", ""},
        {"http://a.example", "http://a.example.evil.example", ""},
        {"http://a.example", "null", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay::allowed_origin(c.setting, c.origin), c.allowed)
            << c.setting << " / " << c.origin;
}

// Runs a registry with a given origin setting. A test calls start() before anything else, since
// port is 0 until then. The loop is declared before the relay and so outlives it.
class CrossOrigin : public ::testing::Test {
  protected:
    void start(const std::string& origins) {
        relay::RelayProgram program;
        program.CrossOrigins = origins;
        relay = std::make_unique<relay::Vintor_RS_MainInterface>(loop, program);
        ASSERT_TRUE(relay->Start_Server(0));
        port = relay->Get_ServerPort();
    }
    ~CrossOrigin() override {
        // The pointer is null if a test never called start().
        if (relay) relay->Stop_Server();
    }
    // Opens a new connection for each request and waits for the whole answer, so it does not suit
    // a stream that stays open; tests of those use a Client directly.
    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers = {},
                    const std::string* body = nullptr) {
        Client c(loop, port);
        EXPECT_TRUE(c.connected());
        c.send(method, page, headers, body);
        return c.answer();
    }
    // A game with one user: its index, the user's index and identifier.
    std::vector<std::string> game_with_user() {
        // The fixed Index: 1 below relies on this being the first game of a newly started relay.
        const std::string game = ask("GET", "/newgame", {"Game_Name: Chess"});
        const std::string user = ask("GET", "/newuser", {"Index: 1", "User_Name: Bob"});
        // Element 0 is the game's ID header, element 1 the user's index and element 2 the user's
        // identifier.
        return {header_of(game, "ID"), header_of(user, "User_Index"), header_of(user, "User_ID")};
    }

    net::EventLoop loop;
    std::unique_ptr<relay::Vintor_RS_MainInterface> relay;
    int port = 0;
};

// What a browser sends before a request with custom headers. The first element also serves alone
// as an Origin line.
const std::vector<std::string> kPreflight = {"Origin: https://play.example.org",
                                             "Access-Control-Request-Method: GET",
                                             "Access-Control-Request-Headers: index, user_id"};

TEST_F(CrossOrigin, PreflightOfProtocolPagesIsAnswered) {
    start("*");
    // No game or user exists here and the request names none: a preflight is answered from the
    // page and the origin alone.
    for (const char* page : {"/data", "/newuser", "/action", "/gamelist", "/removeuser"}) {
        const std::string answer = ask("OPTIONS", page, kPreflight);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page << answer;
        EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header_of(answer, "Access-Control-Allow-Methods"), "GET, POST");
        const std::string allowed = header_of(answer, "Access-Control-Allow-Headers");
        for (const char* h : {"Index", "ID", "User_Index", "User_ID", "User_Name", "Game_Name",
                              "Interval", "ResponseContentType", "Resync"})
            EXPECT_NE(allowed.find(h), std::string::npos) << h;
        // A browser may reuse this permission for 600 seconds before it asks again.
        EXPECT_EQ(header_of(answer, "Access-Control-Max-Age"), "600");
        // The explicit zero tells the client that the answer ends with its head, so a kept
        // connection does not wait for a body.
        EXPECT_EQ(header_of(answer, "Content-Length"), "0");
    }
    // A page the relay does not have is still no page.
    EXPECT_EQ(ask("OPTIONS", "/nothing", kPreflight).rfind("HTTP/1.1 200 bad command\r\n", 0), 0u);
}

TEST_F(CrossOrigin, AnswersToAnAllowedOriginNameItAndExposeTheResultHeaders) {
    start("*");
    const std::string origin = "Origin: https://play.example.org";
    const std::string game = ask("GET", "/newgame", {"Game_Name: Chess", origin});
    EXPECT_EQ(header_of(game, "Access-Control-Allow-Origin"), "*");
    const std::string exposed = header_of(game, "Access-Control-Expose-Headers");
    for (const char* h : {"Index", "ID", "User_Index", "User_ID"})
        EXPECT_NE(exposed.find(h), std::string::npos) << h;
    // The * is the same for every origin, so caches need not tell the answers apart. A listed
    // origin does get Vary.
    EXPECT_EQ(header_of(game, "Vary"), "");
    // Error answers too: the page reads the relay's reason text.
    const std::string error = ask("GET", "/newuser", {"Index: 9", "User_Name: Bob", origin});
    // The status stays 200 even for errors, and the reason text carries the result. A page could
    // not read it without the allow header.
    EXPECT_EQ(error.rfind("HTTP/1.1 200 game not found\r\n", 0), 0u);
    EXPECT_EQ(header_of(error, "Access-Control-Allow-Origin"), "*");
    // And the user stream's head.
    const std::string user = ask("GET", "/newuser", {"Index: 1", "User_Name: Bob"});
    Client stream(loop, port);
    stream.send("GET", "/data",
                {"Index: 1", "User_Index: " + header_of(user, "User_Index"),
                 "User_ID: " + header_of(user, "User_ID"), "Interval: 0", origin});
    // The stream does not end by itself, so the test waits for a text in the user's first state;
    // by then the head has arrived.
    ASSERT_TRUE(stream.wait_for("GLOBALS.USER_LIST"));
    EXPECT_EQ(header_of(stream.bytes, "Access-Control-Allow-Origin"), "*");
}

TEST_F(CrossOrigin, RequestsWithoutOriginAreAnsweredAsEver) {
    start("*");
    const std::string game = ask("GET", "/newgame", {"Game_Name: Chess"});
    EXPECT_EQ(game.find("Access-Control"), std::string::npos) << game;
    // Even with * set, an OPTIONS request without Origin is no preflight and is refused.
    EXPECT_EQ(ask("OPTIONS", "/newuser", {"Access-Control-Request-Method: GET"})
                  .rfind("HTTP/1.1 200 invalid header\r\n", 0),
              0u);
    // On a kept connection the second request, without Origin, gets none of the first's.
    Client c(loop, port);
    c.send("GET", "/gamelist", {"Origin: https://play.example.org"});
    EXPECT_EQ(header_of(c.answer(), "Access-Control-Allow-Origin"), "*");
    c.send("GET", "/gamelist");
    const std::string second = c.answer();
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(second.find("Access-Control"), std::string::npos) << second;
}

TEST_F(CrossOrigin, ListedOriginsOnly) {
    start("https://play.example.org http://localhost:8000");
    const std::string listed =
        ask("GET", "/gamelist", {"Origin: http://localhost:8000", "ResponseContentType: list"});
    // Only the matching origin is returned, not the whole setting, since the header can hold a
    // single origin.
    EXPECT_EQ(header_of(listed, "Access-Control-Allow-Origin"), "http://localhost:8000");
    // The answer now depends on who asks, so a cache must not hand it to a page of another origin.
    EXPECT_EQ(header_of(listed, "Vary"), "Origin");
    const std::vector<std::string> other = {"Origin: https://evil.example",
                                            "Access-Control-Request-Method: GET"};
    const std::string refused = ask("OPTIONS", "/data", other);
    EXPECT_EQ(refused.rfind("HTTP/1.1 200 invalid header\r\n", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Access-Control"), std::string::npos);
    // An ordinary GET from an unlisted origin gets no such headers either, and without them the
    // browser keeps the answer from the page.
    EXPECT_EQ(ask("GET", "/gamelist", other).find("Access-Control"), std::string::npos);
}

TEST_F(CrossOrigin, EmptySettingTurnsItOff) {
    start("");
    EXPECT_EQ(ask("OPTIONS", "/data", kPreflight).rfind("HTTP/1.1 200 invalid header\r\n", 0), 0u);
    const std::vector<std::string> ids = game_with_user();
    const std::string body = "|say hi;|";
    // An action that carries an Origin still succeeds with the setting empty; only the
    // cross-origin headers are left out.
    const std::string answer =
        ask("POST", "/action",
            {"Index: 1", "User_Index: " + ids[1], "User_ID: " + ids[2], kPreflight[0]}, &body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(answer.find("Access-Control"), std::string::npos);
}

}  // namespace
