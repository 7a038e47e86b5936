#include "gameserver/change_poster.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gameserver/fake_relay.h"
#include "http/server.h"
#include "model/change.h"

namespace gameserver {
namespace {

using testing::FakeRelay;
using testing::FakeRequest;
using testing::Reply;
using testing::run_until;

model::ChangePtr change(const char* line) {
    auto c = std::make_shared<model::VintorArea_AChange>();
    EXPECT_TRUE(c->InitByString(line)) << line;
    return c;
}

struct PosterFixture : ::testing::Test {
    net::EventLoop loop;
    std::unique_ptr<FakeRelay> relay = std::make_unique<FakeRelay>(loop);
    Vintor_GS_SendDataInterface poster{loop};
    std::vector<std::string> events;

    PosterFixture() {
        poster.retry_delay_ms = 300;
        poster.OnNewGame = [this](int32_t index, const std::string& id) {
            events.push_back("NewGame " + std::to_string(index) + " " + id);
        };
        poster.OnGameRemoved = [this] { events.push_back("GameRemoved"); };
        poster.OnError = [this](const std::string& text) { events.push_back("Error " + text); };
        poster.OnChangeTooLarge = [this](const std::string& text) {
            events.push_back("TooLarge " + text);
        };
        poster.Set_myRelayServer(relay->address());
        relay->handler = [](const FakeRequest& r) {
            if (r.page == "/newgame")
                return testing::ok_answer("Index: 4\r\nID: abcdefghij0123456789\r\n");
            return testing::ok_answer();
        };
    }

    // Creates the game and waits for the confirmation.
    void create_game() {
        poster.New_Game("Chess");
        ASSERT_TRUE(run_until(loop, [&] { return !events.empty(); }));
        ASSERT_EQ(events.back(), "NewGame 4 abcdefghij0123456789");
        events.clear();
    }

    // Queues `lines` while posting is stopped, then posts at interval 0 until all went out.
    void post_all(const std::vector<std::string>& lines) {
        poster.Stop_PostingData();
        for (const auto& line : lines) poster.Add_Change(change(line.c_str()));
        poster.Start_PostingData(0);
        ASSERT_TRUE(run_until(
            loop, [&] { return poster.ChangeQueue().empty() && !poster.RequestPending(); }));
    }

    std::vector<std::string> posted_bodies() const {
        std::vector<std::string> out;
        for (const auto& r : relay->requests) {
            if (r.page == "/data") out.push_back(r.body);
        }
        return out;
    }
};

TEST_F(PosterFixture, CreatesTheGameWithItsName) {
    create_game();
    ASSERT_EQ(relay->requests.size(), 1u);
    const FakeRequest& r = relay->requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.page, "/newgame");
    EXPECT_EQ(r.header("Game_Name"), "Chess");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.header("User-Agent").rfind("Vintor_GameServer/", 0), 0u);
    EXPECT_EQ(poster.GameIndex(), 4);
    EXPECT_FALSE(poster.RequestPending());
}

TEST_F(PosterFixture, NewGameAnswerWithoutHeadersGivesIndexZero) {
    relay->handler = [](const FakeRequest&) { return testing::ok_answer(); };
    poster.New_Game("x");
    ASSERT_TRUE(run_until(loop, [&] { return !events.empty(); }));
    EXPECT_EQ(events.back(), "NewGame 0 ");
}

TEST_F(PosterFixture, ChangesInOneIntervalGoOutTogetherCompacted) {
    create_game();
    poster.Start_PostingData(100);
    poster.Add_Change(change("USER3.SCORE = 1"));
    loop.run_for(10);
    poster.Add_Change(change("BOARD.CELLS = X--"));
    loop.run_for(10);
    poster.Add_Change(change("USER3.SCORE = 2"));
    ASSERT_TRUE(
        run_until(loop, [&] { return posted_bodies().size() == 1 && !poster.RequestPending(); }));
    EXPECT_EQ(posted_bodies()[0], "BOARD.CELLS = X--\r\nUSER3.SCORE = 2\r\n");
    const FakeRequest& post = relay->requests.back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Index"), "4");
    EXPECT_EQ(post.header("ID"), "abcdefghij0123456789");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // Nothing queued: no further post.
    loop.run_for(300);
    EXPECT_EQ(posted_bodies().size(), 1u);
    EXPECT_TRUE(events.empty());
}

