/*
 * Runs a relay and its clients on one event loop over loopback connections and checks three
 * things: the bytes a client receives, the log lines, and the relay's own state. The fixture
 * starts the relay, collects its log and offers helpers that send one request and read the answer.
 * Tests chain these helpers: a game must exist before a user can join it, and the ID and User_ID
 * from those answers authorise the later posts, streams and removals. Streams need a client of
 * their own that stays alive, while the change that feeds them is posted over another connection.
 */
#include "relay/registry.h"

#include "base/text.h"
#include "relay/identifiers.h"
#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;

// A relay program whose data.maxgamescount is asked of max_games.
relay::RelayProgram program_with(std::function<int32_t()> max_games) {
    relay::RelayProgram p;
    // The callable is stored, not a number, so the limit can still change after the relay has been
    // built.
    p.MaxGamesCount = std::move(max_games);
    return p;
}

class Registry : public ::testing::Test {
  protected:
    // The lambda reads the fixture's max_games at the time of the call, so a test changes the
    // limit by plain assignment while the relay runs.
    Registry() : relay(loop, program_with([this] { return max_games; })) {
        // Set before the start, so that lines logged while starting are collected too.
        relay.OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        // Port 0 lets the system pick a free port, so the number has to be read back before a
        // client can connect.
        EXPECT_TRUE(relay.Start_Server(0));
        port = relay.Get_ServerPort();
    }
    // The log callback writes to logs, which is declared after relay and so destroyed before it.
    // Stopping here, in the destructor body, happens while every member still exists.
    ~Registry() override { relay.Stop_Server(); }

    std::unique_ptr<Client> client() {
        auto c = std::make_unique<Client>(loop, port);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns one. A failed connect is reported, but the test goes on.
        EXPECT_TRUE(c->connected());
        return c;
    }
    // One request on a fresh connection; the answer.
    std::string ask(const std::string& method, const std::string& page,
                    const std::vector<std::string>& headers = {},
                    const std::string* body = nullptr) {
        // The client lives only until this function returns, so this helper suits requests with
        // one complete answer, not a stream that must stay open.
        auto c = client();
        c->send(method, page, headers, body);
        return c->answer();
    }
    std::pair<std::string, std::string> new_game(const std::string& name) {
        // Both values stay text, ready to be put into later headers. For a refused game they are
        // empty, as header_of yields "" for a header that is not there.
        const std::string a = ask("GET", "/newgame", {"Game_Name: " + name});
        return {header_of(a, "Index"), header_of(a, "ID")};
    }
    std::string new_user(const std::string& index, const std::string& name) {
        // Only the User_ID is returned. Callers rely on the join order for the index: the first
        // user of a new game is 1, the next 2.
        return header_of(ask("GET", "/newuser", {"Index: " + index, "User_Name: " + name}),
                         "User_ID");
    }
    bool logged(const std::string& line) const {
        // Compares whole lines, so the expected text must match exactly, including index and
        // punctuation.
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    // Declared before relay, which is constructed with it, and therefore destroyed after it.
    net::EventLoop loop;
    int32_t max_games = 100;
    relay::Vintor_RS_MainInterface relay;
    int port = 0;
    std::vector<std::string> logs;
};

TEST_F(Registry, FixedAndErrorAnswersByteForByte) {
    auto c = client();
    c->send("GET", "/newgame", {"Game_Name: Chess"});
    const std::string a = c->answer();
    const std::string id = header_of(a, "ID");
    // Must hold before going on, since the expected bytes below are built around this id.
    ASSERT_EQ(id.size(), relay::kIdentifierLength);
    EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nIndex: 1\r\nID: " + id +
                     "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
                     "Keep-Alive\r\n\r\n");
    // Sent on the same connection, which shows that Keep-Alive is honoured after the first answer.
    // The error also has status 200; only the reason text tells it apart.
    c->send("GET", "/");
    const std::string e = c->answer();
    const std::string& page = relay.error_page();
    EXPECT_EQ(e,
              "HTTP/1.1 200 bad command\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: "
              "text/html\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" + page);
    EXPECT_TRUE(logged("127.0.0.1 has created game \"Chess\" (Index=1)"));
    EXPECT_TRUE(logged("127.0.0.1 creates the following error: bad command"));
    // The ID authorises changes to the game, so no log line may contain it.
    for (const std::string& line : logs) EXPECT_EQ(line.find(id), std::string::npos);
}

