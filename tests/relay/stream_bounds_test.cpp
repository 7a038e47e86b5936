// The relay under parties that do not read their streams and users who post before their game
// server came: what it holds stays within its bounds, over real loopback connections.
#include "relay/registry.h"

#include "net/loopback_client.h"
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
using testing_net::LoopbackClient;

constexpr size_t kHold = 64 * 1024;
constexpr size_t kQueue = 256 * 1024;
constexpr size_t kWaiting = 4 * 1024;
constexpr size_t kUserActions = 128 * 1024;
// A receive buffer that soon holds nothing more. The kernel still takes a few megabytes into
// the relay's send buffer before the relay itself has to hold anything; the tests post until
// the relay holds, within a cap.
constexpr int kTinyBuffer = 4096;
constexpr int kCap = 4000;

relay::RelayProgram program_with_bounds() {
    relay::RelayProgram program;
    program.bounds = {kHold, kQueue, kWaiting};
    program.bounds.user_action_bytes = kUserActions;
    program.bounds.stream_hold_grace_ms = 0;
    return program;
}

class StreamBounds : public ::testing::Test {
  protected:
    StreamBounds() : relay(loop, program_with_bounds()) {
        relay.OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
        poster = std::make_unique<Client>(loop, port);
        const std::string a = ask("GET", "/newgame", {"Game_Name: Chess"});
        id = header_of(a, "ID");
        EXPECT_EQ(header_of(a, "Index"), "1");
    }
    ~StreamBounds() override { relay.Stop_Server(); }

    // One request on the kept connection; the answer.
    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers = {},
                    const std::string* body = nullptr) {
        poster->send(method, page, headers, body);
        return poster->answer();
    }
    std::string new_user(const std::string& name) {
        return header_of(ask("GET", "/newuser", {"Index: 1", "User_Name: " + name}), "User_ID");
    }
    void post_changes(const std::string& lines) {
        ASSERT_EQ(ask("POST", "/data", {"Index: 1", "ID: " + id}, &lines).substr(0, 17),
                  "HTTP/1.1 200 OK\r\n");
    }
    std::string post_action(const std::string& user_id, const std::string& action,
                            const std::string& user_index = "1") {
        const std::string a = ask("POST", "/action",
                                  {"Index: 1", "User_Index: " + user_index, "User_ID: " + user_id},
                                  &action);
        return a.substr(0, a.find("\r\n"));
    }
    // A stream request on a connection whose reader reads only when told to.
    std::unique_ptr<LoopbackClient> open_unread(const std::string& request) {
        auto c = std::make_unique<LoopbackClient>(static_cast<uint16_t>(port), false, kTinyBuffer);
        EXPECT_TRUE(c->connected());
        c->send(request);
        return c;
    }
    bool read_until(LoopbackClient& c, const std::function<bool(const std::string&)>& done) {
        return run_until(
            loop,
            [&] {
                c.read_available();
                return done(c.received());
            },
            20000);
    }
    size_t logged(const std::string& line) const {
        return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
    }

    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::unique_ptr<Client> poster;
    std::string id;
    std::vector<std::string> logs;
};

std::string data_request(const std::string& user_id) {
    return "GET /data HTTP/1.1\r\nIndex: 1\r\nUser_Index: 1\r\nUser_ID: " + user_id +
           "\r\nInterval: 0\r\n\r\n";
}