TEST_F(PosterFixture, NothingIsPostedBeforePostingStarts) {
    create_game();
    poster.Add_Change(change("A.B = 1"));
    loop.run_for(200);
    EXPECT_TRUE(posted_bodies().empty());
    poster.Start_PostingData(0);
    ASSERT_TRUE(run_until(loop, [&] { return posted_bodies().size() == 1; }));
    EXPECT_EQ(posted_bodies()[0], "A.B = 1\r\n");
}

// With interval 0 each change leaves as soon as no request is out; changes that arrive while one
// is out wait for its answer and then leave together.
TEST_F(PosterFixture, IntervalZeroPostsAsSoonAsTheLastAnswerIsIn) {
    create_game();
    poster.Start_PostingData(0);
    poster.Add_Change(change("A.B = 1"));
    EXPECT_TRUE(poster.RequestPending());
    poster.Add_Change(change("A.C = 2"));
    poster.Add_Change(change("A.D = 3"));
    ASSERT_TRUE(
        run_until(loop, [&] { return posted_bodies().size() == 2 && !poster.RequestPending(); }));
    EXPECT_EQ(posted_bodies()[0], "A.B = 1\r\n");
    EXPECT_EQ(posted_bodies()[1], "A.C = 2\r\nA.D = 3\r\n");
}

// A refused post is repeated with the very same body; changes queued meanwhile follow in a
// post of their own. Nothing queued is lost.
TEST_F(PosterFixture, RefusedPostIsRepeatedWithTheSameBody) {
    create_game();
    int refusals = 1;
    relay->handler = [&](const FakeRequest& r) {
        if (r.page == "/data" && refusals > 0) {
            --refusals;
            return testing::error_answer("game not found");
        }
        return testing::ok_answer();
    };
    poster.Start_PostingData(50);
    poster.Add_Change(change("A.B = 1"));
    ASSERT_TRUE(run_until(loop, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], "Error Server-Response: game not found");
    poster.Add_Change(change("A.C = 2"));
    ASSERT_TRUE(
        run_until(loop, [&] { return posted_bodies().size() == 3 && !poster.RequestPending(); }));
    EXPECT_EQ(posted_bodies(),
              (std::vector<std::string>{"A.B = 1\r\n", "A.B = 1\r\n", "A.C = 2\r\n"}));
    EXPECT_EQ(events.size(), 1u);
}

// The post goes out on the connection kept from the game's creation; dropped there, it is sent
// again at once on a new connection, and dropped on that one too, it fails and is repeated.
TEST_F(PosterFixture, DroppedConnectionIsRepeated) {
    create_game();
    int drops = 2;
    relay->handler = [&](const FakeRequest& r) {
        if (r.page == "/data" && drops-- > 0) return testing::close_connection();
        return testing::ok_answer();
    };
    poster.Start_PostingData(0);
    poster.Add_Change(change("A.B = 1"));
    ASSERT_TRUE(
        run_until(loop, [&] { return posted_bodies().size() == 3 && !poster.RequestPending(); }));
    EXPECT_EQ(posted_bodies(),
              (std::vector<std::string>{"A.B = 1\r\n", "A.B = 1\r\n", "A.B = 1\r\n"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "Error 0 - Server disconnected");
    // Three connections: the kept one, the one it was sent again on at once, the repetition's.
    EXPECT_EQ(relay->requests[1].connection, relay->requests[0].connection);
    EXPECT_NE(relay->requests[2].connection, relay->requests[1].connection);
    EXPECT_NE(relay->requests[3].connection, relay->requests[2].connection);
}

// The number of every post the relay saw, with its body, in order.
std::vector<std::pair<std::string, std::string>> numbered_posts(const FakeRelay& relay) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : relay.requests) {
        if (r.page == "/data") out.emplace_back(r.header("Post_Number"), r.body);
    }
    return out;
}
using Numbered = std::vector<std::pair<std::string, std::string>>;

