// The game server's record of its game (data.currentgame), the removal of an earlier game at a
// start, and the game created again when the relay lost it, against a scripted relay on a
// loopback port.
#include "gameserver/current_game.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gameserver/fake_relay.h"
#include "gameserver/game_server_core.h"

namespace gameserver {
namespace {

using testing::FakeRelay;
using testing::FakeRequest;
using testing::run_until;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a read on the next line sees the whole text. Binary mode on this side and in read_file
// keeps CR LF as it stands, since the tests compare line ends byte for byte.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. A file that
// cannot be examined gives 0, which fails a comparison with 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp overwrites the six X in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/gs-current-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(CurrentGameFile, WrittenForTheOwnerOnlyAndReadBack) {
    TempFolder dir;
    const std::string path = (dir.path / kCurrentGameFile).string();
    // A file that was there before, readable by everyone, is the owner's only once written.
    write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_current_game(path, {12, "abcDEF123", "relay.example:10101"}));
    EXPECT_EQ(mode_of(path), 0600u);
    // The record is three lines in a fixed order, index, id and relay address, each ended by CR
    // LF.
    EXPECT_EQ(read_file(path), "12\r\nabcDEF123\r\nrelay.example:10101\r\n");
    const std::optional<CurrentGame> game = read_current_game(path);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->index, 12);
    EXPECT_EQ(game->id, "abcDEF123");
    EXPECT_EQ(game->relay, "relay.example:10101");
    remove_current_game(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(read_current_game(path));
    remove_current_game(path);  // none: nothing happens
}

TEST(CurrentGameFile, ARecordWithoutAGameIsNone) {
    TempFolder dir;
    const std::string path = (dir.path / kCurrentGameFile).string();
    struct Case {
        const char* text;
        bool game;
    };
    // The index must be a positive number that fits: 0, -3, x and 99999999999 (beyond a 32-bit
    // int) each make the record count as none, as does a missing line or an empty id. Bare LF, a
    // last line without its end and blanks around the fields are accepted.
    const Case cases[] = {
        {"", false},
        {"5\r\n", false},
        {"5\r\nid\r\n", false},
        {"0\r\nid\r\nhost:1\r\n", false},
        {"-3\r\nid\r\nhost:1\r\n", false},
        {"99999999999\r\nid\r\nhost:1\r\n", false},
        {"x\r\nid\r\nhost:1\r\n", false},
        {"5\r\n\r\nhost:1\r\n", false},
        {"5\nid\nhost:1", true},
        {" 7 \r\n id \r\n host:1 \r\n", true},
    };
    for (const Case& c : cases) {
        // Names the record text in a failure message, since the same check runs for each row.
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        EXPECT_EQ(read_current_game(path).has_value(), c.game);
    }
}

TEST(CurrentGameFile, AnswersThatSayTheGameIsGone) {
    struct Case {
        const char* message;
        bool lost;
    };
    // Case and a trailing blank do not matter. An answer about the user's data or a refusal of
    // more games must not count as a lost game, as that would have the game created again; neither
    // must an empty answer.
    const Case cases[] = {
        {"game not found", true},
        {"Game Not Found ", true},
        {"invalid game-data", true},
        {"OK", false},
        {"invalid user-data", false},
        {"no more games accepted", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_game_lost_answer(c.message), c.lost) << c.message;
}

// Every "\n" becomes CR LF, as script files are written.
void write_script(const std::filesystem::path& file, const std::string& text) {
    std::string out;
    // The text must hold bare LF only: a CR LF in it would come out as CR CR LF.
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    write_file(file, out);
}

// What the tests wait for comes from here. Each print becomes one log line, such as "newuser 1
// anna", and each setvalue changes the area that is posted, where names appear in capitals:
// Board.Cells arrives as BOARD.CELLS. The data of an action is in capitals too, so a sent jump is
// logged as "action 1 JUMP".
const char* const kScript = R"VS(#mainfile
main() { print("main ran"); newobject("Board"); setvalue("Board.Cells", "X--"); addvalue("Globals.Rounds", "1"); };
newuser(user_index, user_name) { print("newuser ", user_index, " ", user_name); setvalue(textadd("User", user_index, ".Score"), "3"); };
removeuser(user_index) { print("removeuser ", user_index); setvalue("Board.Left", user_index); };
action(user_index, data) { print("action ", user_index, " ", data); setvalue("Board.Last", data); };
)VS";

