// The game's text form, which new users' queues start with, stays the area's own text form
// through joins and every kind of posted change, renames included.
#include "relay/hosted_game.h"

#include "relay/identifiers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Gives one line of a post with its CR LF. Of ten draws one adds an object, one removes one, one
// appends to LIST and the rest set a value; with renames, one of those becomes a rename.
std::string random_post(std::mt19937& rng, bool renames) {
    static const char* objects[] = {"BOARD", "USER1", "USER2", "PIECE", "GLOBALS", "X"};
    static const char* values[] = {"A", "B", "CAMERA_X", "LIST"};
    const std::string object = objects[rng() % 6];
    switch (rng() % 10) {
        case 0:
            return "+ " + object + "\r\n";
        case 1:
            return "- " + object + "\r\n";
        case 2:
            return object + ".LIST += " + std::to_string(rng() % 5) + "\r\n";
        case 3:
            // The new name comes from the same six, so a rename can meet a name in use or the
            // object's own.
            if (renames) return object + ".NAME = " + objects[rng() % 6] + "\r\n";
            [[fallthrough]];
        default:
            return object + "." + values[rng() % 4] + " = " + std::to_string(rng() % 100) + "\r\n";
    }
}

TEST(AreaText, StaysTheAreasTextFormThroughJoinsAndPosts) {
    std::mt19937 rng(77);
    for (int round = 0; round < 40; ++round) {
        net::EventLoop loop;
        relay::Vintor_RS_AGame game(loop);
        game.Set_GameName("Chess");
        game.Set_Index(1);
        // Odd rounds may rename and even ones never do, so the round number in a failure tells
        // whether renames were in play.
        const bool renames = round % 2 == 1;
        for (int step = 0; step < 120; ++step) {
            if (rng() % 4 == 0) {
                ASSERT_TRUE(game.New_User("u", relay::identifier_digest("id")));
            } else {
                std::string post;
                for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
                    post += random_post(rng, renames);
                game.Make_Changes(model::ParseChanges(post));
            }
            // Compared after every step, so a failure names the first step where the two texts
            // part; the fixed seed makes it repeatable.
            ASSERT_EQ(game.Get_AreaString(), game.area()->ToString())
                << "round " << round << " step " << step;
        }
    }
}

}  // namespace