// Each post of a game carries the next number; a repetition (after a dropped connection or an
// answer other than OK) carries the same number and the same changes; a new game numbers from 1.
TEST_F(PosterFixture, PostsAreNumberedAndRepetitionsKeepTheirNumber) {
    create_game();
    int post = 0;
    relay->handler = [&](const FakeRequest& r) {
        if (r.page == "/newgame")
            return testing::ok_answer("Index: 4\r\nID: abcdefghij0123456789\r\n");
        if (r.page != "/data") return testing::ok_answer();
        ++post;
        // The relay may have applied it: the answer is what is lost.
        if (post == 2) return testing::close_connection();
        if (post == 4) return testing::error_answer("game not found");
        return testing::ok_answer();
    };
    post_all({"A.B = 1"});
    post_all({"A.B = 2"});
    post_all({"A.B = 3"});
    EXPECT_EQ(numbered_posts(*relay), (Numbered{{"1", "A.B = 1\r\n"},
                                                {"2", "A.B = 2\r\n"},
                                                {"2", "A.B = 2\r\n"},
                                                {"3", "A.B = 3\r\n"},
                                                {"3", "A.B = 3\r\n"}}));
    EXPECT_EQ(poster.PostNumber(), 3);

    relay->requests.clear();
    events.clear();
    poster.New_Game("Chess");
    ASSERT_TRUE(run_until(loop, [&] { return !events.empty(); }));
    post_all({"A.B = 4"});
    EXPECT_EQ(numbered_posts(*relay), (Numbered{{"1", "A.B = 4\r\n"}}));
}

// A relay whose numbers for the game stand higher (an earlier game server of the same game
// posted them) took the post for a repetition: it goes out again above them, once, and the
// posts after it go on from there.
TEST_F(PosterFixture, PostsGoOnAboveTheRelaysNumberOfAnEarlierGameServer) {
    create_game();
    int64_t last = 41;
    relay->handler = [&](const FakeRequest& r) {
        if (r.page != "/data") return testing::ok_answer();
        const int64_t n = std::stoll(r.header("Post_Number"));
        if (n > last) last = n;
        return testing::ok_answer("Post_Number: " + std::to_string(last) + "\r\n");
    };
    post_all({"A.B = 1"});
    ASSERT_TRUE(run_until(loop, [&] { return numbered_posts(*relay).size() == 2; }));
    post_all({"A.B = 2"});
    EXPECT_EQ(numbered_posts(*relay),
              (Numbered{{"1", "A.B = 1\r\n"}, {"42", "A.B = 1\r\n"}, {"43", "A.B = 2\r\n"}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              "Error the relay took post 1 for a repetition: it has applied posts up to 41 of an "
              "earlier game server of this game; posting goes on from there");
}

// A post whose answer does not come within the client's time-out fails with a line that says so
// and is repeated under its number.
TEST(PosterTimeout, UnansweredPostFailsAndIsRepeated) {
    net::EventLoop loop;
    FakeRelay relay(loop);
    http::WebClient_Modul::SetAnswerTimeout(300);
    Vintor_GS_SendDataInterface poster(loop);
    http::WebClient_Modul::SetAnswerTimeout(0);
    poster.retry_delay_ms = 50;
    std::vector<std::string> errors;
    poster.OnError = [&](const std::string& text) { errors.push_back(text); };
    poster.OnNewGame = [](int32_t, const std::string&) {};
    int posts = 0;
    relay.handler = [&](const FakeRequest& r) {
        if (r.page == "/newgame") return testing::ok_answer("Index: 4\r\nID: abcdefghij\r\n");
        return ++posts == 1 ? testing::hold() : testing::ok_answer();
    };
    poster.Set_myRelayServer(relay.address());
    poster.New_Game("Chess");
    ASSERT_TRUE(run_until(
        loop, [&] { return poster.LastCommand() == "NEWGAME" && !poster.RequestPending(); }));
    poster.Start_PostingData(0);
    poster.Add_Change(change("A.B = 1"));
    ASSERT_TRUE(run_until(loop, [&] { return posts == 2 && !poster.RequestPending(); }));
    EXPECT_EQ(numbered_posts(relay), (Numbered{{"1", "A.B = 1\r\n"}, {"1", "A.B = 1\r\n"}}));
    EXPECT_EQ(errors, (std::vector<std::string>{"10060 - no answer within 0.3 s from http://" +
                                                relay.address() + "/data"}));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\r\n";
    return all;
}

// A batch longer than a post may be goes out in posts of whole lines, in order, each within the
// limit, the next one at the next chance the interval gives.
TEST_F(PosterFixture, BatchIsSplitIntoPostsOfWholeLinesInOrder) {
    create_game();
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
        lines.push_back("A.V" + std::string(1, static_cast<char>('A' + i)) + " = " +
                        std::string(i + 1, 'x'));
    }
    struct Limit {
        size_t bytes;
        size_t posts;
    };
    // 10 to 21 bytes a line with its CR LF, 186 in all.
    for (Limit limit :
         {Limit{1000, 1}, Limit{186, 1}, Limit{185, 2}, Limit{60, 4}, Limit{21, 11}}) {
        relay->requests.clear();
        poster.max_post_bytes = limit.bytes;
        post_all(lines);
        const std::vector<std::string> bodies = posted_bodies();
        EXPECT_EQ(bodies.size(), limit.posts) << limit.bytes;
        std::string all;
        for (const auto& body : bodies) {
            EXPECT_LE(body.size(), limit.bytes);
            EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
            all += body;
        }
        EXPECT_EQ(all, joined(lines)) << limit.bytes;
    }
    EXPECT_TRUE(events.empty());
}

// A change whose line alone passes the limit is the script's mistake: it is told and dropped,
// and the change it would have replaced still goes out.
TEST_F(PosterFixture, ChangeLongerThanAPostIsDroppedAndTold) {
    create_game();
    poster.max_post_bytes = 40;
    post_all({"A.B = 1", "A.B = " + std::string(40, 'x'), "A.C = 2"});
    EXPECT_EQ(posted_bodies(), (std::vector<std::string>{"A.B = 1\r\nA.C = 2\r\n"}));
    EXPECT_EQ(events, (std::vector<std::string>{
                          "TooLarge change of A.B not posted: its line is 48 bytes, more than a "
                          "post to the relay may hold (40 bytes)"}));
}

// A relay (or proxy) that answers 413 to a long body: each refusal is told, the refused post's
// changes go out again at once in posts of at most half its length, and what fits no more is
// dropped as too large. Nothing waits for the repetition delay.
TEST_F(PosterFixture, AnswerTooLargeMakesThePostsSmaller) {
    create_game();
    poster.retry_delay_ms = 60000;
    relay->handler = [](const FakeRequest& r) {
        if (r.page == "/data" && r.body.size() > 29) {
            return Reply{Reply::Answer,
                         "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n"
                         "Connection: Keep-Alive\r\n\r\n"};
        }
        return testing::ok_answer();
    };
    std::vector<std::string> lines = {"A.B = 1234567", "A.C = 1234567", "A.D = 1234567",
                                      "A.E = 1234567", "A.F = 1234567"};
    post_all(lines);
    std::string accepted;
    for (const auto& body : posted_bodies()) {
        if (body.size() <= 29) accepted += body;
    }
    EXPECT_EQ(accepted, joined(lines));
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "Error the relay refused a post of 75 bytes for its size; its changes go out "
                  "again in posts of at most 37 bytes",
                  "Error the relay refused a post of 30 bytes for its size; its changes go out "
                  "again in posts of at most 15 bytes"}));
    EXPECT_EQ(poster.post_limit(), 15u);
    events.clear();
    post_all({"A.G = 12345678"});
    EXPECT_EQ(events, (std::vector<std::string>{
                          "TooLarge change of A.G not posted: its line is 16 bytes, more than a "
                          "post to the relay may hold (15 bytes)"}));
}

