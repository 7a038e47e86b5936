/*
 * Drives the game server core through a scripted relay, with both on one event loop, so nothing
 * moves between them unless a test runs the loop. The fixture writes script files to a temporary
 * folder; start() lets the core create its game and open the action stream, stream() feeds user
 * lines into it, and the script's prints arrive in log while the changes it makes come back as
 * posts to /data. Tests judge by these outputs, the relay's list of requests and the core's state
 * and objects. start() has to come before stream(), which writes only to connections the relay
 * holds open.
 */
#include "gameserver/game_server_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gameserver/fake_relay.h"
#include "script/variables.h"

namespace gameserver {
namespace {

using testing::FakeRelay;
using testing::FakeRequest;
using testing::run_until;

// Script files are CR LF text; every "\n" below becomes CR LF.
void write_script(const std::filesystem::path& file, const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    std::ofstream(file, std::ios::binary) << out;
}

// The branches compare with upper case because the action text reaches the script that way: a
// streamed "score;" arrives as SCORE. removeuser prints User_Name from the user's object, so its
// log line also proves that the object still exists while the function runs.
const char* const kGameScript = R"VS(#mainfile
main() { print("main ran"); newobject("Board"); };
newuser(user_index, user_name) { print("newuser ", user_index, " ", user_name); };
removeuser(user_index) { print("removeuser ", user_index, " ", getvalue(textadd("User", user_index, ".User_Name"))); };
action(user_index, data)
{
  print("action ", user_index, " ", data);
  if(equal(data, "SCORE")) { setvalue(textadd("User", user_index, ".Score"), "10"); };
  if(equal(data, "FAIL")) { print(div(1, 0)); };
  if(equal(data, "LATER")) { timer("print('timer fired')", 300);
};
if (equal(data, "KICK")) {
    removeobject(textadd("User", user_index));
};
};
)VS";

// No removeuser of its own: a departure comes back as the REMOVEUSER command.
const char* const kNoRemoveUserScript = R"VS(#mainfile
main() { };
newuser(user_index, user_name) { };
)VS";

// The relay uses the loop and is declared after it, so it is destroyed first. The core's callbacks
// append to log and count in removed, which are declared after the core; the destructor therefore
// resets the core by hand while both still exist.
struct CoreFixture : ::testing::Test {
    net::EventLoop loop;
    FakeRelay relay{loop};
    std::filesystem::path folder;
    std::unique_ptr<Vintor_GS_MainInterface> core;
    std::vector<std::string> log;
    int removed = 0;
    bool hold_removal = false;

    CoreFixture() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/gs-core-XXXXXX";
        folder = mkdtemp(tmpl);
        std::filesystem::create_directory(folder / "skript");
        write_script(folder / "skript" / "game.VintorSkript", kGameScript);
        write_script(folder / "skript" / "bare.VintorSkript", kNoRemoveUserScript);
        relay.handler = [this](const FakeRequest& r) {
            // The core has to send this index and ID back later; tests check that for the request
            // that follows and the index for the removal.
            if (r.page == "/newgame") return testing::ok_answer("Index: 4\r\nID: secret\r\n");
            if (r.page == "/actions") return testing::stream_head();
            if (r.page == "/removegame" && hold_removal) return testing::hold();
            return testing::ok_answer();
        };
        core = std::make_unique<Vintor_GS_MainInterface>(loop, folder.string() + "/",
                                                         [] { return 0; });
        core->retry_delay_ms = 200;
        core->OnLogMessage = [this](const std::string& text) { log.push_back(text); };
        core->OnGameRemoved = [this] { ++removed; };
    }
    ~CoreFixture() override {
        core.reset();
        std::filesystem::remove_all(folder);
    }

    bool logged(const std::string& line) const {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // A line that begins with the text (script failures go on with the place they name).
    bool logged_beginning(const std::string& text) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.starts_with(text); });
    }
    // Starts the game and waits until it runs with its action stream open.
    void start(const char* skript = "game") {
        core->Start_Server(relay.address(), skript, "Chess");
        ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1; }));
        // The relay counts the request before its answer has gone out; the 50 ms let the stream
        // head reach the core.
        loop.run_for(50);
        ASSERT_EQ(core->state(), Vintor_GS_MainInterface::State::running);
    }
    void stream(const std::string& lines) {
        relay.write_stream(lines);
        // Gives the lines time to reach the core and the script calls time to finish, so callers
        // can check the log directly. Posts to the relay may take longer and are awaited with
        // run_until.
        loop.run_for(100);
    }
    std::string posted() const {
        std::string all;
        for (const auto& r : relay.requests) {
            // Bodies are joined in order of arrival, so a search does not depend on how the core
            // spreads its changes over posts.
            if (r.page == "/data") all += r.body;
        }
        return all;
    }
    // A game command as the script engine hands it over.
    std::string command(const char* name, std::vector<std::string> values) {
        script::Skript_Parameter list;
        for (const auto& v : values) list.Add_Parameter(script::Skript_Modul::New_Variable("p", v));
        return core->skript()->Execute_Command(name, list);
    }
};

