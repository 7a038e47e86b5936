/*
 * Checks what a game does to its area of objects and which events it raises when users join, leave
 * or are removed again during their own departure. A Recorder turns changes and user events into
 * one list of texts, so a test compares their order as well as their content. It hears only what
 * happens after it is attached, so joins made before that do not show in the list. The tests use
 * games of their own, without a script or a relay.
 */
#include "gameserver/server_game.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gameserver {
namespace {

// Records every event of a game as text, in order.
struct Recorder {
    // The callbacks hold this object's address, so it must not be moved and the game must raise no
    // event after it is gone.
    explicit Recorder(Vintor_GS_AGame& game) : game(game) {
        game.OnNewChange = [this](const model::ChangePtr& c) { events.push_back(c->ToString()); };
        game.OnNewUser = [this](int32_t n, const std::string& name) {
            events.push_back("NewUser " + std::to_string(n) + " " + name);
        };
        game.OnRemoveUser = [this](int32_t n) {
            // Looked up during the callback, so the text shows whether the handler can still read
            // the user's values.
            bool exists = this->game.Get_Area().GetObject("User" + std::to_string(n)) != nullptr;
            events.push_back("RemoveUser " + std::to_string(n) +
                             (exists ? " (object present)" : ""));
        };
    }
    Vintor_GS_AGame& game;
    std::vector<std::string> events;
};

std::string value(const Vintor_GS_AGame& game, const char* object, const char* name) {
    const model::VintorObject* o = game.Get_Area().GetObject(object);
    // A text of its own for a missing object keeps that apart from an empty value.
    return o == nullptr ? "<no object>" : o->GetValue(name, model::kReadValue, "");
}

TEST(ServerGame, CreationHoldsGlobalsAndReportsNothing) {
    Vintor_GS_AGame game;
    EXPECT_EQ(game.Get_Area().ToString(),
              "+ GLOBALS\r\nGLOBALS.NAME = GLOBALS\r\nGLOBALS.INVISIBLE = *\r\n"
              "GLOBALS.USER_INDEXCOUNTER = 0\r\nGLOBALS.USER_LIST = |\r\n");
}

TEST(ServerGame, NewUserBuildsTheUserQuietly) {
    Vintor_GS_AGame game;
    Recorder rec(game);
    EXPECT_TRUE(game.New_User(7, "anna", "digest"));
    // The object and its values are built without one change event; only the join itself is
    // reported.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"NewUser 7 anna"}));
    EXPECT_EQ(game.Get_Area().GetObject("User7")->ToString(false),
              "USER7.NAME = USER7\r\nUSER7.INVISIBLE = *\r\nUSER7.USER_NAME = anna\r\n"
              "USER7.USER_ID = digest\r\nUSER7.CAMERA_X = 0\r\nUSER7.CAMERA_Y = 0\r\n");
    EXPECT_EQ(value(game, "Globals", "User_IndexCounter"), "7");
    EXPECT_EQ(value(game, "Globals", "User_List"), "|7|");
    EXPECT_TRUE(game.is_present(7));
}

TEST(ServerGame, RemovingAUserObject) {
    struct Case {
        const char* how;
        void (*remove)(Vintor_GS_AGame&);
    };
    const Case cases[] = {
        {"Remove_User", [](Vintor_GS_AGame& g) { g.Remove_User(7); }},
        {"Remove_Object", [](Vintor_GS_AGame& g) { g.Remove_Object("User7"); }},
        {"lower case with blanks", [](Vintor_GS_AGame& g) { g.Remove_Object("  user7 "); }},
    };
    for (const Case& c : cases) {
        Vintor_GS_AGame game;
        game.New_User(3, "bob", "d3");
        game.New_User(7, "anna", "d7");
        Recorder rec(game);
        c.remove(game);
        // The event comes first and the change after it; User_List loses 7 and keeps 3, whichever
        // way was taken.
        EXPECT_EQ(rec.events,
                  (std::vector<std::string>{"RemoveUser 7 (object present)", "- USER7"}))
            << c.how;
        EXPECT_EQ(value(game, "Globals", "User_List"), "|3|") << c.how;
        EXPECT_EQ(game.Get_Area().GetObject("User7"), nullptr) << c.how;
    }
}

TEST(ServerGame, OrdinaryObjectsAndAbsentUsers) {
    Vintor_GS_AGame game;
    game.New_User(1, "a", "d");
    Recorder rec(game);
    game.Get_Area().NewObject("Board");
    game.Get_Area().GetObject("Board")->SetValue("Cells", "---", model::kSet, "");
    game.Remove_Object("board");
    game.Remove_User(9);
    game.Remove_Object("nothing");
    EXPECT_EQ(rec.events, (std::vector<std::string>{"+ BOARD", "BOARD.CELLS = ---", "- BOARD"}));
    EXPECT_EQ(value(game, "Globals", "User_List"), "|1|");
}

// A second join of a present user would build its object again and leave the game silent.
TEST(ServerGame, SecondJoinOfAPresentUserIsIgnored) {
    Vintor_GS_AGame game;
    Recorder rec(game);
    game.New_User(2, "anna", "d1");
    EXPECT_FALSE(game.New_User(2, "mallory", "d2"));
    EXPECT_EQ(value(game, "User2", "User_Name"), "anna");
    EXPECT_EQ(value(game, "Globals", "User_List"), "|2|");
    // An ordinary change after the refused join must still be reported, which shows that the game
    // did not stay silent.
    game.Get_Area().GetObject("User2")->SetValue("Camera_x", "5", model::kSet, "");
    EXPECT_EQ(rec.events, (std::vector<std::string>{"NewUser 2 anna", "USER2.CAMERA_X = 5"}));
}

// The departure handler may remove the same user again (a script without its own removeuser
// function sends the call back as the REMOVEUSER command): the user leaves once.
TEST(ServerGame, DepartureComingBackDuringRemoveUserLeavesOnce) {
    Vintor_GS_AGame game;
    game.New_User(4, "anna", "d");
    Recorder rec(game);
    int calls = 0;
    // Replaces the Recorder's own handler. The outer Remove_User(4) calls it once; the
    // Remove_User(4) inside it comes while the departure is under way and does not call it again,
    // so calls is 1 and "- USER4" is recorded once.
    game.OnRemoveUser = [&](int32_t n) {
        ++calls;
        rec.events.push_back("RemoveUser " + std::to_string(n));
        game.Remove_User(n);
    };
    game.Remove_User(4);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"RemoveUser 4", "- USER4"}));
    EXPECT_EQ(value(game, "Globals", "User_List"), "|");
    // The guard is over: a user who joins again with that index can leave again.
    game.New_User(4, "anna", "d");
    game.Remove_User(4);
    EXPECT_EQ(calls, 2);
}

