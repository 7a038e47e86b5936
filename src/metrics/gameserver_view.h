// What the game server's metrics and status page show of it: its counts and, read at the
// moment of the scrape, its game's state and area.
#pragma once

#include <string>

#include "gameserver/game_server_core.h"
#include "metrics/exposition.h"

namespace metrics {

// The game server's families for GET /metrics.
void write_gameserver_metrics(TextWriter& out, const gameserver::Vintor_GS_MainInterface& core);
// The body of GET /status: the game's state and its area as text.
std::string gameserver_status(const gameserver::Vintor_GS_MainInterface& core);

}  // namespace metrics
