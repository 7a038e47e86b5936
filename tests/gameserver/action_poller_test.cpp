#include "gameserver/action_poller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gameserver/fake_relay.h"

namespace gameserver {
namespace {

using testing::FakeRelay;
using testing::FakeRequest;
using testing::run_until;

struct PollerFixture : ::testing::Test {
    net::EventLoop loop;
    FakeRelay relay{loop};
    Vintor_GS_ActionsInterface poller{loop};
    std::vector<std::string> actions;

    PollerFixture() {
        poller.retry_delay_ms = 300;
        poller.OnNewAction = [this](int32_t user, const std::string& action) {
            actions.push_back(std::to_string(user) + " " + action);
        };
        relay.handler = [](const FakeRequest&) { return testing::stream_head(); };
        poller.Set_myRelayServer(relay.address());
        poller.Set_GameData(3, "abcdefghij0123456789");
    }

    void open() {
        poller.Get_Actions();
        ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1; }));
        loop.run_for(50);  // the head reaches the client
    }
};

TEST_F(PollerFixture, OpensTheStreamWithTheGameData) {
    open();
    const FakeRequest& r = relay.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.page, "/actions");
    EXPECT_EQ(r.header("Index"), "3");
    EXPECT_EQ(r.header("ID"), "abcdefghij0123456789");
}

TEST_F(PollerFixture, LinesInPiecesBecomeActionsInOrder) {
    open();
    relay.write_stream("|5|new;anna;X;|\r\n|5|ju");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 1; }));
    EXPECT_EQ(poller.ActionBuffer(), "|5|ju");
    relay.write_stream("mp;|left;|\n|6|remove;|\r");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 4; }));
    EXPECT_EQ(actions,
              (std::vector<std::string>{"5 new;anna;X;", "5 jump;", "5 left;", "6 remove;"}));
    EXPECT_TRUE(poller.ActionBuffer().empty());
}

// A stream that ends is opened again after the delay; a line it left unfinished is dropped.
TEST_F(PollerFixture, EndedStreamIsReopenedWithoutItsPartialLine) {
    open();
    relay.write_stream("|1|a;|\r\n|1|b");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 1; }));
    relay.close_streams();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    loop.run_for(50);
    relay.write_stream(";|\r\n|2|c;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 2; }));
    EXPECT_EQ(actions, (std::vector<std::string>{"1 a;", "2 c;"}));
}

// An error answer is complete but keeps the connection: the stream is opened again, and the
// error page is not read as actions.
TEST_F(PollerFixture, ErrorAnswerCountsAsAnEndedStream) {
    int refusals = 1;
    relay.handler = [&](const FakeRequest&) {
        if (refusals-- > 0) return testing::error_answer("invalid game-data");
        return testing::stream_head();
    };
    poller.Get_Actions();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    loop.run_for(50);
    relay.write_stream("|4|x;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 1; }));
    EXPECT_EQ(actions, (std::vector<std::string>{"4 x;"}));
}

TEST_F(PollerFixture, RelayDownIsRetriedSilently) {
    uint16_t port = testing::unused_port(loop);
    poller.Set_myRelayServer("127.0.0.1:" + std::to_string(port));
    poller.Get_Actions();
    loop.run_for(700);  // at least two failed attempts
    FakeRelay late(loop, port);
    late.handler = [](const FakeRequest&) { return testing::stream_head(); };
    ASSERT_TRUE(run_until(loop, [&] { return late.count("/actions") == 1; }));
    loop.run_for(50);
    late.write_stream("|1|a;|\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 1; }));
}

TEST_F(PollerFixture, StoppedOrCancelledPollerStaysQuiet) {
    for (bool cancel : {false, true}) {
        FakeRelay relay2(loop);
        relay2.handler = [](const FakeRequest&) { return testing::stream_head(); };
        Vintor_GS_ActionsInterface p(loop);
        p.retry_delay_ms = 100;
        int raised = 0;
        p.OnNewAction = [&](int32_t, const std::string&) { ++raised; };
        p.Set_myRelayServer(relay2.address());
        p.Get_Actions();
        ASSERT_TRUE(run_until(loop, [&] { return relay2.count("/actions") == 1; }));
        loop.run_for(50);
        if (cancel) {
            p.Cancel();
        } else {
            p.Stop_Getting();
        }
        relay2.write_stream("|1|a;|\r\n");
        relay2.close_streams();
        loop.run_for(400);
        EXPECT_EQ(raised, 0) << cancel;
        EXPECT_EQ(relay2.count("/actions"), 1u) << cancel;
    }
}

// A handler that stops the poller (the game is being stopped) ends the delivery's actions.
TEST_F(PollerFixture, ActionsOfADeliveryStopWhenAHandlerStopsThePoller) {
    open();
    poller.OnNewAction = [&](int32_t user, const std::string& action) {
        actions.push_back(std::to_string(user) + " " + action);
        poller.Stop_Getting();
    };
    relay.write_stream("|1|a;|b;|\r\n|2|c;|\r\n");
    loop.run_for(200);
    EXPECT_EQ(actions, (std::vector<std::string>{"1 a;"}));
}

// A line past the bound is skipped whole, across the deliveries that carry it, and told in its
// place among the actions.
TEST_F(PollerFixture, OverlongLineIsSkippedAndToldInItsPlace) {
    Vintor_GS_ActionsInterface small(loop, 16);
    small.OnNewAction = [this](int32_t user, const std::string& action) {
        actions.push_back(std::to_string(user) + " " + action);
    };
    small.OnLineSkipped = [this](const std::string& text) { actions.push_back(text); };
    small.Set_myRelayServer(relay.address());
    small.Get_Actions();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1; }));
    loop.run_for(50);
    relay.write_stream("|1|a;|\r\n|5||1|1|1|1|1|1|1");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 2; }));
    relay.write_stream("|1|1|say hi;|1|remove;|");
    loop.run_for(50);
    relay.write_stream("|\r\n|2|b;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 3; }));
    loop.run_for(50);
    EXPECT_EQ(actions,
              (std::vector<std::string>{
                  "1 a;", "an action line of user 5 longer than 16 bytes was skipped", "2 b;"}));
    EXPECT_TRUE(small.ActionBuffer().empty());
}

