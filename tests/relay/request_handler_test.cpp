#include "relay/request_handler.h"

#include "base/restrict_warning.h"

#include "net/loopback_client.h"
#include "relay/loopback_client.h"
#include "relay/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;
using relay_test::run_until;

relay::RelayProgram program_with_send_deadline(int32_t send_ms) {
    relay::RelayProgram program;
    program.deadlines.send_ms = send_ms;
    return program;
}

class RequestHandler : public ::testing::Test {
  protected:
    explicit RequestHandler(int32_t send_ms = http::RequestDeadlines::kSendStallMs)
        : relay(loop, program_with_send_deadline(send_ms)) {
        relay.OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
    }
    ~RequestHandler() override { relay.Stop_Server(); }

    std::unique_ptr<Client> client() {
        auto c = std::make_unique<Client>(loop, port);
        EXPECT_TRUE(c->connected());
        return c;
    }
    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers = {},
                    const std::string* body = nullptr) {
        auto c = client();
        c->send(method, page, headers, body);
        return c->answer();
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    // Sends a request on a raw connection that reads nothing (its receive buffer kept small).
    std::unique_ptr<testing_net::LoopbackClient> deaf(const std::string& request) {
        auto c =
            std::make_unique<testing_net::LoopbackClient>(static_cast<uint16_t>(port), false, 4096);
        EXPECT_TRUE(c->send(request));
        return c;
    }

    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::vector<std::string> logs;
};

// A request that gets no answer (a number that does not fit into 32 bits) is closed at once,
// without a byte and without a log line, and its handler is released: otherwise nothing would
// ever end it, and such requests would fill the connection bound.
TEST_F(RequestHandler, UnansweredRequestsAreClosedAtOnce) {
    const std::string new_game = ask("GET", "/newgame", {"Game_Name: Chess"});
    const std::string id = header_of(new_game, "ID");
    const std::string user_id =
        header_of(ask("GET", "/newuser", {"Index: 1", "User_Name: Bob"}), "User_ID");
    ASSERT_FALSE(user_id.empty());
    const std::string body = "|jump;|";
    struct Case {
        const char* method;
        const char* page;
        std::vector<std::string> headers;
        bool with_body;
    };
    const std::string too_big = "99999999999";
    const std::vector<Case> cases = {
        {"GET", "/newuser", {"Index: " + too_big, "User_Name: Ann"}, false},
        {"GET",
         "/data",
         {"Index: 1", "User_Index: " + too_big, "User_ID: " + user_id, "Interval: 0"},
         false},
        {"GET",
         "/data",
         {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: " + too_big},
         false},
        {"POST", "/data", {"Index: -" + too_big, "ID: " + id}, true},
        {"GET", "/actions", {"Index: " + too_big, "ID: " + id}, false},
        {"POST", "/action", {"Index: 1", "User_Index: " + too_big, "User_ID: " + user_id}, true},
        {"GET", "/removegame", {"Index: " + too_big, "ID: " + id}, false},
        {"GET",
         "/removeuser",
         {"Index: 1", "User_Index: " + too_big, "User_ID: " + user_id},
         false},
    };
    auto bystander = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.page + " " + c.headers[1]);
        const size_t lines = logs.size();
        auto conn = client();
        conn->send(c.method, c.page, c.headers, c.with_body ? &body : nullptr);
        EXPECT_TRUE(conn->closed_within());
        EXPECT_EQ(conn->take(), "");
        EXPECT_EQ(logs.size(), lines);
        const std::string ping = "still";
        bystander->send("POST", "/ping", {}, &ping);
        EXPECT_NE(bystander->answer().find("\r\n\r\nstill"), std::string::npos);
    }
    // Nothing of them changed the game; their handlers are gone, the bystander's stays.
    EXPECT_EQ(relay.Get_GamesCount(), 1);
    EXPECT_EQ(relay.game(1)->Get_UserCount(), 1);
    EXPECT_TRUE(run_until(
        loop, [&] { return relay.handler_count() == 1; }, 2500));
}

class RequestHandlerSendDeadline : public RequestHandler {
  protected:
    RequestHandlerSendDeadline() : RequestHandler(300) {}
};

