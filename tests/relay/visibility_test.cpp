// Objects hidden by VISIBLETO: what each user stream receives over real loopback connections.
// Random games of creations, removals, every set type, renames and changes of visibility, with
// users joining and opening their streams late: at every check each user's copy, rebuilt from
// the raw bytes of its stream, holds exactly the relay's objects that user sees, with their
// values. And a table of cases for what a user who does not see an object must never receive.
#include "relay/registry.h"

#include "model/area.h"
#include "relay/hosted_game.h"
#include "relay/journal_records.h"
#include "relay/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;

// Objects and their values, ignoring the order of both (compaction may reorder values). Values
// are compared trimmed and empty ones left out: a state's text form (what a joining user or one
// who gains sight receives) does not keep blanks at the ends of a value nor an empty value.
using Snapshot = std::vector<std::map<std::string, std::string>>;

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Whether a user sees an object, read from its values as the README describes it.
bool sees(const model::VintorObject& object, int user) {
    if (object.name() == "GLOBALS") return true;
    const std::string* value = object.find_value("VisibleTo");
    if (!value || trimmed(*value).empty() || trimmed(*value) == "*") return true;
    const std::string list = trimmed(*value);
    size_t from = 0;
    while (from <= list.size()) {
        size_t bar = list.find('|', from);
        if (bar == std::string::npos) bar = list.size();
        if (trimmed(list.substr(from, bar - from)) == std::to_string(user)) return true;
        from = bar + 1;
    }
    return false;
}