TEST_F(CoreFixture, StartCreatesTheGameThenRunsMain) {
    core->Start_Server(relay.address(), "game", "Chess");
    // The loop has not run yet, so this state and the log line come from Start_Server itself,
    // before the relay has seen anything.
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::starting);
    EXPECT_EQ(log, (std::vector<std::string>{"server started"}));
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/actions") == 1; }));
    EXPECT_EQ(relay.requests[0].page, "/newgame");
    EXPECT_EQ(relay.requests[0].header("Game_Name"), "Chess");
    EXPECT_EQ(relay.requests[1].header("Index"), "4");
    EXPECT_EQ(relay.requests[1].header("ID"), "secret");
    EXPECT_EQ(log, (std::vector<std::string>{"server started", "game created", "Game-Data: 4",
                                             "main ran"}));
    EXPECT_TRUE(core->GameCreated());
    // main made Board, and the comparison with the whole text shows that nothing else was posted
    // up to then, not even the creation of Globals.
    ASSERT_TRUE(run_until(loop, [&] { return posted() == "+ BOARD\r\n"; }));
}

TEST_F(CoreFixture, MissingScriptIsReportedAndTheGameStillStarts) {
    core->Start_Server(relay.address(), "absent", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return logged("Skript-Error: main-function not found"); }));
    EXPECT_EQ(log[0], "Skript-Error: skript-file \"" + folder.string() +
                          "/skript/absent.VintorSkript\" not found");
}

TEST_F(CoreFixture, SyntaxErrorsOfTheScriptAreLoggedWhenItLoads) {
    write_script(folder / "skript" / "broken.VintorSkript",
                 "#mainfile\nmain() {\n  print(\"main ran\";\n};\n");
    core->Start_Server(relay.address(), "broken", "Chess");
    EXPECT_EQ(log[0], "Skript-Error: error in code-syntax (" + folder.string() +
                          "/skript/broken.VintorSkript line 4, function MAIN: \"}\" inside the "
                          "\"(\" of line 3)");
    EXPECT_EQ(log[1], "server started");
}

TEST_F(CoreFixture, UserEventsBecomeScriptCalls) {
    start();
    // A line names the user between the first two bars and the action after them. The text up to
    // the semicolon becomes the data, so jump;left gives JUMP, and a text without a semicolon
    // gives no call at all.
    stream("|3|new;anna;X;|\r\n|3|jump;left|\r\n|3|nothing here|\r\n");
    EXPECT_TRUE(logged("newuser 3 anna"));
    EXPECT_TRUE(logged("action 3 JUMP"));
    EXPECT_FALSE(logged("action 3 NOTHING HERE"));
    const model::VintorObject* user = core->game()->Get_Area().GetObject("User3");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetValue("User_ID", model::kReadValue, ""), "X");

    stream("|3|score;|\r\n");
    ASSERT_TRUE(run_until(
        loop, [&] { return posted().find("USER3.SCORE = 10\r\n") != std::string::npos; }));

    // A user posting a join of its own is already present: nothing changes.
    stream("|3|new;mallory;Y;|\r\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), "newuser 3 anna"), 1);
    EXPECT_EQ(user->GetValue("User_Name", model::kReadValue, ""), "anna");

    stream("|3|remove;|\r\n");
    EXPECT_TRUE(logged("removeuser 3 anna"));
    EXPECT_EQ(core->game()->Get_Area().GetObject("User3"), nullptr);
    ASSERT_TRUE(run_until(loop, [&] { return posted().find("- USER3\r\n") != std::string::npos; }));
}

