// Numbered action streams over real loopback connections: a game server that asks for them gets
// every action line once more on its next stream until it confirms the line, actions posted
// while it has no stream wait for it, and what is kept stays within its bound. A game server
// that does not ask is served plain lines, as always.
#include "relay/registry.h"

#include "relay/identifiers.h"
#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;
using relay_test::run_until;

constexpr size_t kWaiting = 4 * 1024;

relay::RelayProgram program_with_bounds() {
    relay::RelayProgram program;
    program.bounds.waiting_action_bytes = kWaiting;
    return program;
}

class NumberedActions : public ::testing::Test {
  protected:
    NumberedActions() : relay(loop, program_with_bounds()) {
        relay.OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
        poster = std::make_unique<Client>(loop, port);
        id = header_of(ask("GET", "/newgame", {"Game_Name: Chess"}), "ID");
        const std::string a = ask("GET", "/newuser", {"Index: 1", "User_Name: Ann"});
        user_id = header_of(a, "User_ID");
        channel = relay.game(1)->game_server_channel();
    }
    ~NumberedActions() override { relay.Stop_Server(); }

    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers = {},
                    const std::string* body = nullptr) {
        poster->send(method, page, headers, body);
        return poster->answer();
    }
    // The status line of a POST /action of user 1.
    std::string act(const std::string& action) {
        const std::string a =
            ask("POST", "/action", {"Index: 1", "User_Index: 1", "User_ID: " + user_id}, &action);
        return a.substr(0, a.find("\r\n"));
    }
    // An ACTIONS request, with the given header lines besides Index and ID; waits for its head.
    std::unique_ptr<Client> open(const std::vector<std::string>& extra) {
        auto c = std::make_unique<Client>(loop, port);
        std::vector<std::string> headers = {"Index: 1", "ID: " + id};
        headers.insert(headers.end(), extra.begin(), extra.end());
        c->send("GET", "/actions", headers, nullptr, false);
        EXPECT_TRUE(c->wait_for("\r\n\r\n"));
        return c;
    }
    // The body lines received so far on a stream (its head taken off once).
    static std::vector<std::string> lines(Client& c) {
        std::string body = c.take();
        const size_t head_end = body.find("\r\n\r\n");
        if (body.compare(0, 5, "HTTP/") == 0 && head_end != std::string::npos)
            body.erase(0, head_end + 4);
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2)
            out.push_back(body.substr(at, end - at));
        return out;
    }
    // Closes a stream from the game server's side and lets the relay see it.
    void drop(std::unique_ptr<Client>& c) {
        c->close();
        c.reset();
        ASSERT_TRUE(run_until(loop, [&] { return channel->cancelled(); }));
    }
    std::string join_line() const {
        return "|1|new;Ann;" + *relay.game(1)->area()->GetObject("USER1")->find_value("USER_ID") +
               ";|";
    }

    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::unique_ptr<Client> poster;
    std::string id;
    std::string user_id;
    relay::Vintor_RS_GameServerInterface* channel = nullptr;
    std::vector<std::string> logs;
};