Snapshot snapshot(const model::VintorArea& area, int user) {
    Snapshot out;
    for (size_t i = 0; i < area.object_count(); ++i) {
        const model::VintorObject& object = area.object_at(i);
        if (user > 0 && !sees(object, user)) continue;
        std::map<std::string, std::string> values;
        for (const auto& v : object.values())
            if (!trimmed(v.theValue).empty()) values[v.theName] = trimmed(v.theValue);
        out.push_back(std::move(values));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe(const Snapshot& s) {
    std::string out;
    for (const auto& object : s) {
        out += "{";
        for (const auto& [name, value] : object) out += name + "=" + value + ";";
        out += "} ";
    }
    return out;
}

class Visibility : public ::testing::Test {
  protected:
    struct User {
        std::string index, id;
        std::unique_ptr<Client> stream;
        std::string received;  // the stream's body so far
    };

    void start() {
        relay = std::make_unique<relay::Vintor_RS_MainInterface>(loop, relay::RelayProgram{});
        ASSERT_TRUE(relay->Start_Server(0));
        port = relay->Get_ServerPort();
        poster = std::make_unique<Client>(loop, port);
        poster->send("GET", "/newgame", {"Game_Name: Cards"});
        id = header_of(poster->answer(), "ID");
        users.clear();
    }
    void stop() {
        users.clear();
        poster.reset();
        relay->Stop_Server();
        relay.reset();
    }
    void TearDown() override {
        if (relay) stop();
    }

    User& join() {
        poster->send("GET", "/newuser", {"Index: 1", "User_Name: u"});
        const std::string a = poster->answer();
        users.push_back({header_of(a, "User_Index"), header_of(a, "User_ID"), nullptr, ""});
        return users.back();
    }
    void open(User& user, int interval) {
        user.stream = std::make_unique<Client>(loop, port);
        user.stream->send("GET", "/data",
                          {"Index: 1", "User_Index: " + user.index, "User_ID: " + user.id,
                           "Interval: " + std::to_string(interval)},
                          nullptr, false);
        ASSERT_TRUE(user.stream->wait_for("\r\n\r\n"));
        const std::string head = user.stream->take();
        const size_t body = head.find("\r\n\r\n") + 4;
        ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
        user.received = head.substr(body);
    }
    void post(const std::string& lines) {
        poster->send("POST", "/data", {"Index: 1", "ID: " + id}, &lines);
        ASSERT_EQ(poster->answer().substr(0, 17), "HTTP/1.1 200 OK\r\n") << lines;
    }
    // Posts a mark every user sees and waits until every open stream has it.
    void settle() {
        const std::string mark = "GLOBALS.MARK = " + std::to_string(++marks) + "\r\n";
        post(mark);
        for (User& user : users) {
            if (!user.stream) continue;
            ASSERT_TRUE(user.stream->wait_for(mark) ||
                        user.received.find(mark) != std::string::npos)
                << "user " << user.index;
            user.received += user.stream->take();
        }
    }
    const model::VintorArea& area() const { return *relay->game(1)->area(); }
    // Every open stream's copy against the relay's area as that user sees it.
    void check(const std::string& where) {
        settle();
        for (const User& user : users) {
            if (!user.stream) continue;
            model::VintorArea copy(model::ModelFlavor::game_server);
            for (const model::ChangePtr& c : model::ParseChanges(user.received))
                copy.Make_Change(*c);
            const Snapshot expected = snapshot(area(), std::stoi(user.index));
            ASSERT_EQ(describe(snapshot(copy, 0)), describe(expected))
                << where << ", user " << user.index;
        }
    }

    net::EventLoop loop;
    std::unique_ptr<relay::Vintor_RS_MainInterface> relay;
    int port = 0;
    std::unique_ptr<Client> poster;
    std::string id;
    std::vector<User> users;
    int marks = 0;
};

template <class T, size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
    return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

const char* const kObjects[] = {"A", "b", "C ", "d", "USER1", "user2"};
const char* const kValueNames[] = {"X", "l", "VISIBLETO", "visibleto "};
const char* const kSights[] = {"",    "1",   "2",     "1|3", " 3 | 2 ", "x",
                               "|1|", "4|x", "0|1|2", "  ",  "01",      "2|4", " * "};
const char* const kValues[] = {"", "|a|", "a", "|k|x|", "k", "|2|", "1"};

// One random line of a post; renames only to a name no object has (two objects of one name
// are outside what compaction keeps).
std::string random_line(std::mt19937& rng, const model::VintorArea& area) {
    const std::string object = pick(rng, kObjects);
    const int what = std::uniform_int_distribution<int>(0, 99)(rng);
    if (what < 10) return "+ " + object;
    // The users' own objects stay: removing one would end its user.
    const bool user_object =
        object.find("USER") != std::string::npos || object.find("user") != std::string::npos;
    if (what < 16) return user_object ? "+ E" : "- " + object;
    if (what < 20) {
        static const char* const targets[] = {"A", "B", "C", "D", "E", "F"};
        const std::string target = pick(rng, targets);
        if (area.GetObject(target) || user_object) return object + ".X = renamed";
        return object + ".NAME = " + target;
    }
    const std::string value = pick(rng, kValueNames);
    const bool sight =
        value.find("VISIBLE") != std::string::npos || value.find("visible") != std::string::npos;
    const std::string text = sight ? pick(rng, kSights) : pick(rng, kValues);
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0:
            return object + "." + value + " += " + (sight ? std::to_string(rng() % 4) : text);
        case 1:
            return object + "." + value + " -= " + (sight ? std::to_string(rng() % 4) : text);
        case 2:
            return object + "." + value + " r " + text;
        default:
            return object + "." + value + " = " + text;
    }
}

TEST_F(Visibility, EveryUsersCopyIsTheAreaAsThatUserSeesIt) {
    std::mt19937 rng(2026122601);
    for (int round = 0; round < 12; ++round) {
        start();
        for (int step = 0; step < 160; ++step) {
            const std::string where =
                "round " + std::to_string(round) + " step " + std::to_string(step);
            const int what = std::uniform_int_distribution<int>(0, 99)(rng);
            if (what < 6 && users.size() < 5) {
                join();
            } else if (what < 12) {
                for (User& user : users)
                    if (!user.stream && rng() % 2 == 0) {
                        open(user, rng() % 3 == 0 ? 40 : 0);
                        break;
                    }
            } else if (what < 20) {
                ASSERT_NO_FATAL_FAILURE(check(where));
            } else {
                std::string lines;
                for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i)
                    lines += random_line(rng, area()) + "\r\n";
                ASSERT_NO_FATAL_FAILURE(post(lines));
            }
        }
        for (User& user : users)
            if (!user.stream) open(user, 0);
        ASSERT_NO_FATAL_FAILURE(check("round " + std::to_string(round) + " end"));
        stop();
    }
}

