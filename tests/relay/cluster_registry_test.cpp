// The registry as one relay of a cluster: its game indexes, the indexes its games may take, the
// front's address in the game list, and NEWGAME and GAMELIST answered once the shared store has
// answered (a stand-in store here; the Redis one is tested against a real Redis).
#include "relay/registry.h"

#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;

// A store whose answers the test gives, one by one.
class StandInStore : public relay::SharedGames {
  public:
    bool available() const override { return up; }
    // Keeps the callback instead of calling it, so a NEWGAME stays unanswered until the test calls
    // the front of adds with an index, 0, -1 or nullopt. The limit and the index offered are
    // recorded for later checks.
    void add_game(int32_t limit, const relay::GameListEntry& entry,
                  std::function<void(std::optional<int32_t>)> done) override {
        limits.push_back(limit);
        added.push_back(entry.index);
        adds.push_back(std::move(done));
    }
    void remove_game(int32_t index) override { removed.push_back(index); }
    // Held back in the same way: the GAMELIST answer waits until the test calls the stored
    // callback with entries or nullopt.
    void other_games(
        std::function<void(std::optional<std::vector<relay::GameListEntry>>)> done) override {
        lists.push_back(std::move(done));
    }

    // When false, the registry answers at once and leaves adds and lists untouched.
    bool up = true;
    std::vector<int32_t> limits, added, removed;
    std::deque<std::function<void(std::optional<int32_t>)>> adds;
    std::deque<std::function<void(std::optional<std::vector<relay::GameListEntry>>)>> lists;
};

// One registry with its own event loop, listening on loopback. The lambdas given to it capture
// this, so a Relay must stay where it was built. The registry is declared last and so destroyed
// first, while the loop, max_games and logs it uses still exist.
struct Relay {
    Relay(int32_t k, int32_t n, relay::SharedGames* shared = nullptr, std::string front = {}) {
        relay::RelayProgram program;
        // Read through the object rather than copied, so a test can change max_games while a
        // request is waiting.
        program.MaxGamesCount = [this] { return max_games; };
        program.ClusterRelay = k;
        program.ClusterSize = n;
        program.Shared = shared;
        program.FrontAddress = std::move(front);
        registry = std::make_unique<relay::Vintor_RS_MainInterface>(loop, std::move(program));
        registry->OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        // Port 0 lets the system choose a free port, which ask() then reads back from the
        // registry.
        EXPECT_TRUE(registry->Start_Server(0));
    }
    // Sends the request and returns without waiting, so that a test can act while the answer is
    // pending. A body makes it a POST, a null pointer a GET.
    std::unique_ptr<Client> ask(const std::string& page, const std::vector<std::string>& headers,
                                const std::string* body = nullptr) {
        auto c = std::make_unique<Client>(loop, registry->Get_ServerPort());
        c->send(body ? "POST" : "GET", page, headers, body);
        return c;
    }
    // Sends and waits in one step. Where the store is to be asked, use ask() instead, because
    // nothing would call the stored callback during the wait.
    std::string answer(const std::string& page, const std::vector<std::string>& headers,
                       const std::string* body = nullptr) {
        return ask(page, headers, body)->answer();
    }
    int said(const std::string& start) const {
        int n = 0;
        // rfind with position 0 matches only at the start of the line, so this counts the log
        // lines that begin with the given text.
        for (const std::string& line : logs) n += line.rfind(start, 0) == 0;
        return n;
    }

    net::EventLoop loop;
    int32_t max_games = 100;
    std::vector<std::string> logs;
    std::unique_ptr<relay::Vintor_RS_MainInterface> registry;
};

TEST(ClusterRegistry, RelayKOfNHandsOutKThenEveryNth) {
    struct Case {
        int32_t k, n;
        std::vector<std::string> indexes;
    };
    // The i-th game, counted from 0, gets k + i * n: relay 2 of 3 gives 2, 5 and 8. Without a
    // cluster (0 of 0) the numbering is that of relay 1 of 1.
    const Case cases[] = {{0, 0, {"1", "2", "3"}}, {1, 1, {"1", "2", "3"}},
                          {1, 3, {"1", "4", "7"}}, {2, 3, {"2", "5", "8"}},
                          {3, 3, {"3", "6", "9"}}, {8, 8, {"8", "16", "24"}}};
    for (const Case& c : cases) {
        // A new registry for each case starts the numbering over.
        Relay r(c.k, c.n);
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(header_of(r.answer("/newgame", {"Game_Name: g"}), "Index"));
        EXPECT_EQ(got, c.indexes) << c.k << " of " << c.n;
    }
}