TEST(ServerGame, ScriptMadeUserObjectBecomesTheUsersObject) {
    Vintor_GS_AGame game;
    Recorder rec(game);
    game.Get_Area().NewObject("User5");
    game.Get_Area().GetObject("User5")->SetValue("Score", "3", model::kSet, "");
    EXPECT_TRUE(game.New_User(5, "eve", "d"));
    EXPECT_EQ(value(game, "User5", "User_Name"), "eve");
    // Set before the join and still there: New_User adds the user's values to the existing object
    // instead of starting a fresh one.
    EXPECT_EQ(value(game, "User5", "Score"), "3");
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"+ USER5", "USER5.SCORE = 3", "NewUser 5 eve"}));
}

TEST(ServerGame, GlobalsRemovedByTheLogicDoesNotBreakJoins) {
    Vintor_GS_AGame game;
    // Without Globals there is no User_List to enter the user in. The join still builds User1, but
    // the departure then brings only the object's change and no RemoveUser event.
    game.Remove_Object("Globals");
    Recorder rec(game);
    EXPECT_TRUE(game.New_User(1, "a", "d"));
    EXPECT_EQ(value(game, "User1", "User_Name"), "a");
    game.Remove_User(1);  // not in any list: an ordinary object
    EXPECT_EQ(rec.events, (std::vector<std::string>{"NewUser 1 a", "- USER1"}));
}

}  // namespace
}  // namespace gameserver