// A party that stops reading its long-lived answer is closed at the send deadline like any
// other connection, and its channel takes the stream as ended, as when the party closes it. A
// party that reads keeps its stream.
TEST_F(RequestHandlerSendDeadline, StreamsThatAreNotReadEndForTheirChannels) {
    const std::string id = header_of(ask("GET", "/newgame", {"Game_Name: Chess"}), "ID");
    const std::string bob =
        header_of(ask("GET", "/newuser", {"Index: 1", "User_Name: Bob"}), "User_ID");
    const std::string ann =
        header_of(ask("GET", "/newuser", {"Index: 1", "User_Name: Ann"}), "User_ID");
    relay::Vintor_RS_AGame* game = relay.game(1);
    ASSERT_NE(game, nullptr);

    auto reader = client();
    std::string ann_got;
    // Everything that runs the loop from here on reads Ann's stream, as a party that reads does.
    auto ask_reading = [&](const std::string& method, const std::string& page,
                           const std::vector<std::string>& headers, const std::string* body) {
        auto c = client();
        c->send(method, page, headers, body);
        run_until(
            loop,
            [&] {
                ann_got += reader->take();
                return c->wait_for("\r\n\r\n", 0);
            },
            10000);
        return c->take();
    };
    reader->send("GET", "/data", {"Index: 1", "User_Index: 2", "User_ID: " + ann, "Interval: 0"});
    ASSERT_TRUE(reader->wait_for("GLOBALS.USER_LIST += 2\r\n"));
    auto bob_stream = deaf("GET /data HTTP/1.1\r\nIndex: 1\r\nUser_Index: 1\r\nUser_ID: " + bob +
                           "\r\nInterval: 0\r\n\r\n");
    auto actions = deaf("GET /actions HTTP/1.1\r\nIndex: 1\r\nID: " + id + "\r\n\r\n");
    ASSERT_TRUE(run_until(
        loop, [&] { return relay.handler_count() == 0; }, 2500));
    ASSERT_FALSE(game->channel(1)->cancelled());
    ASSERT_FALSE(game->game_server_channel()->cancelled());

    // Far more than the sockets take (each takes a few MB at most), and less than the channels
    // may queue for a party that is behind: changes for every user, actions for the game server.
    // Posted in pieces that the sockets take whole: the test's sends do not wait for the relay.
    for (int post = 0; post < 6; ++post) {
        std::string changes;
        for (int i = post * 1000; i < (post + 1) * 1000; ++i) {
            changes += "USER2.V" + std::to_string(i) + " = " + std::string(1000, 'c') + "\r\n";
        }
        EXPECT_NE(
            ask_reading("POST", "/data", {"Index: 1", "ID: " + id}, &changes).find(" 200 OK\r\n"),
            std::string::npos);
    }
    // Each user's actions stay well within what one user may have waiting.
    const std::string action = "|" + std::string(50000, 'a') + "|";
    for (int user = 0; user < 30; ++user) {
        VINTOR_BOGUS_RESTRICT_BEGIN
        const std::string name = "P" + std::to_string(user);
        VINTOR_BOGUS_RESTRICT_END
        const std::string answer =
            ask_reading("GET", "/newuser", {"Index: 1", "User_Name: " + name}, nullptr);
        const std::vector<std::string> who = {"Index: 1",
                                              "User_Index: " + header_of(answer, "User_Index"),
                                              "User_ID: " + header_of(answer, "User_ID")};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE(ask_reading("POST", "/action", who, &action).find(" 200 OK\r\n"),
                      std::string::npos);
        }
    }

    ASSERT_TRUE(run_until(
        loop,
        [&] {
            ann_got += reader->take();
            return game->channel(1)->cancelled() && game->game_server_channel()->cancelled();
        },
        10000));
    EXPECT_TRUE(game->channel(1)->away_since_ms().has_value());
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "127.0.0.1 has taken no byte of its answer for 300 ms: connection closed"),
              2);
    // The reader got everything and keeps its stream.
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            ann_got += reader->take();
            return ann_got.find("USER2.V5999 = ") != std::string::npos;
        },
        10000));
    EXPECT_FALSE(game->channel(2)->cancelled());
    const std::string more = "USER2.LAST = 1\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + id}, &more);
    EXPECT_TRUE(reader->wait_for("USER2.LAST = 1\r\n"));
}

}  // namespace
