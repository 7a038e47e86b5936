/*
 * Checks how a hosted game keeps its bookkeeping and streams changes to its users. The state is
 * text: a GLOBALS object plus a USERn object for a joined user, altered by change lines such as
 * "GLOBALS.USER_LIST += 1". Joins and posted changes become lines in the users' channels, while
 * joins, actions and leave requests gather as one line per user in the game server's channel. The
 * tests compare these texts literally, so the order of lines matters.
 */
#include "relay/hosted_game.h"

#include "model/change.h"
#include "relay/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using relay::Vintor_RS_AGame;

std::vector<std::string> lines_of(const model::ChangeQueue& queue) {
    std::vector<std::string> out;
    for (const model::ChangePtr& change : queue) out.push_back(change->line());
    return out;
}

// The user must still have a channel: channel() gives nullptr for a removed or unknown user, and
// the result is dereferenced here.
std::vector<std::string> queued(const Vintor_RS_AGame& game, int32_t user) {
    return lines_of(game.channel(user)->queued());
}

// The last `count` lines queued for a user.
std::vector<std::string> tail(const Vintor_RS_AGame& game, int32_t user, size_t count) {
    std::vector<std::string> all = queued(game, user);
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
}

void post(Vintor_RS_AGame& game, const std::string& text) {
    game.Make_Changes(model::ParseChanges(text));
}

class HostedGame : public ::testing::Test {
  protected:
    HostedGame() : game(loop) {
        game.Set_GameName("Chess");
        game.Set_Index(1);
        game.Set_ID(relay::identifier_digest("game-id"));
    }
    // Dereferences the result, so a user index must be left; the test that runs out of them calls
    // New_User itself. Tests rebuild the identifier as the digest of the name plus "-id".
    int32_t join(const std::string& name) {
        return *game.New_User(name, relay::identifier_digest(name + "-id"));
    }

    // Declared before game, since members are built in this order and destroyed in reverse: game's
    // constructor takes the loop.
    net::EventLoop loop;
    Vintor_RS_AGame game;
};

TEST_F(HostedGame, BookkeepingLivesInGlobals) {
    EXPECT_EQ(game.Get_AreaString(),
              "+ GLOBALS\r\nGLOBALS.NAME = GLOBALS\r\nGLOBALS.INVISIBLE = *\r\n"
              "GLOBALS.USER_INDEXCOUNTER = 0\r\nGLOBALS.USER_LIST = |\r\n"
              "GLOBALS.GAME_NAME = Chess\r\nGLOBALS.GAME_INDEX = 1\r\nGLOBALS.GAME_ID = " +
                  relay::identifier_digest("game-id") + "\r\n");
    EXPECT_EQ(game.Get_GameName(), "Chess");
    EXPECT_EQ(game.Get_Index(), 1);
    EXPECT_EQ(game.Get_ID(), relay::identifier_digest("game-id"));
    EXPECT_EQ(game.Get_UserCount(), 0);
}

TEST_F(HostedGame, NewUserStartsWithTheWholeState) {
    EXPECT_EQ(join("Bob"), 1);
    const std::string digest = relay::identifier_digest("Bob-id");
    const std::vector<std::string> lines = queued(game, 1);
    // Eight lines for GLOBALS, seven for USER1 and the list addition: 8 + 7 + 1 = 16. The snapshot
    // has the counter at 1 but the list still empty, so the last line is what enters the user in
    // it.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "+ GLOBALS");
    EXPECT_EQ(lines[3], "GLOBALS.USER_INDEXCOUNTER = 1");
    EXPECT_EQ(lines[4], "GLOBALS.USER_LIST = |");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()),
              (std::vector<std::string>{"+ USER1", "USER1.NAME = USER1", "USER1.INVISIBLE = *",
                                        "USER1.USER_NAME = Bob", "USER1.USER_ID = " + digest,
                                        "USER1.CAMERA_X = 0", "USER1.CAMERA_Y = 0",
                                        "GLOBALS.USER_LIST += 1"}));
    EXPECT_EQ(game.game_server_channel()->Get_DataToSend(), "|1|new;Bob;" + digest + ";|\r\n");
    EXPECT_EQ(game.Get_UserCount(), 1);
}

