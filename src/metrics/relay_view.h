// What the relay's metrics and status page show of it: its counts and, read at the moment of
// the scrape, its games, users, streams and what they hold.
#pragma once

#include <string>

#include "metrics/exposition.h"
#include "relay/registry.h"

namespace metrics {

// The relay's families for GET /metrics.
void write_relay_metrics(TextWriter& out, relay::Vintor_RS_MainInterface& relay);
// The body of GET /status: each game with its users, their streams, what each stream's queue
// holds and what it waits for, and the game server's action stream.
std::string relay_status(relay::Vintor_RS_MainInterface& relay);

}  // namespace metrics