// Joins a core and a scripted relay on one event loop, so nothing moves between them until a test
// runs the loop. The callbacks of the core fill log, failed and removed, and the relay keeps its
// requests in order of arrival; the tests judge the core by these and by the record file.
struct RelayLink : ::testing::Test {
    net::EventLoop loop;
    FakeRelay relay{loop};
    TempFolder dir;
    std::unique_ptr<Vintor_GS_MainInterface> core;
    std::vector<std::string> log;
    std::vector<std::string> failed;
    int removed = 0;
    // What the relay answers: the game it hands out, and whether it has lost the game.
    int next_index = 4;
    std::string lost_on;  // the page answered "game not found"

    RelayLink() {
        std::filesystem::create_directory(dir.path / "skript");
        write_script(dir.path / "skript" / "game.VintorSkript", kScript);
        relay.handler = [this](const FakeRequest& r) {
            // Only game 4 is ever lost. The game created in its place gets index 5, so its
            // requests are answered normally while lost_on is still set.
            if (r.page == lost_on && r.header("Index") == "4")
                return testing::error_answer("game not found");
            if (r.page == "/newgame") {
                // The index counts up with each creation: the first game is 4 with ID secret4, the
                // next 5 with secret5.
                const int index = next_index++;
                return testing::ok_answer("Index: " + std::to_string(index) + "\r\nID: secret" +
                                          std::to_string(index) + "\r\n");
            }
            // The answer is only a head: the stream stays open, and tests feed it with
            // write_stream or end it with close_streams.
            if (r.page == "/actions") return testing::stream_head();
            return testing::ok_answer();
        };
        core = std::make_unique<Vintor_GS_MainInterface>(loop, dir.path.string() + "/",
                                                         [] { return 0; });
        core->retry_delay_ms = 200;
        core->OnLogMessage = [this](const std::string& text) { log.push_back(text); };
        core->OnGameRemoved = [this] { ++removed; };
        core->OnStartFailed = [this](const std::string& why) { failed.push_back(why); };
    }
    // log and failed are declared after core, so by default they would be destroyed before it.
    // Resetting core first keeps them alive for any callback it makes while it shuts down.
    ~RelayLink() override { core.reset(); }

    std::filesystem::path record() const { return dir.path / kCurrentGameFile; }
    // Counts the lines that begin with the prefix; rfind with position 0 looks at the start of the
    // line only. logged, by contrast, needs the whole line to match.
    size_t count_logged(const std::string& prefix) const {
        return static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool logged(const std::string& line) const {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Returns once the stream is open and a first post has arrived. The counts cover all of
    // relay.requests, so a second start in one test needs that list cleared first. A failed
    // ASSERT_TRUE leaves only this function, not the calling test.
    void start() {
        core->Start_Server(relay.address(), "game", "Chess");
        ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1; }));
        ASSERT_TRUE(run_until(loop, [&] { return relay.count("/data") >= 1; }));
    }
    // The posts since request number `from`, joined.
    std::string posted_since(size_t from) const {
        std::string all;
        // from is a position among requests of every page, not among posts alone. Joining the
        // bodies lets a test find a change no matter how the core splits its changes over posts.
        for (size_t i = from; i < relay.requests.size(); ++i) {
            if (relay.requests[i].page == "/data") all += relay.requests[i].body;
        }
        return all;
    }
    // Gives the first match, or the number of requests when there is none, so callers test for a
    // result below relay.requests.size().
    size_t position_of(const std::string& page, const std::string& index) const {
        for (size_t i = 0; i < relay.requests.size(); ++i) {
            if (relay.requests[i].page == page && relay.requests[i].header("Index") == index)
                return i;
        }
        return relay.requests.size();
    }
};