// The HTTP server the relay runs on, answering OK to every request it takes and keeping the
// bodies of posts: it refuses a body longer than its bound the way the relay does.
struct BodyServer {
    explicit BodyServer(net::EventLoop& loop) : server(loop) {
        server.OnNewClient = [this](std::shared_ptr<http::WebServerClient> c) {
            http::WebServerClient* raw = c.get();
            clients.push_back(std::move(c));
            raw->OnReadyForData = [this, raw] {
                bodies.push_back(raw->ClientPostData);
                raw->SendAnswer("HTTP/1.1", 200, "OK", "text/plain", 0, "", nullptr, true);
            };
            raw->OnSendComplete = [raw] { raw->ResetKeepAliveConnection(); };
        };
        EXPECT_TRUE(server.Listen(0));
    }
    std::string address() { return "127.0.0.1:" + std::to_string(server.GetPort()); }

    http::WebServer server;
    std::vector<std::shared_ptr<http::WebServerClient>> clients;
    std::vector<std::string> bodies;
};

// At the real sizes against the relay's own HTTP server: a batch of 21 MiB goes out in posts it
// takes. A poster allowed to post more than the relay takes sees the refusal (the connection
// ends without an answer), says so, and gets the changes through in smaller posts.
TEST_F(PosterFixture, RelaysBodyBoundIsKeptAndItsRefusalRecognised) {
    BodyServer body_server(loop);
    poster.Set_myRelayServer(body_server.address());
    const std::string big(7 * 1024 * 1024, 'x');
    const std::vector<std::string> lines = {"A.B = " + big, "A.C = " + big, "A.D = " + big};
    for (size_t limit : {Vintor_GS_SendDataInterface::kMaxPostBytes,
                         2 * Vintor_GS_SendDataInterface::kMaxPostBytes}) {
        body_server.bodies.clear();
        events.clear();
        poster.max_post_bytes = limit;
        post_all(lines);
        std::string all;
        for (const auto& body : body_server.bodies) {
            EXPECT_LE(body.size(), Vintor_GS_SendDataInterface::kMaxPostBytes);
            all += body;
        }
        EXPECT_TRUE(all == joined(lines)) << limit;
        EXPECT_EQ(body_server.bodies.size(),
                  limit == Vintor_GS_SendDataInterface::kMaxPostBytes ? 2u : 3u);
        if (limit == Vintor_GS_SendDataInterface::kMaxPostBytes) {
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(events, (std::vector<std::string>{
                                  "Error the relay refused a post of 22020120 bytes for its size; "
                                  "its changes go out again in posts of at most 11010060 bytes"}));
        }
    }
}