// What a user who does not see an object receives of it: nothing, until it gains sight (the
// object whole) or after it loses it (the removal), in order with the other changes.
TEST_F(Visibility, AUserReceivesNothingOfWhatItDoesNotSee) {
    struct Case {
        const char* post;
        const char* first;   // what user 1 receives of the post
        const char* second;  // what user 2 receives of it
    };
    const Case cases[] = {
        // Hidden from its creation on when the same post gives it a VISIBLETO.
        {"+ CARD\r\nCARD.FACE = ace\r\nCARD.VISIBLETO = 1\r\nBOARD.T = 1\r\n",
         "+ CARD\r\nCARD.FACE = ace\r\nCARD.VISIBLETO = 1\r\nBOARD.T = 1\r\n", "BOARD.T = 1\r\n"},
        // Changes, renames and the removal of a hidden object reach only who sees it.
        {"+ HAND\r\nHAND.VISIBLETO = 2\r\nHAND.C = 3\r\nHAND.NAME = HAND2\r\n- HAND2\r\n", "",
         "+ HAND\r\nHAND.VISIBLETO = 2\r\nHAND.C = 3\r\nHAND.NAME = HAND2\r\n- HAND2\r\n"},
        // Losing sight: the removal, in order; gaining it: the object whole.
        {"BOARD.VISIBLETO = 2\r\nBOARD.T = 2\r\nBOARD.VISIBLETO = 1\r\n",
         "- BOARD\r\n+ BOARD\r\nBOARD.NAME = BOARD\r\nBOARD.INVISIBLE = *\r\n"
         "BOARD.VISIBLETO = 1\r\nBOARD.T = 2\r\n",
         "BOARD.VISIBLETO = 2\r\nBOARD.T = 2\r\n- BOARD\r\n"},
        // No valid entry hides from every user.
        {"BOARD.VISIBLETO = x|07\r\nBOARD.T = 3\r\nBOARD.VISIBLETO = 2 | 1\r\n",
         "- BOARD\r\n+ BOARD\r\nBOARD.NAME = BOARD\r\nBOARD.INVISIBLE = *\r\n"
         "BOARD.VISIBLETO = 2 | 1\r\nBOARD.T = 3\r\n",
         "- BOARD\r\n+ BOARD\r\nBOARD.NAME = BOARD\r\nBOARD.INVISIBLE = *\r\n"
         "BOARD.VISIBLETO = 2 | 1\r\nBOARD.T = 3\r\n"},
        // "*" shows the object to every user again: who did not see it receives it whole.
        {"BOARD.VISIBLETO = 2\r\nBOARD.T = 5\r\nBOARD.VISIBLETO = *\r\n",
         "- BOARD\r\n+ BOARD\r\nBOARD.NAME = BOARD\r\nBOARD.INVISIBLE = *\r\n"
         "BOARD.VISIBLETO = *\r\nBOARD.T = 5\r\n",
         "BOARD.VISIBLETO = 2\r\nBOARD.T = 5\r\nBOARD.VISIBLETO = *\r\n"},
        // GLOBALS is seen by everyone whatever it says.
        {"GLOBALS.VISIBLETO = 1\r\nGLOBALS.T = 4\r\n", "GLOBALS.VISIBLETO = 1\r\nGLOBALS.T = 4\r\n",
         "GLOBALS.VISIBLETO = 1\r\nGLOBALS.T = 4\r\n"},
    };
    for (const Case& c : cases) {
        start();
        join();
        join();
        post("+ BOARD\r\n");
        User& first = users[0];
        User& second = users[1];
        ASSERT_NO_FATAL_FAILURE(open(first, 0));
        ASSERT_NO_FATAL_FAILURE(open(second, 0));
        settle();
        const size_t first_before = first.received.size();
        const size_t second_before = second.received.size();
        post(c.post);
        settle();
        const std::string mark = "GLOBALS.MARK = " + std::to_string(marks) + "\r\n";
        EXPECT_EQ(first.received.substr(first_before), c.first + mark) << c.post;
        EXPECT_EQ(second.received.substr(second_before), c.second + mark) << c.post;
        // A user who joins now sees in its first state only what it sees.
        join();
        ASSERT_NO_FATAL_FAILURE(open(users[2], 0));
        check(c.post);
        stop();
    }
}

}  // namespace

namespace {

// A game taken back from the journal hides what its objects' VISIBLETO values say: each user's
// next stream begins with only what it sees.
TEST(VisibilityRestore, ARestoredGameKeepsItsHiddenObjectsHidden) {
    net::EventLoop loop;
    relay::Vintor_RS_AGame game(loop);
    relay::journal::GameState state;
    state.area = std::make_unique<model::VintorArea>(model::ModelFlavor::relay);
    for (const model::ChangePtr& c :
         model::ParseChanges("+ GLOBALS\r\n+ USER1\r\n+ USER2\r\n+ HAND2\r\nHAND2.VISIBLETO = 2\r\n"
                             "HAND2.CARD = ace\r\n+ TABLE\r\nTABLE.CARD = king\r\n"))
        state.area->Make_Change(*c);
    state.channels = {1, 2};
    ASSERT_TRUE(game.restore(std::move(state)));
    const auto first_state = [&](int32_t user) {
        std::string out;
        for (const model::ChangePtr& c : game.channel(user)->queued()) out += c->line() + "\n";
        return out;
    };
    EXPECT_EQ(first_state(1).find("HAND2"), std::string::npos) << first_state(1);
    EXPECT_NE(first_state(1).find("TABLE.CARD = king"), std::string::npos);
    EXPECT_NE(first_state(2).find("HAND2.CARD = ace"), std::string::npos) << first_state(2);
}

}  // namespace