TEST_F(RelayLink, TheGameIsRecordedAndTheRecordGoesWithACleanRemoval) {
    start();
    EXPECT_EQ(read_file(record()), "4\r\nsecret4\r\n" + relay.address() + "\r\n");
    EXPECT_EQ(mode_of(record()), 0600u);
    // The game's ID is a secret, and no log line may show it; the IDs handed out here all begin
    // with "secret".
    for (const std::string& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    core->Stop_Server();
    ASSERT_TRUE(run_until(loop, [&] { return removed == 1; }));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(RelayLink, AnEarlierGameOnAnotherRelayIsRemovedBeforeTheNewOneIsCreated) {
    FakeRelay earlier{loop};
    earlier.handler = [](const FakeRequest&) { return testing::ok_answer(); };
    // The address in the record decides what a start does: another relay, as here, means removal
    // there and a new game here, while the same relay means taking the game over.
    write_current_game(record().string(), {9, "oldsecret", earlier.address()});
    core->Start_Server(relay.address(), "game", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return logged("main ran"); }));
    ASSERT_EQ(earlier.requests.size(), 1u);
    EXPECT_EQ(earlier.requests[0].page, "/removegame");
    EXPECT_EQ(earlier.requests[0].header("Index"), "9");
    EXPECT_EQ(earlier.requests[0].header("ID"), "oldsecret");
    ASSERT_GE(relay.requests.size(), 1u);
    EXPECT_EQ(relay.requests[0].page, "/newgame");
    EXPECT_TRUE(logged("earlier game 9 removed from relayserver " + earlier.address()));
    // The record of game 9 has been replaced by that of the new game.
    EXPECT_EQ(read_file(record()), "4\r\nsecret4\r\n" + relay.address() + "\r\n");
    for (const std::string& line : log) EXPECT_EQ(line.find("oldsecret"), std::string::npos);
}

TEST_F(RelayLink, AnEarlierGameOnTheSameRelayIsTakenOverWithTheScriptsFreshArea) {
    write_current_game(record().string(), {9, "oldsecret", relay.address()});
    core->Start_Server(relay.address(), "game", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1 && relay.count("/data") >= 1; }));
    EXPECT_EQ(relay.count("/newgame"), 0u);
    EXPECT_EQ(relay.count("/removegame"), 0u);
    EXPECT_TRUE(logged("game 9 taken over on relayserver " + relay.address() +
                       ": the script starts afresh and its area is posted whole"));
    EXPECT_EQ(count_logged("main ran"), 1u);
    const size_t stream = position_of("/actions", "9");
    ASSERT_LT(stream, relay.requests.size());
    EXPECT_EQ(relay.requests[stream].header("ID"), "oldsecret");
    // The fresh script knows no users and has handled no actions, so the stream asks for the users
    // to be announced again and gives a count of 0.
    EXPECT_EQ(relay.requests[stream].header("Announce_Users"), "1");
    EXPECT_EQ(relay.requests[stream].header("Actions_Handled"), "0");
    ASSERT_TRUE(run_until(loop, [&] {
        return posted_since(0).find("BOARD.CELLS = X--\r\n") != std::string::npos;
    }));
    // The post has to begin with the creation of the object, before any line that sets one of its
    // values.
    EXPECT_EQ(posted_since(0).rfind("+ BOARD\r\n", 0), 0u) << posted_since(0);
    for (const FakeRequest& r : relay.requests) {
        if (r.page == "/data") {
            EXPECT_EQ(r.header("Index"), "9");
        }
    }
    EXPECT_EQ(read_file(record()), "9\r\noldsecret\r\n" + relay.address() + "\r\n");
    // The users the relay announces again join the fresh script.
    relay.write_stream("|1|new;anna;D1;|jump;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return logged("action 1 JUMP"); }));
    EXPECT_TRUE(logged("newuser 1 anna"));
    // A later stream asks for no announcement again.
    relay.close_streams();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 2; }, 3000));
    EXPECT_EQ(relay.requests.back().page == "/actions" ? relay.requests.back().header("Announce_Users")
                                                       : std::string(),
              "");
    for (const std::string& line : log) EXPECT_EQ(line.find("oldsecret"), std::string::npos);
}

TEST_F(RelayLink, AGameToTakeOverThatTheRelayNoLongerHoldsIsCreatedAgain) {
    write_current_game(record().string(), {9, "oldsecret", relay.address()});
    relay.handler = [this](const FakeRequest& r) {
        // Game 9 is refused on every page, so it does not matter whether the stream or a post gets
        // there first.
        if (r.header("Index") == "9") return testing::error_answer("game not found");
        if (r.page == "/newgame") return testing::ok_answer("Index: 4\r\nID: secret4\r\n");
        if (r.page == "/actions") return testing::stream_head();
        return testing::ok_answer();
    };
    core->Start_Server(relay.address(), "game", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return position_of("/data", "4") < relay.requests.size(); }));
    // The stream and a post may both be refused, yet only one game may be created. The script is
    // not started again either: its area goes to game 4 as it stands.
    EXPECT_EQ(relay.count("/newgame"), 1u);
    EXPECT_EQ(count_logged("main ran"), 1u);
    EXPECT_NE(relay.requests[position_of("/data", "4")].body.find("BOARD.CELLS = X--\r\n"),
              std::string::npos);
    ASSERT_TRUE(run_until(loop, [&] {
        return read_file(record()) == "4\r\nsecret4\r\n" + relay.address() + "\r\n";
    }));
}