// A user who does not read costs the relay no more than the bound on unsent bytes and the
// game's own state: changes that replace each other wait as one. Once the user reads again, it
// gets the latest state.
TEST_F(StreamBounds, UserWhoDoesNotReadCostsTheStateNotTheHistory) {
    const std::string user_id = new_user("Ann");
    auto reader = open_unread(data_request(user_id));
    relay::Vintor_RS_UserInterface* channel = relay.game(1)->channel(1);
    ASSERT_TRUE(run_until(loop, [&] { return channel->attached(); }));

    const std::string held =
        "127.0.0.1 reads its user stream too slowly: changes wait "
        "(Index=1, User_Index=1)";
    size_t most_held = 0;
    std::string last;
    int more = 100;  // posts after the holding began
    for (int i = 0; i < kCap && more > 0; ++i) {
        last = "USER1.BLOB = " + std::to_string(i) + std::string(8 * 1024, 'a' + i % 26);
        post_changes(last + "\r\n");
        most_held = std::max(most_held, channel->unsent_bytes() + channel->queued_bytes());
        if (channel->holding()) --more;
    }
    EXPECT_TRUE(channel->holding());
    EXPECT_EQ(channel->queued().size(), 1u);
    EXPECT_LT(most_held, kHold + 4 * 8 * 1024);
    EXPECT_EQ(logged(held), 1u);
    reader->read_available();
    EXPECT_FALSE(reader->closed());

    // Reading again: everything still owed arrives, ending with the latest value.
    ASSERT_TRUE(read_until(*reader, [&](const std::string& r) {
        return r.size() >= last.size() + 2 &&
               r.compare(r.size() - last.size() - 2, std::string::npos, last + "\r\n") == 0;
    }));
    ASSERT_TRUE(run_until(loop, [&] { return !channel->holding(); }));
    EXPECT_EQ(channel->unsent_bytes(), 0u);
    post_changes("USER1.CAMERA_X = 5\r\n");
    ASSERT_TRUE(read_until(*reader, [](const std::string& r) {
        return r.find("USER1.CAMERA_X = 5\r\n") != std::string::npos;
    }));
}

// When even the queue passes its bound the user is treated as gone: the connection is closed
// and logged, and a new DATA request starts afresh.
TEST_F(StreamBounds, UserQueuePastItsBoundClosesTheConnection) {
    const std::string user_id = new_user("Ann");
    auto reader = open_unread(data_request(user_id));
    relay::Vintor_RS_UserInterface* channel = relay.game(1)->channel(1);
    ASSERT_TRUE(run_until(loop, [&] { return channel->attached(); }));

    // A state that keeps growing: every line is a value of its own.
    const std::string value(1024, 'v');
    size_t most_held = 0;
    for (int batch = 0; batch < kCap && !channel->cancelled(); ++batch) {
        std::string lines;
        for (int i = 0; i < 20; ++i)
            lines += "USER1.V" + std::to_string(batch * 20 + i) + " = " + value + "\r\n";
        post_changes(lines);
        most_held = std::max(most_held, channel->unsent_bytes() + channel->queued_bytes());
    }
    EXPECT_TRUE(channel->cancelled());
    EXPECT_LT(most_held, kHold + kQueue + 64 * 1024);
    EXPECT_EQ(channel->queued_bytes(), 0u);
    EXPECT_EQ(logged("127.0.0.1 has left more than 262144 bytes of its user stream unread: "
                     "connection closed (Index=1, User_Index=1)"),
              1u);
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            reader->read_available();
            return reader->closed();
        },
        5000));

    // Meanwhile nothing is kept; the next stream gets what comes after it opened.
    post_changes("USER1.MEANWHILE = 1\r\n");
    EXPECT_EQ(channel->queued_bytes(), 0u);
    Client fresh(loop, port);
    fresh.send_raw(data_request(user_id));
    ASSERT_TRUE(fresh.wait_for("Connection: Close\r\n\r\n"));
    post_changes("USER1.AFTER = 1\r\n");
    ASSERT_TRUE(fresh.wait_for("USER1.AFTER = 1\r\n"));
    EXPECT_EQ(fresh.bytes.find("MEANWHILE"), std::string::npos);
}

