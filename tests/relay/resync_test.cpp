// A user stream opened with the Resync header, over real loopback connections: it begins with
// the whole state as it is then, whatever the channel had queued or written before, and goes on
// with every change after it. Without the header a reopened stream goes on from the queue.
#include "relay/registry.h"

#include "model/change.h"
#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;
using relay_test::run_until;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    return out;
}

class Resync : public ::testing::Test {
  protected:
    Resync() : relay(loop) {
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
        poster = std::make_unique<Client>(loop, port);
        poster->send("GET", "/newgame", {"Game_Name: Chess"});
        id = header_of(poster->answer(), "ID");
        poster->send("GET", "/newuser", {"Index: 1", "User_Name: Ann"});
        user_id = header_of(poster->answer(), "User_ID");
    }
    ~Resync() override { relay.Stop_Server(); }

    void post(const std::string& lines) {
        poster->send("POST", "/data", {"Index: 1", "ID: " + id}, &lines);
        ASSERT_EQ(poster->answer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    // A DATA request of user 1; waits for the head, which is taken off the bytes.
    std::unique_ptr<Client> open(int interval, const std::vector<std::string>& extra,
                                 std::string* head = nullptr) {
        auto c = std::make_unique<Client>(loop, port);
        std::vector<std::string> headers = {"Index: 1", "User_Index: 1", "User_ID: " + user_id,
                                            "Interval: " + std::to_string(interval)};
        headers.insert(headers.end(), extra.begin(), extra.end());
        c->send("GET", "/data", headers, nullptr, false);
        EXPECT_TRUE(c->wait_for("\r\n\r\n"));
        const size_t end = c->bytes.find("\r\n\r\n") + 4;
        if (head) *head = c->bytes.substr(0, end);
        c->bytes.erase(0, end);
        return c;
    }
    // The whole state as the relay holds it, as change lines.
    std::vector<std::string> state_lines() const {
        std::string text;
        for (const model::ChangePtr& change : model::ParseChanges(relay.game(1)->Get_AreaString()))
            text += change->line() + "\r\n";
        return split_lines(text);
    }

    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::unique_ptr<Client> poster;
    std::string id;
    std::string user_id;
};

TEST_F(Resync, StreamBeginsWithTheWholeStateThenEveryChange) {
    struct Case {
        int interval;
        bool close_first;  // the older stream ends before the new one opens, or is taken over
    };
    const Case cases[] = {{0, true}, {0, false}, {150, true}, {150, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + (c.close_first ? " closed" : " taken over"));
        auto first = open(c.interval, {});
        post("+ BOARD\r\nBOARD.X = 1\r\n");
        ASSERT_TRUE(first->wait_for("BOARD.X = 1\r\n"));
        if (c.close_first) {
            first->close();
            ASSERT_TRUE(run_until(loop, [&] { return relay.game(1)->channel(1)->cancelled(); }));
        }
        // Changes the older stream may have carried or lost, and an object that goes.
        post("BOARD.X = 2\r\n+ PIECE\r\nPIECE.P = 1\r\nUSER1.CAMERA_X = 9\r\n- BOARD\r\n");

        std::string head;
        auto again = open(c.interval, {"Resync: 1"}, &head);
        EXPECT_EQ(header_of(head, "Resync"), "1");
        const std::vector<std::string> state = state_lines();
        ASSERT_TRUE(again->wait_for(state.back() + "\r\n"));
        ASSERT_TRUE(again->quiet_for(c.interval + 100));
        EXPECT_EQ(split_lines(again->take()), state);
        post("PIECE.P = 2\r\n");
        ASSERT_TRUE(again->wait_for("PIECE.P = 2\r\n"));
        EXPECT_EQ(split_lines(again->take()), (std::vector<std::string>{"PIECE.P = 2"}));
        post("- PIECE\r\n");
        ASSERT_TRUE(again->wait_for("- PIECE\r\n"));
        if (!c.close_first) {
            EXPECT_TRUE(first->closed_within());
        }
    }
}

// Without the header nothing changes: a reopened stream has no Resync in its head and goes on
// with what comes after it opened; "Resync: 0" is the same.
TEST_F(Resync, WithoutTheHeaderTheStreamGoesOnFromTheQueue) {
    for (const std::string& extra : {std::string(), std::string("Resync: 0")}) {
        SCOPED_TRACE(extra);
        auto first = open(0, {});
        post("USER1.CAMERA_X = 5\r\n");
        ASSERT_TRUE(first->wait_for("USER1.CAMERA_X = 5\r\n"));
        first->close();
        ASSERT_TRUE(run_until(loop, [&] { return relay.game(1)->channel(1)->cancelled(); }));
        std::string head;
        auto again = open(
            0, extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra}, &head);
        EXPECT_EQ(header_of(head, "Resync"), "");
        EXPECT_TRUE(again->quiet_for(100));
        post("USER1.CAMERA_Y = 3\r\n");
        ASSERT_TRUE(again->wait_for("USER1.CAMERA_Y = 3\r\n"));
        EXPECT_EQ(split_lines(again->take()), (std::vector<std::string>{"USER1.CAMERA_Y = 3"}));
    }
}

// A user's first stream begins with the state anyway; asking for it gives it once, not twice.
TEST_F(Resync, FirstStreamWithTheHeaderGetsTheStateOnce) {
    post("+ BOARD\r\nBOARD.X = 1\r\n");
    auto s = open(0, {"Resync: 1"});
    const std::vector<std::string> state = state_lines();
    ASSERT_TRUE(s->wait_for(state.back() + "\r\n"));
    ASSERT_TRUE(s->quiet_for(100));
    EXPECT_EQ(split_lines(s->take()), state);
}

}  // namespace