// One user posts a 10 MiB action of "|1" elements that ends in actions of its own: the relay's
// line for it is skipped whole and logged with that user's index; user 1 is neither made to
// chat nor removed, and the stream goes on.
TEST_F(CoreFixture, OverlongActionLineCannotActForAnotherUser) {
    start();
    stream("|1|new;anna;X;|\r\n|5|new;eve;Y;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return logged("newuser 5 eve"); }));
    std::string attack = "|5|x";
    while (attack.size() < 10 * 1024 * 1024) attack += "|1";
    // Were the line cut and its rest read as a new line, a piece such as "|1|say hi;|" from the
    // seam of the two parts would pass for an action of user 1. The true line of user 1 follows
    // after the CR LF and has to work.
    attack += "|say hi;|1|remove;|\r\n|1|jump;|\r\n";
    relay.write_stream(attack);
    // The jump is the last thing in the stream, so once it is logged the long line has been dealt
    // with and the checks for absent lines mean something. The limit is 20 s because 10 MiB have
    // to pass through the socket.
    ASSERT_TRUE(run_until(
        loop, [&] { return logged("action 1 JUMP"); }, 20000));
    EXPECT_TRUE(logged("Error in ActionsInterface: an action line of user 5 longer than " +
                       std::to_string(ActionStream::kMaxPendingLine) + " bytes was skipped"));
    EXPECT_FALSE(logged("action 1 SAY HI"));
    EXPECT_FALSE(logged("removeuser 1 anna"));
    EXPECT_NE(core->game()->Get_Area().GetObject("User1"), nullptr);
}

TEST_F(CoreFixture, ScriptFailureEndsOnlyThatCall) {
    start();
    stream("|1|new;a;d;|\r\n|1|fail;|\r\n|1|jump;|\r\n");
    auto failure = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("Skript-Error: ", 0) == 0;
    });
    EXPECT_NE(failure, log.end());
    EXPECT_TRUE(logged("action 1 JUMP"));
}