// The same for a game server that stops reading its action stream: actions wait while it is
// behind, reach it in order once it reads, and a queue past its bound closes the connection.
TEST_F(StreamBounds, GameServerWhoDoesNotReadIsHeldToo) {
    const std::string user_id = new_user("Ann");
    auto server = open_unread("GET /actions HTTP/1.1\r\nIndex: 1\r\nID: " + id + "\r\n\r\n");
    relay::Vintor_RS_GameServerInterface* channel = relay.game(1)->game_server_channel();
    ASSERT_TRUE(run_until(loop, [&] { return channel->attached(); }));

    const std::string filler(16 * 1024, 'x');
    int posted = 0;
    for (int more = 5; posted < kCap && more > 0; ++posted) {  // past the hold, within the queue
        ASSERT_EQ(post_action(user_id, "|a" + std::to_string(posted) + ";" + filler + "|"),
                  "HTTP/1.1 200 OK");
        if (channel->holding()) --more;
    }
    EXPECT_TRUE(channel->holding());
    EXPECT_GT(channel->pending_bytes(), 0u);
    EXPECT_LT(channel->unsent_bytes(), kHold + filler.size() + 64);
    EXPECT_EQ(logged("127.0.0.1 reads its action stream too slowly: actions wait (Index=1)"), 1u);
    const std::string final_action = "|a" + std::to_string(posted - 1) + ";";
    ASSERT_TRUE(read_until(
        *server, [&](const std::string& r) { return r.find(final_action) != std::string::npos; }));
    ASSERT_TRUE(run_until(loop, [&] { return !channel->holding(); }));
    size_t at = 0;
    for (int i = 0; i < posted; ++i) {
        at = server->received().find("|a" + std::to_string(i) + ";", at);
        ASSERT_NE(at, std::string::npos) << "action " << i;
    }

    // Not reading again: one user alone cannot push the stream past its bound; past the user's
    // own bound its posts are refused and nothing of them is queued.
    std::string answer;
    for (int i = 0; i < kCap; ++i) {
        answer = post_action(user_id, "|b" + std::to_string(i) + ";" + filler + "|");
        if (answer != "HTTP/1.1 200 OK") break;
    }
    EXPECT_EQ(answer, "HTTP/1.1 200 action queue full");
    EXPECT_FALSE(channel->cancelled());
    EXPECT_LE(channel->pending_bytes(), kUserActions + 64);

    // Many users can, far past the queue bound: the connection is closed.
    for (int u = 0; u < 100 && !channel->cancelled(); ++u) {
        const std::string a =
            ask("GET", "/newuser", {"Index: 1", "User_Name: U" + std::to_string(u)});
        const std::string other_id = header_of(a, "User_ID");
        const std::string other_index = header_of(a, "User_Index");
        for (int i = 0; i < kCap && !channel->cancelled(); ++i) {
            if (post_action(other_id, "|c" + std::to_string(i) + ";" + filler + "|", other_index) !=
                "HTTP/1.1 200 OK")
                break;
            EXPECT_LE(channel->pending_bytes(), kQueue + filler.size() + 64);
            EXPECT_LT(channel->unsent_bytes(), kHold + filler.size() + 64);
        }
    }
    EXPECT_TRUE(channel->cancelled());
    EXPECT_EQ(channel->pending_bytes(), 0u);
    EXPECT_EQ(logged("127.0.0.1 has left more than 262144 bytes of its action stream unread: "
                     "connection closed (Index=1)"),
              1u);
    ASSERT_TRUE(run_until(
        loop,
        [&] {
            server->read_available();
            return server->closed();
        },
        5000));

    // The joins that came in the gap were not lost with the stream: the next one begins with
    // them, and with nothing of the users' actions of that time.
    const std::string late = ask("GET", "/newuser", {"Index: 1", "User_Name: Late"});
    EXPECT_GT(channel->kept_announcements(), 0u);
    EXPECT_EQ(post_action(user_id, "|lost;|"), "HTTP/1.1 200 OK");
    auto next = open_unread("GET /actions HTTP/1.1\r\nIndex: 1\r\nID: " + id + "\r\n\r\n");
    const std::string join = "|" + header_of(late, "User_Index") + "|new;Late;";
    ASSERT_TRUE(
        read_until(*next, [&](const std::string& r) { return r.find(join) != std::string::npos; }));
    EXPECT_EQ(next->received().find("lost;"), std::string::npos);
    EXPECT_EQ(channel->kept_announcements(), 0u);
}