// The head of a relay's stream of numbered lines.
testing::Reply numbered_head(const std::string& handled) {
    return {testing::Reply::Hold, "HTTP/1.1 200 OK\r\nActions_Handled: " + handled +
                                      "\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n"};
}

// The poller asks for numbered lines, hands each line's actions on once however often the line
// comes, and tells each new stream the last line it handed on.
TEST_F(PollerFixture, NumberedLinesAreHandedOnOnceAndConfirmedByTheNextStream) {
    relay.handler = [](const FakeRequest& r) { return numbered_head(r.header("Actions_Handled")); };
    open();
    EXPECT_EQ(relay.requests[0].header("Actions_Handled"), "0");
    relay.write_stream("|1|a;|#1\r\n|1|b;|c;|#2\r\n|1|b;|c;|#2\r\n|1|d;");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 3; }));
    EXPECT_EQ(poller.actions_handled(), 2u);
    // The stream breaks in the middle of line 3; the next one says 2 and gets 2 and 3 again.
    relay.close_streams();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    EXPECT_EQ(relay.requests.back().header("Actions_Handled"), "2");
    loop.run_for(50);
    relay.write_stream("|1|b;|c;|#2\r\n|1|d;|#3\r\n|2|#4\r\n|1|e;|#5\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 5; }));
    loop.run_for(50);
    EXPECT_EQ(actions, (std::vector<std::string>{"1 a;", "1 b;", "1 c;", "1 d;", "1 e;"}));
    // A line without actions counts too.
    EXPECT_EQ(poller.actions_handled(), 5u);
}

// A relay that does not number its lines (its head does not say so) is read as always: a "#"
// and digits after a line's last "|" are no number, and every line is handed on.
TEST_F(PollerFixture, PlainStreamOfAnOlderRelayIsReadAsAlways) {
    open();
    EXPECT_EQ(relay.requests[0].header("Actions_Handled"), "0");
    relay.write_stream("|1|a;|#1\r\n|1|a;|#1\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 2; }));
    EXPECT_EQ(poller.actions_handled(), 0u);
    relay.close_streams();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    EXPECT_EQ(relay.requests.back().header("Actions_Handled"), "0");
}

// Lines the relay no longer kept are told once, in their place; lines of another game begin
// again at 1.
TEST_F(PollerFixture, MissingLinesAreToldAndAnotherGameCountsAfresh) {
    relay.handler = [](const FakeRequest& r) { return numbered_head(r.header("Actions_Handled")); };
    poller.OnLineSkipped = [this](const std::string& text) { actions.push_back(text); };
    open();
    relay.write_stream("|1|a;|#1\r\n|1|b;|#2\r\n|1|c;|#5\r\n|1|d;|#6\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 5; }));
    EXPECT_EQ(actions,
              (std::vector<std::string>{"1 a;", "1 b;",
                                        "action lines 3 to 4 did not come: the relay no longer "
                                        "kept them",
                                        "1 c;", "1 d;"}));
    poller.Stop_Getting();
    poller.Set_GameData(3, "abcdefghij0123456789");
    poller.Get_Actions();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    EXPECT_EQ(relay.requests.back().header("Actions_Handled"), "6");
    poller.Stop_Getting();
    poller.Set_GameData(4, "another-game-id-1234");
    poller.Get_Actions();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 3; }));
    EXPECT_EQ(relay.requests.back().header("Actions_Handled"), "0");
    loop.run_for(50);
    relay.write_stream("|1|x;|#1\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return actions.size() == 6; }));
    EXPECT_EQ(actions.back(), "1 x;");
}

// A stream that brings nothing, not even its head, within the answer time-out is told and
// opened again; one that has begun may stay quiet for as long as it likes.
TEST(PollerTimeout, StreamThatBringsNothingIsOpenedAgain) {
    net::EventLoop loop;
    FakeRelay relay(loop);
    http::WebClient_Modul::SetAnswerTimeout(300);
    Vintor_GS_ActionsInterface poller(loop);
    http::WebClient_Modul::SetAnswerTimeout(0);
    poller.retry_delay_ms = 50;
    std::vector<std::string> stalled;
    std::vector<std::string> actions;
    poller.OnStreamStalled = [&](const std::string& text) { stalled.push_back(text); };
    poller.OnNewAction = [&](int32_t user, const std::string& action) {
        actions.push_back(std::to_string(user) + " " + action);
    };
    relay.handler = [&](const FakeRequest&) {
        return relay.count("/actions") == 1 ? testing::hold() : testing::stream_head();
    };
    poller.Set_myRelayServer(relay.address());
    poller.Set_GameData(3, "abcdefghij0123456789");
    poller.Get_Actions();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }));
    EXPECT_EQ(stalled, (std::vector<std::string>{"no byte of the answer within 0.3 s from http://" +
                                                 relay.address() + "/actions"}));
    loop.run_for(3 * 300);
    relay.write_stream("|5|jump;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return !actions.empty(); }));
    EXPECT_EQ(actions, (std::vector<std::string>{"5 jump;"}));
    EXPECT_EQ(relay.count("/actions"), 2u);
    EXPECT_EQ(stalled.size(), 1u);
}

}  // namespace
}  // namespace gameserver