// A numbered post is applied once: a repetition of a number applied (its answer was lost) is
// answered as if applied and logged; posts without a number are applied as always; a number
// that is none is refused. Every numbered post is told where the game's numbers stand.
TEST_F(Registry, NumberedPostsAreAppliedOnce) {
    const auto [index, id] = new_game("Chess");
    struct Post {
        const char* number;  // nullptr: no header
        const char* element;
        const char* reason;
        const char* answered;  // the answer's Post_Number ("" when none)
        bool repeat_logged;
    };
    // The rows build on each other through the last number applied. Surrounding blanks are
    // ignored, so " 2 " counts as 2, and a gap is allowed, so 7 may follow 2. After that, 3 and 7
    // are both repeats and are answered with 7, the last number, not with their own. The refused
    // rows leave the last number at 7, so 8 is still new at the end.
    const Post posts[] = {
        {"1", "a", "OK", "1", false},
        {"1", "a", "OK", "1", true},
        {nullptr, "b", "OK", "", false},
        {" 2 ", "c", "OK", "2", false},
        {"7", "d", "OK", "7", false},
        {"3", "x", "OK", "7", true},
        {"7", "x", "OK", "7", true},
        {"0", "x", "invalid header", "", false},
        {"-8", "x", "invalid header", "", false},
        {"8e", "x", "invalid header", "", false},
        {"1234567890123456789", "x", "invalid header", "", false},
        {"8", "e", "OK", "8", false},
    };
    auto c = client();
    // Creates the object whose list the rows extend. It is posted without a number, so the first
    // row can still use 1.
    const std::string object = "+ A\r\n";
    c->send("POST", "/data", {"Index: " + index, "ID: " + id}, &object);
    ASSERT_NE(c->answer().find(" 200 OK\r\n"), std::string::npos);
    for (const Post& p : posts) {
        SCOPED_TRACE(p.number ? p.number : "none");
        // Without this, a repeat line logged for an earlier row could be taken for one of this
        // row.
        logs.clear();
        std::vector<std::string> headers = {"Index: " + index, "ID: " + id};
        if (p.number) headers.push_back(std::string("Post_Number: ") + p.number);
        const std::string body = std::string("A.L += ") + p.element + "\r\n";
        c->send("POST", "/data", headers, &body);
        const std::string a = c->answer();
        // rfind with position 0 matches only at the start, so this tests the status line as a
        // prefix.
        EXPECT_EQ(a.rfind(std::string("HTTP/1.1 200 ") + p.reason + "\r\n", 0), 0u) << a;
        EXPECT_EQ(header_of(a, "Post_Number"), p.answered);
        // Built for every row but expected only where repeat_logged is set. The log shows the
        // trimmed number sent and the last one applied, for example 3 and 7.
        const std::string repeat =
            std::string("post number ") + base::trim(p.number ? p.number : "") +
            " of game 1 repeats one applied (last " + p.answered + "): answered, not applied again";
        EXPECT_EQ(logged(repeat), p.repeat_logged);
        if (!p.repeat_logged) {
            for (const std::string& line : logs) EXPECT_EQ(line.find("repeats"), std::string::npos);
        }
    }
    // The elements of applied posts stand here in order, each once. An "x" would betray a repeated
    // or refused post that was applied, and a second "a" a repeated 1.
    const std::string* list = relay.game(1)->area()->GetObject("A")->find_value("L");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(*list, "|a|b|c|d|e|");

    // A numbered post that gives the game another index is answered as any other.
    const std::string move = "GLOBALS.GAME_INDEX = 9\r\n";
    c->send("POST", "/data", {"Index: " + index, "ID: " + id, "Post_Number: 9"}, &move);
    const std::string a = c->answer();
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_EQ(header_of(a, "Post_Number"), "9");
    ASSERT_NE(relay.game(9), nullptr);
    // The last number moves with the game to its new index, so repeats are still recognised there.
    EXPECT_EQ(relay.game(9)->last_post_number(), 9);
}

