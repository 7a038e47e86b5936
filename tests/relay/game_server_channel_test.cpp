#include "relay/game_server_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(GameServerChannel, OneLinePerUserInOrderOfFirstAction) {
    struct Case {
        std::vector<std::pair<int32_t, std::string>> actions;
        std::string pending;
    };
    const Case cases[] = {
        {{{3, "|new;Bob;x;|"}, {3, "|remove;|"}}, "|3|new;Bob;x;|remove;|\r\n"},
        {{{2, "|jump;|"}, {1, "|a;|"}, {2, "|jump;|"}}, "|2|jump;|jump;|\r\n|1|a;|\r\n"},
        // A merged text gets its missing separators; a first text is placed as it is.
        {{{3, "|jump;"}, {3, "run;"}}, "|3|jump;|run;|\r\n"},
        {{{5, "jump;"}}, "|5jump;\r\n"},
        // An unclosed first element reads as no element, so the line is no longer user 5's.
        {{{5, "jump;"}, {5, "run;"}, {5, "|go;|"}}, "|5jump;\r\n|5run;\r\n|5|go;|\r\n"},
        {{{-2, "|x;|"}, {-2, "|y;|"}}, "|-2|x;|y;|\r\n"},
    };
    for (const Case& c : cases) {
        net::EventLoop loop;
        relay::Vintor_RS_GameServerInterface channel(loop);
        for (const auto& [user, text] : c.actions) channel.Add_DataToSend(user, text);
        EXPECT_EQ(channel.Get_DataToSend(), c.pending);
        EXPECT_FALSE(channel.attached());
    }
}

TEST(GameServerChannel, LineWhoseFirstElementIsNoNumberBelongsToUserZero) {
    net::EventLoop loop;
    relay::Vintor_RS_GameServerInterface channel(loop);
    channel.Add_DataToSend(7, ".5|a;|");  // first element "7.5": no user's
    channel.Add_DataToSend(7, "|b;|");
    EXPECT_EQ(channel.Get_DataToSend(), "|7.5|a;|\r\n|7|b;|\r\n");
    EXPECT_EQ(channel.pending_lines(), 2u);
}

}  // namespace