TEST_F(HostedGame, UsersInTheGameReceiveAJoinInOrder) {
    join("Ann");
    join("Ben");
    // Taken before Cid joins: the join adds seven lines and drops one old counter line, so the
    // queue grows by six.
    const size_t before = queued(game, 1).size();
    EXPECT_EQ(join("Cid"), 3);
    // Users already in the game get single changes, without the NAME and INVISIBLE lines of a full
    // snapshot. The list addition comes last, when USER3 has its fields.
    const std::vector<std::string> expected{"GLOBALS.USER_INDEXCOUNTER = 3",
                                            "+ USER3",
                                            "USER3.USER_NAME = Cid",
                                            "USER3.USER_ID = " + relay::identifier_digest("Cid-id"),
                                            "USER3.CAMERA_X = 0",
                                            "USER3.CAMERA_Y = 0",
                                            "GLOBALS.USER_LIST += 3"};
    EXPECT_EQ(tail(game, 2, 7), expected);
    // The earlier counter value was made unnecessary by the new one.
    EXPECT_EQ(queued(game, 1).size(), before + 6);
    EXPECT_EQ(tail(game, 1, 7), expected);
    EXPECT_EQ(tail(game, 3, 1), (std::vector<std::string>{"GLOBALS.USER_LIST += 3"}));
}

TEST_F(HostedGame, UserCheckLooksAtTheAreaOnly) {
    join("Ann");
    join("Ben");
    EXPECT_TRUE(game.IsUserDataOK(2, relay::identifier_digest("Ben-id")));
    EXPECT_FALSE(game.IsUserDataOK(2, relay::identifier_digest("Ann-id")));
    EXPECT_FALSE(game.IsUserDataOK(3, relay::identifier_digest("Ben-id")));
    EXPECT_FALSE(game.IsUserDataOK(2, ""));
    // Asked to leave, the user still passes until the game server removes its object.
    game.Remove_User(2);
    EXPECT_TRUE(game.IsUserDataOK(2, relay::identifier_digest("Ben-id")));
    EXPECT_EQ(game.Get_UserCount(), 2);
}

TEST_F(HostedGame, ActionsMergeIntoOneLinePerUser) {
    join("Ann");
    join("Ben");
    game.Add_Action(1, "|jump;|");
    game.Add_Action(1, "|jump;|");
    game.Remove_User(2);
    // Comes after Ben's removal request yet lands on Ann's line, which stays first. The missing
    // leading bar makes no difference: neighbouring actions share one.
    game.Add_Action(1, "run;");
    const std::string text = game.game_server_channel()->Get_DataToSend();
    const std::string ann = relay::identifier_digest("Ann-id");
    const std::string ben = relay::identifier_digest("Ben-id");
    EXPECT_EQ(text,
              "|1|new;Ann;" + ann + ";|jump;|jump;|run;|\r\n|2|new;Ben;" + ben + ";|remove;|\r\n");
}

TEST_F(HostedGame, GameServerRemovesAUser) {
    join("Ann");
    join("Ben");
    join("Cid");
    // The game server posts just the object's removal. The game adds the list change itself and
    // queues it first, so the list stops naming user 2 before the object goes.
    post(game, "- USER2\r\n");
    EXPECT_EQ(game.channel(2), nullptr);
    EXPECT_EQ(game.Get_UserCount(), 2);
    EXPECT_EQ(tail(game, 1, 2), (std::vector<std::string>{"GLOBALS.USER_LIST -= 2", "- USER2"}));
    EXPECT_EQ(tail(game, 3, 2), (std::vector<std::string>{"GLOBALS.USER_LIST -= 2", "- USER2"}));
    EXPECT_NE(game.Get_AreaString().find("GLOBALS.USER_LIST = |1|3|"), std::string::npos);
    EXPECT_FALSE(game.IsUserDataOK(2, relay::identifier_digest("Ben-id")));
    // User indexes are not reused.
    EXPECT_EQ(join("Dan"), 4);
    // Removing an object that is no user's changes no channel.
    post(game, "+ USER9\r\n- USER9\r\n- USER05\r\n");
    EXPECT_EQ(game.Get_UserCount(), 3);
}

TEST_F(HostedGame, PostedChangesReachEveryUser) {
    join("Ann");
    // Only the first two lines take effect: GHOST does not exist, the fourth line is no change,
    // and the last one lacks its line end. The += creates CELLS as a list, which Ben later
    // receives as |a|.
    post(game, "+ BOARD\r\nBOARD.CELLS += a\r\nGHOST.X = 1\r\nnot a change\r\nBOARD.X = 1");
    EXPECT_EQ(tail(game, 1, 2), (std::vector<std::string>{"+ BOARD", "BOARD.CELLS += a"}));
    join("Ben");
    const std::vector<std::string> ben = queued(game, 2);
    EXPECT_NE(std::find(ben.begin(), ben.end(), "BOARD.CELLS = |a|"), ben.end());
}