// What an older game server sees does not change: no header, plain lines, and what comes while
// its stream is closed is lost.
TEST_F(NumberedActions, GameServerThatDoesNotAskGetsPlainLines) {
    auto s = open({});
    const std::string head = s->bytes;
    EXPECT_EQ(head.find("Actions_Handled"), std::string::npos);
    ASSERT_EQ(act("|a;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(s->wait_for("|1|a;|\r\n"));
    EXPECT_EQ(lines(*s), (std::vector<std::string>{join_line(), "|1|a;|"}));
    drop(s);
    ASSERT_EQ(act("|lost;|"), "HTTP/1.1 200 OK");
    auto again = open({});
    ASSERT_EQ(act("|b;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(again->wait_for("|1|b;|\r\n"));
    EXPECT_EQ(lines(*again), (std::vector<std::string>{"|1|b;|"}));
    EXPECT_FALSE(channel->numbered());
    EXPECT_EQ(channel->unconfirmed_lines(), 0u);
}

// Every line carries its number after its last "|"; the next stream begins with the lines after
// the one it confirms, with their numbers, then what was posted while no stream was open.
TEST_F(NumberedActions, LinesAfterTheConfirmedOneAreWrittenAgain) {
    auto s = open({"Actions_Handled: 0"});
    EXPECT_EQ(header_of(s->bytes, "Actions_Handled"), "0");
    ASSERT_EQ(act("|a;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(s->wait_for("|1|a;|#2\r\n"));
    EXPECT_EQ(lines(*s), (std::vector<std::string>{join_line() + "#1", "|1|a;|#2"}));
    drop(s);
    // Posted while the game server reopens its stream: not lost, merged as always.
    ASSERT_EQ(act("|c;|"), "HTTP/1.1 200 OK");
    ASSERT_EQ(act("|d;|"), "HTTP/1.1 200 OK");
    EXPECT_EQ(channel->pending_lines(), 1u);

    // Line 2 did not reach the script (the stream broke in the middle of it).
    auto next = open({"Actions_Handled: 1"});
    EXPECT_EQ(header_of(next->bytes, "Actions_Handled"), "1");
    ASSERT_TRUE(next->wait_for("#3\r\n"));
    EXPECT_EQ(lines(*next), (std::vector<std::string>{"|1|a;|#2", "|1|c;|d;|#3"}));

    // A stream that takes over from an open one: the older one ends, its lines come again.
    ASSERT_EQ(act("|e;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(next->wait_for("|1|e;|#4\r\n"));
    auto third = open({"Actions_Handled: 3"});
    EXPECT_TRUE(next->closed_within());
    ASSERT_TRUE(third->wait_for("#4\r\n"));
    EXPECT_EQ(lines(*third), (std::vector<std::string>{"|1|e;|#4"}));
    EXPECT_EQ(channel->unconfirmed_lines(), 1u);

    // Everything confirmed: nothing comes again.
    auto fourth = open({"Actions_Handled: 4"});
    EXPECT_TRUE(fourth->quiet_for(100));
    EXPECT_EQ(channel->unconfirmed_lines(), 0u);
    ASSERT_EQ(act("|f;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(fourth->wait_for("#5\r\n"));
    EXPECT_EQ(lines(*fourth), (std::vector<std::string>{"|1|f;|#5"}));
}

// A game server that started again and took its game over knows no user: every user is
// announced to it first, then the actions that still wait, each user's in their order and
// without the earlier joins; what the earlier game server was written is let go, and the later
// streams go on as always.
TEST_F(NumberedActions, AGameServerThatTookOverIsToldEveryUserFirst) {
    auto s = open({"Actions_Handled: 0"});
    ASSERT_EQ(act("|a;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(s->wait_for("|1|a;|#2\r\n"));
    drop(s);
    ASSERT_EQ(act("|b;|"), "HTTP/1.1 200 OK");
    const std::string bob = header_of(ask("GET", "/newuser", {"Index: 1", "User_Name: Bob"}),
                                      "User_ID");
    ASSERT_FALSE(bob.empty());
    const std::string bob_join = "|2|new;Bob;" + relay::identifier_digest(bob) + ";|";
    auto fresh = open({"Actions_Handled: 0", "Announce_Users: 1"});
    ASSERT_TRUE(fresh->wait_for("#4\r\n"));
    EXPECT_EQ(lines(*fresh), (std::vector<std::string>{join_line().substr(0, join_line().size() - 1) +
                                                           "|b;|#3",
                                                       bob_join + "#4"}));
    drop(fresh);
    auto next = open({"Actions_Handled: 4"});
    EXPECT_TRUE(next->quiet_for(100));
    ASSERT_EQ(act("|c;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(next->wait_for("#5\r\n"));
    EXPECT_EQ(lines(*next), (std::vector<std::string>{"|1|c;|#5"}));
}

// A game server whose count is ahead of the game's (it numbered lines of another game) gets the
// following lines numbered after its count, so that it skips none of them; a plain stream in
// between lets go of what was kept.
TEST_F(NumberedActions, NumbersGoOnAfterACountAheadAndPlainStreamsKeepNothing) {
    auto s = open({"Actions_Handled: 41"});
    ASSERT_TRUE(s->wait_for("#42\r\n"));
    EXPECT_EQ(lines(*s), (std::vector<std::string>{join_line() + "#42"}));
    ASSERT_EQ(act("|a;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(s->wait_for("|1|a;|#43\r\n"));
    auto plain = open({});
    EXPECT_TRUE(plain->quiet_for(100));
    EXPECT_EQ(channel->unconfirmed_lines(), 0u);
    auto numbered = open({"Actions_Handled: 0"});
    EXPECT_TRUE(numbered->quiet_for(100));
    ASSERT_EQ(act("|b;|"), "HTTP/1.1 200 OK");
    ASSERT_TRUE(numbered->wait_for("|1|b;|#44\r\n"));
}

// Lines not yet confirmed are kept within the bound on waiting actions, the oldest let go first
// and said once per stream; actions waiting for the next stream are held to the same bound.
TEST_F(NumberedActions, WhatIsKeptStaysWithinTheBoundOnWaitingActions) {
    auto s = open({"Actions_Handled: 0"});
    const std::string filler(500, 'x');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(act("|a" + std::to_string(i) + ";" + filler + "|"), "HTTP/1.1 200 OK");
        EXPECT_LE(channel->unconfirmed_bytes(), kWaiting);
    }
    ASSERT_TRUE(s->wait_for("#21\r\n"));
    const size_t kept = channel->unconfirmed_lines();
    EXPECT_GT(kept, 2u);
    EXPECT_LT(kept, 20u);
    // Told when it first bites: the join line went first.
    const std::string told =
        "127.0.0.1 has not confirmed action lines up to 1 within the bound of 4096 bytes: they "
        "are not written again if its stream breaks (Index=1)";
    EXPECT_EQ(std::count(logs.begin(), logs.end(), told), 1) << testing::PrintToString(logs);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("not confirmed") != l.npos; }),
              1);

    drop(s);
    int accepted = 0;
    std::string answer;
    while ((answer = act("|w;" + filler + "|")) == "HTTP/1.1 200 OK") ++accepted;
    EXPECT_EQ(answer, "HTTP/1.1 200 action queue full");
    EXPECT_GT(accepted, 2);
    EXPECT_LE(channel->pending_bytes(), kWaiting);

    // The next stream gets the kept tail, in order, then the waiting line.
    auto next = open({"Actions_Handled: 0"});
    ASSERT_TRUE(next->wait_for("#22\r\n"));
    const std::vector<std::string> got = lines(*next);
    ASSERT_EQ(got.size(), kept + 1);
    for (size_t i = 0; i < kept; ++i) {
        const int n = static_cast<int>(20 - kept + i);
        EXPECT_EQ(got[i], "|1|a" + std::to_string(n) + ";" + filler + "|#" + std::to_string(n + 2));
    }
    EXPECT_EQ(got.back().substr(0, 6), "|1|w;x");
    EXPECT_EQ(act("|z;|"), "HTTP/1.1 200 OK");
}

// The header's value: leading blanks and anything after the number are ignored, text that is no
// number reads as 0; a number beyond 64 bits ends the request without an answer.
TEST_F(NumberedActions, HeaderValues) {
    struct Case {
        std::string value;
        std::string echoed;  // empty: the connection is closed without an answer
    };
    const Case cases[] = {
        {"  7", "7"},
        {"12abc", "12"},
        {"abc", "0"},
        {"-3", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", ""},
    };
    for (const Case& c : cases) {
        Client s(loop, port);
        s.send("GET", "/actions", {"Index: 1", "ID: " + id, "Actions_Handled: " + c.value}, nullptr,
               false);
        if (c.echoed.empty()) {
            EXPECT_TRUE(s.closed_within()) << c.value;
            EXPECT_EQ(s.bytes, "") << c.value;
            continue;
        }
        ASSERT_TRUE(s.wait_for("\r\n\r\n")) << c.value;
        EXPECT_EQ(header_of(s.bytes, "Actions_Handled"), c.echoed) << c.value;
    }
}

}  // namespace