TEST_F(RelayLink, AnEarlierGameOnARelayThatIsNotReachedIsGivenUp) {
    // Nothing listens on this port, so the removal cannot get through.
    const uint16_t nobody = testing::unused_port(loop);
    write_current_game(record().string(), {9, "oldsecret", "127.0.0.1:" + std::to_string(nobody)});
    core->Start_Server(relay.address(), "game", "Chess");
    // The longer limit leaves time for the core to give up on the earlier relay before it runs the
    // script.
    ASSERT_TRUE(run_until(
        loop, [&] { return logged("main ran"); }, 8000));
    EXPECT_EQ(count_logged("earlier game 9 not removed: relayserver 127.0.0.1:" +
                           std::to_string(nobody) + " not reached"),
              1u);
    EXPECT_EQ(relay.count("/newgame"), 1u);
}

TEST_F(RelayLink, AStopWhileTheEarlierGameIsRemovedEndsAtOnceAndKeepsTheRecord) {
    FakeRelay earlier{loop};
    // The request is left unanswered, so the removal is still under way when the stop comes.
    earlier.handler = [](const FakeRequest&) { return testing::hold(); };
    write_current_game(record().string(), {9, "oldsecret", earlier.address()});
    core->Start_Server(relay.address(), "game", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return earlier.count("/removegame") == 1; }));
    core->Stop_Server();
    // Checked without running the loop in between: the callback has to come from within
    // Stop_Server.
    EXPECT_EQ(removed, 1);
    // Gives a creation that was wrongly left pending the time to show itself.
    loop.run_for(300);
    EXPECT_EQ(relay.count("/newgame"), 0u);
    // The relay never confirmed the removal, so the record must stay for a later start to act on.
    EXPECT_TRUE(read_current_game(record().string()));
}

