// What each user stream receives when one request changes the game several times (a post of
// many lines, a join): every change in order at once on Interval 0, compacted at the tick on a
// periodic stream, and a user removed in the middle receives exactly what came before its
// removal. Over real loopback connections.
#include "base/restrict_warning.h"
#include "relay/registry.h"

#include "relay/hosted_game.h"
#include "relay/identifiers.h"
#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;

class HandOut : public ::testing::Test {
  protected:
    HandOut() : relay(loop, relay::RelayProgram{}) {
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
        poster = std::make_unique<Client>(loop, port);
        poster->send("GET", "/newgame", {"Game_Name: Chess"});
        id = header_of(poster->answer(), "ID");
    }
    ~HandOut() override { relay.Stop_Server(); }

    struct User {
        std::string index, id;
        std::unique_ptr<Client> stream;
    };
    User join(const std::string& name) {
        poster->send("GET", "/newuser", {"Index: 1", "User_Name: " + name});
        const std::string a = poster->answer();
        return {header_of(a, "User_Index"), header_of(a, "User_ID"), nullptr};
    }
    // Opens the user's stream and waits for its head and state (which ends with `last`).
    void open(User& user, int interval, const std::string& last) {
        user.stream = std::make_unique<Client>(loop, port);
        user.stream->send("GET", "/data",
                          {"Index: 1", "User_Index: " + user.index, "User_ID: " + user.id,
                           "Interval: " + std::to_string(interval)},
                          nullptr, false);
        ASSERT_TRUE(user.stream->wait_for(last + "\r\n")) << user.stream->bytes;
        user.stream->take();
    }
    void post(const std::string& lines) {
        poster->send("POST", "/data", {"Index: 1", "ID: " + id}, &lines);
        ASSERT_EQ(poster->answer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }

    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::unique_ptr<Client> poster;
    std::string id;
};

TEST_F(HandOut, OnePostReachesEveryStreamChangeByChange) {
    User ann = join("Ann"), bob = join("Bob"), cid = join("Cid"), dee = join("Dee");
    open(ann, 0, "GLOBALS.USER_LIST += 4");
    open(bob, 0, "GLOBALS.USER_LIST += 4");
    open(dee, 50, "GLOBALS.USER_LIST += 4");
    // Cid has no stream yet: its queue keeps, compacted, what the post brings.
    post("+ BOARD\r\nBOARD.A = 1\r\nBOARD.A = 2\r\n- USER2\r\nBOARD.B = x\r\n");

    const std::string all =
        "+ BOARD\r\nBOARD.A = 1\r\nBOARD.A = 2\r\nGLOBALS.USER_LIST -= 2\r\n- USER2\r\n"
        "BOARD.B = x\r\n";
    ASSERT_TRUE(ann.stream->wait_for(all));
    EXPECT_EQ(ann.stream->take(), all);
    // The removed user's stream ends after the change that took it off the list.
    EXPECT_TRUE(bob.stream->closed_within());
    EXPECT_EQ(bob.stream->take(),
              "+ BOARD\r\nBOARD.A = 1\r\nBOARD.A = 2\r\nGLOBALS.USER_LIST -= 2\r\n");
    const std::string compacted =
        "+ BOARD\r\nBOARD.A = 2\r\nGLOBALS.USER_LIST -= 2\r\n- USER2\r\nBOARD.B = x\r\n";
    ASSERT_TRUE(dee.stream->wait_for(compacted));
    EXPECT_EQ(dee.stream->take(), compacted);

    cid.stream = std::make_unique<Client>(loop, port);
    cid.stream->send("GET", "/data",
                     {"Index: 1", "User_Index: 3", "User_ID: " + cid.id, "Interval: 0"}, nullptr,
                     false);
    ASSERT_TRUE(cid.stream->wait_for("BOARD.B = x\r\n"));
    const std::string state = cid.stream->take();
    EXPECT_NE(state.find("+ USER4\r\n"), std::string::npos);
    EXPECT_EQ(state.find("BOARD.A = 1\r\n"), std::string::npos);
    EXPECT_NE(state.find(compacted), std::string::npos);
}

TEST_F(HandOut, AJoinReachesTheOthersInOrderAndTheNewcomerOnlyItsListEntry) {
    User ann = join("Ann");
    open(ann, 0, "GLOBALS.USER_LIST += 1");
    User bob = join("Bob");
    const std::string digest = relay::identifier_digest(bob.id);
    const std::string lines =
        "GLOBALS.USER_INDEXCOUNTER = 2\r\n+ USER2\r\nUSER2.USER_NAME = Bob\r\n"
        "USER2.USER_ID = " +
        digest +
        "\r\nUSER2.CAMERA_X = 0\r\nUSER2.CAMERA_Y = 0\r\n"
        "GLOBALS.USER_LIST += 2\r\n";
    ASSERT_TRUE(ann.stream->wait_for(lines));
    EXPECT_EQ(ann.stream->take(), lines);

    bob.stream = std::make_unique<Client>(loop, port);
    bob.stream->send("GET", "/data",
                     {"Index: 1", "User_Index: 2", "User_ID: " + bob.id, "Interval: 0"}, nullptr,
                     false);
    ASSERT_TRUE(bob.stream->wait_for("GLOBALS.USER_LIST += 2\r\n"));
    const std::string state = bob.stream->take();
    // Its own join appears once: in the state, with the list entry after it.
    const size_t object = state.find("+ USER2\r\n");
    ASSERT_NE(object, std::string::npos);
    EXPECT_EQ(state.find("+ USER2\r\n", object + 1), std::string::npos);
    EXPECT_EQ(state.substr(state.size() - 24), "GLOBALS.USER_LIST += 2\r\n");
    EXPECT_NE(state.find("GLOBALS.USER_INDEXCOUNTER = 2\r\n"), std::string::npos);
}

TEST_F(HandOut, APostAndAStreamRequestArrivingTogetherGiveEachChangeOnce) {
    User ann = join("Ann"), bob = join("Bob");
    open(ann, 0, "GLOBALS.USER_LIST += 2");
    const std::string lines = "+ BOARD\r\nBOARD.A = 1\r\n";
    // Both requests are on their way before the relay gets its next turn.
    bob.stream = std::make_unique<Client>(loop, port);
    poster->send("POST", "/data", {"Index: 1", "ID: " + id}, &lines);
    bob.stream->send("GET", "/data",
                     {"Index: 1", "User_Index: 2", "User_ID: " + bob.id, "Interval: 0"}, nullptr,
                     false);
    ASSERT_EQ(poster->answer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_TRUE(ann.stream->wait_for(lines));
    EXPECT_EQ(ann.stream->take(), lines);
    ASSERT_TRUE(bob.stream->wait_for("BOARD.A = 1\r\n"));
    EXPECT_TRUE(bob.stream->quiet_for(50));
    const std::string bobs = bob.stream->take();
    const size_t board = bobs.find("+ BOARD\r\n");
    ASSERT_NE(board, std::string::npos);
    EXPECT_EQ(bobs.find("+ BOARD\r\n", board + 1), std::string::npos);
    EXPECT_EQ(bobs.substr(bobs.size() - lines.size()), lines);
}

TEST_F(HandOut, PostsDuringALongPassReachEveryStreamOnceAndInOrder) {
    // More streams than one turn of the loop writes to, so posts land while a pass is under
    // way and the streams not yet visited take several posts at once; every other stream
    // flushes periodically, and those tick together.
    std::vector<User> users;
    VINTOR_BOGUS_RESTRICT_BEGIN
    for (int i = 0; i < 150; ++i) users.push_back(join("U" + std::to_string(i)));
    VINTOR_BOGUS_RESTRICT_END
    for (size_t i = 0; i < users.size(); ++i)
        open(users[i], i % 2 == 0 ? 0 : 20, "GLOBALS.USER_LIST += 150");
    std::string all = "+ BOARD\r\n";
    post(all);
    for (int i = 0; i < 6; ++i) {
        const std::string line = "BOARD.V" + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
        all += line;
        post(line);
    }
    for (User& user : users) {
        ASSERT_TRUE(user.stream->wait_for(all)) << user.index << ": " << user.stream->bytes;
        EXPECT_EQ(user.stream->take(), all) << user.index;
    }
}

TEST_F(HandOut, PeriodicStreamsOfSeveralIntervalsAndReopenedOnesGetEveryLineOnce) {
    // Streams of one interval tick together and those of another on their own; a stream that
    // goes from periodic to immediate and back, or leaves its interval's streams while others
    // stay, neither loses nor repeats a line, and a stream with nothing new stays silent.
    std::vector<User> users;
    const char* intervals[] = {"30", "30", "70", "30", "0"};
    for (const char* name : {"U0", "U1", "U2", "U3", "U4"}) users.push_back(join(name));
    for (size_t i = 0; i < users.size(); ++i)
        open(users[i], std::stoi(intervals[i]), "GLOBALS.USER_LIST += 5");
    std::vector<std::string> expected(users.size());
    auto post_and_wait = [&](const std::string& lines) {
        post(lines);
        for (size_t i = 0; i < users.size(); ++i) {
            expected[i] += lines;
            ASSERT_TRUE(users[i].stream->wait_for(expected[i]))
                << i << ": " << users[i].stream->bytes;
        }
    };
    auto reopen = [&](size_t i, const char* interval) {
        EXPECT_TRUE(users[i].stream->quiet_for(80)) << i;
        EXPECT_EQ(users[i].stream->take(), expected[i]) << i;
        expected[i].clear();
        users[i].stream = std::make_unique<Client>(loop, port);
        users[i].stream->send("GET", "/data",
                              {"Index: 1", "User_Index: " + users[i].index,
                               "User_ID: " + users[i].id, std::string("Interval: ") + interval},
                              nullptr, false);
        ASSERT_TRUE(users[i].stream->wait_for("\r\n\r\n"));
        users[i].stream->take();
    };
    post_and_wait("+ BOARD\r\nBOARD.A = 1\r\n");
    reopen(1, "0");
    reopen(3, "70");
    post_and_wait("BOARD.A = 2\r\nBOARD.B = x\r\n");
    reopen(1, "30");
    post_and_wait("BOARD.C = 3\r\n");
    for (size_t i = 0; i < users.size(); ++i) {
        EXPECT_TRUE(users[i].stream->quiet_for(80)) << i;
        EXPECT_EQ(users[i].stream->take(), expected[i]) << i;
    }
}

TEST_F(HandOut, PeriodicStreamsTakeTheirChangesAtTheTickAndTheGameLetsThemGo) {
    // Dee's stream flushes periodically: what comes between its ticks waits in the game, once
    // for every such stream, and goes once the tick has taken it. A post longer than the game
    // keeps waiting for a stream is handed over in the pass instead; either way every line
    // arrives once and in order.
    User ann = join("Ann"), dee = join("Dee");
    open(ann, 0, "GLOBALS.USER_LIST += 2");
    open(dee, 200, "GLOBALS.USER_LIST += 2");
    relay::Vintor_RS_AGame* game = relay.game(1);
    ASSERT_NE(game, nullptr);
    std::string small = "+ BOARD\r\nBOARD.A = 1\r\n";
    post(small);
    ASSERT_TRUE(ann.stream->wait_for(small));
    ASSERT_TRUE(dee.stream->wait_for(small));
    EXPECT_TRUE(ann.stream->quiet_for(50));
    EXPECT_EQ(game->pending_changes(), 0u);

    std::string large;
    for (int i = 0; i < 5000; ++i)
        large += "BOARD.V" + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
    post(large);
    post("BOARD.A = 2\r\n");
    const std::string all = small + large + "BOARD.A = 2\r\n";
    ASSERT_TRUE(ann.stream->wait_for(all));
    EXPECT_EQ(ann.stream->take(), all);
    ASSERT_TRUE(dee.stream->wait_for(all));
    EXPECT_EQ(dee.stream->take(), all);
    EXPECT_TRUE(ann.stream->quiet_for(50));
    EXPECT_EQ(game->pending_changes(), 0u);
}

TEST(HandOutGame, AUserLeavingBehindThePassLeavesNoChannelWithoutItsChanges) {
    net::EventLoop loop;
    relay::Vintor_RS_AGame game(loop);
    game.Set_Index(1);
    constexpr int kUsers = 150;
    for (int i = 0; i < kUsers; ++i) ASSERT_TRUE(game.New_User("U", relay::identifier_digest("a")));
    loop.context().poll();
    loop.context().restart();
    game.Make_Changes(model::ParseChanges("+ BOARD\r\nBOARD.A = 1\r\n"));
    // One turn: the pass has visited only the first channels. The user leaving from the front
    // moves the last channel, not yet visited, into a position the pass has left behind; a
    // post comes meanwhile too.
    ASSERT_EQ(loop.context().poll_one(), 1u);
    game.Make_Changes(model::ParseChanges("BOARD.B = 1\r\n- USER2\r\n"));
    loop.context().poll();
    const std::vector<std::string> tail = {"+ BOARD", "BOARD.A = 1", "BOARD.B = 1",
                                           "GLOBALS.USER_LIST -= 2", "- USER2"};
    ASSERT_EQ(game.Get_UserCount(), kUsers - 1);
    for (int i = 1; i <= kUsers; ++i) {
        if (i == 2) continue;
        const model::ChangeQueue queued = game.channel(i)->queued();
        ASSERT_GE(queued.size(), tail.size());
        std::vector<std::string> got;
        for (size_t k = queued.size() - tail.size(); k < queued.size(); ++k)
            got.push_back(queued[k]->line());
        EXPECT_EQ(got, tail) << "user " << i;
    }
}

TEST(HandOutGame, ChangesLeftForTheNextTurnDieWithTheirGame) {
    net::EventLoop loop;
    auto game = std::make_unique<relay::Vintor_RS_AGame>(loop);
    game->Set_Index(1);
    ASSERT_TRUE(game->New_User("Ann", relay::identifier_digest("a")));
    game->Make_Changes(model::ParseChanges("+ BOARD\r\nBOARD.A = 1\r\n"));
    // Looking at a channel takes what is pending for it, before the loop has had its turn.
    const model::ChangeQueue queued = game->channel(1)->queued();
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(queued[queued.size() - 2]->line(), "+ BOARD");
    EXPECT_EQ(queued.back()->line(), "BOARD.A = 1");
    game->Make_Changes(model::ParseChanges("BOARD.A = 2\r\n"));
    game.reset();
    loop.context().run_for(std::chrono::milliseconds(20));
}

}  // namespace