// Before the game server came, a game keeps only so much of its users' actions: a POST /action
// beyond it is refused and queues nothing; the relay's own announcements are always kept.
TEST_F(StreamBounds, ActionsWaitingForTheGameServerAreBounded) {
    const std::string user_id = new_user("Ann");
    relay::Vintor_RS_GameServerInterface* channel = relay.game(1)->game_server_channel();
    const std::string action = "|" + std::string(1000, 'j') + "|";
    int accepted = 0;
    std::string answer;
    while ((answer = post_action(user_id, action)) == "HTTP/1.1 200 OK") ++accepted;
    EXPECT_EQ(answer, "HTTP/1.1 200 action queue full");
    EXPECT_EQ(accepted, 4);  // the join announcement and four actions fit into 4 KiB
    const size_t waiting = channel->pending_bytes();
    EXPECT_LE(waiting, kWaiting);
    EXPECT_EQ(post_action(user_id, "|" + std::string(20, 's') + "|"),
              "HTTP/1.1 200 action queue full");
    EXPECT_EQ(channel->pending_bytes(), waiting);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "127.0.0.1 creates the following error: action queue full"),
              logs.end());
    // A second user still joins, and the game server hears of it.
    new_user("Bob");
    EXPECT_GT(channel->pending_bytes(), waiting);

    Client server(loop, port);
    server.send("GET", "/actions", {"Index: 1", "ID: " + id});
    ASSERT_TRUE(server.wait_for("|2|new;Bob;"));
    const std::string body = server.bytes.substr(server.bytes.find("\r\n\r\n") + 4);
    size_t count = 0;
    for (size_t at = body.find(action.substr(1)); at != std::string::npos;
         at = body.find(action.substr(1), at + 1))
        ++count;
    EXPECT_EQ(count, 4u);
    // With the game server there, actions are no longer refused.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post_action(user_id, action), "HTTP/1.1 200 OK");
}

}  // namespace

namespace {

// One post larger than the queue bound reaches a stream in one turn, before its reader could
// take a byte of it: a reader that keeps up is not closed for it.
TEST(StreamBoundsGrace, AReaderThatKeepsUpSurvivesAPostBeyondTheQueueBound) {
    net::EventLoop loop;
    relay::RelayProgram program;
    program.bounds.stream_hold_bytes = 16 * 1024;
    program.bounds.stream_queue_bytes = 256 * 1024;
    relay::Vintor_RS_MainInterface relay(loop, program);
    ASSERT_TRUE(relay.Start_Server(0));
    const int port = relay.Get_ServerPort();
    Client poster(loop, port);
    poster.send("GET", "/newgame", {"Game_Name: Chess"});
    const std::string id = header_of(poster.answer(), "ID");
    poster.send("GET", "/newuser", {"Index: 1", "User_Name: Ann"});
    const std::string user_id = header_of(poster.answer(), "User_ID");
    Client reader(loop, port);
    reader.send("GET", "/data", {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: 0"},
                nullptr, false);
    ASSERT_TRUE(reader.wait_for("GLOBALS.USER_LIST += 1\r\n"));
    std::string lines;
    for (int i = 0; i < 4000; ++i) lines += "BOARD.V" + std::to_string(i) + " = x\r\n";
    lines = "+ BOARD\r\n" + lines;
    poster.send("POST", "/data", {"Index: 1", "ID: " + id}, &lines);
    ASSERT_EQ(poster.answer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(reader.wait_for("BOARD.V3999 = x\r\n", 10000));
    EXPECT_FALSE(relay.game(1)->channel(1)->cancelled());
    relay.Stop_Server();
}

}  // namespace