TEST_F(RelayLink, AGameLostOnTheStreamOrAPostIsCreatedAgainWithItsWholeArea) {
    for (const char* page : {"/actions", "/data"}) {
        SCOPED_TRACE(page);
        // Both rounds use the same core and relay. Without this reset the counts of the first
        // round would carry over, and the new game would not be number 4, the only one the relay
        // can lose.
        relay.requests.clear();
        log.clear();
        next_index = 4;
        lost_on.clear();
        start();
        relay.write_stream("|1|new;anna;D1;|\r\n|1|jump;|\r\n");
        ASSERT_TRUE(run_until(loop, [&] { return logged("action 1 JUMP"); }));
        // The change must have reached the old game first; the new game's first post then has to
        // repeat it, though it was already sent once.
        ASSERT_TRUE(run_until(
            loop, [&] { return posted_since(0).find("BOARD.LAST = JUMP") != std::string::npos; }));

        // The relay restarted: it knows the game no more.
        lost_on = page;
        // Each round provokes the refusal on its own page: a closed stream makes the core ask for
        // a new one, and a changed value makes it post.
        if (std::string(page) == "/actions") {
            relay.close_streams();
        } else {
            // This value is set past the script, and the post carrying it is refused. It must
            // still turn up in the first post of the new game, as checked below.
            core->game()->Get_Area().GetObject("Board")->SetValue("Moves", "1", model::kSet, "");
        }
        ASSERT_TRUE(run_until(loop, [&] { return relay.count("/newgame") == 2; }));
        ASSERT_TRUE(
            run_until(loop, [&] { return position_of("/actions", "5") < relay.requests.size(); }));
        // The requests of the new game: the stream and the posts may come in either order.
        size_t created = relay.requests.size();
        // Searches backwards for the last creation and sets created just behind it, so posts to
        // the old game are left out. With /newgame at position 7, created is 8. The test i-- > 0
        // lets an unsigned counter run down to 0 without wrapping.
        for (size_t i = relay.requests.size(); i-- > 0;) {
            if (relay.requests[i].page == "/newgame") {
                created = i + 1;
                break;
            }
        }
        ASSERT_TRUE(run_until(loop, [&] { return !posted_since(created).empty(); }));
        EXPECT_EQ(count_logged("relayserver lost game 4 (game not found)"), 1u);
        EXPECT_EQ(count_logged("Error in SendDataInterface"), 0u);
        // The departed user ran its removeuser; main did not run again.
        EXPECT_TRUE(logged("removeuser 1"));
        EXPECT_EQ(count_logged("main ran"), 1u);
        // The first post of the new game builds the whole area; GLOBALS keeps the relay's own
        // user bookkeeping.
        const std::string first = posted_since(created);
        // ROUNDS comes from the addvalue in main and is sent with no "+ GLOBALS" before it,
        // whereas BOARD has to be created before its values.
        EXPECT_EQ(first.rfind("GLOBALS.ROUNDS = |1|\r\n+ BOARD\r\nBOARD.INVISIBLE = *\r\n", 0), 0u)
            << first;
        // These may stand in any order. BOARD.LEFT is set by removeuser, so its presence shows
        // that the departure of user 1 was handled before the area was gathered.
        for (const char* line :
             {"BOARD.CELLS = X--\r\n", "BOARD.LAST = JUMP\r\n", "BOARD.LEFT = 1\r\n"}) {
            EXPECT_NE(first.find(line), std::string::npos) << line << " in " << first;
        }
        if (std::string(page) == "/data") {
            EXPECT_NE(first.find("BOARD.MOVES = 1\r\n"), std::string::npos);
        }
        // newuser had given User1 a score; with the user gone, neither that object nor the user
        // list may reach the new game.
        EXPECT_EQ(first.find("USER1"), std::string::npos) << first;
        EXPECT_EQ(first.find("USER_LIST"), std::string::npos) << first;
        EXPECT_EQ(first.find("+ GLOBALS"), std::string::npos) << first;
        for (size_t i = created; i < relay.requests.size(); ++i) {
            if (relay.requests[i].page == "/data") {
                EXPECT_EQ(relay.requests[i].header("Index"), "5");
            }
        }
        EXPECT_EQ(read_file(record()), "5\r\nsecret5\r\n" + relay.address() + "\r\n");

        // The game goes on: a new user's action reaches the script and its change the relay.
        relay.write_stream("|2|new;bob;D2;|\r\n|2|duck;|\r\n");
        ASSERT_TRUE(run_until(loop, [&] { return logged("action 2 DUCK"); }));
        ASSERT_TRUE(run_until(loop, [&] {
            return posted_since(created).find("BOARD.LAST = DUCK") != std::string::npos;
        }));
        // The next round calls start again, so this one has to end with the core idle.
        core->Stop_Server();
        ASSERT_TRUE(
            run_until(loop, [&] { return core->state() == Vintor_GS_MainInterface::State::idle; }));
    }
}

TEST_F(RelayLink, ARemovalOfAGameTheRelayNoLongerHasEndsTheStop) {
    start();
    // Set after the start, so that only the removal is refused. The core takes "game not found" as
    // success: it reports the removal, deletes the record and does not ask again.
    lost_on = "/removegame";
    core->Stop_Server();
    ASSERT_TRUE(run_until(loop, [&] { return removed == 1; }));
    EXPECT_TRUE(logged("game no longer on relayserver (game not found)"));
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_EQ(relay.count("/removegame"), 1u);
}

TEST_F(RelayLink, AStartThatMustSucceedWithoutItsScriptCreatesNoGame) {
    shell::ServerStart start;
    start.relay_server = relay.address();
    start.skript_name = "absent";
    start.game_name = "Chess";
    start.must_succeed = true;
    core->Start_Server(start);
    const std::string path = dir.path.string() + "/skript/absent.VintorSkript";
    // Checked right after the call, with the loop not run: the failure is reported from within
    // Start_Server, exactly once, and leaves the core idle.
    EXPECT_EQ(failed, (std::vector<std::string>{"skript-file \"" + path + "\" not found"}));
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::idle);
    // Running the loop shows that no request follows later.
    loop.run_for(300);
    EXPECT_EQ(relay.requests.size(), 0u);

    // Without it (the menu's start) the game starts as it always did.
    start.must_succeed = false;
    core->Start_Server(start);
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/newgame") == 1; }));
    // Still the one failure from the first start: the same missing script is not reported through
    // OnStartFailed this time, and the game is created.
    EXPECT_EQ(failed.size(), 1u);
}

}  // namespace
}  // namespace gameserver
