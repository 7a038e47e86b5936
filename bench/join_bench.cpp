// What a join costs the relay's own code, sockets aside: one user's queue taking the whole
// state of a game of N users and writing it out as one text, the state changed before every
// join as in a wave (GLOBALS changes with each join). Shared: the queue refers to the game's
// joined state (its objects' pieces); Text: the queue reads a copy of the state's text, as a
// joining user's queue did before the joined state was shared.
#include <benchmark/benchmark.h>

#include <string>

#include "model/change.h"
#include "net/event_loop.h"
#include "relay/change_queue.h"
#include "relay/hosted_game.h"
#include "relay/identifiers.h"

namespace {

void join_wave(benchmark::State& state, bool shared) {
    net::EventLoop loop;
    relay::Vintor_RS_AGame game(loop);
    game.Set_GameName("Bench");
    game.Set_Index(1);
    // Objects shaped as the users' own (about 230 bytes of text each), posted by the game
    // server, so that no channel holds the state meanwhile.
    const std::string digest = relay::identifier_digest("id");
    std::string post;
    for (int64_t i = 1; i <= state.range(0); ++i) {
        const std::string name = "PLAYER" + std::to_string(i);
        post += "+ " + name + "\r\n" + name + ".USER_NAME = player " + std::to_string(i) + "\r\n" +
                name + ".USER_ID = " + digest + "\r\n" + name + ".CAMERA_X = 0\r\n" + name +
                ".CAMERA_Y = 0\r\n";
    }
    game.Make_Changes(model::ParseChanges(post));
    model::VintorArea_AChange change;
    change.ObjectName = "GLOBALS";
    change.ValueName = "WAVE";
    relay::UserChangeQueue queue;
    std::string out;
    size_t bytes = 0;
    int64_t step = 0;
    for (auto _ : state) {
        change.theValue = std::to_string(++step);
        game.Make_Change(change);
        if (shared)
            queue.assign_joined(game.joined_state());
        else
            queue.assign_state(game.Get_AreaString());
        out.clear();
        queue.take_lines(out);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_JoinShared(benchmark::State& state) {
    join_wave(state, true);
}
void BM_JoinText(benchmark::State& state) {
    join_wave(state, false);
}

BENCHMARK(BM_JoinShared)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
