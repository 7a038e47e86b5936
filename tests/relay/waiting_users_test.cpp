// Users who join and do not open their stream: what the game keeps for them is bounded, and
// each one's first piece still rebuilds the game's state.
#include "base/restrict_warning.h"
#include "relay/hosted_game.h"

#include "model/area.h"
#include "model/change.h"
#include "relay/identifiers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using relay::Vintor_RS_AGame;

void post(Vintor_RS_AGame& game, const std::string& text) {
    game.Make_Changes(model::ParseChanges(text));
}

// The area a player builds from what its first piece holds.
std::string rebuilt(const model::ChangeQueue& first_piece) {
    model::VintorArea area(model::ModelFlavor::relay);
    for (const model::ChangePtr& change : first_piece) area.Make_Change(*change);
    return area.ToString();
}

class WaitingUsers : public ::testing::Test {
  protected:
    WaitingUsers() : game(loop, nullptr, bounds()) {
        game.Set_GameName("Chess");
        game.Set_Index(1);
        game.Set_ID(relay::identifier_digest("game-id"));
        post(game, "+ BOARD\r\nBOARD.L = |a|\r\n");
    }
    static const relay::RelayBounds& bounds() {
        static relay::RelayBounds b = [] {
            relay::RelayBounds r;
            r.waiting_state_bytes = 256 * 1024;
            return r;
        }();
        return b;
    }
    int32_t join(int n) {
        VINTOR_BOGUS_RESTRICT_BEGIN
        const std::string name = "U" + std::to_string(n);
        VINTOR_BOGUS_RESTRICT_END
        return *game.New_User(name, relay::identifier_digest(name));
    }
    // What the users who have not opened a stream hold, their queues settled first.
    size_t held() {
        size_t total = 0;
        for (int32_t user = 1; user <= game.Get_UserCount(); ++user) {
            relay::Vintor_RS_UserInterface* channel = game.channel(user);
            if (!channel) continue;
            (void)channel->queued_bytes();
            total += channel->queue_memory();
        }
        return total;
    }

    net::EventLoop loop;
    Vintor_RS_AGame game;
};

TEST_F(WaitingUsers, WhatTheyHoldIsBoundedWhateverTheirNumberAndTheHistory) {
    size_t most = 0;
    for (int n = 1; n <= 400; ++n) {
        join(n);
        // A game that adds and takes back one element, and makes and removes objects.
        post(game, "BOARD.L += x\r\nBOARD.L -= x\r\n+ TMP" + std::to_string(n) + "\r\nTMP" +
                       std::to_string(n) + ".V = 1\r\n- TMP" + std::to_string(n) + "\r\n");
        most = std::max(most, held());
    }
    // The bound, and at most one user's step beyond it.
    EXPECT_LE(most, bounds().waiting_state_bytes + 64 * 1024);
    // Some users keep their exact queue, the others wait for the state; either way their
    // first piece rebuilds the game's state.
    int with_queue = 0, for_state = 0;
    const std::string state = game.area()->ToString();
    for (int32_t user = 1; user <= 400; ++user) {
        with_queue += game.channel(user)->waits_with_queue();
        for_state += game.channel(user)->waits_for_state();
        if (user % 50 == 1 || user == 400) {
            EXPECT_EQ(rebuilt(game.channel(user)->queued()), state) << "user " << user;
        }
    }
    EXPECT_GT(with_queue, 0);
    EXPECT_GT(for_state, 0);
    EXPECT_EQ(with_queue + for_state, 400);
}

TEST_F(WaitingUsers, AnExactQueueStaysShortWhileAnElementComesAndGoes) {
    const int32_t user = join(1);
    (void)game.channel(user)->queued_bytes();
    const size_t joined = game.channel(user)->queue_memory();
    for (int round = 0; round < 2000; ++round) post(game, "BOARD.L += x\r\nBOARD.L -= x\r\n");
    (void)game.channel(user)->queued_bytes();
    EXPECT_TRUE(game.channel(user)->waits_with_queue());
    EXPECT_EQ(game.channel(user)->queue_memory(), joined);
    EXPECT_EQ(rebuilt(game.channel(user)->queued()), game.area()->ToString());
}

TEST_F(WaitingUsers, RemovingAGameOfManyWaitingUsersFreesWhatTheyHeld) {
    for (int n = 1; n <= 2000; ++n) join(n);
    EXPECT_LE(held(), bounds().waiting_state_bytes + 64 * 1024);
    game.Cancel();
    EXPECT_EQ(game.Get_UserCount(), 0);
}

}  // namespace