TEST_F(Registry, HandlersAreReleasedAboutASecondAfterTheirConnectionEnds) {
    auto a = client();
    auto b = client();
    const std::string body = "x";
    a->send("POST", "/ping", {}, &body);
    EXPECT_FALSE(a->answer().empty());
    // Only one client has sent anything, yet both count: a handler belongs to an open connection,
    // not to a request.
    EXPECT_EQ(relay.handler_count(), 2u);
    a->close();
    b->close();
    EXPECT_TRUE(relay_test::run_until(
        loop, [&] { return relay.handler_count() == 0; }, 2500));
}

// A handler that let go of its connection is released once the turn of the loop in which it
// did so is over, not inside its own event and not at a later housekeeping tick; one that
// holds its connection stays.
TEST_F(Registry, HandlersAreReleasedOnceTheTurnThatEndedTheirConnectionIsOver) {
    const auto [index, id] = new_game("Chess");
    const std::string user_id = new_user(index, "Bob");
    auto bystander = client();
    const std::string body = "x";
    bystander->send("POST", "/ping", {}, &body);
    ASSERT_FALSE(bystander->answer().empty());
    // Waits until the handlers of the two setup requests are gone, so that the bystander's is the
    // only one left and the counts below start from 1.
    ASSERT_TRUE(relay_test::run_until(loop, [&] { return relay.handler_count() == 1; }));

    struct Case {
        const char* name;
        std::vector<std::string> headers;
        bool keep_alive;
        const char* page;
        const char* seen;  // what the client sees once the relay's event has let go
    };
    const std::vector<Case> cases = {
        {"answered, then closed", {}, false, "/ping", nullptr},
        {"handed over to a stream",
         {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: 0"},
         true,
         "/data",
         "GLOBALS.USER_LIST += 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = client();
        // A count of 2 proves that the relay has taken the new connection before the request is
        // sent.
        ASSERT_TRUE(relay_test::run_until(loop, [&] { return relay.handler_count() == 2; }));
        // Wrapping one side in std::string compares the text; two const char pointers would be
        // compared by address.
        conn->send(c.page == std::string("/ping") ? "POST" : "GET", c.page, c.headers,
                   c.page == std::string("/ping") ? &body : nullptr, c.keep_alive);
        if (c.seen) {
            ASSERT_TRUE(conn->wait_for(c.seen));
        } else {
            ASSERT_TRUE(conn->closed_within());
        }
        // Only what is ready runs: no housekeeping tick is waited for.
        loop.poll();
        // Checked directly instead of with run_until, since waiting would also accept a release at
        // a later tick. The one left is the bystander's.
        EXPECT_EQ(relay.handler_count(), 1u);
    }
}

TEST_F(Registry, HandOverReleasesTheHandlerButKeepsTheStream) {
    const auto [index, id] = new_game("Chess");
    const std::string user_id = new_user(index, "Bob");
    auto data = client();
    data->send("GET", "/data", {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: 0"});
    ASSERT_TRUE(data->wait_for("GLOBALS.USER_LIST += 1\r\n"));
    // The handler count reaches zero while the stream is still open; the change posted next must
    // arrive on it all the same.
    EXPECT_TRUE(relay_test::run_until(
        loop, [&] { return relay.handler_count() == 0; }, 2500));
    const std::string change = "USER1.CAMERA_X = 3\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + id}, &change);
    EXPECT_TRUE(data->wait_for("USER1.CAMERA_X = 3\r\n"));
    // Position 0 means that nothing precedes the head and that the state follows it directly. The
    // head has no Content-Length, as the stream ends only when it is closed.
    EXPECT_EQ(data->bytes.find("HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\n"
                               "Content-Type: text/plain\r\nConnection: Close\r\n\r\n+ GLOBALS"),
              0u);
}

TEST_F(Registry, NumberThatDoesNotFitIsNotAnswered) {
    new_game("Chess");
    auto c = client();
    // 99999999999 is beyond the 32-bit maximum of 2147483647.
    c->send("GET", "/newuser", {"Index: 99999999999", "User_Name: Bob"});
    // Taken after the game was created, so that only lines caused by the bad request would make a
    // difference.
    const size_t lines = logs.size();
    // Closed without a byte: nothing would ever answer it.
    EXPECT_TRUE(c->closed_within());
    EXPECT_EQ(c->take(), "");
    EXPECT_EQ(logs.size(), lines);
    EXPECT_EQ(relay.game(1)->Get_UserCount(), 0);
    // A fitting number on another connection is answered as usual.
    EXPECT_EQ(header_of(ask("GET", "/newuser", {"Index: 1x", "User_Name: Bob"}), "User_Index"),
              "1");
}

TEST_F(Registry, WithoutKeepAliveTheConnectionClosesAfterTheAnswer) {
    auto c = client();
    const std::string body = "abc";
    // The last argument asks for no keep-alive. The answer's head still says Keep-Alive, so only
    // the close itself shows that the request was honoured.
    c->send("POST", "/ping", {}, &body, false);
    EXPECT_TRUE(c->closed_within());
    EXPECT_NE(c->take().find("Content-Length: 3\r\nConnection: Keep-Alive\r\n\r\nabc"),
              std::string::npos);
}

TEST_F(Registry, GameLimitFollowsTheSetting) {
    max_games = 2;
    const auto first = new_game("A");
    new_game("B");
    // The status line with its line end is 37 characters; the 38th is the first letter of the next
    // header.
    EXPECT_EQ(ask("GET", "/newgame", {"Game_Name: C"}).substr(0, 38),
              "HTTP/1.1 200 no more games accepted\r\nS");
    // Zero means no limit: a game is accepted although two exist. It gets index 3, so the refused
    // request used up none.
    max_games = 0;
    EXPECT_EQ(new_game("C").first, "3");
    max_games = 3;
    // With three games and a limit of 3, removal is what makes room. The new game gets 4, not the
    // freed index 1, which leaves games 2, 3 and 4.
    ask("GET", "/removegame", {"Index: 1", "ID: " + first.second});
    EXPECT_EQ(new_game("D").first, "4");
    EXPECT_EQ(relay.Get_GamesCount(), 3);
}

TEST_F(Registry, RemoveGameAnnouncesEveryUserThenClosesEverything) {
    const auto [index, id] = new_game("Chess");
    auto actions = client();
    // Opened before any user joins, so it carries every join and can be waited on below.
    actions->send("GET", "/actions", {"Index: 1", "ID: " + id});
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<Client>> streams;
    for (const char* name : {"Ann", "Ben", "Cid"}) {
        ids.push_back(new_user(index, name));
        auto s = client();
        s->send("GET", "/data",
                {"Index: 1", "User_Index: " + std::to_string(ids.size()), "User_ID: " + ids.back(),
                 "Interval: 0"});
        ASSERT_TRUE(s->wait_for("GLOBALS.USER_LIST += " + std::to_string(ids.size()) + "\r\n"));
        streams.push_back(std::move(s));
    }
    // Once the last join has arrived, everything before the removal can be taken off, leaving only
    // the removal lines to compare.
    ASSERT_TRUE(actions->wait_for("|3|new;Cid;"));
    actions->take();
    EXPECT_NE(ask("GET", "/removegame", {"Index: 1", "ID: " + id}).find(" 200 OK\r\n"),
              std::string::npos);
    // The users stand as 1, 2, 3. Removing 1 moves 3 to the front, removing 3 moves 2 there, so
    // the order announced is 1, 3, 2.
    EXPECT_TRUE(actions->closed_within());
    // The first user goes first, then the last moves into its place.
    EXPECT_EQ(actions->take(), "|1|remove;|\r\n|3|remove;|\r\n|2|remove;|\r\n");
    for (auto& s : streams) EXPECT_TRUE(s->closed_within());
    EXPECT_EQ(relay.Get_GamesCount(), 0);
    EXPECT_TRUE(logged("127.0.0.1 has removed game (Index=1)"));
}

TEST_F(Registry, LeavingUserHearsItsOwnRemovalBeforeTheClose) {
    const auto [index, id] = new_game("Chess");
    const std::string user_id = new_user(index, "Ann");
    auto s = client();
    s->send("GET", "/data", {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: 0"});
    ASSERT_TRUE(s->wait_for("GLOBALS.USER_LIST += 1\r\n"));
    s->take();
    // The game server removes a user by removing its object. The user's own stream shows this only
    // as the change of the user list, followed by the close.
    const std::string change = "- USER1\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + id}, &change);
    EXPECT_TRUE(s->closed_within());
    EXPECT_EQ(s->take(), "GLOBALS.USER_LIST -= 1\r\n");
    EXPECT_EQ(relay.game(1)->Get_UserCount(), 0);
}

TEST_F(Registry, PeriodicFlushJoinsChangesOfOneInterval) {
    const auto [index, id] = new_game("Chess");
    const std::string user_id = new_user(index, "Ann");
    auto s = client();
    s->send("GET", "/data", {"Index: 1", "User_Index: 1", "User_ID: " + user_id, "Interval: 300"});
    ASSERT_TRUE(s->wait_for("Connection: Close\r\n\r\n"));
    // The head is sent at once, but the state waits for the first tick. 150 ms is half the
    // interval, so nothing may have arrived yet.
    EXPECT_TRUE(s->quiet_for(150));
    ASSERT_TRUE(s->wait_for("GLOBALS.USER_LIST += 1\r\n", 1000));
    s->take();
    relay::Vintor_RS_UserInterface* channel = relay.game(1)->channel(1);
    ASSERT_TRUE(channel->flushes_periodically());
    const std::string changes =
        "USER1.CAMERA_X = 1\r\nUSER1.CAMERA_Y = 2\r\nUSER1.CAMERA_Y = 3\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + id}, &changes);
    // Three changes leave two entries, because the second value of CAMERA_Y replaces the first.
    // This has to be read before the next tick empties the queue.
    EXPECT_EQ(channel->queued().size(), 2u);
    ASSERT_TRUE(s->wait_for("USER1.CAMERA_Y = 3\r\n", 1000));
    EXPECT_EQ(s->take(), "USER1.CAMERA_X = 1\r\nUSER1.CAMERA_Y = 3\r\n");
    // Ticks with nothing pending write nothing and hold nothing back.
    EXPECT_TRUE(s->quiet_for(700));
    const std::string later = "USER1.CAMERA_X = 9\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + id}, &later);
    EXPECT_TRUE(s->wait_for("USER1.CAMERA_X = 9\r\n", 1000));
}

TEST_F(Registry, StopDropsEverythingAndStartBeginsAgain) {
    const auto [index, id] = new_game("Chess");
    auto actions = client();
    actions->send("GET", "/actions", {"Index: 1", "ID: " + id});
    ASSERT_TRUE(actions->wait_for("Connection: Close\r\n\r\n"));
    relay.Stop_Server();
    EXPECT_FALSE(relay.running());
    EXPECT_EQ(relay.Get_ServerPort(), 0);
    EXPECT_EQ(relay.Get_GamesCount(), 0);
    EXPECT_EQ(relay.handler_count(), 0u);
    EXPECT_TRUE(actions->closed_within());
    ASSERT_TRUE(relay.Start_Server(0));
    // Starting on port 0 again may give another port, so the helpers need the new number.
    port = relay.Get_ServerPort();
    // The old index and ID are valid in form but no longer known. Indexes also start over, so the
    // next game is 1 again.
    EXPECT_NE(ask("GET", "/removegame", {"Index: 1", "ID: " + id}).find(" 200 game not found\r\n"),
              std::string::npos);
    EXPECT_EQ(new_game("Again").first, "1");
}

TEST_F(Registry, PortInUseIsReported) {
    // Shares the loop with the fixture's relay and asks for the port that one already holds.
    relay::Vintor_RS_MainInterface second(loop);
    std::vector<std::string> lines;
    second.OnLogMessage = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_FALSE(second.Start_Server(port));
    EXPECT_EQ(lines, (std::vector<std::string>{"cannot listen on port " + std::to_string(port)}));
    // Stopping after a failed start must be harmless, both for this relay and for the one that
    // owns the port.
    second.Stop_Server();
    // The first relay is untouched.
    const std::string body = "still";
    EXPECT_NE(ask("POST", "/ping", {}, &body).find("\r\n\r\nstill"), std::string::npos);
}

// A game server that sets the user counter to the last index leaves no index for a new user:
// the join is refused, and the relay goes on.
TEST_F(Registry, NoUserIndexLeftIsAnErrorAnswer) {
    const auto g = new_game("A");
    // 2147483647 is the largest 32-bit signed value, so the counter cannot go one further.
    const std::string last = "GLOBALS.USER_INDEXCOUNTER = 2147483647\r\n";
    ask("POST", "/data", {"Index: 1", "ID: " + g.second}, &last);
    EXPECT_NE(ask("GET", "/newuser", {"Index: 1", "User_Name: Ann"})
                  .find(" 200 no user index left\r\n"),
              std::string::npos);
    EXPECT_EQ(relay.game(1)->Get_UserCount(), 0);
    EXPECT_EQ(new_game("B").first, "2");
}

// An index and an identifier digest belong to one game: a post that would give a game one of
// another game's (or an index ever handed out to another) is dropped, and the game keeps its own.
TEST_F(Registry, AGameCannotTakeAnotherGamesIndexOrDigest) {
    const auto g1 = new_game("A");
    const auto g2 = new_game("B");
    const std::string digest1 = relay.game(1)->Get_ID();
    const std::string takeover = "GLOBALS.GAME_INDEX = 1\r\nGLOBALS.GAME_ID = " + digest1 + "\r\n";
    // The answer is OK although both lines are dropped, so the poster cannot tell from it; the
    // state has to be checked.
    EXPECT_NE(ask("POST", "/data", {"Index: 2", "ID: " + g2.second}, &takeover).find(" 200 OK\r\n"),
              std::string::npos);
    EXPECT_EQ(relay.game(1)->Get_GameName(), "A");
    EXPECT_EQ(relay.game(2)->Get_GameName(), "B");
    // The relay holds a digest of the ID, while the ID itself went to the creator in the answer.
    EXPECT_EQ(relay.game(2)->Get_ID(), relay::identifier_digest(g2.second));
    EXPECT_EQ(*relay.game(2)->area()->GetObject("GLOBALS")->find_value("GAME_INDEX"), "2");
    // Removed, its index still belongs to it.
    ask("GET", "/removegame", {"Index: 1", "ID: " + g1.second});
    // Index 1 is free by now but was once handed to another game, so game 2 still may not take it.
    const std::string reuse = "GLOBALS.GAME_INDEX = 1\r\n";
    ask("POST", "/data", {"Index: 2", "ID: " + g2.second}, &reuse);
    EXPECT_EQ(relay.game(1), nullptr);
    ASSERT_NE(relay.game(2), nullptr);

    // An index no game ever had may be taken; a new game then skips it, and the old one is kept.
    const std::string fresh = "GLOBALS.GAME_INDEX = 3\r\n";
    ask("POST", "/data", {"Index: 2", "ID: " + g2.second}, &fresh);
    ASSERT_NE(relay.game(3), nullptr);
    EXPECT_EQ(relay.game(3)->Get_GameName(), "B");
    // The last index handed out was 2, and 3 is now taken by game B, so the new game gets 4.
    EXPECT_EQ(new_game("C").first, "4");
    const std::string back = "GLOBALS.GAME_INDEX = 2\r\n";
    // The request must name the game by its current index, 3. Going back to 2 is allowed, because
    // that index was its own.
    ask("POST", "/data", {"Index: 3", "ID: " + g2.second}, &back);
    EXPECT_EQ(relay.game(2)->Get_GameName(), "B");
    EXPECT_EQ(relay.game(3), nullptr);
}

}  // namespace