// The step budget setting and the longest text end only the call that passes them.
TEST_F(CoreFixture, ScriptBoundsEndOnlyTheOffendingCall) {
    write_script(folder / "skript" / "bounded.VintorSkript", R"VS(#mainfile
main() { newobject("Board"); };
newuser(user_index, user_name) { setvalue("Log.x", 1); };
action(user_index, data)
{
  print("action ", data);
  if(equal(data, "LOOP")) { dowhile(1) { }; };
  if(or(equal(data, "PRINT"), equal(data, "ADD"))) {
    set(§t, "x");
    dowhile(less(len(t), 30000000)) { set(t, textadd(t, t)); };
    if(equal(data, "PRINT")) { print(t, t, t); };
    setvalue("Board.Log", t);
    addvalue("Board.Log", textadd(t, "y"));
  };
};
)VS");
    // Assigned before the start, after which the script module holds the value as max_steps. 1000
    // steps stop the endless loop but are enough for the 25 doublings of t.
    core->skript_step_budget = [] { return 1000; };
    start("bounded");
    EXPECT_EQ(core->skript()->max_steps, 1000);
    stream("|1|new;anna;X;|\r\n|1|loop;|\r\n|1|print;|\r\n|1|add;|\r\n|1|jump;|\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return logged("action JUMP"); }));
    const std::string file = (folder / "skript" / "bounded.VintorSkript").string();
    // A game command's error names the statement that gave it.
    EXPECT_TRUE(logged("Skript-Error: object LOG not found on setvalue (" + file +
                       " line 3, function NEWUSER: setvalue(\"Log.x\", 1))"));
    EXPECT_TRUE(logged_beginning("Skript-Error: step budget exceeded: more than 1000 steps (" +
                                 file + " line 7, function ACTION: "));
    EXPECT_TRUE(logged_beginning("Skript-Error: text too long on print (" + file +
                                 " line 11, function ACTION: print(t, t, t))"));
    EXPECT_TRUE(logged_beginning("Skript-Error: text too long on addvalue (" + file +
                                 " line 13, function ACTION: addvalue("));
    // A value longer than a post to the relay may be is the script's error too, and not posted.
    EXPECT_TRUE(
        logged("Skript-Error: change of BOARD.LOG not posted: its line is 33554446 bytes, "
               "more than a post to the relay may hold (16777216 bytes)"));
    // The value the script set stays as it was.
    const std::string* board_log = core->game()->Get_Area().GetObject("Board")->find_value("Log");
    ASSERT_NE(board_log, nullptr);
    // The failed addvalue left what setvalue stored: one character doubled until it is at least
    // 30000000 long, which is 2 to the 25th, 33554432. The unposted line is 14 bytes longer, 12
    // for "BOARD.LOG = " and 2 for CR LF.
    EXPECT_EQ(board_log->size(), 33554432u);
}

TEST_F(CoreFixture, ScriptTimersFireAndStopWithTheGame) {
    start();
    stream("|1|new;a;d;|\r\n|1|later;|\r\n");
    ASSERT_TRUE(run_until(
        loop, [&] { return logged("timer fired"); }, 2000));
    // Written directly, since stream() would use up 100 of the timer's 300 ms; the wait ends as
    // soon as the action is logged, so the timer is still pending when the server stops.
    relay.write_stream("|1|later;|\r\n");
    ASSERT_TRUE(
        run_until(loop, [&] { return std::count(log.begin(), log.end(), "action 1 LATER") == 2; }));
    core->Stop_Server();
    // Longer than the 300 ms of the timer, so a timer that outlived the stop would show as a
    // second line.
    loop.run_for(500);
    EXPECT_EQ(std::count(log.begin(), log.end(), "timer fired"), 1);
}

TEST_F(CoreFixture, DepartureFromTheScriptRunsRemoveUserOnce) {
    start();
    stream("|2|new;bob;d;|\r\n|2|kick;|\r\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), "removeuser 2 bob"), 1);
    EXPECT_EQ(core->game()->Get_Area().GetObject("User2"), nullptr);
}

// Without its own removeuser the departure comes back as the REMOVEUSER command for the same
// user; the user is removed once and nothing loops.
TEST_F(CoreFixture, ScriptWithoutRemoveUserRemovesTheUserOnce) {
    start("bare");
    stream("|5|new;eve;d;|\r\n|5|remove;|\r\n");
    EXPECT_EQ(core->game()->Get_Area().GetObject("User5"), nullptr);
    EXPECT_FALSE(core->game()->is_present(5));
    ASSERT_TRUE(run_until(loop, [&] { return posted().find("- USER5") != std::string::npos; }));
    loop.run_for(200);
    std::string all = posted();
    // First and last occurrence at the same place mean exactly one; the wait above has made sure
    // there is one.
    EXPECT_EQ(all.find("- USER5"), all.rfind("- USER5"));
    for (const auto& line : log) EXPECT_EQ(line.find("Skript-Error"), std::string::npos) << line;

    // REMOVEUSER takes the number a text begins with, to a whole number.
    stream("|6|new;ann;d;|\r\n");
    command("REMOVEUSER", {"6.4"});
    EXPECT_EQ(core->game()->Get_Area().GetObject("User6"), nullptr);
    ASSERT_TRUE(run_until(loop, [&] { return posted().find("- USER6") != std::string::npos; }));
}

TEST_F(CoreFixture, GameCommands) {
    start();
    stream("|7|new;anna;X;|\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::string result;
        std::string logged;  // the log line it writes, empty for none
    };
    // One game serves all cases in order and later ones build on earlier ones: Board.Cells keeps
    // X-- after the refused SETVALUE, and a.b.c fails until NEWOBJECT makes A. The first dot
    // splits object from value name, so a.b.c is the value B.C of object A. Case and blanks around
    // the names do not count. User 7, who joined above, gives the list |7| and the counter 7.
    const Case cases[] = {
        {"GETVALUE", {"Globals.User_List"}, "|7|", ""},
        {"getValue", {" globals . user_indexcounter"}, "7", ""},
        {"GETVALUE", {"Globals"}, "", "Skript-Error: parameter is invalid on getvalue"},
        {"GETVALUE", {}, "", "Skript-Error: invalid count of parameters on getvalue"},
        {"SETVALUE", {"Board.Cells", "X--"}, "", ""},
        {"GETVALUE", {"Board.Cells"}, "X--", ""},
        {"SETVALUE",
         {"Board.Cells", "O--", "extra"},
         "",
         "Skript-Error: invalid count of parameters on setvalue"},
        {"GETVALUE", {"Board.Cells"}, "X--", ""},
        {"SETVALUE", {"Board", "1"}, "", "Skript-Error: parameter is invalid on setvalue"},
        {"ADDVALUE", {"Board.List", "a"}, "", ""},
        {"ADDVALUE", {"Board.List", "b"}, "", ""},
        {"REMOVEVALUE", {"Board.List", "a"}, "", ""},
        {"GETVALUE", {"Board.List"}, "|b|", ""},
        {"EXISTVALUE", {"Board.List", "b"}, "1", ""},
        {"EXISTVALUE", {"Board.List", "a"}, "0", ""},
        {"EXISTVALUE", {"Board.Missing", "a"}, "", ""},
        {"SETENDOFVALUE", {"Board.Pieces", "B", "7"}, "", ""},
        {"GETENDOFVALUE", {"Board.Pieces", "b"}, "7", ""},
        {"GETENDOFVALUE", {"Board.Nothing", "b"}, "", ""},
        {"SETVALUE", {"a.b.c", "x"}, "", "Skript-Error: object A not found on setvalue"},
        {"NEWOBJECT", {"a"}, "", ""},
        {"SETVALUE", {"a.b.c", "x"}, "", ""},
        {"GETVALUE", {"A.B.C"}, "x", ""},
        {"GETVALUE", {"Nope.Value"}, "", ""},
        {"ADDVALUE", {" nope .List", "1"}, "", "Skript-Error: object NOPE not found on addvalue"},
        {"REMOVEOBJECT", {"a"}, "", ""},
        {"GETVALUE", {"A.B.C"}, "", ""},
        {"NEWOBJECT", {}, "", "Skript-Error: invalid count of parameters on newobject"},
        {"REMOVEUSER", {"1", "2"}, "", "Skript-Error: invalid count of parameters on removeuser"},
        {"PRINT", {"a", "1", "b"}, "", "a1b"},
        {"PRINT", {}, "", "Skript-Error: invalid count of parameters on print"},
        {"Frobnicate", {"x"}, "", "Skript-Error: unknown command Frobnicate"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(command(c.name, c.values), c.result) << c.name << " " << c.values.size();
        EXPECT_EQ(
            log, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
            << c.name;
    }
    // Every change the commands made reaches the relay; the refused one made none.
    ASSERT_TRUE(run_until(
        loop, [&] { return posted().find("BOARD.CELLS = X--\r\n") != std::string::npos; }));
    loop.run_for(100);
    EXPECT_EQ(posted().find("O--"), std::string::npos);
}

TEST_F(CoreFixture, StopBeforeTheRelayConfirmsEndsAtOnce) {
    relay.handler = [](const FakeRequest&) { return testing::hold(); };
    core->Start_Server(relay.address(), "game", "Chess");
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/newgame") == 1; }));
    core->Stop_Server();
    // Checked without running the loop: with no confirmed game there is nothing to remove at the
    // relay, so OnGameRemoved comes from inside Stop_Server.
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::idle);
    EXPECT_EQ(core->game(), nullptr);
    loop.run_for(300);
    EXPECT_EQ(relay.count("/removegame"), 0u);
    EXPECT_FALSE(logged("main ran"));
}

TEST_F(CoreFixture, StopRemovesTheGameFromTheRelay) {
    start();
    core->Stop_Server();
    // Here the relay knows the game, so Stop_Server only begins the removal and the event waits
    // for the answer to /removegame.
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::removing);
    EXPECT_EQ(removed, 0);
    ASSERT_TRUE(run_until(loop, [&] { return removed == 1; }));
    EXPECT_EQ(relay.requests.back().page, "/removegame");
    EXPECT_EQ(relay.requests.back().header("Index"), "4");
    EXPECT_EQ(log.back(), "game removed from relayserver");
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::idle);
    EXPECT_EQ(core->game(), nullptr);
    // Stopped: the action stream is not reopened.
    loop.run_for(400);
    EXPECT_EQ(relay.count("/actions"), 1u);

    // The core can start the next game.
    log.clear();
    core->Start_Server(relay.address(), "game", "Second");
    ASSERT_TRUE(run_until(loop, [&] { return logged("main ran"); }));
}

TEST_F(CoreFixture, GivingUpOnTheRemoval) {
    hold_removal = true;
    start();
    core->Stop_Server();
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/removegame") == 1; }));
    loop.run_for(100);
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::removing);
    core->Cancel_RemovingGame();
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::idle);
}

TEST_F(CoreFixture, CancelReleasesWithoutRemovingOrRaising) {
    start();
    core->Cancel();
    loop.run_for(300);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(relay.count("/removegame"), 0u);
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::idle);
}

TEST_F(CoreFixture, PosterFailuresReachTheLog) {
    relay.handler = [](const FakeRequest& r) {
        if (r.page == "/newgame") return testing::error_answer("no more games accepted");
        return testing::ok_answer();
    };
    core->Start_Server(relay.address(), "game", "Chess");
    // The second request is the retry after 200 ms, so the first failure has been handled and
    // logged by then, and the core is still starting.
    ASSERT_TRUE(run_until(loop, [&] { return relay.count("/newgame") == 2; }));
    EXPECT_TRUE(logged("Error in SendDataInterface: Server-Response: no more games accepted"));
    EXPECT_EQ(core->state(), Vintor_GS_MainInterface::State::starting);
}

}  // namespace
}  // namespace gameserver
