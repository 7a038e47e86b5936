// The relay's removal of games whose game server has gone (bounds.orphaned_game_ms), over real
// loopback connections and the relay's own once-a-second housekeeping.
#include "relay/registry.h"

#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;
using relay_test::run_for;
using relay_test::run_until;

// Long enough that posts about 600 ms apart keep a game alive, short enough that a silent game
// goes within a few seconds. The expected log text shows it in whole seconds, so 1500 ms reads
// there as "1 s".
constexpr int64_t kOrphanedMs = 1500;

relay::RelayProgram program(int64_t orphaned_ms) {
    relay::RelayProgram p;
    p.bounds.orphaned_game_ms = orphaned_ms;
    return p;
}

class OrphanedGames : public ::testing::Test {
  protected:
    // The bound is a parameter with a default, so that a derived fixture can pass another one
    // while gtest still constructs either fixture without arguments.
    explicit OrphanedGames(int64_t orphaned_ms = kOrphanedMs) : relay(loop, program(orphaned_ms)) {
        relay.OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
    }
    // Stops the server while the members still exist, so lines logged during the stop can still go
    // into `logs`.
    ~OrphanedGames() override { relay.Stop_Server(); }

    std::unique_ptr<Client> client() {
        auto c = std::make_unique<Client>(loop, port);
        EXPECT_TRUE(c->connected());
        return c;
    }
    // Sends one request on a connection of its own, which closes when `c` goes out of scope; a
    // request made this way therefore leaves no stream open behind it. On a time-out the answer is
    // incomplete or empty.
    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers, const std::string* body = nullptr) {
        auto c = client();
        c->send(method, page, headers, body);
        return c->answer();
    }
    // Returns index and ID as text, the form the header lines need; the tests convert the index
    // with std::stoi to look the game up.
    std::pair<std::string, std::string> new_game(const std::string& name) {
        const std::string a = ask("GET", "/newgame", {"Game_Name: " + name});
        return {header_of(a, "Index"), header_of(a, "ID")};
    }
    size_t removal_lines() const {
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [](const auto& l) {
            return l.find("was removed: its game server had no action stream open") !=
                   std::string::npos;
        }));
    }

    // Declared before `relay`, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the loop outlives the relay.
    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::vector<std::string> logs;
};

TEST_F(OrphanedGames, OnlyTheGameWithoutStreamOrPostsGoes) {
    const auto [gone, gone_id] = new_game("never came");
    const auto [streamed, streamed_id] = new_game("streams");
    const auto [posting, posting_id] = new_game("posts");
    // One game server keeps its action stream open; another only posts, now and then.
    auto stream = client();
    // The answer is not read here; what matters is that `stream` stays in scope and holds the
    // connection open.
    stream->send("GET", "/actions", {"Index: " + streamed, "ID: " + streamed_id});
    const std::string post = "+ SCORE\r\n";
    // Five rounds of 600 ms make about 3000 ms, twice the bound, which leaves room for the
    // once-a-second check; the posting game is never silent for 1500 ms.
    for (int i = 0; i < 5; ++i) {
        ask("POST", "/data", {"Index: " + posting, "ID: " + posting_id}, &post);
        run_for(loop, 600);
    }
    EXPECT_EQ(relay.game(std::stoi(gone)), nullptr);
    EXPECT_NE(relay.game(std::stoi(streamed)), nullptr);
    EXPECT_NE(relay.game(std::stoi(posting)), nullptr);
    EXPECT_EQ(relay.Get_GamesCount(), 2);
    EXPECT_TRUE(std::find(logs.begin(), logs.end(),
                          "game " + gone +
                              " (never came) was removed: its game server had no "
                              "action stream open and made no post for 1 s") != logs.end());
    // The removed game is gone for its game server too.
    EXPECT_NE(
        ask("GET", "/removegame", {"Index: " + gone, "ID: " + gone_id}).find(" game not found\r\n"),
        std::string::npos);
    EXPECT_NE(relay.game(std::stoi(streamed)), nullptr);
    EXPECT_EQ(removal_lines(), 1u);

    // A stream that ended counts from its end.
    stream.reset();
    // Waits at most 20 rounds of 300 ms, about 6 s, and stops once the game is gone. The posts go
    // on meanwhile, as the posting game would otherwise pass the bound too.
    for (int i = 0; i < 20 && relay.game(std::stoi(streamed)) != nullptr; ++i) {
        ask("POST", "/data", {"Index: " + posting, "ID: " + posting_id}, &post);
        run_for(loop, 300);
    }
    EXPECT_EQ(relay.game(std::stoi(streamed)), nullptr);
    EXPECT_NE(relay.game(std::stoi(posting)), nullptr);
    EXPECT_EQ(removal_lines(), 2u);
}

// No game server stream is opened here. The user's own open stream does not keep the game alive,
// and the relay closes it when the game goes.
TEST_F(OrphanedGames, AnOrphanedGameLetsGoOfItsUsers) {
    const auto [index, id] = new_game("with users");
    const std::string user = ask("GET", "/newuser", {"Index: " + index, "User_Name: anna"});
    auto stream = client();
    stream->send("GET", "/data",
                 {"Index: " + index, "User_Index: " + header_of(user, "User_Index"),
                  "User_ID: " + header_of(user, "User_ID"), "Interval: 0"});
    ASSERT_TRUE(run_until(
        loop, [&] { return relay.Get_GamesCount() == 0; }, 5000));
    EXPECT_TRUE(stream->closed_within(3000));
}

class NoOrphanRemoval : public OrphanedGames {
  protected:
    NoOrphanRemoval() : OrphanedGames(0) {}
};

TEST_F(NoOrphanRemoval, ZeroKeepsEveryGame) {
    new_game("kept");
    // Well past the 1500 ms after which the other fixture's silent games become due, with time for
    // the housekeeping to run.
    run_for(loop, 2500);
    EXPECT_EQ(relay.Get_GamesCount(), 1);
    EXPECT_EQ(removal_lines(), 0u);
}

}  // namespace