TEST(ClusterRegistry, AGameTakesNoIndexOfAnotherRelay) {
    Relay r(2, 3);
    const std::string a = r.answer("/newgame", {"Game_Name: g"});
    ASSERT_EQ(header_of(a, "Index"), "2");
    const std::string id = header_of(a, "ID");
    struct Case {
        const char* index;
        bool taken;
    };
    // 4 and 6 are relay 1's and 3's, 0 and -1 no relay's; 8 and 11 are this relay's.
    const Case cases[] = {{"4", false},  {"6", false}, {"0", false},
                          {"-1", false}, {"8", true},  {"11", true}};
    // The index the game has at the moment. Each post must address the game by it, so it follows
    // every accepted change: 2 through the four refusals, then 8, then 11.
    int32_t now = 2;
    for (const Case& c : cases) {
        const std::string body = std::string("GLOBALS.GAME_INDEX = ") + c.index + "\r\n";
        r.answer("/data", {"Index: " + std::to_string(now), "ID: " + id}, &body);
        if (c.taken) now = std::stoi(c.index);
        // The game is still found under its current index, whether the change was taken or
        // refused; the next check shows that a refused index leads to no game.
        EXPECT_NE(r.registry->game(now), nullptr) << c.index;
        EXPECT_EQ(r.registry->game(std::stoi(c.index)) != nullptr, c.taken) << c.index;
    }
}

TEST(ClusterRegistry, BehindAFrontHttp11ConnectionsStayOpenUnlessTheyAskToClose) {
    struct Case {
        bool persistent;
        std::string version, connection;
        bool kept;
    };
    // A Connection header decides, whatever its letter case. Without one, HTTP/1.0 closes, and
    // HTTP/1.1 stays open only if PersistentHttp11 is set.
    const Case cases[] = {
        {false, "HTTP/1.1", "", false},         {false, "HTTP/1.1", "keep-alive", true},
        {true, "HTTP/1.1", "", true},           {true, "HTTP/1.1", "Close", false},
        {true, "HTTP/1.1", "keep-alive", true}, {true, "HTTP/1.0", "", false},
        {true, "HTTP/1.0", "Keep-Alive", true},
    };
    for (const Case& c : cases) {
        relay::RelayProgram program;
        program.PersistentHttp11 = c.persistent;
        net::EventLoop loop;
        relay::Vintor_RS_MainInterface registry(loop, std::move(program));
        ASSERT_TRUE(registry.Start_Server(0));
        Client client(loop, registry.Get_ServerPort());
        std::string request = "POST /ping " + c.version + "\r\nContent-Length: 2\r\n";
        if (!c.connection.empty()) request += "Connection: " + c.connection + "\r\n";
        request += "\r\nhi";
        // A kept connection has to answer a second request on the same socket; one that closes can
        // be asked only once.
        for (int i = 0; i < (c.kept ? 2 : 1); ++i) {
            client.send_raw(request);
            // The blank line ending the head, followed directly by the two bytes of the body that
            // /ping sends back.
            EXPECT_NE(client.answer().find("\r\n\r\nhi"), std::string::npos)
                << c.version << " " << c.connection;
        }
        if (c.kept)
            EXPECT_TRUE(client.quiet_for(100)) << c.version << " " << c.connection;
        else
            EXPECT_TRUE(client.closed_within()) << c.version << " " << c.connection;
    }
}

TEST(ClusterRegistry, LinksNameTheFrontWhenSet) {
    for (const std::string front : {"", "games.example.org:10100"}) {
        Relay r(1, 2, nullptr, front);
        r.answer("/newgame", {"Game_Name: g"});
        const std::string page = r.answer("/gamelist", {});
        // Without a front, links carry the loopback address and the relay's own port; with one,
        // its text is used whole, port included. The closing quote after /1 ensures that the index
        // is exactly 1.
        const std::string expected =
            "vintor://" +
            (front.empty() ? "127.0.0.1:" + std::to_string(r.registry->Get_ServerPort()) : front) +
            "/1\"";
        EXPECT_NE(page.find(expected), std::string::npos) << page;
    }
}