TEST_F(HostedGame, RenamingAndRenumberingThroughGlobals) {
    std::vector<int32_t> old_indexes;
    // Receives the index the game had before, so going from 1 to 7 to 8 records 1 and 7; the
    // refused texts in between record nothing.
    game.OnIndexChange = [&](int32_t old_index) { old_indexes.push_back(old_index); };
    post(game, "GLOBALS.GAME_NAME = Other\r\n");
    EXPECT_EQ(game.Get_GameName(), "Other");
    post(game, "GLOBALS.GAME_INDEX = 7\r\n");
    EXPECT_EQ(game.Get_Index(), 7);
    // Texts that are no whole number leave the game where it was.
    for (const char* text : {"abc", "1.5", "7x", "99999999999", "  "}) {
        post(game, std::string("GLOBALS.GAME_INDEX = ") + text + "\r\n");
        EXPECT_EQ(game.Get_Index(), 7) << text;
    }
    post(game, "GLOBALS.GAME_INDEX =  8 \r\n");
    EXPECT_EQ(game.Get_Index(), 8);
    EXPECT_EQ(old_indexes, (std::vector<int32_t>{1, 7}));
    post(game, "GLOBALS.GAME_ID = abc\r\n");
    EXPECT_EQ(game.Get_ID(), "abc");
}

TEST_F(HostedGame, GlobalsCanNeitherBeRemovedNorRenamed) {
    join("Ann");
    const size_t before = queued(game, 1).size();
    // Names match in either letter case, so the lower-case spellings are refused too. The join
    // below shows that the counter and list still work.
    post(game, "- GLOBALS\r\n- globals\r\nGLOBALS.NAME = OTHER\r\nglobals.name += x\r\n");
    EXPECT_EQ(queued(game, 1).size(), before);
    EXPECT_EQ(game.Get_GameName(), "Chess");
    EXPECT_EQ(join("Ben"), 2);
    EXPECT_EQ(game.Get_UserCount(), 2);
}

TEST_F(HostedGame, UserIndexesSkipObjectsTheGameServerMade) {
    post(game, "+ USER1\r\nUSER1.USER_ID = " + relay::identifier_digest("fake") + "\r\n");
    // The counter stands at 0, but the posted object occupies USER1, so Ann gets 2. With the
    // counter set back to 0 below, 1 and 2 are both taken and Ben gets 3.
    EXPECT_EQ(join("Ann"), 2);
    post(game, "GLOBALS.USER_INDEXCOUNTER = 0\r\n");
    EXPECT_EQ(join("Ben"), 3);
    // The made-up user passes the identifier check but has no channel to stream to.
    EXPECT_TRUE(game.IsUserDataOK(1, relay::identifier_digest("fake")));
    EXPECT_FALSE(game.Set_UserInterfaceWebClient(1, nullptr, 0));
    EXPECT_EQ(game.channel(1), nullptr);
}

TEST_F(HostedGame, NoUserIndexLeftChangesNothing) {
    // The largest int32_t, so no next index exists. The refusal must leave the counter, the area
    // and the game server's channel untouched.
    post(game, "GLOBALS.USER_INDEXCOUNTER = 2147483647\r\n");
    const std::string before = game.Get_AreaString();
    EXPECT_EQ(game.New_User("Ann", relay::identifier_digest("x")), std::nullopt);
    EXPECT_EQ(game.Get_AreaString(), before);
    EXPECT_EQ(game.Get_UserCount(), 0);
    EXPECT_EQ(game.game_server_channel()->pending_lines(), 0u);
}

// A number counts only as the game itself would write it: no leading zero, no trailing text,
// within int32_t. Letter case is ignored, as user_object_name gives User3 where the area shows
// USER3.
TEST(UserObjectName, OnlyTheExactDecimalForm) {
    EXPECT_EQ(relay::user_index_of_object("USER5"), 5);
    EXPECT_EQ(relay::user_index_of_object("user12"), 12);
    EXPECT_EQ(relay::user_index_of_object("USER05"), std::nullopt);
    EXPECT_EQ(relay::user_index_of_object("USER"), std::nullopt);
    EXPECT_EQ(relay::user_index_of_object("USER5X"), std::nullopt);
    EXPECT_EQ(relay::user_index_of_object("USER99999999999"), std::nullopt);
    EXPECT_EQ(relay::user_index_of_object("GLOBALS"), std::nullopt);
    EXPECT_EQ(relay::user_object_name(3), "User3");
}

}  // namespace