// The relay is not up when the game is created: the request is repeated until it is.
TEST_F(PosterFixture, RelayDownAtStartIsRetriedUntilUp) {
    uint16_t port = testing::unused_port(loop);
    relay.reset();
    poster.Set_myRelayServer("127.0.0.1:" + std::to_string(port));
    poster.New_Game("Chess");
    ASSERT_TRUE(run_until(loop, [&] { return events.size() >= 2; }));
    for (const auto& e : events) EXPECT_EQ(e.rfind("Error ", 0), 0u) << e;
    EXPECT_NE(events[0].find(" - "), std::string::npos);
    relay = std::make_unique<FakeRelay>(loop, port);
    relay->handler = [](const FakeRequest&) {
        return testing::ok_answer("Index: 9\r\nID: id\r\n");
    };
    ASSERT_TRUE(run_until(loop, [&] { return events.back() == "NewGame 9 id"; }));
    EXPECT_EQ(relay->count("/newgame"), 1u);
}

TEST_F(PosterFixture, RemoveGameDropsAPendingPost) {
    create_game();
    relay->handler = [](const FakeRequest& r) {
        if (r.page == "/data") return testing::hold();
        return testing::ok_answer();
    };
    poster.Start_PostingData(0);
    poster.Add_Change(change("A.B = 1"));
    ASSERT_TRUE(run_until(loop, [&] { return relay->count("/data") == 1; }));
    poster.Stop_PostingData();
    poster.Remove_Game();
    ASSERT_TRUE(run_until(loop, [&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"GameRemoved"}));
    const FakeRequest& r = relay->requests.back();
    EXPECT_EQ(r.page, "/removegame");
    EXPECT_EQ(r.header("Index"), "4");
    EXPECT_EQ(r.header("ID"), "abcdefghij0123456789");
    EXPECT_EQ(poster.LastCommand(), "REMOVEGAME");
    // The dropped post is not repeated.
    loop.run_for(400);
    EXPECT_EQ(relay->count("/data"), 1u);
}

TEST_F(PosterFixture, CancelledPosterSendsAndRaisesNothing) {
    create_game();
    poster.Start_PostingData(0);
    poster.Cancel();
    poster.Add_Change(change("A.B = 1"));
    poster.Remove_Game();
    loop.run_for(200);
    EXPECT_EQ(relay->requests.size(), 1u);
    EXPECT_TRUE(events.empty());
}

// The millisecond tick wraps at 32 bits; the interval is measured across the wrap.
TEST_F(PosterFixture, IntervalIsMeasuredAcrossTheTickWrap) {
    int32_t now = -30;  // 2^32 - 30
    poster.now_ms = [&] { return now; };
    create_game();
    poster.Start_PostingData(100);
    poster.Add_Change(change("A.B = 1"));
    ASSERT_TRUE(
        run_until(loop, [&] { return posted_bodies().size() == 1 && !poster.RequestPending(); }));
    now = 50;  // 80 ms after the post
    poster.Add_Change(change("A.C = 2"));
    loop.run_for(250);
    EXPECT_EQ(posted_bodies().size(), 1u);
    now = 75;  // 105 ms after the post
    ASSERT_TRUE(run_until(loop, [&] { return posted_bodies().size() == 2; }));
    EXPECT_EQ(posted_bodies()[1], "A.C = 2\r\n");
}

}  // namespace
}  // namespace gameserver