TEST(ClusterRegistry, NewGameWaitsForTheStoreAndKeepsItsAnswer) {
    StandInStore store;
    Relay r(1, 2, &store);
    r.max_games = 5;
    // Entered: answered once the store said so, with the index taken before.
    auto first = r.ask("/newgame", {"Game_Name: one"});
    // The loop must run until the request has reached the store, or front() would be called on an
    // empty deque. Popping after each answer lets size() == 1 signal the next request.
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    // A game waiting for the store does not count yet.
    EXPECT_EQ(r.registry->Get_GamesCount(), 0);
    EXPECT_EQ(store.limits.back(), 5);
    // A positive answer is the index the game gets.
    store.adds.front()(1);
    store.adds.pop_front();
    const std::string a = first->answer();
    EXPECT_EQ(header_of(a, "Index"), "1");
    EXPECT_EQ(r.registry->Get_GamesCount(), 1);
    // Refused at the cluster's limit: its index is never handed out.
    auto second = r.ask("/newgame", {"Game_Name: two"});
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    // Zero means the cluster is full. Index 3, offered for this game, is spent all the same.
    store.adds.front()(0);
    store.adds.pop_front();
    EXPECT_EQ(second->answer().substr(0, 35), "HTTP/1.1 200 no more games accepted");
    // No answer from the store: this relay's own count decides.
    auto third = r.ask("/newgame", {"Game_Name: three"});
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    // Lowered after the request was sent: with one game running, the refusal below shows that the
    // local limit is read when the store's answer arrives.
    r.max_games = 1;
    store.adds.front()(std::nullopt);
    store.adds.pop_front();
    EXPECT_EQ(third->answer().substr(0, 35), "HTTP/1.1 200 no more games accepted");
    r.max_games = 5;
    auto fourth = r.ask("/newgame", {"Game_Name: four"});
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    store.adds.front()(std::nullopt);
    store.adds.pop_front();
    // One game is below the limit of 5 again, so this one is accepted. The index is 7 because the
    // two refused games used up 3 and 5.
    EXPECT_EQ(header_of(fourth->answer(), "Index"), "7");
    // The store knows of later indexes of this relay (it ran before): it goes on after them.
    auto fifth = r.ask("/newgame", {"Game_Name: five"});
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    // The relay offered 9, and the store's 21 replaces it. Numbering continues from there, so the
    // next offer is 21 + 2 = 23.
    store.adds.front()(21);
    store.adds.pop_front();
    EXPECT_EQ(header_of(fifth->answer(), "Index"), "21");
    auto sixth = r.ask("/newgame", {"Game_Name: six"});
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.adds.size() == 1; }));
    // A negative answer is refused with a reason of its own, different from the one for a full
    // cluster.
    store.adds.front()(-1);
    store.adds.pop_front();
    EXPECT_EQ(sixth->answer().substr(0, 31), "HTTP/1.1 200 no game index left");
    EXPECT_EQ(store.added, (std::vector<int32_t>{1, 3, 5, 7, 9, 23}));
    // A removed game leaves the store.
    const std::string id = header_of(a, "ID");
    r.answer("/removegame", {"Index: 1", "ID: " + id});
    EXPECT_EQ(store.removed, std::vector<int32_t>{1});
    // The store away: answered at once, as a relay on its own.
    store.up = false;
    // The numbering goes on without the store: 25 follows 23, although 23 was offered for a game
    // that was refused.
    EXPECT_EQ(header_of(r.answer("/newgame", {"Game_Name: seven"}), "Index"), "25");
    EXPECT_TRUE(store.adds.empty());
}

TEST(ClusterRegistry, GameListHasOwnGamesThenTheOthersAndSaysOnceWhenPartial) {
    StandInStore store;
    Relay r(1, 2, &store);
    // With the store away, the relay's own game is created without waiting for a callback.
    store.up = false;
    r.answer("/newgame", {"Game_Name: mine"});
    const std::vector<std::string> plain = {"ResponseContentType: text/plain"};
    for (int i = 0; i < 2; ++i) {
        const std::string a = r.answer("/gamelist", plain);
        EXPECT_EQ(a.substr(a.size() - 14), "\r\n\r\n1|0|mine\r\n") << a;
    }
    // Two lists were partial, yet only the first was logged: a lasting loss is reported once.
    EXPECT_EQ(r.said("the game list is partial"), 1);
    store.up = true;
    auto asked = r.ask("/gamelist", plain);
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.lists.size() == 1; }));
    // Entries are index, user count and name. They follow the relay's own games in the order
    // given.
    store.lists.front()(std::vector<relay::GameListEntry>{{2, 3, "theirs"}, {4, 0, "other"}});
    store.lists.pop_front();
    const std::string whole = asked->answer();
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "1|0|mine\r\n2|3|theirs\r\n4|0|other\r\n");
    // No answer: its own games, said once more for this loss.
    auto lost = r.ask("/gamelist", plain);
    ASSERT_TRUE(relay_test::run_until(r.loop, [&] { return store.lists.size() == 1; }));
    store.lists.front()(std::nullopt);
    store.lists.pop_front();
    const std::string own = lost->answer();
    EXPECT_EQ(own.substr(own.find("\r\n\r\n") + 4), "1|0|mine\r\n");
    // The complete list in between ended the first loss, so this failure counts as a new one and
    // is logged again.
    EXPECT_EQ(r.said("the game list is partial"), 2);
    // An invalid format is refused without asking the store.
    EXPECT_EQ(r.answer("/gamelist", {"ResponseContentType: xml"}).substr(0, 33),
              "HTTP/1.1 200 invalid content-type");
    // Both earlier callbacks were popped, so an empty deque proves that the refused request never
    // reached the store.
    EXPECT_TRUE(store.lists.empty());
}

}  // namespace
